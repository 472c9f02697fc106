// Mapping cost of cache memory against GStreamer's default system memory.
//
// Every reader maps the clones it is handed, so the first map of a block
// (mmap of its slot, page faults, munmap at the last unmap) is the hot
// path; nested maps only count. Each case runs on blocks of 4 KiB, 64 KiB,
// 1 MiB and 3 MiB:
//
//   first_map_read   map, read every byte, unmap
//   first_map_touch  map, read the first byte, unmap
//   nested_map       map and unmap again while an outer map is held
//
// for system memory, a root block (the producer's view), a clone (the
// reader's view) and a clone whose mapping is populated in the mmap call.
// At the end the ratio of each cache case to system memory is printed.
#include <benchmark/benchmark.h>

#include <gst/gst.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gstcache-private.h"
#include "gstcachememory-private.h"
#include "gstcacheplugin.h"

namespace {

enum class Kind
{
  System,
  Root,
  Clone,
  ClonePopulated,
};

const char *
kind_name (Kind kind)
{
  switch (kind) {
    case Kind::System:
      return "system";
    case Kind::Root:
      return "root";
    case Kind::Clone:
      return "clone";
    case Kind::ClonePopulated:
      return "clone_populated";
  }
  return "?";
}

enum class Op
{
  FirstMapRead,
  FirstMapTouch,
  NestedMap,
};

const char *
op_name (Op op)
{
  switch (op) {
    case Op::FirstMapRead:
      return "first_map_read";
    case Op::FirstMapTouch:
      return "first_map_touch";
    case Op::NestedMap:
      return "nested_map";
  }
  return "?";
}

std::string
size_name (gsize size)
{
  return size >= (1u << 20) ? std::to_string (size >> 20) + "MiB"
                            : std::to_string (size >> 10) + "KiB";
}

guint64
read_all (const guint8 *data, gsize size)
{
  guint64 sum = 0;
  for (gsize i = 0; i + 8 <= size; i += 8) {
    guint64 word;
    memcpy (&word, data + i, 8);
    sum += word;
  }
  return sum;
}

// The block a case maps, with whatever keeps it valid.
struct Block
{
  GstMemory *root = nullptr;
  GstMemory *mem = nullptr;

  Block (Kind kind, gsize size)
  {
    GstAllocator *allocator = kind == Kind::System
        ? NULL
        : gst_allocator_find (GST_CACHE_MEMORY_ALLOCATOR_NAME);
    root = gst_allocator_alloc (allocator, size, NULL);
    if (allocator)
      gst_object_unref (allocator);
    GstMapInfo info;
    gst_memory_map (root, &info, GST_MAP_WRITE);
    memset (info.data, 0x5a, info.size);
    gst_memory_unmap (root, &info);
    if (kind == Kind::Clone || kind == Kind::ClonePopulated)
      mem = gst_cache_memory_clone (root);
    else
      mem = gst_memory_ref (root);
  }
  ~Block ()
  {
    gst_memory_unref (mem);
    gst_memory_unref (root);
  }
};

void
run_case (benchmark::State &state, Op op, Kind kind, gsize size)
{
  Block block (kind, size);
  GstMapInfo outer;
  if (op == Op::NestedMap)
    gst_memory_map (block.mem, &outer, GST_MAP_READ);

  struct rusage before, after;
  getrusage (RUSAGE_SELF, &before);
  for (auto _ : state) {
    GstMapInfo info;
    if (!gst_memory_map (block.mem, &info, GST_MAP_READ)) {
      state.SkipWithError ("map failed");
      break;
    }
    if (op == Op::FirstMapRead)
      benchmark::DoNotOptimize (read_all (info.data, info.size));
    else
      benchmark::DoNotOptimize (*(volatile const guint8 *) info.data);
    gst_memory_unmap (block.mem, &info);
  }
  getrusage (RUSAGE_SELF, &after);
  // Page faults per iteration (populating counts its faults too; the
  // kernel maps up to 16 resident pages of a file around each fault).
  state.counters["faults"] = benchmark::Counter (
      (double) (after.ru_minflt - before.ru_minflt),
      benchmark::Counter::kAvgIterations);

  if (op == Op::NestedMap)
    gst_memory_unmap (block.mem, &outer);
  state.SetBytesProcessed ((int64_t) state.iterations () * (int64_t) size);
}

// The console output, followed by each cache case's time relative to the
// same case on system memory.
// With --benchmark_repetitions the medians are compared.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
  RatioReporter ()
      : ConsoleReporter (isatty (STDOUT_FILENO) ? OO_Defaults : OO_Tabular)
  {
  }

