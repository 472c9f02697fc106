// SPDX-License-Identifier: LicenseRef-Proprietary
// What a store pays for pruning once the cache is full.
//
// Every iteration is one store in steady state: the allocation's add_size,
// which has to prune one buffer first, is timed; then the new buffer is
// appended. Neither the choice of the format nor the walk grows with N,
// the number of formats, or M, the length of the streams:
//
// - LiveStreams: N formats, each held by its writer, of M buffers with a key
//   unit every 30; the stores go to the formats in turn, and each pass
//   empties a stream's oldest stretch from its end.
// - FinishedRecordings: N formats that nobody holds any more, each one
//   stretch of M buffers (a key unit, then delta units), beside one live
//   writer; each pass takes the newest buffer of one of them, a walk that
//   would cross the whole format without last_position.
// - RemovalFloor: taking the oldest buffer out of a format of M buffers
//   and releasing it, with no pass at all: what any removal costs.
#include <benchmark/benchmark.h>

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "gstcache-private.h"
#include "gstcacheplugin.h"

namespace {

// Small blocks, so that 100 formats of 100 000 buffers stay within the
// 32-bit size counter. The pass only counts bytes; nothing is mapped.
constexpr guint kBytes = 256;
constexpr int kGop = 30;
guint8 block[kBytes];

GstBuffer *
make_buffer (GstClockTime pts, bool key_unit)
{
  GstBuffer *buf = gst_buffer_new ();
  gst_buffer_append_memory (buf,
      gst_memory_new_wrapped (GST_MEMORY_FLAG_READONLY, block, kBytes, 0,
          kBytes, NULL, NULL));
  GST_BUFFER_PTS (buf) = pts;
  if (!key_unit)
    GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
  return buf;
}

// Appends as put_buffer leaves a stored buffer; its bytes are already in
// the cache's size.
void
append (GstCacheFormat *f, GstBuffer *buf)
{
  g_mutex_lock (&f->lock);
  gst_cache_format_append_unlocked (f, buf);
  f->size += kBytes;
  f->n_buffers++;
  gst_cache_prune_index_update (f);
  g_mutex_unlock (&f->lock);
}

struct Writer
{
  GstCacheFormat *format;
  guint64 n = 0;      // buffers written so far
  guint64 gop = kGop; // a key unit every gop buffers
};

void
write_one (Writer &w)
{
  append (w.format, make_buffer (w.n * GST_MSECOND, w.n % w.gop == 0));
  w.n++;
}

void
fill (GstCache *cache, Writer &w, int n)
{
  for (int i = 0; i < n; i++) {
    gstcache::atomic_add (&cache->size, (gint) kBytes);
    write_one (w);
  }
}

void
empty_cache (benchmark::State &state, GstCache *cache)
{
  g_mutex_lock (&cache->lock);
  g_hash_table_remove_all (cache->formats);
  g_mutex_unlock (&cache->lock);
  g_object_set (cache, "max-size", GST_CACHE_DEFAULT_MAX_SIZE, NULL);
  if (GST_CACHE_GET_CLASS (cache)->get_size (cache) != 0)
    state.SkipWithError ("the cache's size did not come back to 0");
}

// Times the allocation's add_size of one store, then stores into w.
void
timed_store (benchmark::State &state, GstCache *cache, Writer &w)
{
  const auto start = std::chrono::steady_clock::now ();
  add_size (cache, (gint) kBytes);
  const auto end = std::chrono::steady_clock::now ();
  state.SetIterationTime (std::chrono::duration<double> (end - start).count ());
  write_one (w);
}

void
BM_LiveStreams (benchmark::State &state)
{
  const int n_formats = (int) state.range (0);
  const int per_format = (int) state.range (1);
  GstCache *cache = gst_cache_get_instance ();
  GstCacheClass *ops = GST_CACHE_GET_CLASS (cache);

  g_object_set (cache, "max-size", G_MAXUINT, NULL);
  std::vector<Writer> writers;
  for (int k = 0; k < n_formats; k++) {
    writers.push_back ({ ops->create_format (cache, (gulong) k + 1) });
    fill (cache, writers.back (), per_format);
  }
  g_object_set (cache, "max-size", ops->get_size (cache), NULL);

  size_t next = 0;
  for (auto _ : state) {
    timed_store (state, cache, writers[next]);
    next = (next + 1) % writers.size ();
  }
  state.counters["stored"] = (double) n_formats * per_format;

  for (auto &w : writers)
    gst_cache_format_unref (w.format);
  empty_cache (state, cache);
  g_object_unref (cache);
}

void
BM_FinishedRecordings (benchmark::State &state)
{
  const int n_formats = (int) state.range (0);
  const int per_format = (int) state.range (1);
  GstCache *cache = gst_cache_get_instance ();
  GstCacheClass *ops = GST_CACHE_GET_CLASS (cache);

  g_object_set (cache, "max-size", G_MAXUINT, NULL);
  for (int k = 0; k < n_formats; k++) {
    // One stretch: a key unit, then only delta units.
    Writer w { ops->create_format (cache, (gulong) k + 1), 0,
      (guint64) per_format };
    fill (cache, w, per_format);
    gst_cache_format_unref (w.format); // the recording is over
  }
  Writer live { ops->create_format (cache, (gulong) n_formats + 1) };
  fill (cache, live, 1);
  g_object_set (cache, "max-size", ops->get_size (cache), NULL);

  for (auto _ : state)
    timed_store (state, cache, live);
  state.counters["stored"] = (double) n_formats * per_format;

  gst_cache_format_unref (live.format);
  empty_cache (state, cache);
  g_object_unref (cache);
}

void
BM_RemovalFloor (benchmark::State &state)
{
  const int length = (int) state.range (0);
  GstCache *cache = gst_cache_get_instance ();
  g_object_set (cache, "max-size", G_MAXUINT, NULL);
  Writer w { GST_CACHE_GET_CLASS (cache)->create_format (cache, 1) };
  fill (cache, w, length);

  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now ();
    g_mutex_lock (&w.format->lock);
    GstBuffer *buf = gst_cache_format_unlink_unlocked (w.format,
        gst_cache_format_first (w.format));
    gst_cache_format_count_removal_unlocked (w.format, buf);
    g_mutex_unlock (&w.format->lock);
    gst_buffer_unref (buf);
    const auto end = std::chrono::steady_clock::now ();
    state.SetIterationTime (
        std::chrono::duration<double> (end - start).count ());
    gstcache::atomic_add (&cache->size, (gint) kBytes);
    write_one (w);
  }

