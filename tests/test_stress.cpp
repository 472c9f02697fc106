// SPDX-License-Identifier: LicenseRef-Proprietary
// A seeded stress test: writers (appsrc ! cachesink) store stamped buffers
// under two keys while readers (cachesrc ! appsink) seek, pause, re-key and
// restart, and the cache's "directory" and "max-size" change, all in an
// order drawn from a fixed seed. Every buffer a reader receives is checked
// as it arrives: its bytes name its key and sequence number and carry a
// checksum, so a wrong, stale, torn or misplaced buffer shows. At the end no
// hand-out may be left, and the cache must hold exactly what its formats
// store, within "max-size".
//
// The test command runs a short run. Longer and larger runs (and the soak
// script, which samples the process from outside) raise it through the
// environment:
//   CACHE_STRESS_SEED     seed of the random actions (default 1)
//   CACHE_STRESS_SECONDS  how long the writers and readers run (default 4)
//   CACHE_STRESS_READERS  number of readers (default 6)
//   CACHE_STRESS_RATE     buffers per second of each of the two writers
//                         (default 200)
//   CACHE_STRESS_ACTIONS  random actions per second, 0 for streaming only
//                         (default 40)
//   CACHE_STRESS_REPORT   seconds between status lines on stdout, 0 for
//                         none (default 0)
//   CACHE_STRESS_DIR      where the backing files' directories are made
//                         (default: the temporary directory)
//   CACHE_STRESS_TRIM     seconds between calls of glibc's malloc_trim, 0
//                         for none (default 0): tells memory that the
//                         process still uses from freed memory that malloc
//                         keeps
//   CACHE_STRESS_FLOOR    the lowest "max-size" the actions set, in bytes
//                         (default: one stretch of the longer group of
//                         pictures, far below what the readers may hold)
//   CACHE_STRESS_SIZES    0 keeps "max-size" at its first, highest value,
//                         as a recorder with a fixed limit runs; the other
//                         actions stay as they are (default 1: the actions
//                         change it)
#include "cache_test.h"

#include "gstcachememory.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <glib/gstdio.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace cachetest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

/* ----- configuration ----- */

long
env_long (const char *name, long fallback)
{
  const char *v = g_getenv (name);
  return v && *v ? strtol (v, NULL, 10) : fallback;
}

struct Config
{
  guint64 seed;
  double seconds;
  int readers;
  int rate;
  int actions;
  int report;
  int trim;
  bool size_changes;

  static Config from_env ()
  {
    Config c;
    c.seed = (guint64) env_long ("CACHE_STRESS_SEED", 1);
    c.seconds = (double) env_long ("CACHE_STRESS_SECONDS", 4);
    c.readers = (int) std::max (1L, env_long ("CACHE_STRESS_READERS", 6));
    c.rate = (int) std::max (10L, env_long ("CACHE_STRESS_RATE", 200));
    c.actions = (int) std::max (0L, env_long ("CACHE_STRESS_ACTIONS", 40));
    c.report = (int) std::max (0L, env_long ("CACHE_STRESS_REPORT", 0));
    c.trim = (int) std::max (0L, env_long ("CACHE_STRESS_TRIM", 0));
    c.size_changes = env_long ("CACHE_STRESS_SIZES", 1) != 0;
    return c;
  }
};

/* ----- the stamped stream ----- */

// Both writers stamp the same grid, so that a reader re-keyed without a
// seek goes on at the next sequence number of the other stream.
constexpr gulong kKeys[] = { 1, 2 };
constexpr GstClockTime kBase = GST_SECOND;
// A key unit every kGop[i] buffers of key kKeys[i]: the streams differ, so
// a reader moved to the other key may land inside a stretch.
constexpr guint64 kGop[] = { 10, 16 };

constexpr guint32 kMagic = 0x53545253; // "STRS"
constexpr gsize kMinSize = 48;
constexpr gsize kMaxSize = 6000;

struct Header
{
  guint32 magic;
  guint32 key;
  guint64 seq;
  guint32 size;
  guint32 key_unit;
  guint64 checksum; // of the payload after the header
};
static_assert (sizeof (Header) == 32, "the header is packed");

int
key_index (gulong key)
{
  return key == kKeys[0] ? 0 : 1;
}