  void ReportRuns (const std::vector<Run> &runs) override
  {
    for (const Run &run : runs) {
      if (run.error_occurred)
        continue;
      const std::string name = run.run_name.str ();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians_[name] = run.GetAdjustedRealTime ();
      else if (run.run_type == Run::RT_Iteration)
        times_[name] = run.GetAdjustedRealTime ();
    }
    ConsoleReporter::ReportRuns (runs);
  }

  void Finalize () override
  {
    ConsoleReporter::Finalize ();
    printf ("\nTime relative to system memory (same operation, same size):\n");
    printf ("%-17s %-18s %8s %8s %8s %8s\n", "operation", "memory", "4KiB",
        "64KiB", "1MiB", "3MiB");
    for (Op op : { Op::FirstMapRead, Op::FirstMapTouch, Op::NestedMap }) {
      for (Kind kind : { Kind::Root, Kind::Clone, Kind::ClonePopulated }) {
        if (op == Op::NestedMap && kind == Kind::ClonePopulated)
          continue;
        printf ("%-17s %-18s", op_name (op), kind_name (kind));
        for (gsize size : sizes ()) {
          double cache = time_of (op, kind, size);
          double sys = time_of (op, Kind::System, size);
          if (cache > 0 && sys > 0)
            printf (" %7.1fx", cache / sys);
          else
            printf (" %8s", "-");
        }
        printf ("\n");
      }
    }
    fflush (stdout);
  }

  static std::string name_of (Op op, Kind kind, gsize size)
  {
    return std::string (op_name (op)) + "/" + kind_name (kind) + "/" +
        size_name (size);
  }

  static const std::vector<gsize> &sizes ()
  {
    static const std::vector<gsize> s = { 4u << 10, 64u << 10, 1u << 20,
      3u << 20 };
    return s;
  }

private:
  double time_of (Op op, Kind kind, gsize size)
  {
    const std::string name = name_of (op, kind, size);
    auto it = medians_.find (name);
    if (it != medians_.end ())
      return it->second;
    it = times_.find (name);
    return it == times_.end () ? 0 : it->second;
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> medians_;
};

} // namespace

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  gst_plugin_cache_register ();
  {
    // Nothing is stored; keep pruning out of the allocations.
    GstCache *cache = gst_cache_get_instance ();
    g_object_set (cache, "max-size", G_MAXUINT, NULL);
    g_object_unref (cache);
  }

  for (Op op : { Op::FirstMapRead, Op::FirstMapTouch, Op::NestedMap }) {
    for (Kind kind :
        { Kind::System, Kind::Root, Kind::Clone, Kind::ClonePopulated }) {
      if (op == Op::NestedMap && kind == Kind::ClonePopulated)
        continue;
      for (gsize size : RatioReporter::sizes ()) {
        benchmark::RegisterBenchmark (
            RatioReporter::name_of (op, kind, size).c_str (),
            [op, kind, size] (benchmark::State &state) {
              run_case (state, op, kind, size);
            })
            ->Unit (benchmark::kMicrosecond);
      }
    }
  }

  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks (&reporter);
  benchmark::Shutdown ();
  return 0;
}
