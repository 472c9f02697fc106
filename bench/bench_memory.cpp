// SPDX-License-Identifier: LicenseRef-Proprietary
// Cost of cache memory against GStreamer's default system memory.
//
// Mapping: each case runs on blocks of 4 KiB, 64 KiB, 1 MiB and 3 MiB:
//
//   first_map_read   map, read every byte, unmap
//   first_map_touch  map, read the first byte, unmap
//   nested_map       map and unmap again while an outer map is held
//
// for system memory, a root block (the producer's view) and a clone (the
// reader's view).
//
// Steady state: what the store pays per buffer once it is full, the way a
// writer and its readers use it. Every iteration allocates a block, writes
// every page, stores it, hands it out to N readers, each of which maps its
// clone and reads every page, and drops the hand-out it held from the
// iteration before; the allocation prunes the oldest stored buffer, so
// blocks are freed at the rate they are made. Cases:
//
//   steady/system     the same road with system memory and no store: the
//                     floor (what tee ! queue does with the bytes)
//   steady/cache      the writer allocates from "CacheMemory" (it took the
//                     proposal): nothing is copied
//   steady/copy       the writer's memory is system memory: the store
//                     copies it into cache memory
//   steady/cache_norecycle  as steady/cache, freed slots punched at once
//   steady/memcpy     as steady/system, with every buffer copied into
//                     system memory that the "store" keeps: the floor of
//                     steady/copy
//
// Frames of varying size (varying/...): the same road with sizes as an
// encoder makes them, a key frame of about 24 pages every 30 frames and
// 2.5 to 4.5 pages in between, for cache memory, copies into it and system
// memory.
//
// Counters per iteration: page faults, and the mmap, munmap, fallocate and
// madvise calls of the allocator. Every steady case also reports the
// process's footprint at its end: VmSize and RSS (MiB), VmPTE (KiB), the
// mappings and the backing files' allocated MiB. At the end each case's
// time is printed relative to system memory (steady/copy relative to
// steady/memcpy too).
//
// Footprint (footprint/<block>/<store>): a store of "max-size" 20 MiB
// (the default) or 192 MiB filled twice over with blocks of 500 bytes,
// 4 KiB or 3 MiB by one writer and one reader, then the same figures, and
// the limits of address space (4 x "max-size" + 1 GiB) and page tables
// (5 % of "max-size" + 8 MiB) they are held against.
#include <benchmark/benchmark.h>

#include <gst/gst.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "footprint.h"
#include "gstcache-private.h"
#include "gstcachememory-private.h"
#include "gstcacheplugin.h"

namespace {

enum class Kind
{
  System,
  Root,
  Clone,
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
    if (kind == Kind::Clone)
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
  state.counters["faults"] =
      benchmark::Counter ((double) (after.ru_minflt - before.ru_minflt),
          benchmark::Counter::kAvgIterations);