guint64
mix (guint64 x)
{
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

bool
is_key_unit (gulong key, guint64 seq)
{
  return seq % kGop[key_index (key)] == 0;
}

gsize
size_of (gulong key, guint64 seq)
{
  return kMinSize + mix (key * 1000003ull + seq) % (kMaxSize - kMinSize + 1);
}

GstClockTime
pts_of (GstClockTime period, guint64 seq)
{
  return kBase + seq * period;
}

// The bytes of buffer seq of key, header included, into out.
void
stamp (gulong key, guint64 seq, std::vector<guint8> &out)
{
  const gsize size = size_of (key, seq);
  out.resize (size);
  guint64 state = mix ((guint64) key << 48 ^ seq);
  for (gsize i = sizeof (Header); i < size; i += 8) {
    state = mix (state);
    memcpy (&out[i], &state, std::min<gsize> (8, size - i));
  }
  Header h;
  h.magic = kMagic;
  h.key = (guint32) key;
  h.seq = seq;
  h.size = (guint32) size;
  h.key_unit = is_key_unit (key, seq);
  h.checksum = 1469598103934665603ull;
  for (gsize i = sizeof (Header); i < size; i++)
    h.checksum = (h.checksum ^ out[i]) * 1099511628211ull;
  memcpy (out.data (), &h, sizeof h);
}

// How a writer lays out a buffer: the ways producers hand data to
// cachesink. Chosen by the sequence number, so every run sees all of them.
enum class Layout
{
  kSystem,
  kCacheMemory,
  kSplit
};

Layout
layout_of (gulong key, guint64 seq)
{
  return (Layout) (mix (seq * 7 + key) % 3);
}

GstMemory *
memory_with (GstAllocator *allocator, const guint8 *data, gsize size)
{
  g_autoptr (GstMemory) mem = gst_allocator_alloc (allocator, size, NULL);
  if (mem == NULL)
    return NULL;
  GstMapInfo map;
  if (!gst_memory_map (mem, &map, GST_MAP_WRITE))
    return NULL;
  memcpy (map.data, data, size);
  gst_memory_unmap (mem, &map);
  return (GstMemory *) g_steal_pointer (&mem);
}

// Takes every message off the pipeline's bus: nobody watches these buses,
// and GStreamer keeps what is posted until it is taken. Errors and warnings
// are recorded.
void
drain_bus (GstElement *pipeline, std::mutex &mutex,
    std::vector<std::string> &problems)
{
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  for (;;) {
    g_autoptr (GstMessage) msg = gst_bus_pop (bus);
    if (msg == NULL)
      break;
    if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR ||
        GST_MESSAGE_TYPE (msg) == GST_MESSAGE_WARNING) {
      g_autoptr (GError) error = NULL;
      g_autofree gchar *debug = NULL;
      if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR)
        gst_message_parse_error (msg, &error, &debug);
      else
        gst_message_parse_warning (msg, &error, &debug);
      // The writers are live: a reader that waits for every buffer and
      // falls behind loses what pruning takes, and says so (the readers
      // check what they lost against what is still stored).
      if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_WARNING &&
          strstr (error->message, "fell further behind than the cache keeps"))
        continue;
      std::lock_guard<std::mutex> g (mutex);
      if (problems.size () < 10)
        problems.push_back (std::string (GST_MESSAGE_TYPE_NAME (msg)) +
            " from " + GST_OBJECT_NAME (GST_MESSAGE_SRC (msg)) + ": " +
            error->message + " (" + (debug ? debug : "") + ")");
    }
  }
}

/* ----- writers ----- */

// One thread feeds both keys at the configured rate: appsrc ! cachesink.
// Now and then a writer also pushes a copy of the buffer it just pushed
// without any timestamp: the cache must drop and count it (a reader that got
// it would see a duplicate) and go on with the stream. The streams end while
// the readers still read, and every reader must then come to its end.
class Writers
{
public:
  Writers (int rate) : period_ (GST_SECOND / rate)
  {
    cache_allocator_ = gst_allocator_find (GST_CACHE_MEMORY_ALLOCATOR_NAME);
    for (gulong key : kKeys) {
      std::string desc = "appsrc name=in format=time is-live=true block=true "
                         "max-bytes=1000000 caps=application/x-stress ! "
                         "cachesink name=sink key=" +
          std::to_string (key);
      g_autoptr (GError) error = NULL;
      GstElement *p = gst_parse_launch (desc.c_str (), &error);
      EXPECT_EQ (error, nullptr) << (error ? error->message : "");
      pipelines_.push_back (p);
      srcs_.push_back (gst_bin_get_by_name (GST_BIN (p), "in"));
      EXPECT_NE (gst_element_set_state (p, GST_STATE_PLAYING),
          GST_STATE_CHANGE_FAILURE);
    }
  }

  ~Writers ()
  {
    stop ();
    for (GstElement *s : srcs_)
      gst_object_unref (s);
    for (GstElement *p : pipelines_) {
      gst_element_set_state (p, GST_STATE_NULL);
      gst_object_unref (p);
    }
    if (cache_allocator_)
      gst_object_unref (cache_allocator_);
  }

  void start ()
  {
    thread_ = std::thread ([this] { run (); });
  }