  gst_cache_format_unref (w.format);
  empty_cache (state, cache);
  g_object_unref (cache);
}

// Fixed iterations: a run fills the cache once, and every iteration leaves
// it in the same steady state for the next.
BENCHMARK (BM_LiveStreams)
    ->ArgNames ({ "formats", "per_format" })
    ->ArgsProduct ({ { 1, 10, 100 }, { 1000, 100000 } })
    ->Args ({ 1000, 1000 })
    ->Iterations (200000)
    ->UseManualTime ()
    ->Unit (benchmark::kNanosecond);

BENCHMARK (BM_RemovalFloor)
    ->ArgNames ({ "length" })
    ->Arg (1000)
    ->Arg (100000)
    ->Iterations (200000)
    ->UseManualTime ()
    ->Unit (benchmark::kNanosecond);

// The recordings shrink: stop at half of what they hold.
void
register_finished_recordings ()
{
  for (int n_formats : { 1, 10, 100 }) {
    for (int per_format : { 1000, 100000 }) {
      const long total = (long) n_formats * per_format;
      benchmark::RegisterBenchmark ("BM_FinishedRecordings",
          BM_FinishedRecordings)
          ->ArgNames ({ "formats", "per_format" })
          ->Args ({ n_formats, per_format })
          ->Iterations (std::min (200000L, total / 2))
          ->UseManualTime ()
          ->Unit (benchmark::kNanosecond);
    }
  }
}

} // namespace

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  gst_plugin_cache_register ();
  register_finished_recordings ();
  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks ();
  benchmark::Shutdown ();
  return 0;
}