  if (op == Op::NestedMap)
    gst_memory_unmap (block.mem, &outer);
  state.SetBytesProcessed ((int64_t) state.iterations () * (int64_t) size);
}

/* ----- steady state ----- */

enum class Steady
{
  System,
  Cache,
  Copy,
  CacheNoRecycle,
  Memcpy,
};

const char *
steady_name (Steady mode)
{
  switch (mode) {
    case Steady::System:
      return "system";
    case Steady::Cache:
      return "cache";
    case Steady::Copy:
      return "copy";
    case Steady::CacheNoRecycle:
      return "cache_norecycle";
    case Steady::Memcpy:
      return "memcpy";
  }
  return "?";
}

// The allocator's own system calls, counted through its file operations.
std::atomic<long> n_mmap { 0 }, n_munmap { 0 }, n_fallocate { 0 },
    n_madvise { 0 };
GstCacheFileOps counting_ops;

void *
counting_mmap (void *addr, size_t length, int prot, int flags, int fd,
    off_t offset)
{
  n_mmap++;
  return gst_cache_file_ops_system ()->mmap (addr, length, prot, flags, fd,
      offset);
}

int
counting_munmap (void *addr, size_t length)
{
  n_munmap++;
  return gst_cache_file_ops_system ()->munmap (addr, length);
}

int
counting_fallocate (int fd, int mode, off_t offset, off_t len)
{
  n_fallocate++;
  return gst_cache_file_ops_system ()->fallocate (fd, mode, offset, len);
}

int
counting_madvise (void *addr, size_t length, int advice)
{
  n_madvise++;
  return gst_cache_file_ops_system ()->madvise (addr, length, advice);
}

void
footprint_counters (benchmark::State &state)
{
  const benchfootprint::Footprint fp = benchfootprint::Footprint::take ();
  state.counters["VmSize_MiB"] = (double) fp.vm_size_kb / 1024;
  state.counters["VmPTE_KiB"] = (double) fp.vm_pte_kb;
  state.counters["RSS_MiB"] = (double) fp.rss_kb / 1024;
  state.counters["maps"] = (double) fp.maps;
  state.counters["file_MiB"] = (double) fp.file_bytes / (1 << 20);
}

void
write_pages (guint8 *data, gsize size, guint8 value)
{
  const gsize page = (gsize) sysconf (_SC_PAGESIZE);
  for (gsize o = 0; o < size; o += page)
    data[o] = value;
}

guint64
read_pages (const guint8 *data, gsize size)
{
  const gsize page = (gsize) sysconf (_SC_PAGESIZE);
  guint64 sum = 0;
  for (gsize o = 0; o < size; o += page)
    sum += data[o];
  return sum;
}

// Blocks the store holds at "max-size".
constexpr guint kWindow = 32;

// Sizes of frames as an encoder makes them, around size: a key frame of
// about six times size every 30 frames, between 5/8 and 9/8 of size in
// between, changing with every frame.
gsize
varying_size (gsize size, guint64 n)
{
  guint64 x = n * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  const gsize jitter = (gsize) (x % (size / 2 + 1));
  return n % 30 == 1 ? 6 * size - size / 4 + jitter : size * 5 / 8 + jitter;
}

void
run_steady (benchmark::State &state, Steady mode, gsize size, int readers,
    bool varying = false)
{
  GstCache *cache = gst_cache_get_instance ();
  GstCacheClass *klass = GST_CACHE_GET_CLASS (cache);
  GstAllocator *cache_alloc =
      gst_allocator_find (GST_CACHE_MEMORY_ALLOCATOR_NAME);
  const guint page = (guint) sysconf (_SC_PAGESIZE);
  const guint block = (guint) ((size + page - 1) / page * page);
  // Varying frames average about 1.2 times size; their store holds ten
  // groups of 30 frames or so, as a camera's ten seconds would.
  const guint window = varying ? 10 * kWindow : kWindow;
  g_object_set (cache, "max-size",
      (guint) (varying ? window * block * 6 / 5 : window * block), NULL);
  gst_cache_memory_set_recycling (mode != Steady::CacheNoRecycle);
  static gulong next_key = 1000;
  GstCacheFormat *format = mode == Steady::System
      ? NULL
      : klass->create_format (cache, next_key++);

  std::vector<GstBuffer *> held (readers, nullptr);
  std::deque<GstBuffer *> system_window; // what the store would hold
  // The floor's "store": system memory that every buffer is copied into,
  // used round robin, its pages resident from the start.
  std::vector<guint8 *> copies;
  if (mode == Steady::Memcpy) {
    for (guint i = 0; i < kWindow; i++)
      copies.push_back ((guint8 *) g_malloc0 (size));
  }
  guint64 pts = 1, sink = 0;
  auto one = [&] () -> bool {
    const gsize n = varying ? varying_size (size, pts) : size;
    g_autoptr (GstBuffer) buf = gst_buffer_new_allocate (
        mode == Steady::Cache || mode == Steady::CacheNoRecycle ? cache_alloc
                                                                : NULL,
        n, NULL);
    if (buf == NULL)
      return false;
    GstMapInfo info;
    gst_buffer_map (buf, &info, GST_MAP_WRITE);
    write_pages (info.data, info.size, (guint8) pts);
    gst_buffer_unmap (buf, &info);
    if (mode == Steady::Memcpy) {
      // What the store does with foreign memory, into memory that is
      // there already.
      GstMapInfo src;
      gst_buffer_map (buf, &src, GST_MAP_READ);
      memcpy (copies[pts % copies.size ()], src.data, src.size);
      gst_buffer_unmap (buf, &src);
    }
    GST_BUFFER_PTS (buf) = pts;
    if (pts % 30 != 1)
      GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);

    for (int r = 0; r < readers; r++) {
      GstBuffer *out;
      if (format) {
        if (r == 0 && !klass->put_buffer (cache, format, buf))
          return false;
        out = klass->get_next_buffer (cache, format, pts - 1);
      } else {
        out = gst_buffer_ref (buf);
      }
      if (out == NULL)
        return false;
      gst_buffer_map (out, &info, GST_MAP_READ);
      sink += read_pages (info.data, info.size);
      gst_buffer_unmap (out, &info);
      if (held[r])
        gst_buffer_unref (held[r]);
      held[r] = out;
    }
    if (!format) {
      system_window.push_back (g_steal_pointer (&buf));
      if (system_window.size () > window) {
        gst_buffer_unref (system_window.front ());
        system_window.pop_front ();
      }
    }
    pts++;
    return true;
  };