  // Stops feeding, lets what appsrc still queues reach the cache and shuts
  // the pipelines down, so that no block is left outside the formats.
  void stop ()
  {
    running_ = false;
    if (thread_.joinable ())
      thread_.join ();
    for (size_t i = 0; i < srcs_.size (); i++) {
      if (stopped_)
        break;
      gst_app_src_end_of_stream (GST_APP_SRC (srcs_[i]));
      g_autoptr (GstBus) bus = gst_element_get_bus (pipelines_[i]);
      g_autoptr (GstMessage) msg = gst_bus_timed_pop_filtered (bus,
          10 * GST_SECOND,
          (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
      EXPECT_NE (msg, nullptr)
          << "the writer of key " << kKeys[i] << " did not drain";
      if (msg) {
        EXPECT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_EOS);
      }
      gst_element_set_state (pipelines_[i], GST_STATE_NULL);
    }
    stopped_ = true;
  }

  void drain (std::vector<std::string> &problems)
  {
    for (GstElement *p : pipelines_)
      if (!stopped_)
        drain_bus (p, problems_mutex_, problems);
  }

  GstClockTime period () const { return period_; }
  // Bytes that the appsrcs queue for the sinks.
  guint64 queued () const
  {
    guint64 total = 0;
    for (GstElement *s : srcs_)
      total += gst_app_src_get_current_level_bytes (GST_APP_SRC (s));
    return total;
  }
  // Untimed copies pushed to key kKeys[i].
  guint64 untimed (size_t i) const { return untimed_[i].load (); }
  // The newest sequence number pushed to both keys (-1 before the first).
  gint64 newest () const { return newest_.load (); }
  guint64 failed_pushes () const { return failed_.load (); }

private:
  void run ()
  {
    std::vector<guint8> bytes;
    const auto t0 = Clock::now ();
    for (guint64 seq = 0; running_.load (); seq++) {
      for (size_t i = 0; i < srcs_.size (); i++) {
        GstBuffer *buf = make (kKeys[i], seq, bytes);
        if (buf == NULL ||
            gst_app_src_push_buffer (GST_APP_SRC (srcs_[i]), buf) !=
                GST_FLOW_OK)
          failed_++;
        if (mix (seq * 31 + kKeys[i]) % 97 == 0) {
          GstBuffer *copy = make (kKeys[i], seq, bytes);
          if (copy == NULL) {
            failed_++;
            continue;
          }
          GST_BUFFER_PTS (copy) = GST_CLOCK_TIME_NONE;
          GST_BUFFER_DTS (copy) = GST_CLOCK_TIME_NONE;
          if (gst_app_src_push_buffer (GST_APP_SRC (srcs_[i]), copy) !=
              GST_FLOW_OK)
            failed_++;
          untimed_[i]++;
        }
      }
      newest_ = (gint64) seq;
      std::this_thread::sleep_until (t0 +
          std::chrono::nanoseconds ((seq + 1) * period_));
    }
  }

  GstBuffer *make (gulong key, guint64 seq, std::vector<guint8> &bytes)
  {
    stamp (key, seq, bytes);
    const gsize size = bytes.size ();
    g_autoptr (GstMemory) a = NULL;
    g_autoptr (GstMemory) b = NULL;
    switch (layout_of (key, seq)) {
      case Layout::kSystem:
        a = memory_with (NULL, bytes.data (), size);
        break;
      case Layout::kCacheMemory:
        a = memory_with (cache_allocator_, bytes.data (), size);
        break;
      case Layout::kSplit: {
        const gsize cut = sizeof (Header) +
            mix (seq) % (size - sizeof (Header));
        a = memory_with (cache_allocator_, bytes.data (), cut);
        b = memory_with (NULL, bytes.data () + cut, size - cut);
        break;
      }
    }
    if (a == NULL || (layout_of (key, seq) == Layout::kSplit && b == NULL))
      return NULL;
    GstBuffer *buf = gst_buffer_new ();
    gst_buffer_append_memory (buf, (GstMemory *) g_steal_pointer (&a));
    if (b)
      gst_buffer_append_memory (buf, (GstMemory *) g_steal_pointer (&b));
    GST_BUFFER_PTS (buf) = pts_of (period_, seq);
    GST_BUFFER_DURATION (buf) = period_;
    if (!is_key_unit (key, seq))
      GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
    return buf;
  }

  const GstClockTime period_;
  GstAllocator *cache_allocator_ = nullptr;
  std::vector<GstElement *> pipelines_;
  std::vector<GstElement *> srcs_;
  std::thread thread_;
  std::atomic<bool> running_ { true };
  bool stopped_ = false;
  std::mutex problems_mutex_;
  std::atomic<gint64> newest_ { -1 };
  std::atomic<guint64> failed_ { 0 };
  std::atomic<guint64> untimed_[2] { { 0 }, { 0 } };
};

/* ----- readers ----- */

struct ReaderStats
{
  guint64 buffers = 0;
  guint64 runs = 0;   // continuous runs, each from a key unit
  guint64 skips = 0;  // jumps to a key unit that the drop method allows
  guint64 lost = 0;   // jumps over buffers that pruning had removed
  guint64 rekeys = 0; // re-keyed without a seek, going on in time
  guint64 errors = 0;
};

// cachesrc ! appsink. Every buffer is checked on the streaming thread as it
// arrives; the reader keeps the last few of them, as a slow consumer would,
// so that pruning meets held buffers. Some readers render in time
// (appsink synchronised to the clock), as a viewer does; the others take
// buffers as fast as they come.
class Reader
{
public:
  Reader (GstCache *cache, GstClockTime period, int index, bool sync)
      : cache_ (cache), period_ (period), index_ (index), sync_ (sync)
  {
    g_autoptr (GError) error = NULL;
    pipeline = gst_parse_launch (sync
            ? "cachesrc name=src ! appsink name=out sync=true"
            : "cachesrc name=src ! appsink name=out sync=false",
        &error);
    EXPECT_EQ (error, nullptr) << (error ? error->message : "");
    src = gst_bin_get_by_name (GST_BIN (pipeline), "src");
    sink = gst_bin_get_by_name (GST_BIN (pipeline), "out");
    GstAppSinkCallbacks callbacks = {};
    callbacks.new_sample = on_sample;
    gst_app_sink_set_callbacks (GST_APP_SINK (sink), &callbacks, this, NULL);
    g_autoptr (GstPad) pad = gst_element_get_static_pad (sink, "sink");
    gst_pad_add_probe (pad,
        (GstPadProbeType) (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
            GST_PAD_PROBE_TYPE_EVENT_FLUSH),
        on_event, this, NULL);
  }

  ~Reader ()
  {
    gst_element_set_state (pipeline, GST_STATE_NULL);
    drop_held ();
    gst_object_unref (sink);
    gst_object_unref (src);
    gst_object_unref (pipeline);
  }
  Reader (const Reader &) = delete;
  Reader &operator= (const Reader &) = delete;

  // Only while the reader does not stream (NULL or READY).
  void configure (gulong key, bool drop_none, guint64 max_lag, size_t hold)
  {
    {
      std::lock_guard<std::mutex> g (mutex_);
      key_ = key;
      pending_key_ = 0;
      drop_none_ = drop_none;
      lag_check_ = max_lag != G_MAXUINT64;
      hold_ = hold;
      new_run_ = true;
    }
    drop_held ();
    g_object_set (src, "key", key, "max-lag-time", max_lag, NULL);
    gst_util_set_object_arg (G_OBJECT (src), "drop-method",
        drop_none ? "none" : "delta-unit");
  }

