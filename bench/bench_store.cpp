// SPDX-License-Identifier: LicenseRef-Proprietary
// Storage and lookup against the number of stored buffers: put_buffer and
// the four lookups over formats holding 100, 10 000 and 100 000 buffers.
// Each stored buffer carries one block of cache memory that is never mapped,
// so the figures show the cache's own work (the store's structure, the
// search by time, the hand-out bookkeeping), not page faults.
#include <benchmark/benchmark.h>

#include <gst/gst.h>

#include <chrono>
#include <map>
#include <vector>

#include "gstcache-private.h"
#include "gstcachememory.h"
#include "gstcacheplugin.h"

namespace {

constexpr GstClockTime kStep = 40 * GST_MSECOND; // 25 frames a second
constexpr guint kGop = 30;                       // a key unit every 30
constexpr gsize kBlockSize = 1000;               // one page of maxsize
constexpr size_t kProbes = 4096;                 // a power of two

GstCache *cache;
GstAllocator *allocator;

GstCacheClass *
ops ()
{
  return GST_CACHE_GET_CLASS (cache);
}

GstBuffer *
frame (guint index)
{
  GstBuffer *buf = gst_buffer_new ();
  GST_BUFFER_PTS (buf) = index * kStep;
  GST_BUFFER_DURATION (buf) = kStep;
  if (index % kGop != 0)
    GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
  gst_buffer_append_memory (buf,
      gst_allocator_alloc (allocator, kBlockSize, NULL));
  return buf;
}

// One format per size, filled once and kept for every run of every
// benchmark: frames 0 .. n-1.
GstCacheFormat *
filled (guint n)
{
  static std::map<guint, GstCacheFormat *> formats;
  auto it = formats.find (n);
  if (it != formats.end ())
    return it->second;
  GstCacheFormat *format = ops ()->create_format (cache, n);
  for (guint i = 0; i < n; i++) {
    GstBuffer *buf = frame (i);
    if (!ops ()->put_buffer (cache, format, buf))
      g_error ("could not store frame %u of %u", i, n);
    gst_buffer_unref (buf);
  }
  formats[n] = format;
  return format;
}

// Timestamps spread evenly at random over the stored frames, so that the
// searches do not run down one warm path of the sequence. first and last
// bound the frame index; offset is added to the frame's pts.
std::vector<GstClockTime>
probes (guint first, guint last, GstClockTime offset)
{
  std::vector<GstClockTime> out (kProbes);
  guint32 x = 2463534242u;
  for (auto &ts : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ts = (first + x % (last - first + 1)) * kStep + offset;
  }
  return out;
}

void
remove_newest (GstCacheFormat *format)
{
  g_mutex_lock (&format->lock);
  gst_cache_format_remove_unlocked (format,
      gst_cache_format_unlink_unlocked (format,
          gst_cache_format_last (format)));
  g_mutex_unlock (&format->lock);
}

// Times one call of store as the iteration's time (manual timing) and ends
// the run with an error when it did not store its frame.
template <typename Store>
void
time_store (benchmark::State &state, Store store)
{
  auto start = std::chrono::steady_clock::now ();
  const gboolean stored = store ();
  auto end = std::chrono::steady_clock::now ();
  state.SetIterationTime (std::chrono::duration<double> (end - start).count ());
  if (!stored)
    state.SkipWithError ("frame not stored");
}

// put_buffer of the next frame of the stream (all cache memory, so stored
// without a copy). Only the call itself is timed; the frame is allocated
// before it and removed again after it, so the format keeps its size.
void
BM_PutBuffer (benchmark::State &state)
{
  const guint n = (guint) state.range (0);
  GstCacheFormat *format = filled (n);
  for (auto _ : state) {
    GstBuffer *buf = frame (n);
    time_store (state,
        [format, buf] { return ops ()->put_buffer (cache, format, buf); });
    gst_buffer_unref (buf);
    remove_newest (format);
  }
}

// The writer's steady state in a full store: put_buffer of the next frame
// and the removal of the oldest one, as the pruning pass takes it (the
// removal's free of the block included). Frames are made outside the
// timed part; the format keeps its size.
void
BM_StoreAndDropOldest (benchmark::State &state)
{
  const guint n = (guint) state.range (0);
  // Google Benchmark calls this more than once: every call its own stream.
  static gulong key = 1000000;
  GstCacheFormat *format = ops ()->create_format (cache, key++);
  guint next = 0;
  for (; next < n; next++) {
    GstBuffer *buf = frame (next);
    if (!ops ()->put_buffer (cache, format, buf))
      g_error ("could not store frame %u of %u", next, n);
    gst_buffer_unref (buf);
  }
  for (auto _ : state) {
    GstBuffer *buf = frame (next++);
    time_store (state, [format, buf] {
      gboolean stored = ops ()->put_buffer (cache, format, buf);
      g_mutex_lock (&format->lock);
      GstBuffer *oldest = gst_cache_format_unlink_unlocked (format,
          gst_cache_format_first (format));
      gst_cache_format_count_removal_unlocked (format, oldest);
      g_mutex_unlock (&format->lock);
      gst_buffer_unref (oldest);
      return stored;
    });
    gst_buffer_unref (buf);
  }
  g_mutex_lock (&format->lock);
  while (format->n_buffers > 0)
    gst_cache_format_remove_unlocked (format,
        gst_cache_format_unlink_unlocked (format,
            gst_cache_format_first (format)));
  g_mutex_unlock (&format->lock);
  gst_cache_format_unref (format);
}

// Every lookup is timed together with dropping its hand-out, which returns
// the clone: that is the whole cost a reader pays per buffer. The lookup
// runs at the probes in turn.
template <typename Lookup>
void
time_lookups (benchmark::State &state, const std::vector<GstClockTime> &ts,
    Lookup lookup)
{
  size_t i = 0;
  for (auto _ : state)
    gst_buffer_unref (lookup (ts[i++ & (kProbes - 1)]));
}

void
BM_GetNextBuffer (benchmark::State &state)
{
  const guint n = (guint) state.range (0);
  GstCacheFormat *format = filled (n);
  time_lookups (state, probes (0, n - 2, kStep / 2), [&] (GstClockTime t) {
    return ops ()->get_next_buffer (cache, format, t);
  });
}

// A reader that follows the stream asks for the frame after the one it got
// last: the searches then share most of their path through the sequence.
void
BM_GetNextBufferFollowing (benchmark::State &state)
{
  const guint n = (guint) state.range (0);
  GstCacheFormat *format = filled (n);
  guint index = 0;
  for (auto _ : state) {
    GstBuffer *out = ops ()->get_next_buffer (cache, format, index * kStep);
    gst_buffer_unref (out);
    if (++index == n - 1)
      index = 0;
  }
}

void
BM_GetPrevBuffer (benchmark::State &state)
{
  const guint n = (guint) state.range (0);
  GstCacheFormat *format = filled (n);
  // Exactly at a stored pts, so the step back over an equal pts is taken.
  time_lookups (state, probes (1, n - 1, 0), [&] (GstClockTime t) {
    return ops ()->get_prev_buffer (cache, format, t);
  });
}

void
BM_GetNextBufferWait (benchmark::State &state)
{
  const guint n = (guint) state.range (0);
  GstCacheFormat *format = filled (n);
  gboolean wakeup = FALSE;
  time_lookups (state, probes (0, n - 2, kStep / 2), [&] (GstClockTime t) {
    return ops ()->get_next_buffer_wait (cache, format, t, &wakeup);
  });
}

void
BM_GetLatestBuffer (benchmark::State &state)
{
  const guint n = (guint) state.range (0);
  GstCacheFormat *format = filled (n);
  // A reader's position anywhere before the newest key unit: the lookup
  // walks back from the newest buffer over at most one group of frames.
  gboolean wakeup = FALSE;
  time_lookups (state, probes (1, n - kGop - 1, 0), [&] (GstClockTime t) {
    return ops ()->get_latest_buffer (cache, format, t, &wakeup);
  });
}

void
sizes (benchmark::internal::Benchmark *b)
{
  b->Arg (100)->Arg (10000)->Arg (100000);
}

} // namespace

BENCHMARK (BM_PutBuffer)->Apply (sizes)->UseManualTime ();
BENCHMARK (BM_StoreAndDropOldest)->Apply (sizes)->UseManualTime ();
BENCHMARK (BM_GetNextBuffer)->Apply (sizes);
BENCHMARK (BM_GetNextBufferFollowing)->Apply (sizes);
BENCHMARK (BM_GetPrevBuffer)->Apply (sizes);
BENCHMARK (BM_GetNextBufferWait)->Apply (sizes);
BENCHMARK (BM_GetLatestBuffer)->Apply (sizes);

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  gst_plugin_cache_register ();
  cache = gst_cache_get_instance ();
  // Nothing may be pruned while the formats hold their frames.
  g_object_set (cache, "max-size", G_MAXUINT, NULL);
  allocator = gst_allocator_find (GST_CACHE_MEMORY_ALLOCATOR_NAME);

  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks ();
  benchmark::Shutdown ();
  // The formats and their blocks go with the process; the backing file
  // has no name and disappears with it.
  return 0;
}