  // Fill the store twice over, so that every slot has been used and freed.
  for (guint i = 0; i < 2 * window + 2; i++)
    one ();

  struct rusage before, after;
  const long mmap0 = n_mmap, munmap0 = n_munmap, fallocate0 = n_fallocate,
             madvise0 = n_madvise;
  getrusage (RUSAGE_SELF, &before);
  for (auto _ : state) {
    if (!one ()) {
      state.SkipWithError ("a buffer was refused");
      break;
    }
  }
  getrusage (RUSAGE_SELF, &after);
  benchmark::DoNotOptimize (sink);
  auto per = [&] (double v) {
    return benchmark::Counter (v, benchmark::Counter::kAvgIterations);
  };
  state.counters["faults"] = per ((double) (after.ru_minflt - before.ru_minflt +
      after.ru_majflt - before.ru_majflt));
  state.counters["mmap"] = per ((double) (n_mmap - mmap0));
  state.counters["munmap"] = per ((double) (n_munmap - munmap0));
  state.counters["fallocate"] = per ((double) (n_fallocate - fallocate0));
  state.counters["madvise"] = per ((double) (n_madvise - madvise0));
  state.SetBytesProcessed ((int64_t) state.iterations () * (int64_t) size);
  footprint_counters (state);

  for (GstBuffer *b : held)
    if (b)
      gst_buffer_unref (b);
  for (GstBuffer *b : system_window)
    gst_buffer_unref (b);
  for (guint8 *c : copies)
    g_free (c);
  if (format)
    gst_cache_format_unref (format);
  gst_cache_memory_set_recycling (TRUE);
  // Nothing is stored for the mapping cases; keep pruning out of them.
  g_object_set (cache, "max-size", G_MAXUINT, NULL);
  gst_object_unref (cache_alloc);
  g_object_unref (cache);
}

// Fills a store of max_size twice over with blocks of block bytes (a
// writer that took the proposal, one reader), then reports the process's
// footprint beside its limits.
void
run_footprint (benchmark::State &state, gsize block, guint max_size)
{
  GstCache *cache = gst_cache_get_instance ();
  GstCacheClass *klass = GST_CACHE_GET_CLASS (cache);
  GstAllocator *cache_alloc =
      gst_allocator_find (GST_CACHE_MEMORY_ALLOCATOR_NAME);
  g_object_set (cache, "max-size", max_size, NULL);
  static gulong next_key = 5000;
  GstCacheFormat *format = klass->create_format (cache, next_key++);
  const gsize page = (gsize) sysconf (_SC_PAGESIZE);
  const guint64 n = 2 * (guint64) max_size / ((block + page - 1) / page * page);
  GstBuffer *held = NULL;
  for (auto _ : state) {
    for (guint64 i = 1; i <= n; i++) {
      GstBuffer *buf = gst_buffer_new_allocate (cache_alloc, block, NULL);
      GstMapInfo info;
      gst_buffer_map (buf, &info, GST_MAP_WRITE);
      memset (info.data, (int) i, info.size);
      gst_buffer_unmap (buf, &info);
      GST_BUFFER_PTS (buf) = i;
      if (i % 30 != 1)
        GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
      const gboolean stored = klass->put_buffer (cache, format, buf);
      gst_buffer_unref (buf);
      if (!stored) {
        state.SkipWithError ("a buffer was refused");
        break;
      }
      GstBuffer *out = klass->get_next_buffer (cache, format, i - 1);
      if (out) {
        gst_buffer_map (out, &info, GST_MAP_READ);
        benchmark::DoNotOptimize (read_pages (info.data, info.size));
        gst_buffer_unmap (out, &info);
      }
      if (held)
        gst_buffer_unref (held);
      held = out;
    }
  }
  footprint_counters (state);
  const double mib = (double) max_size / (1 << 20);
  state.counters["VmSize_limit_MiB"] = 4 * mib + 1024;
  state.counters["VmPTE_limit_KiB"] = (0.05 * mib + 8) * 1024;
  if (held)
    gst_buffer_unref (held);
  gst_cache_format_unref (format);
  g_object_set (cache, "max-size", G_MAXUINT, NULL);
  gst_object_unref (cache_alloc);
  g_object_unref (cache);
}