  // Re-keying in PAUSED: buffers of the old key may still come until the
  // first one of the new key, a flush or a restart.
  void rekey (gulong key)
  {
    {
      std::lock_guard<std::mutex> g (mutex_);
      pending_key_ = key;
    }
    g_object_set (src, "key", key, NULL);
  }

  gulong key () const
  {
    std::lock_guard<std::mutex> g (mutex_);
    return pending_key_ ? pending_key_ : key_;
  }
  bool rekey_pending () const
  {
    std::lock_guard<std::mutex> g (mutex_);
    return pending_key_ != 0;
  }
  bool drop_none () const
  {
    std::lock_guard<std::mutex> g (mutex_);
    return drop_none_;
  }
  bool sync () const { return sync_; }
  // Whether the stream reached its end (EOS) since the last flush or start.
  bool ended () const
  {
    std::lock_guard<std::mutex> g (mutex_);
    return ended_;
  }
  size_t held () const
  {
    std::lock_guard<std::mutex> g (mutex_);
    return held_.size ();
  }
  ReaderStats stats () const
  {
    std::lock_guard<std::mutex> g (mutex_);
    return stats_;
  }
  std::vector<std::string> errors () const
  {
    std::lock_guard<std::mutex> g (mutex_);
    return messages_;
  }

  void drain () { drain_bus (pipeline, mutex_, messages_); }

  void drop_held ()
  {
    std::deque<GstBuffer *> held;
    {
      std::lock_guard<std::mutex> g (mutex_);
      held.swap (held_);
    }
    for (GstBuffer *b : held)
      gst_buffer_unref (b);
  }

  GstElement *pipeline = nullptr;
  GstElement *src = nullptr;
  GstElement *sink = nullptr;

  // Driver-side state, touched by the driver thread only.
  Clock::time_point resume_at {};
  bool paused = false;

private:
  static GstPadProbeReturn on_event (GstPad *, GstPadProbeInfo *info,
      gpointer data)
  {
    Reader *self = (Reader *) data;
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
    if (GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_STOP ||
        GST_EVENT_TYPE (event) == GST_EVENT_STREAM_START) {
      std::lock_guard<std::mutex> g (self->mutex_);
      // Nothing of the old read position survives a flush or a restart.
      self->new_run_ = true;
      self->ended_ = false;
      if (self->pending_key_) {
        self->key_ = self->pending_key_;
        self->pending_key_ = 0;
      }
    } else if (GST_EVENT_TYPE (event) == GST_EVENT_EOS) {
      std::lock_guard<std::mutex> g (self->mutex_);
      self->ended_ = true;
    }
    return GST_PAD_PROBE_OK;
  }

  static GstFlowReturn on_sample (GstAppSink *sink, gpointer data)
  {
    Reader *self = (Reader *) data;
    GstSample *sample = gst_app_sink_pull_sample (sink);
    if (sample == NULL)
      return GST_FLOW_OK;
    self->check (gst_sample_get_buffer (sample));
    gst_sample_unref (sample);
    return GST_FLOW_OK;
  }

  void fail (const std::string &what)
  {
    // With the mutex held.
    stats_.errors++;
    if (messages_.size () < 10)
      messages_.push_back ("reader " + std::to_string (index_) + ": " + what);
  }

  // Whether buffer seq of key is still stored: a reader that waits for every
  // buffer may only miss what pruning removed before it got there.
  bool still_stored (gulong key, guint64 seq)
  {
    GstCacheClass *ops = GST_CACHE_GET_CLASS (cache_);
    g_autoptr (GstCacheFormat) format = ops->get_format (cache_, key, NULL);
    if (format == NULL)
      return false;
    g_autoptr (GstBuffer) next = ops->get_next_buffer (cache_, format,
        pts_of (period_, seq) - 1);
    return next && GST_BUFFER_PTS (next) == pts_of (period_, seq);
  }

  void check (GstBuffer *buf)
  {
    static thread_local std::vector<guint8> got, want;
    const gsize size = gst_buffer_get_size (buf);
    got.resize (size);
    gst_buffer_extract (buf, 0, got.data (), size);

    std::unique_lock<std::mutex> lock (mutex_);
    stats_.buffers++;
    Header h;
    if (size < sizeof h) {
      fail ("short buffer of " + std::to_string (size) + " bytes");
      return;
    }
    memcpy (&h, got.data (), sizeof h);
    const std::string name = "key " + std::to_string (h.key) + " seq " +
        std::to_string (h.seq);
    if (h.magic != kMagic || (h.key != kKeys[0] && h.key != kKeys[1])) {
      fail ("foreign bytes at pts " + std::to_string (GST_BUFFER_PTS (buf)));
      return;
    }
    stamp (h.key, h.seq, want);
    if (want != got) {
      fail (name + ": bytes differ from what was written");
      return;
    }
    if (GST_BUFFER_PTS (buf) != pts_of (period_, h.seq))
      fail (name + ": wrong pts");
    if (GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT) ==
        (bool) h.key_unit)
      fail (name + ": wrong key-unit flag");

    // Continuity.
    if (new_run_) {
      if (h.key != key_)
        fail (name + ": a run of key " + std::to_string (key_) +
            " starts in another key");
      else if (!h.key_unit)
        fail (name + ": a run starts at a delta unit");
      new_run_ = false;
      stats_.runs++;
    } else {
      bool rekeyed = false;
      if (pending_key_ && h.key == pending_key_) {
        rekeyed = true;
        // Re-keyed without a seek: the new stream goes on after the same
        // timestamp, by the rules below.
        key_ = pending_key_;
        pending_key_ = 0;
        stats_.rekeys++;
      }
      if (h.key != key_) {
        fail (name + ": read while reading key " + std::to_string (key_));
      } else if (h.seq <= last_seq_) {
        fail (name + ": duplicate or backwards after seq " +
            std::to_string (last_seq_));
      } else if (h.seq != last_seq_ + 1) {
        const guint64 missed = last_seq_ + 1;
        if (!h.key_unit) {
          fail (name + ": a gap after seq " + std::to_string (last_seq_) +
              " that lands on a delta unit");
        } else if (drop_none_ && !lag_check_) {
          // This reader waits for every buffer: it may only miss what is
          // no longer there.
          // Re-keyed, it also leaves out the delta units of the new stream
          // whose predecessor there, at its last position, is gone.
          lock.unlock ();
          bool stored = still_stored (h.key, missed) &&
              (!rekeyed || still_stored (h.key, last_seq_));
          lock.lock ();
          if (stored)
            fail (name + ": skipped seq " + std::to_string (missed) +
                ", which is still stored");
          else
            stats_.lost++;
        } else {
          stats_.skips++;
        }
      }
    }
    last_seq_ = h.seq;

    if (hold_ > 0) {
      held_.push_back (gst_buffer_ref (buf));
      if (held_.size () > hold_) {
        GstBuffer *old = held_.front ();
        held_.pop_front ();
        lock.unlock ();
        gst_buffer_unref (old);
      }
    }
  }

  GstCache *cache_;
  const GstClockTime period_;
  const int index_;
  const bool sync_;

  mutable std::mutex mutex_;
  bool ended_ = false;
  gulong key_ = kKeys[0];
  gulong pending_key_ = 0;
  bool drop_none_ = false;
  bool lag_check_ = false;
  bool new_run_ = true;
  guint64 last_seq_ = 0;
  size_t hold_ = 0;
  std::deque<GstBuffer *> held_;
  ReaderStats stats_;
  std::vector<std::string> messages_;
};

/* ----- the run ----- */

// The most buffers a reader keeps, besides appsink's last sample and a
// buffer in flight.
constexpr size_t kMaxHold = 4;

bool
settles (GstElement *pipeline, GstState state)
{
  if (gst_element_set_state (pipeline, state) == GST_STATE_CHANGE_FAILURE)
    return false;
  GstState now = GST_STATE_VOID_PENDING;
  return gst_element_get_state (pipeline, &now, NULL, 10 * GST_SECOND) !=
      GST_STATE_CHANGE_FAILURE &&
      now == state;
}

class StressTest : public CacheTest
{
protected:
  void SetUp () override
  {
    CacheTest::SetUp ();
    for (auto &dir : dirs_) {
      g_autoptr (GError) error = NULL;
      const char *parent = g_getenv ("CACHE_STRESS_DIR");
      g_autofree gchar *path = NULL;
      int mkdtemp_errno = 0;
      if (parent && *parent) {
        path = g_build_filename (parent, "cachestress-XXXXXX", NULL);
        if (g_mkdtemp (path) == NULL) {
          mkdtemp_errno = errno;
          g_clear_pointer (&path, g_free);
        }
      } else {
        path = g_dir_make_tmp ("cachestress-XXXXXX", &error);
      }
      ASSERT_NE (path, nullptr)
          << (error ? error->message : g_strerror (mkdtemp_errno));
      dir = path;
    }
    g_autofree gchar *dir = NULL;
    g_object_get (cache, "directory", &dir, NULL);
    original_dir_ = dir ? dir : "";
    g_object_set (cache, "directory", dirs_[0].c_str (), NULL);
  }

  void TearDown () override
  {
    if (!original_dir_.empty ())
      g_object_set (cache, "directory", original_dir_.c_str (), NULL);
    for (auto &dir : dirs_)
      if (!dir.empty ())
        g_rmdir (dir.c_str ());
    CacheTest::TearDown ();
  }

  guint max_size () const
  {
    guint v = 0;
    g_object_get (cache, "max-size", &v, NULL);
    return v;
  }

  std::string dirs_[2];
  std::string original_dir_;
};

// Raises a lowered "max-size" again at a given time, on a thread of its
// own.
class MaxSizeRestorer
{
public:
  explicit MaxSizeRestorer (GstCache *cache)
      : cache_ (cache), thread_ ([this] { run (); })
  {
  }
  ~MaxSizeRestorer () { finish (); }
  MaxSizeRestorer (const MaxSizeRestorer &) = delete;
  MaxSizeRestorer &operator= (const MaxSizeRestorer &) = delete;

  void schedule (Clock::time_point at, guint value)
  {
    std::lock_guard<std::mutex> g (mutex_);
    at_ = at;
    value_ = value;
    cond_.notify_all ();
  }
  void cancel ()
  {
    std::lock_guard<std::mutex> g (mutex_);
    at_ = Clock::time_point::max ();
  }
  // Applies a pending value at once and ends the thread.
  void finish ()
  {
    {
      std::lock_guard<std::mutex> g (mutex_);
      if (stop_)
        return;
      stop_ = true;
      cond_.notify_all ();
    }
    thread_.join ();
  }

private:
  void run ()
  {
    std::unique_lock<std::mutex> lock (mutex_);
    for (;;) {
      const bool pending = at_ != Clock::time_point::max ();
      if (pending && (stop_ || Clock::now () >= at_)) {
        const guint value = value_;
        at_ = Clock::time_point::max ();
        lock.unlock ();
        g_object_set (cache_, "max-size", value, NULL);
        lock.lock ();
        continue;
      }
      if (stop_)
        return;
      if (pending)
        cond_.wait_until (lock, at_);
      else
        cond_.wait (lock);
    }
  }