std::string
steady_case_name (Steady mode, gsize size, int readers)
{
  return std::string ("steady/") + steady_name (mode) + "/" + size_name (size) +
      "/readers:" + std::to_string (readers);
}

const std::vector<int> steady_readers = { 1, 8 };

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
      for (Kind kind : { Kind::Root, Kind::Clone }) {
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
    printf ("\nSteady state, time relative to system memory:\n");
    printf ("%-26s %8s %8s %8s %8s\n", "case", "4KiB", "64KiB", "1MiB", "3MiB");
    for (int readers : steady_readers) {
      for (Steady mode : { Steady::Memcpy, Steady::Cache, Steady::Copy,
               Steady::CacheNoRecycle }) {
        printf ("%-15s readers %-3d", steady_name (mode), readers);
        for (gsize size : sizes ()) {
          double cache = time_of_name (steady_case_name (mode, size, readers));
          double sys =
              time_of_name (steady_case_name (Steady::System, size, readers));
          if (cache > 0 && sys > 0)
            printf (" %7.2fx", cache / sys);
          else
            printf (" %8s", "-");
        }
        printf ("\n");
      }
      printf ("%-15s readers %-3d", "copy/memcpy", readers);
      for (gsize size : sizes ()) {
        double copy =
            time_of_name (steady_case_name (Steady::Copy, size, readers));
        double floor =
            time_of_name (steady_case_name (Steady::Memcpy, size, readers));
        if (copy > 0 && floor > 0)
          printf (" %7.2fx", copy / floor);
        else
          printf (" %8s", "-");
      }
      printf ("\n");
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
    return time_of_name (name_of (op, kind, size));
  }

  double time_of_name (const std::string &name)
  {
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
    for (Kind kind : { Kind::System, Kind::Root, Kind::Clone }) {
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

  counting_ops = *gst_cache_file_ops_system ();
  counting_ops.mmap = counting_mmap;
  counting_ops.munmap = counting_munmap;
  counting_ops.fallocate = counting_fallocate;
  counting_ops.madvise = counting_madvise;
  gst_cache_file_ops_set (&counting_ops);
  for (int readers : steady_readers) {
    for (Steady mode : { Steady::System, Steady::Memcpy, Steady::Cache,
             Steady::Copy, Steady::CacheNoRecycle }) {
      for (gsize size : RatioReporter::sizes ()) {
        benchmark::RegisterBenchmark (
            steady_case_name (mode, size, readers).c_str (),
            [mode, size, readers] (benchmark::State &state) {
              run_steady (state, mode, size, readers);
            })
            ->Unit (benchmark::kMicrosecond);
      }
    }
  }

  for (Steady mode : { Steady::System, Steady::Cache, Steady::Copy }) {
    benchmark::RegisterBenchmark (
        (std::string ("varying/") + steady_name (mode) + "/12KiB").c_str (),
        [mode] (benchmark::State &state) {
          run_steady (state, mode, 12 << 10, 1, true);
        })
        ->Unit (benchmark::kMicrosecond);
  }
  for (gsize block : { (gsize) 500, (gsize) 4 << 10, (gsize) 3 << 20 }) {
    for (guint store : { 20u << 20, 192u << 20 }) {
      benchmark::RegisterBenchmark (("footprint/" +
                                        (block < 1024
                                                ? std::to_string (block) + "B"
                                                : size_name (block)) +
                                        "/" + size_name (store))
                                        .c_str (),
          [block, store] (benchmark::State &state) {
            run_footprint (state, block, store);
          })
          ->Iterations (1)
          ->Unit (benchmark::kMillisecond);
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