  GstCache *cache_;
  std::mutex mutex_;
  std::condition_variable cond_;
  Clock::time_point at_ = Clock::time_point::max ();
  guint value_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

TEST_F (StressTest, ReadersGetContinuousExactRunsUnderRandomActions)
{
  const Config cfg = Config::from_env ();
  std::mt19937_64 rng (cfg.seed);
  auto uniform = [&] (guint64 lo, guint64 hi) {
    return std::uniform_int_distribution<guint64> (lo, hi) (rng);
  };
  auto chance = [&] (double p) {
    return std::uniform_real_distribution<double> (0, 1) (rng) < p;
  };
  printf ("stress: seed %" G_GUINT64_FORMAT ", %.0f s, %d readers, %d Hz, "
          "%d actions/s\n",
      cfg.seed, cfg.seconds, cfg.readers, cfg.rate, cfg.actions);

  // "max-size" mostly moves between bounds that keep a second of both
  // streams at least, and at least four times what the readers can hold: a
  // held buffer keeps its stretch, so a reader holds up to two stretches.
  // Now and then it drops below what readers hold: the setter must return
  // at once, and what cannot go yet goes as readers release it, so the size
  // stays within "max-size", what readers hold and what is on its way in.
  const gsize page = (gsize) sysconf (_SC_PAGESIZE);
  const guint64 block = (kMaxSize + page - 1) / page * page;
  // Blocks are page-rounded; a buffer takes 1.5 pages on average.
  const guint64 per_second = 2ull * cfg.rate * page * 3 / 2;
  const guint64 stretch = std::max (kGop[0], kGop[1]) * page * 3 / 2;
  const guint64 held = (guint64) cfg.readers * 2 * stretch;
  const guint64 lo = std::max<guint64> (per_second, 4 * held);
  const guint64 hi = std::min<guint64> (2 * lo, G_MAXUINT32 / 2);
  // Low values come down well below what the readers may hold, to one
  // stretch: the pass then removes by force, taking held stretches apart,
  // and a reader that meets such a hole ahead of it must go on from the
  // next key unit, never from the delta units the hole cut off
  // (CACHE_STRESS_FLOOR, in bytes, moves the floor).
  const guint64 floor = (guint64) std::max (1L,
      env_long ("CACHE_STRESS_FLOOR", (long) stretch));
  const guint64 low_top = std::max (floor, 3 * stretch);
  g_object_set (cache, "max-size", (guint) hi, NULL);
  // How far back a seek may go (buffers) and how long a reader pauses
  // (ms): within what the smallest cache keeps.
  const guint64 history = lo * cfg.rate / per_second;
  const guint64 history_ms = 1000 * lo / per_second;
  // A paused reader keeps what it holds; in a cache that is far too small a
  // writer then waits for it, and would drop its buffer after the cache's
  // full_wait. Pauses stay well below that, so no buffer is refused.
  const guint64 pause_ms = std::min<guint64> (history_ms / 2,
      (guint64) (cache->full_wait / 1000 / 2));

  Writers writers (cfg.rate);
  writers.start ();
  ASSERT_TRUE (wait_until ([&] { return writers.newest () > 2 * 16; }));

  std::vector<std::unique_ptr<Reader>> readers;
  auto restart = [&] (Reader &r) {
    const bool none = chance (0.4);
    const guint64 lag = !none && chance (0.3)
        ? uniform (1, 20) * writers.period ()
        : G_MAXUINT64;
    r.configure (kKeys[uniform (0, 1)], none, lag, uniform (0, kMaxHold));
    EXPECT_TRUE (settles (r.pipeline, GST_STATE_PLAYING));
    r.paused = false;
  };
  for (int i = 0; i < cfg.readers; i++) {
    readers.emplace_back (new Reader (cache, writers.period (), i, i % 3 == 2));
    restart (*readers.back ());
  }

  auto seek = [&] (Reader &r, bool to_live) {
    GstClockTime pos = 0;
    if (!to_live) {
      const gint64 newest = writers.newest ();
      const guint64 back = uniform (0, history);
      pos = pts_of (writers.period (),
          (guint64) std::max<gint64> (0, newest - (gint64) back));
    }
    EXPECT_TRUE (gst_element_seek_simple (r.pipeline, GST_FORMAT_TIME,
        (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), pos));
  };
  auto pause_for = [&] (Reader &r, guint64 ms) {
    EXPECT_TRUE (settles (r.pipeline, GST_STATE_PAUSED));
    r.paused = true;
    r.resume_at = Clock::now () + milliseconds (ms);
  };

  std::vector<std::string> writer_problems;
  guint64 n_actions = 0, n_size_checks = 0, n_low = 0;
  std::string size_fault;
  double slowest_setter = 0;
  const auto t0 = Clock::now ();
  const auto end = t0 +
      std::chrono::duration_cast<Clock::duration> (
          std::chrono::duration<double> (cfg.seconds));
  auto next_report = t0 + std::chrono::seconds (cfg.report);
  auto next_trim = t0 + std::chrono::seconds (cfg.trim);
  const auto tick = cfg.actions > 0
      ? std::chrono::microseconds (1000000 / cfg.actions)
      : std::chrono::microseconds (100000);

  MaxSizeRestorer restorer (cache);
  auto set_max_size = [&] (guint value) {
    const auto before = Clock::now ();
    g_object_set (cache, "max-size", value, NULL);
    slowest_setter = std::max (slowest_setter,
        std::chrono::duration<double> (Clock::now () - before).count ());
  };

  while (Clock::now () < end) {
    std::this_thread::sleep_for (tick);
    // The test's own record of the library's debug messages would grow
    // without bound over a long run.
    logs ().clear_gst ();

    writers.drain (writer_problems);
    for (auto &r : readers)
      r->drain ();

    const auto now = Clock::now ();
    for (auto &r : readers) {
      if (r->paused && now >= r->resume_at) {
        EXPECT_TRUE (settles (r->pipeline, GST_STATE_PLAYING));
        r->paused = false;
      }
    }

    // The pass keeps the total within "max-size" whenever it adds to it,
    // but for what readers hold and what is on its way in: the writers'
    // newest buffers, their next allocations and what appsrc queues. The
    // figures are read one after the other, so a breach must persist.
    guint limit = max_size (), size = cache_size ();
    n_size_checks++;
    for (int tries = 0; tries < 5; tries++) {
      limit = max_size ();
      size = cache_size ();
      const guint64 bound = (guint64) limit + usage_bytes () +
          writers.queued () + 8 * block;
      if (size <= bound)
        break;
      if (tries == 4 && size_fault.empty ())
        size_fault = std::to_string (size) + " bytes under a max-size of " +
            std::to_string (limit) + " with " +
            std::to_string (usage_bytes ()) + " bytes held";
      std::this_thread::sleep_for (milliseconds (10));
    }

    if (cfg.report && now >= next_report) {
      ReaderStats sum;
      for (auto &r : readers) {
        ReaderStats s = r->stats ();
        sum.buffers += s.buffers;
        sum.runs += s.runs;
        sum.skips += s.skips;
        sum.lost += s.lost;
        sum.errors += s.errors;
      }
      // What malloc has handed out and not yet been given back, over all
      // arenas, against what it keeps free: a leak raises the first, memory
      // that glibc keeps for later only the second.
      // Each stored buffer keeps about a kilobyte of records on the
      // heap besides its data in the backing file.
      const struct mallinfo2 heap = mallinfo2 ();
      const guint stored = stored_buffers (kKeys[0]) +
          stored_buffers (kKeys[1]);
      printf ("stress: %.0f s, %" G_GUINT64_FORMAT
              " buffers read, %" G_GUINT64_FORMAT " runs, %" G_GUINT64_FORMAT
              " skips, %" G_GUINT64_FORMAT
              " lost to pruning, %" G_GUINT64_FORMAT
              " errors, %" G_GUINT64_FORMAT " actions, size %u of %u, "
              "usage %u, %u buffers stored, heap %zu kB in use, %zu kB free\n",
          std::chrono::duration<double> (now - t0).count (), sum.buffers,
          sum.runs, sum.skips, sum.lost, sum.errors, n_actions, size, limit,
          usage_bytes (), stored, (heap.uordblks + heap.hblkhd) / 1024,
          heap.fordblks / 1024);
      fflush (stdout);
      next_report += std::chrono::seconds (cfg.report);
    }

    if (cfg.trim && now >= next_trim) {
      malloc_trim (0);
      next_trim += std::chrono::seconds (cfg.trim);
    }

    if (cfg.actions == 0)
      continue;
    n_actions++;
    const guint64 what = uniform (0, 99);
    if (what < 4) {
      g_object_set (cache, "directory", dirs_[uniform (0, 1)].c_str (), NULL);
      continue;
    }
    if (what < 10) {
      const bool low = chance (0.5);
      const guint value = (guint) (low ? uniform (floor, low_top)
                                       : uniform (lo, hi));
      // Drawn all the same, so that the other actions come in the same
      // order as with the changes.
      if (!cfg.size_changes)
        continue;
      n_low += low;
      restorer.cancel ();
      set_max_size (value);
      // Below what the readers hold, a writer waits for readers that
      // themselves wait for it, and drops its buffer after the cache's
      // full_wait: a low value holds only briefly, however long this
      // thread itself waits for a state change meanwhile.
      if (low)
        restorer.schedule (now + milliseconds (uniform (50, 300)),
            (guint) uniform (lo, hi));
      continue;
    }
    Reader &r = *readers[uniform (0, readers.size () - 1)];
    if (r.paused)
      continue;
    if (what < 40) {
      seek (r, chance (0.2));
    } else if (what < 65) {
      // Readers that wait for every buffer stay paused for less than the
      // cache keeps, so they lose nothing.
      pause_for (r, uniform (5, r.drop_none () ? pause_ms / 2 : pause_ms));
    } else if (what < 85) {
      if (r.rekey_pending ())
        continue;
      pause_for (r, uniform (0, 50));
      r.rekey (r.key () == kKeys[0] ? kKeys[1] : kKeys[0]);
      if (chance (0.5))
        seek (r, chance (0.2));
    } else {
      EXPECT_TRUE (settles (r.pipeline,
          chance (0.5) ? GST_STATE_NULL : GST_STATE_READY));
      restart (r);
    }
  }

  restorer.finish ();

  // The writers end while every reader reads; each reader must come to the
  // end of the stream, a clock-synced one behind by what the cache keeps
  // at most.
  for (auto &r : readers) {
    if (r->paused) {
      EXPECT_TRUE (settles (r->pipeline, GST_STATE_PLAYING));
      r->paused = false;
    }
  }
  writers.drain (writer_problems);
  writers.stop ();
  const auto catch_up = std::chrono::seconds (10 + 2 * hi / per_second);
  for (auto &r : readers) {
    EXPECT_TRUE (wait_until ([&] { return r->ended (); },
        std::chrono::duration_cast<std::chrono::milliseconds> (catch_up)))
        << "reader " << &r - &readers[0]
        << (r->sync () ? " (clock-synced)" : "")
        << " did not end after its writer";
  }

  // Every untimed buffer was dropped and counted, and nothing else.
  for (int i = 0; i < 2; i++) {
    g_autoptr (GstCacheFormat) format = ops ()->get_format (cache, kKeys[i],
        NULL);
    ASSERT_NE (format, nullptr);
    g_mutex_lock (&format->lock);
    const guint discarded = format->discarded;
    g_mutex_unlock (&format->lock);
    EXPECT_EQ (discarded, writers.untimed (i)) << "key " << kKeys[i];
  }
  const guint64 untimed = writers.untimed (0) + writers.untimed (1);
  if (untimed > 0) {
    EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, "without timestamp"),
        (int) (writers.untimed (0) > 0) + (int) (writers.untimed (1) > 0));
    logs ().take_glib (G_LOG_LEVEL_WARNING, "buffers were discarded");
  }
  // With a lower CACHE_STRESS_FLOOR the cache removes by force and goes
  // over its limit, saying so (rate-limited). It never refuses a buffer
  // here, as no reader pauses for long.
  const int forced = logs ().take_glib (G_LOG_LEVEL_WARNING,
      "forcing removal of data");
  const int over = logs ().take_glib (G_LOG_LEVEL_WARNING,
      "Cache goes over its limit");
  // The setter's time grows with what it prunes (thousands of buffers in
  // a long run under a profiler): the bound only tells a return from a
  // wait for readers.
  EXPECT_LT (slowest_setter, 10.0) << "setting max-size waited";

  // The readers stop; then nothing may be handed out any more.
  ReaderStats sum;
  for (auto &r : readers) {
    EXPECT_TRUE (settles (r->pipeline, GST_STATE_NULL));
    r->drain ();
    r->drop_held ();
    ReaderStats s = r->stats ();
    for (const std::string &e : r->errors ())
      ADD_FAILURE () << e;
    EXPECT_GT (s.buffers, 0u);
    EXPECT_GT (s.runs, 0u);
    sum.buffers += s.buffers;
    sum.runs += s.runs;
    sum.skips += s.skips;
    sum.lost += s.lost;
    sum.rekeys += s.rekeys;
    sum.errors += s.errors;
  }
  EXPECT_EQ (sum.errors, 0u);
  // A stopped appsink still keeps the buffer of the sample it handed out
  // last (GStreamer's appsink reuses its sample); nothing else may be left.
  EXPECT_LE (usage_bytes (), readers.size () * 2 * block);
  readers.clear ();
  EXPECT_EQ (usage_bytes (), 0u) << "hand-outs outlive the readers";

  for (const std::string &e : writer_problems)
    ADD_FAILURE () << "writer: " << e;
  EXPECT_EQ (writers.failed_pushes (), 0u);
  EXPECT_TRUE (size_fault.empty ()) << size_fault;
  // Only stored buffers are left, within "max-size".
  EXPECT_LE (cache_size (), max_size ());
  EXPECT_EQ (cache_size (), stored_bytes (kKeys[0]) + stored_bytes (kKeys[1]));
  EXPECT_GT (stored_buffers (kKeys[0]), 0u);
  // Once more was written than the largest cache holds, pruning has run.
  const guint64 written = (guint64) (writers.newest () + 1);
  guint64 oldest[2] = { 0, 0 };
  for (int i = 0; i < 2; i++) {
    g_autoptr (GstCacheFormat) format = ops ()->get_format (cache, kKeys[i],
        NULL);
    ASSERT_NE (format, nullptr);
    g_autoptr (GstBuffer) first = ops ()->get_next_buffer (cache, format, 0);
    ASSERT_NE (first, nullptr);
    oldest[i] = (GST_BUFFER_PTS (first) - kBase) / writers.period ();
  }
  if (written * 2 * page > hi) {
    EXPECT_GT (oldest[0] + oldest[1], 0u) << "nothing was pruned";
  }

  printf ("stress: max-size %" G_GUINT64_FORMAT " to %" G_GUINT64_FORMAT
          " (%" G_GUINT64_FORMAT " times down to %" G_GUINT64_FORMAT
          " to %" G_GUINT64_FORMAT "), the keys keep seq %" G_GUINT64_FORMAT
          " and %" G_GUINT64_FORMAT " on\n",
      lo, hi, n_low, floor, low_top, oldest[0], oldest[1]);
  printf ("stress: %" G_GUINT64_FORMAT " untimed buffers dropped, %d "
          "forced-removal and %d over-limit warnings, slowest max-size "
          "setter %.3f s\n",
      untimed, forced, over, slowest_setter);
  printf ("stress: %" G_GUINT64_FORMAT
          " buffers written per key, %" G_GUINT64_FORMAT
          " read in %" G_GUINT64_FORMAT " runs, %" G_GUINT64_FORMAT
          " skips, %" G_GUINT64_FORMAT " lost to pruning, %" G_GUINT64_FORMAT
          " re-keyed runs, %" G_GUINT64_FORMAT " actions, %" G_GUINT64_FORMAT
          " size checks, %" G_GUINT64_FORMAT " errors\n",
      written, sum.buffers, sum.runs, sum.skips, sum.lost, sum.rekeys,
      n_actions, n_size_checks, sum.errors);
}

} // namespace
