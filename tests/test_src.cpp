// SPDX-License-Identifier: LicenseRef-Proprietary
// The cachesrc element: properties and state rules, caps, latency, seek
// recording and interruption; streaming from a stored stream with live
// following and key-unit skipping; seeking into the past; and the element
// end to end behind a cachesink.
#include "cache_test.h"

#include "gstcachesrc-private.h"
#include "gstcacheutils.h"

#include <glib/gstdio.h>
#include <gst/base/gstbasesrc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace cachetest;
using std::chrono::milliseconds;

namespace {

constexpr GstClockTime S = GST_SECOND;
constexpr GstClockTime NONE = GST_CLOCK_TIME_NONE;
constexpr auto kWait = std::chrono::seconds (10);

/* ----- stored streams ----- */

struct Unit
{
  GstClockTime pts;
  bool key;
};

Unit
K (double seconds)
{
  return { (GstClockTime) (seconds * S + 0.5), true };
}

Unit
D (double seconds)
{
  return { (GstClockTime) (seconds * S + 0.5), false };
}

// The payload of the buffer at pts: a pattern, so readers can check bytes.
std::string
payload (GstClockTime pts, gsize size = 48)
{
  std::string s (size, '\0');
  guint64 seed = pts / GST_MSECOND;
  for (gsize i = 0; i < size; i++)
    s[i] = (char) ((seed * 31 + i * 7) & 0xff);
  return s;
}

GstBuffer *
make_buffer (const Unit &u)
{
  std::string data = payload (u.pts);
  GstBuffer *buf = gst_buffer_new_memdup (data.data (), data.size ());
  GST_BUFFER_PTS (buf) = u.pts;
  GST_BUFFER_DTS (buf) = u.pts;
  GST_BUFFER_DURATION (buf) = 40 * GST_MSECOND;
  if (!u.key)
    GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
  return buf;
}

// A stored stream fed straight into a format, as a writer would.
class Stream
{
public:
  Stream (GstCache *cache, gulong key)
      : cache_ (cache),
        format_ (GST_CACHE_GET_CLASS (cache)->create_format (cache, key))
  {
  }
  ~Stream () { gst_cache_format_unref (format_); }
  Stream (const Stream &) = delete;
  Stream &operator= (const Stream &) = delete;

  void put (const Unit &u)
  {
    GstBuffer *buf = make_buffer (u);
    EXPECT_TRUE (GST_CACHE_GET_CLASS (cache_)->put_buffer (cache_, format_,
        buf))
        << "pts " << u.pts;
    gst_buffer_unref (buf);
  }
  void put (const std::vector<Unit> &units)
  {
    for (const Unit &u : units)
      put (u);
  }
  void set_caps (const char *text)
  {
    GstCaps *caps = gst_caps_from_string (text);
    gst_cache_format_set_caps (format_, caps);
    gst_caps_unref (caps);
  }
  void set_eos () { gst_cache_format_set_eos (format_, TRUE); }
  void set_error (const char *message)
  {
    GError *error = g_error_new_literal (GST_STREAM_ERROR,
        GST_STREAM_ERROR_FAILED, message);
    gst_cache_format_set_error (format_, error);
    g_error_free (error);
  }
  GstCacheFormat *format () const { return format_; }

private:
  GstCache *cache_;
  GstCacheFormat *format_;
};

/* ----- reading pipelines ----- */

// What a reader's downstream received, in order.
struct Seen
{
  enum Kind
  {
    kBuffer,
    kSegment,
    kTags,
    kCaps,
    kEos
  } kind;
  GstClockTime pts = NONE;
  GstClockTime dts = NONE;
  bool delta = false;
  bool discont = false;
  std::string bytes;
  GstSegment segment {};
  std::string text;
};

// cachesrc ! SINK, with a probe on the source pad that records every
// buffer and downstream event, and a gate that can hold the streaming
// thread right after a buffer has been handed out.
class Reader
{
public:
  explicit Reader (const std::string &src_props = "",
      const std::string &sink = "fakesink sync=false")
  {
    GError *error = NULL;
    std::string desc = "cachesrc name=src " + src_props + " ! " + sink;
    pipeline = gst_parse_launch (desc.c_str (), &error);
    EXPECT_EQ (error, nullptr) << (error ? error->message : "");
    g_clear_error (&error);
    src = gst_bin_get_by_name (GST_BIN (pipeline), "src");
    pad = gst_element_get_static_pad (src, "src");
    gst_pad_add_probe (pad,
        (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER |
            GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        probe, this, NULL);
  }

  ~Reader ()
  {
    release ();
    gst_element_set_state (pipeline, GST_STATE_NULL);
    gst_object_unref (pad);
    gst_object_unref (src);
    gst_object_unref (pipeline);
  }
  Reader (const Reader &) = delete;
  Reader &operator= (const Reader &) = delete;

  GstCacheSrc *self () const { return GST_CACHE_SRC (src); }
  GstBaseSrc *base () const { return GST_BASE_SRC (src); }

  void play () { gst_element_set_state (pipeline, GST_STATE_PLAYING); }
  void pause () { gst_element_set_state (pipeline, GST_STATE_PAUSED); }

  // Holds the streaming thread after the n-th buffer, with that buffer
  // handed out and not yet pushed on.
  void hold_after (size_t n)
  {
    std::lock_guard<std::mutex> g (mutex_);
    allowed_ = n;
    cond_.notify_all ();
  }
  void release () { hold_after (SIZE_MAX); }

  bool wait_buffers (size_t n)
  {
    return wait ([&] { return n_buffers_locked () >= n; });
  }
  bool wait_eos ()
  {
    return wait ([&] {
      return std::any_of (seen_.begin (), seen_.end (),
          [] (const Seen &s) { return s.kind == Seen::kEos; });
    });
  }
  // Whether exactly the expected buffers arrive, then end of stream (eos)
  // or nothing more for a while.
  bool plays (const std::vector<GstClockTime> &expected, bool eos)
  {
    bool ended = eos
        ? wait_eos ()
        : wait_buffers (expected.size ()) && stays_below (expected.size () + 1);
    EXPECT_EQ (pts (), expected);
    return ended && pts () == expected;
  }
  // Whether the n-th buffer does not arrive within a short while.
  bool stays_below (size_t n, milliseconds ms = milliseconds (200))
  {
    std::unique_lock<std::mutex> lock (mutex_);
    return !cond_.wait_for (lock, ms, [&] { return n_buffers_locked () >= n; });
  }

  std::vector<Seen> seen () const
  {
    std::lock_guard<std::mutex> g (mutex_);
    return seen_;
  }
  std::vector<GstClockTime> pts () const
  {
    std::vector<GstClockTime> out;
    for (const Seen &s : seen ())
      if (s.kind == Seen::kBuffer)
        out.push_back (s.pts);
    return out;
  }
  // The segment in force for the first buffer.
  bool first_segment (GstSegment *out) const
  {
    bool found = false;
    for (const Seen &s : seen ()) {
      if (s.kind == Seen::kSegment) {
        *out = s.segment;
        found = true;
      }
      if (s.kind == Seen::kBuffer)
        break;
    }
    return found;
  }

  // The next message of the given types on the pipeline's bus, or NULL.
  GstMessage *pop (GstMessageType types)
  {
    g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
    return gst_bus_timed_pop_filtered (bus,
        std::chrono::duration_cast<std::chrono::nanoseconds> (kWait).count (),
        types);
  }

  // The text of an error already posted, or "".
  std::string pending_error ()
  {
    g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
    g_autoptr (GstMessage) msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
    if (msg == NULL)
      return "";
    g_autoptr (GError) error = NULL;
    gst_message_parse_error (msg, &error, NULL);
    return error->message;
  }

  GstElement *pipeline = nullptr;
  GstElement *src = nullptr;
  GstPad *pad = nullptr;

private:
  size_t n_buffers_locked () const
  {
    return (size_t) std::count_if (seen_.begin (), seen_.end (),
        [] (const Seen &s) { return s.kind == Seen::kBuffer; });
  }

  bool wait (const std::function<bool ()> &pred)
  {
    std::unique_lock<std::mutex> lock (mutex_);
    return cond_.wait_for (lock, kWait, pred);
  }

  static GstPadProbeReturn probe (GstPad *, GstPadProbeInfo *info,
      gpointer data)
  {
    auto *self = static_cast<Reader *> (data);
    Seen s {};
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
      GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
      s.kind = Seen::kBuffer;
      s.pts = GST_BUFFER_PTS (buf);
      s.dts = GST_BUFFER_DTS (buf);
      s.delta = GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
      s.discont = GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DISCONT);
      GstMapInfo map;
      if (gst_buffer_map (buf, &map, GST_MAP_READ)) {
        s.bytes.assign ((const char *) map.data, map.size);
        gst_buffer_unmap (buf, &map);
      }
    } else {
      GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
      switch (GST_EVENT_TYPE (event)) {
        case GST_EVENT_SEGMENT: {
          const GstSegment *segment;
          gst_event_parse_segment (event, &segment);
          s.kind = Seen::kSegment;
          s.segment = *segment;
          break;
        }
        case GST_EVENT_TAG: {
          GstTagList *tags;
          gst_event_parse_tag (event, &tags);
          gchar *text = gst_tag_list_to_string (tags);
          s.kind = Seen::kTags;
          s.text = text;
          g_free (text);
          break;
        }
        case GST_EVENT_CAPS: {
          GstCaps *caps;
          gst_event_parse_caps (event, &caps);
          gchar *text = gst_caps_to_string (caps);
          s.kind = Seen::kCaps;
          s.text = text;
          g_free (text);
          break;
        }
        case GST_EVENT_EOS:
          s.kind = Seen::kEos;
          break;
        default:
          return GST_PAD_PROBE_OK;
      }
    }

    std::unique_lock<std::mutex> lock (self->mutex_);
    self->seen_.push_back (s);
    self->cond_.notify_all ();
    self->cond_.wait (lock,
        [&] { return self->n_buffers_locked () < self->allowed_; });
    return GST_PAD_PROBE_OK;
  }

  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Seen> seen_;
  size_t allowed_ = SIZE_MAX;
};

std::vector<GstClockTime>
pts_of (const std::vector<Unit> &units)
{
  std::vector<GstClockTime> out;
  for (const Unit &u : units)
    out.push_back (u.pts);
  return out;
}

GstEvent *
seek_event (GstSeekFlags flags, GstClockTime start, GstClockTime stop)
{
  return gst_event_new_seek (1.0, GST_FORMAT_TIME, flags,
      start == NONE ? GST_SEEK_TYPE_NONE : GST_SEEK_TYPE_SET, (gint64) start,
      stop == NONE ? GST_SEEK_TYPE_NONE : GST_SEEK_TYPE_SET, (gint64) stop);
}

const char *const kHung = "cachetest-hung";

// Runs a state change on another thread and reports whether it finished
// within the time-out: a hung change fails the test instead of the run. The
// hung thread keeps the element (and its flag) alive, and the element is
// marked so that no cleanup touches it.
bool
changes_state_promptly (GstElement *element, GstState state)
{
  auto done = std::make_shared<std::atomic<bool>> (false);
  gst_object_ref (element);
  std::thread t ([element, state, done] {
    gst_element_set_state (element, state);
    *done = true;
    gst_object_unref (element);
  });
  bool ok = wait_until ([&] { return done->load (); }, kWait);
  if (!ok) {
    ADD_FAILURE () << "state change to " << gst_element_state_get_name (state)
                   << " hangs";
    g_object_set_data (G_OBJECT (element), kHung, GINT_TO_POINTER (1));
    t.detach ();
    return false;
  }
  t.join ();
  return true;
}

// An element or pipeline of a test's own: g_autoptr (TestElement) sets it
// to NULL and drops it at the end of its scope, so that a failed assertion
// does not leave it running or leaked as well. One whose state change hung
// is left to the hung thread.
typedef GstElement TestElement;

void
test_element_drop (TestElement *element)
{
  if (g_object_get_data (G_OBJECT (element), kHung))
    return;
  gst_element_set_state (element, GST_STATE_NULL);
  gst_object_unref (element);
}

G_DEFINE_AUTOPTR_CLEANUP_FUNC (TestElement, test_element_drop)

// A field of an element's "stats" (G_MAXUINT64 when it has none).
guint64
stat_of (GstElement *element, const char *field)
{
  GstStructure *stats = NULL;
  g_object_get (element, "stats", &stats, NULL);
  guint64 value = G_MAXUINT64;
  if (stats == NULL || !gst_structure_get_uint64 (stats, field, &value))
    ADD_FAILURE () << "no " << field << " in the stats";
  if (stats)
    gst_structure_free (stats);
  return value;
}

class SrcTest : public CacheTest
{
protected:
  // A cachesrc outside any pipeline.
  GstElement *make_src (gulong key = 1)
  {
    GstElement *src = gst_element_factory_make ("cachesrc", NULL);
    g_object_set (src, "key", key, NULL);
    return src;
  }

  GstCacheClass *klass () const { return ops (); }

  // Lowers "max-size" below what readers hold and raises it again: every
  // unused buffer goes, by force, regardless of key units.
  void remove_unused_by_force ()
  {
    guint max_size = 0;
    g_object_get (cache, "max-size", &max_size, NULL);
    g_object_set (cache, "max-size", 1u, NULL);
    // Said at most once a second.
    logs ().take_glib (G_LOG_LEVEL_WARNING, "forcing removal of data");
    g_object_set (cache, "max-size", max_size, NULL);
  }
};

} // namespace

/* ===== element: properties, state rules, caps, latency ===== */

TEST_F (SrcTest, PropertiesHaveTheirDefaultsAndTheEnumItsTwoValues)
{
  g_autoptr (TestElement) src = make_src ();
  g_autoptr (GstCache) got = NULL;
  gulong key = 0;
  gint drop = -1;
  guint64 lag = 0;
  g_object_get (src, "cache", &got, "key", &key, "drop-method", &drop,
      "max-lag-time", &lag, NULL);
  EXPECT_EQ (got, cache);
  EXPECT_EQ (key, 1ul);
  EXPECT_EQ (drop, CACHE_SRC_DROP_METHOD_DELTA_UNIT);
  EXPECT_EQ (lag, G_GUINT64_CONSTANT (18446744073709551615));

  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (src),
      "drop-method");
  ASSERT_NE (pspec, nullptr);
  GEnumClass *klass = G_ENUM_CLASS (g_type_class_ref (pspec->value_type));
  EXPECT_STREQ (g_type_name (pspec->value_type), "GstCacheSrcDropMethod");
  EXPECT_EQ (klass->n_values, 2u);
  EXPECT_STREQ (g_enum_get_value (klass, 0)->value_nick, "delta-unit");
  EXPECT_STREQ (g_enum_get_value (klass, 2)->value_nick, "none");
  EXPECT_EQ (g_enum_get_value (klass, 1), nullptr);
  g_type_class_unref (klass);

  // "cache" cannot be written, and a key of 0 is outside the range.
  pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (src), "cache");
  EXPECT_FALSE (pspec->flags & G_PARAM_WRITABLE);
  g_object_set (src, "key", 0ul, NULL);
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, "key"), 1);
  g_object_get (src, "key", &key, NULL);
  EXPECT_EQ (key, 1ul);
}

TEST_F (SrcTest, PropertiesAreWritableOnlyInTheStatesThatAllowThem)
{
  struct Case
  {
    GstState state;
    const char *property;
    bool changes;
  };
  const Case cases[] = {
    { GST_STATE_NULL, "key", true },
    { GST_STATE_NULL, "drop-method", true },
    { GST_STATE_NULL, "max-lag-time", true },
    { GST_STATE_READY, "key", true },
    { GST_STATE_READY, "drop-method", true },
    { GST_STATE_READY, "max-lag-time", true },
    { GST_STATE_PAUSED, "key", true },
    { GST_STATE_PAUSED, "drop-method", false },
    { GST_STATE_PAUSED, "max-lag-time", false },
    { GST_STATE_PLAYING, "key", false },
    { GST_STATE_PLAYING, "drop-method", false },
    { GST_STATE_PLAYING, "max-lag-time", false },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (std::string (gst_element_state_get_name (c.state)) + " " +
        c.property);
    // No format for this key: in PLAYING the reader just waits for it.
    g_autoptr (TestElement) src = make_src (31);
    gst_element_set_state (src, c.state);
    ASSERT_EQ (GST_STATE (src), c.state);
    logs ().clear_gst ();

    std::string prop = c.property;
    if (prop == "key")
      g_object_set (src, "key", 32ul, NULL);
    else if (prop == "drop-method")
      g_object_set (src, "drop-method", CACHE_SRC_DROP_METHOD_NONE, NULL);
    else
      g_object_set (src, "max-lag-time", (guint64) 2 * S, NULL);

    gulong key;
    gint drop;
    guint64 lag;
    g_object_get (src, "key", &key, "drop-method", &drop, "max-lag-time", &lag,
        NULL);
    bool changed = prop == "key" ? key == 32
        : prop == "drop-method"  ? drop == CACHE_SRC_DROP_METHOD_NONE
                                 : lag == 2 * S;
    EXPECT_EQ (changed, c.changes);
    EXPECT_EQ (logs ().count_gst ("cachesrc", GST_LEVEL_WARNING, "wrong state"),
        c.changes ? 0 : 1);

    ASSERT_TRUE (changes_state_promptly (src, GST_STATE_NULL));
  }
}

TEST_F (SrcTest, KeyChangeInPausedReleasesTheHeldFormat)
{
  Stream s (cache, 1);
  g_autoptr (TestElement) src = make_src (1);
  gst_element_set_state (src, GST_STATE_PAUSED);
  // The initial seek has looked the format up and holds it.
  EXPECT_EQ (GST_CACHE_FORMAT_REFCOUNT_VALUE (s.format ()), 3);

  g_object_set (src, "key", 2ul, NULL);
  EXPECT_EQ (GST_CACHE_FORMAT_REFCOUNT_VALUE (s.format ()), 2);
}

TEST_F (SrcTest, LatencyIsLiveZeroAndUnboundedInEveryState)
{
  g_autoptr (TestElement) src = make_src (44);
  g_autoptr (GstPad) pad = gst_element_get_static_pad (src, "src");
  for (GstState state : { GST_STATE_NULL, GST_STATE_READY, GST_STATE_PAUSED,
           GST_STATE_PLAYING }) {
    SCOPED_TRACE (gst_element_state_get_name (state));
    gst_element_set_state (src, state);
    g_autoptr (GstQuery) query = gst_query_new_latency ();
    ASSERT_TRUE (gst_pad_query (pad, query));
    gboolean live = FALSE;
    GstClockTime min = 1, max = 0;
    gst_query_parse_latency (query, &live, &min, &max);
    EXPECT_TRUE (live);
    EXPECT_EQ (min, 0u);
    EXPECT_EQ (max, NONE);
  }
  ASSERT_TRUE (changes_state_promptly (src, GST_STATE_NULL));
}

TEST_F (SrcTest, CapsComeFromWhatTheWriterStored)
{
  struct Case
  {
    const char *name;
    bool have_format;
    const char *stored;   // NULL: the writer set no caps
    const char *filter;   // NULL: no filter
    const char *expected; // caps query answer
  };
  const Case cases[] = {
    { "no format", false, NULL, NULL, "ANY" },
    { "no caps stored", true, NULL, NULL, "ANY" },
    { "stored caps", true, "audio/x-raw, rate=(int)48000, channels=(int)2",
        NULL, "audio/x-raw, rate=(int)48000, channels=(int)2" },
    { "filter order wins", true, "video/x-raw, format=(string){ I420, NV12 }",
        "video/x-raw, format=(string){ NV12, I420 }",
        "video/x-raw, format=(string){ NV12, I420 }" },
    { "filter without overlap", true, "audio/x-raw", "video/x-raw", "EMPTY" },
  };
  gulong key = 60;
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    key++;
    std::unique_ptr<Stream> s;
    if (c.have_format) {
      s.reset (new Stream (cache, key));
      if (c.stored)
        s->set_caps (c.stored);
    }
    g_autoptr (TestElement) src = make_src (key);
    gst_element_set_state (src, GST_STATE_PAUSED);
    g_autoptr (GstPad) pad = gst_element_get_static_pad (src, "src");

    g_autoptr (GstCaps) filter = c.filter ? gst_caps_from_string (c.filter)
                                          : NULL;
    g_autoptr (GstCaps) caps = gst_pad_query_caps (pad, filter);
    g_autofree gchar *text = gst_caps_to_string (caps);
    EXPECT_STREQ (text, c.expected);
  }
}

TEST_F (SrcTest, FixateKeepsFixedStoredCapsElseFixatesTheProposal)
{
  struct Case
  {
    const char *name;
    const char *stored;
    const char *expected;
    int warnings;
  };
  const char *proposed = "video/x-raw, format=(string){ NV12, I420 }, "
                         "width=(int)[ 16, 4096 ]";
  const Case cases[] = {
    { "fixed stored caps win",
        "video/x-raw, format=(string)I420, "
        "width=(int)320, height=(int)240",
        "video/x-raw, format=(string)I420, width=(int)320, height=(int)240",
        0 },
    { "unfixed stored caps", "video/x-raw, format=(string){ I420, YV12 }",
        "video/x-raw, format=(string)NV12, width=(int)16", 1 },
    { "nothing stored", NULL, "video/x-raw, format=(string)NV12, width=(int)16",
        1 },
  };
  gulong key = 80;
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    key++;
    Stream s (cache, key);
    if (c.stored)
      s.set_caps (c.stored);
    g_autoptr (TestElement) src = make_src (key);
    gst_element_set_state (src, GST_STATE_PAUSED);
    // The live source's streaming thread negotiates once as it starts,
    // fixating (and warning about) unfixed stored caps on its own; its caps
    // on the pad show that it is done. Without stored caps there is nothing
    // to negotiate.
    g_autoptr (GstPad) pad = gst_element_get_static_pad (src, "src");
    if (c.stored) {
      EXPECT_TRUE (wait_until ([&] { return gst_pad_has_current_caps (pad); }))
          << "the streaming thread did not negotiate";
    }
    logs ().clear_gst ();

    g_autoptr (GstCaps) result =
        GST_BASE_SRC_GET_CLASS (src)->fixate (GST_BASE_SRC (src),
            gst_caps_from_string (proposed));
    g_autofree gchar *text = gst_caps_to_string (result);
    EXPECT_STREQ (text, c.expected);
    EXPECT_EQ (logs ().count_gst ("cachesrc", GST_LEVEL_WARNING,
                   "using negotiated caps instead"),
        c.warnings);
  }
}

/* ===== seek recording and interruption ===== */

TEST_F (SrcTest, SeekFlagsAreRecordedOnBothWaysIn)
{
  enum Via
  {
    kSendEvent,
    kUpstream
  };
  struct Case
  {
    const char *name;
    Via via;
    GstSeekFlags flags;
    bool before_start;
    bool key_unit;
    GstClockTime last_ts;
  };
  const GstClockTime P = 5 * S;
  const Case cases[] = {
    { "send_event, key unit", kSendEvent, GST_SEEK_FLAG_KEY_UNIT, false, true,
        NONE },
    { "upstream, key unit", kUpstream, GST_SEEK_FLAG_KEY_UNIT, false, true,
        NONE },
    { "send_event, accurate", kSendEvent, GST_SEEK_FLAG_ACCURATE, false, false,
        P - 1 },
    { "upstream, accurate", kUpstream, GST_SEEK_FLAG_ACCURATE, false, false,
        P - 1 },
    { "upstream, plain", kUpstream, GST_SEEK_FLAG_NONE, false, false, NONE },
    // the base class keeps a seek sent before the start and performs it
    // then: its flags still count
    { "before start, key unit", kSendEvent, GST_SEEK_FLAG_KEY_UNIT, true, true,
        NONE },
    { "before start, accurate", kSendEvent, GST_SEEK_FLAG_ACCURATE, true, false,
        P - 1 },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    // No format: the seek searches nothing, so only its flags show.
    g_autoptr (TestElement) src = make_src (70);
    GstCacheSrc *self = GST_CACHE_SRC (src);
    g_autoptr (GstPad) pad = gst_element_get_static_pad (src, "src");
    GstEvent *seek = seek_event ((GstSeekFlags) (c.flags | GST_SEEK_FLAG_FLUSH),
        P, NONE);
    if (c.before_start) {
      EXPECT_TRUE (gst_element_send_event (src, seek));
    }
    gst_element_set_state (src, GST_STATE_PAUSED);
    if (!c.before_start) {
      if (c.via == kSendEvent) {
        EXPECT_TRUE (gst_element_send_event (src, seek));
      } else {
        EXPECT_TRUE (gst_pad_send_event (pad, seek));
      }
    }

    EXPECT_EQ ((bool) self->state.key_unit, c.key_unit);
    EXPECT_EQ (self->state.last_ts, c.last_ts);
    EXPECT_EQ (self->shared.seek_flags, 0);
    EXPECT_EQ (GST_BASE_SRC (src)->segment.start, P);
  }
}

TEST_F (SrcTest, SendEventRefusesNull)
{
  g_autoptr (TestElement) src = make_src ();
  EXPECT_FALSE (GST_ELEMENT_GET_CLASS (src)->send_event (src, NULL));
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_CRITICAL, "event != NULL"), 1);
}

TEST_F (SrcTest, SegmentsOutsideTimeOrWithoutPositionAreHandled)
{
  g_autoptr (TestElement) src = make_src (71);
  gst_element_set_state (src, GST_STATE_PAUSED);
  GstBaseSrcClass *klass = GST_BASE_SRC_GET_CLASS (src);
  GstCacheSrc *self = GST_CACHE_SRC (src);
  set_cache_debug_level (GST_LEVEL_DEBUG);
  logs ().clear_gst ();

  GstSegment bytes;
  gst_segment_init (&bytes, GST_FORMAT_BYTES);
  bytes.position = 100;
  EXPECT_TRUE (klass->do_seek (GST_BASE_SRC (src), &bytes));
  EXPECT_EQ (logs ().count_gst ("cachesrc", GST_LEVEL_WARNING,
                 "ignoring invalid seek, not GST_FORMAT_TIME"),
      1);
  EXPECT_EQ (bytes.position, 100u);

  // No position: taken as a seek to the live end.
  GstSegment time;
  gst_segment_init (&time, GST_FORMAT_TIME);
  time.position = NONE;
  time.stop = 3 * S;
  EXPECT_TRUE (klass->do_seek (GST_BASE_SRC (src), &time));
  EXPECT_EQ (time.position, 0u);
  EXPECT_EQ (time.stop, 3 * S);
  EXPECT_EQ (logs ().count_gst ("cachesrc", GST_LEVEL_DEBUG,
                 "seeking to the live end instead"),
      1);
  EXPECT_TRUE (self->state.need_segment);
}

TEST_F (SrcTest, UnlockInterruptsTheWaitForAFormatAndUnlockStopRearmsIt)
{
  g_autoptr (TestElement) src = make_src (55);
  GstCacheSrc *self = GST_CACHE_SRC (src);
  set_cache_debug_level (GST_LEVEL_DEBUG);
  auto count = [&] (const std::string &text) {
    return logs ().count_gst ("cache", GST_LEVEL_DEBUG, text);
  };
  // The seek's own look-up never waits and says so.
  auto waits = [&] {
    return count ("waiting for new format for key 55") -
        count ("not waiting for new format for key 55");
  };
  const char *interrupted = "interrupted while waiting for format for key 55";

  gst_element_set_state (src, GST_STATE_PLAYING);
  ASSERT_TRUE (wait_until ([&] { return waits () == 1; }));
  // A flushing seek unlocks the waiting create and, after unlock_stop,
  // lets it wait again.
  for (int round = 1; round <= 3; round++) {
    SCOPED_TRACE (round);
    EXPECT_TRUE (gst_element_send_event (src,
        seek_event (GST_SEEK_FLAG_FLUSH, 0, NONE)));
    EXPECT_EQ (count (interrupted), round);
    ASSERT_TRUE (wait_until ([&] { return waits () == round + 1; }));
  }

  // A format created while it waits is picked up.
  {
    Stream s (cache, 55);
    EXPECT_TRUE (wait_until ([&] {
      return g_atomic_pointer_get (&self->shared.format) == s.format ();
    }));
    ASSERT_TRUE (changes_state_promptly (src, GST_STATE_NULL));
    EXPECT_EQ (self->shared.format, nullptr);
  }
}

/* ===== streaming ===== */

TEST_F (SrcTest, LiveStartBeginsAtTheNewestKeyUnitAndFollowsTheWriter)
{
  Stream s (cache, 1);
  s.put ({ K (1), D (2), K (3), D (4) });
  Reader r ("key=1");
  r.play ();
  ASSERT_TRUE (r.wait_buffers (2));
  // One at a time: a reader that keeps up hands out every buffer.
  size_t n = 2;
  for (const Unit &u : { D (5), K (6), D (7) }) {
    s.put (u);
    ASSERT_TRUE (r.wait_buffers (++n));
  }
  EXPECT_TRUE (r.stays_below (6));

  std::vector<Unit> expected = { K (3), D (4), D (5), K (6), D (7) };
  EXPECT_EQ (r.pts (), pts_of (expected));
  std::vector<Seen> seen = r.seen ();
  size_t i = 0;
  for (const Seen &b : seen) {
    if (b.kind != Seen::kBuffer)
      continue;
    SCOPED_TRACE (b.pts);
    EXPECT_EQ (b.delta, !expected[i].key);
    EXPECT_EQ (b.bytes, payload (b.pts));
    i++;
  }
}

TEST_F (SrcTest, DropMethodDecidesWhetherAReaderThatFellBehindSkips)
{
  struct Case
  {
    const char *props;
    std::vector<Unit> expected;
  };
  struct Stats
  {
    guint64 skipped, gaps;
  };
  const Stats stats[] = { { 2, 1 }, { 0, 0 } };
  const Case cases[] = {
    // Jumps to the key unit stored while it was behind.
    { "drop-method=delta-unit", { K (1), D (2), K (5), D (6) } },
    { "drop-method=none", { K (1), D (2), D (3), D (4), K (5), D (6) } },
  };
  gulong key = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE (c.props);
    key++;
    Stream s (cache, key);
    s.put ({ K (1), D (2) });
    Reader r ("key=" + std::to_string (key) + " " + c.props);
    // Hold the reader right after it has handed out D(2).
    r.hold_after (2);
    r.play ();
    ASSERT_TRUE (r.wait_buffers (2));
    s.put ({ D (3), D (4), K (5), D (6) });
    // From D(2), handed out last, to D(6), stored last.
    EXPECT_EQ (stat_of (r.src, "lag"), 4 * S);
    r.release ();
    ASSERT_TRUE (r.wait_buffers (c.expected.size ()));
    EXPECT_TRUE (r.stays_below (c.expected.size () + 1));
    EXPECT_EQ (r.pts (), pts_of (c.expected));

    // What the application reads of it, and what downstream sees: the
    // buffer after a skip is a discontinuity, no other is.
    const Stats &want = stats[&c - cases];
    EXPECT_EQ (stat_of (r.src, "delivered"), c.expected.size ());
    EXPECT_EQ (stat_of (r.src, "skipped"), want.skipped);
    EXPECT_EQ (stat_of (r.src, "lost"), 0u);
    EXPECT_EQ (stat_of (r.src, "gaps"), want.gaps);
    EXPECT_EQ (stat_of (r.src, "lag"), 0u);
    guint64 disconts = 0;
    for (const Seen &x : r.seen ())
      if (x.kind == Seen::kBuffer && x.discont && x.pts != 1 * S)
        disconts++;
    EXPECT_EQ (disconts, want.gaps);
  }
}

// Lowering "max-size" below what readers hold removes unused buffers
// regardless of key units, here the two between the reader's D(2) and
// D(5), which another reader holds. D(5) and D(6) cannot be decoded
// without them: the reader waits for the next key unit and goes on from it
// as after a skip, with either drop method.
TEST_F (SrcTest, AReaderGoesOnFromTheNextKeyUnitAfterBuffersRemovedAheadOfIt)
{
  const char *const methods[] = { "drop-method=delta-unit",
    "drop-method=none" };
  gulong key = 0;
  for (const char *method : methods) {
    SCOPED_TRACE (method);
    key++;
    Stream s (cache, key);
    s.put ({ K (1), D (2), D (3), D (4), D (5) });
    Reader r ("key=" + std::to_string (key) + " " + method,
        "fakesink sync=false enable-last-sample=false");
    // The reader holds D(2) in its streaming thread.
    r.hold_after (2);
    r.play ();
    ASSERT_TRUE (r.wait_buffers (2));
    g_autoptr (GstBuffer) other = klass ()->get_next_buffer (cache, s.format (),
        4 * S);
    ASSERT_NE (other, nullptr);
    ASSERT_EQ (GST_BUFFER_PTS (other), 5 * S);

    remove_unused_by_force ();
    // Only the two held buffers are left.
    EXPECT_EQ (s.format ()->n_buffers, 2u);

    r.release ();
    // Nothing it could decode follows yet.
    EXPECT_TRUE (r.stays_below (3));
    s.put ({ D (6), K (7), D (8) });
    gst_clear_buffer (&other);
    EXPECT_TRUE (r.plays ({ 1 * S, 2 * S, 7 * S, 8 * S }, false));
    // D(3) and D(4) were lost; D(5) and D(6), still stored, were left out
    // to go on from a key unit: one gap.
    EXPECT_EQ (stat_of (r.src, "delivered"), 4u);
    EXPECT_EQ (stat_of (r.src, "lost"), 2u);
    EXPECT_EQ (stat_of (r.src, "skipped"), 2u);
    EXPECT_EQ (stat_of (r.src, "gaps"), 1u);

    // The key unit after the gap is a discontinuity and plays at once: the
    // running time goes on from D(2)'s end, not 5 s later.
    std::vector<Seen> seen = r.seen ();
    auto k7 = std::find_if (seen.begin (), seen.end (), [] (const Seen &x) {
      return x.kind == Seen::kBuffer && x.pts == 7 * S;
    });
    ASSERT_NE (k7, seen.end ());
    EXPECT_TRUE (k7->discont);
    EXPECT_EQ (k7->bytes, payload (7 * S));
    auto segment = std::find_if (std::make_reverse_iterator (k7), seen.rend (),
        [] (const Seen &x) { return x.kind == Seen::kSegment; });
    ASSERT_NE (segment, seen.rend ());
    EXPECT_EQ (segment->segment.start, 7 * S);
    const GstClockTime running = gst_segment_to_running_time (&segment->segment,
        GST_FORMAT_TIME, 7 * S);
    EXPECT_LT (running, 5 * S);
  }
}

// Forced removal can take every key unit of a stream that has them, while
// readers hold the delta units after them. A seek to a key unit, or to the
// live end, then waits for the next key unit instead of starting at a
// delta unit (a stream without any key units starts at one: see the seek
// cases).
TEST_F (SrcTest, ASeekToAKeyUnitAfterForcedRemovalTookThemAllWaitsForTheNext)
{
  const GstClockTime positions[] = { 2 * S, 0 };
  gulong key = 0;
  for (GstClockTime position : positions) {
    SCOPED_TRACE (position);
    key++;
    Stream s (cache, key);
    s.put ({ K (1), D (2), D (3) });
    g_autoptr (GstBuffer) d2 = klass ()->get_next_buffer (cache, s.format (),
        1 * S);
    g_autoptr (GstBuffer) d3 = klass ()->get_next_buffer (cache, s.format (),
        2 * S);
    ASSERT_NE (d2, nullptr);
    ASSERT_NE (d3, nullptr);
    remove_unused_by_force ();
    ASSERT_EQ (s.format ()->n_buffers, 2u);

    Reader r ("key=" + std::to_string (key));
    r.pause ();
    EXPECT_TRUE (gst_element_send_event (r.src,
        seek_event ((GstSeekFlags) (GST_SEEK_FLAG_FLUSH |
                        GST_SEEK_FLAG_KEY_UNIT),
            position, NONE)));
    r.play ();
    EXPECT_TRUE (r.stays_below (1));
    s.put ({ D (4), K (5), D (6) });
    EXPECT_TRUE (r.plays ({ 5 * S, 6 * S }, false));
  }
}

TEST_F (SrcTest, MaxLagTimeKeepsALagOfExactlyTheBoundAndJumpsBeyondIt)
{
  struct Case
  {
    const char *drop;
    GstClockTime beyond; // how far the key unit lies past 2 s ahead of D(2)
    std::vector<GstClockTime> expected;
  };
  const GstClockTime k = 4 * S;
  const Case cases[] = {
    { "delta-unit", 0, { 1 * S, 2 * S, 3 * S, k } },
    { "delta-unit", 1, { 1 * S, k + 1 } },
    { "none", 0, { 1 * S, 2 * S, 3 * S, k } },
    { "none", 1, { 1 * S, k + 1 } },
  };
  gulong key = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE (std::string (c.drop) + " +" + std::to_string (c.beyond));
    key++;
    Stream s (cache, key);
    s.put (K (1));
    Reader r ("key=" + std::to_string (key) +
        " max-lag-time=2000000000 "
        "drop-method=" +
        c.drop);
    r.hold_after (1);
    r.play ();
    ASSERT_TRUE (r.wait_buffers (1));
    s.put ({ D (2), D (3), { k + c.beyond, true } });
    r.release ();
    ASSERT_TRUE (r.wait_buffers (c.expected.size ()));
    EXPECT_TRUE (r.stays_below (c.expected.size () + 1));
    EXPECT_EQ (r.pts (), c.expected);
  }
}

// Encoders often start at pts 0: once the buffer at 0 has been handed out,
// 0 is where the reader stands, not "no position".
TEST_F (SrcTest, AStreamStartingAtZeroIsHandedOutOnceAndInOrder)
{
  struct Case
  {
    const char *props;
    bool reader_first;
  };
  const Case cases[] = {
    { "drop-method=delta-unit", false },
    { "drop-method=delta-unit max-lag-time=10000000000", false },
    { "drop-method=none", false },
    { "drop-method=none max-lag-time=10000000000", false },
    { "drop-method=delta-unit", true },
    { "drop-method=none", true },
  };
  gulong key = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE (std::string (c.props) +
        (c.reader_first ? ", reader first" : ""));
    key++;
    std::unique_ptr<Stream> s;
    std::unique_ptr<Reader> r;
    if (c.reader_first) {
      r.reset (new Reader ("key=" + std::to_string (key) + " " + c.props));
      r->play ();
    }
    s.reset (new Stream (cache, key));
    s->put (K (0));
    if (!c.reader_first) {
      r.reset (new Reader ("key=" + std::to_string (key) + " " + c.props));
      r->play ();
      ASSERT_TRUE (r->wait_buffers (1));
    }
    s->put (D (1));
    ASSERT_TRUE (r->wait_buffers (2));
    EXPECT_TRUE (r->stays_below (3));
    // One at a time, so that a live reader is never behind and skips.
    size_t n = 2;
    for (const Unit &u : { D (2), K (3), D (4) }) {
      s->put (u);
      ASSERT_TRUE (r->wait_buffers (++n));
    }
    EXPECT_TRUE (r->stays_below (6));
    EXPECT_EQ (r->pts (), pts_of ({ K (0), D (1), D (2), K (3), D (4) }));
    r.reset ();
  }
}

TEST_F (SrcTest, EndOfStreamEndsTheReaderAfterTheStoredBuffers)
{
  gulong key = 0;
  for (const char *drop : { "delta-unit", "none" }) {
    SCOPED_TRACE (drop);
    key++;
    Stream s (cache, key);
    s.put ({ K (1), D (2), D (3) });
    s.set_eos ();
    Reader r ("key=" + std::to_string (key) + " drop-method=" + drop);
    r.play ();
    g_autoptr (GstMessage) msg =
        r.pop ((GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE (msg, nullptr);
    EXPECT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_EOS);
    EXPECT_EQ (r.pts (), pts_of ({ K (1), D (2), D (3) }));
  }
}

TEST_F (SrcTest, AWriterErrorEndsTheReaderWithItsMessageAndWinsOverEos)
{
  struct Case
  {
    const char *drop;
    bool eos;
  };
  const Case cases[] = {
    { "delta-unit", false },
    { "delta-unit", true },
    { "none", false },
    { "none", true },
  };
  gulong key = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE (std::string (c.drop) + (c.eos ? " with eos" : ""));
    key++;
    Stream s (cache, key);
    s.put ({ K (1), D (2) });
    s.set_error ("camera unplugged");
    if (c.eos)
      s.set_eos ();
    Reader r ("key=" + std::to_string (key) + " drop-method=" + c.drop);
    r.play ();
    g_autoptr (GstMessage) msg =
        r.pop ((GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE (msg, nullptr);
    ASSERT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_ERROR);
    EXPECT_EQ (GST_MESSAGE_SRC (msg), GST_OBJECT (r.src));
    g_autoptr (GError) error = NULL;
    g_autofree gchar *debug = NULL;
    gst_message_parse_error (msg, &error, &debug);
    EXPECT_EQ (error->domain, GST_RESOURCE_ERROR);
    EXPECT_EQ (error->code, GST_RESOURCE_ERROR_FAILED);
    EXPECT_STREQ (error->message, "camera unplugged");
    // Details for whoever reads the debug text: whose error it is.
    EXPECT_TRUE (strstr (debug, "/GstCacheSrc:src") != NULL) << debug;
    EXPECT_TRUE (strstr (debug,
                     ("the writer of key " + std::to_string (key) +
                         " reported this error")
                         .c_str ()) != NULL)
        << debug;
    // The stored buffers were played before the error ended the stream.
    EXPECT_EQ (r.pts (), pts_of ({ K (1), D (2) }));
  }
}

TEST_F (SrcTest, TagsAreSentOncePerStartBeforeTheFirstBuffer)
{
  Stream s (cache, 1);
  GstTagList *tags = gst_tag_list_new (GST_TAG_TITLE, "first", NULL);
  gst_cache_format_merge_tags (s.format (), tags);
  gst_tag_list_unref (tags);
  s.put ({ K (1), D (2) });

  Reader r ("key=1");
  r.play ();
  ASSERT_TRUE (r.wait_buffers (2));
  // Merged later: not sent in this run.
  tags = gst_tag_list_new (GST_TAG_ARTIST, "second", NULL);
  gst_cache_format_merge_tags (s.format (), tags);
  gst_tag_list_unref (tags);
  s.put (D (3));
  ASSERT_TRUE (r.wait_buffers (3));

  // A new start sends them again, before its first buffer. It starts at
  // K(1) and would go on with D(2) and D(3) at once: hold it after K(1).
  ASSERT_TRUE (changes_state_promptly (r.pipeline, GST_STATE_NULL));
  r.hold_after (4);
  r.play ();
  ASSERT_TRUE (r.wait_buffers (4));

  std::vector<std::string> order;
  for (const Seen &x : r.seen ()) {
    if (x.kind == Seen::kBuffer)
      order.push_back ("buffer");
    else if (x.kind == Seen::kTags)
      order.push_back (x.text);
  }
  ASSERT_EQ (order.size (), 6u);
  EXPECT_NE (order[0].find ("first"), std::string::npos);
  EXPECT_EQ (order[0].find ("second"), std::string::npos);
  EXPECT_EQ (order[1], "buffer");
  EXPECT_EQ (order[2], "buffer");
  EXPECT_EQ (order[3], "buffer");
  EXPECT_NE (order[4].find ("second"), std::string::npos);
  EXPECT_EQ (order[5], "buffer");

  // Without tags from the writer, no tag event.
  Stream bare (cache, 2);
  bare.put ({ K (1), D (2) });
  Reader q ("key=2");
  q.play ();
  ASSERT_TRUE (q.wait_buffers (2));
  for (const Seen &x : q.seen ())
    EXPECT_NE (x.kind, Seen::kTags);
}

TEST_F (SrcTest, CapsNegotiateFromWhatTheWriterStored)
{
  const char *stored =
      "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au";
  gulong key = 0;
  for (bool reader_first : { false, true }) {
    SCOPED_TRACE (reader_first ? "reader first" : "writer first");
    key++;
    std::string props = "key=" + std::to_string (key);
    std::string sink = "capsfilter caps=video/x-h264 ! fakesink sync=false";
    std::unique_ptr<Reader> r;
    if (reader_first) {
      r.reset (new Reader (props, sink));
      r->play ();
    }
    Stream s (cache, key);
    s.set_caps (stored);
    s.put ({ K (1), D (2) });
    if (!reader_first) {
      r.reset (new Reader (props, sink));
      r->play ();
    }
    ASSERT_TRUE (r->wait_buffers (1));
    std::vector<Seen> seen = r->seen ();
    auto caps = std::find_if (seen.begin (), seen.end (),
        [] (const Seen &x) { return x.kind == Seen::kCaps; });
    auto first = std::find_if (seen.begin (), seen.end (),
        [] (const Seen &x) { return x.kind == Seen::kBuffer; });
    ASSERT_NE (caps, seen.end ());
    EXPECT_LT (caps - seen.begin (), first - seen.begin ());
    EXPECT_EQ (caps->text, stored);
    EXPECT_EQ (r->pending_error (), "");
    r.reset ();
  }
}

TEST_F (SrcTest, SegmentIsReBasedOnTheFirstBufferByTheBaseTimeRules)
{
  struct Case
  {
    const char *name;
    bool base_time_zero;
    bool stored_before_start;
    GstClockTime start;
  };
  const Case cases[] = {
    { "base time 0, seek found K(3)", true, true, 0 },
    { "base time set, seek found K(3)", false, true, 3 * S },
    { "base time 0, nothing stored at start", true, false, 0 },
    { "base time set, nothing stored at start", false, false, 3 * S },
  };
  gulong key = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    key++;
    Stream s (cache, key);
    if (c.stored_before_start)
      s.put ({ K (1), D (2), K (3) });
    Reader r ("key=" + std::to_string (key));
    if (c.base_time_zero)
      gst_element_set_start_time (r.pipeline, NONE);
    r.play ();
    if (!c.stored_before_start) {
      s.put (K (3));
      s.put (D (4)); // a key unit at its pts needs a later buffer here
    }
    ASSERT_TRUE (r.wait_buffers (1));
    EXPECT_EQ (gst_element_get_base_time (r.src) == 0, c.base_time_zero);
    GstSegment segment;
    ASSERT_TRUE (r.first_segment (&segment));
    EXPECT_EQ (segment.start, c.start);
    EXPECT_EQ (segment.time, c.start);
    EXPECT_EQ (r.pts ()[0], 3 * S);
  }
}

/* ===== seeking ===== */

namespace {

enum class Via
{
  kElement,
  kPipeline
};

struct SeekCase
{
  const char *name;
  std::vector<Unit> stored;
  GstSeekFlags flags;
  GstClockTime start; // NONE: stop-only seek
  GstClockTime stop;
  std::vector<GstClockTime> expected;
  bool eos;
  GstClockTime segment_start;
  GstClockTime segment_stop;
  // A plain seek performed before this one, not yet played.
  GstClockTime earlier = NONE;
  const char *reader = "";
};

const std::vector<Unit> kStream = { K (1), D (2), D (3), K (4), D (5), D (6) };

const SeekCase kSeekCases[] = {
  { "key unit onto a delta unit starts at the key unit before", kStream,
      GST_SEEK_FLAG_KEY_UNIT, 5 * S, NONE, { 4 * S, 5 * S, 6 * S }, false,
      4 * S, NONE },
  { "key unit with none before starts at the one after",
      { D (1), D (2), K (3), D (4) }, GST_SEEK_FLAG_KEY_UNIT, 2 * S, NONE,
      { 3 * S, 4 * S }, false, 3 * S, NONE },
  { "key unit in a stream without key units takes the delta unit",
      { D (1), D (2), D (3) }, GST_SEEK_FLAG_KEY_UNIT, 2 * S, NONE,
      { 2 * S, 3 * S }, false, 2 * S, NONE },
  { "plain seek onto a delta unit", kStream, GST_SEEK_FLAG_NONE, 5 * S, NONE,
      { 5 * S, 6 * S }, false, 5 * S, NONE },
  { "plain seek between buffers takes the one before", kStream,
      GST_SEEK_FLAG_NONE, 5 * S + S / 2, NONE, { 5 * S, 6 * S }, false, 5 * S,
      NONE },
  { "before the oldest takes the oldest", kStream, GST_SEEK_FLAG_NONE, S / 2,
      NONE, pts_of (kStream), false, 1 * S, NONE },
  { "after the newest takes the newest", kStream, GST_SEEK_FLAG_NONE, 100 * S,
      NONE, { 6 * S }, false, 6 * S, NONE },
  { "accurate starts the segment at the position", kStream,
      GST_SEEK_FLAG_ACCURATE, 4 * S + S / 2, NONE, { 5 * S, 6 * S }, false,
      4 * S + S / 2, NONE },
  { "accurate onto a buffer starts with it", kStream, GST_SEEK_FLAG_ACCURATE,
      4 * S, NONE, { 4 * S, 5 * S, 6 * S }, false, 4 * S, NONE },
  { "accurate to 0 starts at the newest key unit", kStream,
      GST_SEEK_FLAG_ACCURATE, 0, NONE, { 4 * S, 5 * S, 6 * S }, false, 4 * S,
      NONE },
  { "a buffer at the stop ends the stream", kStream, GST_SEEK_FLAG_NONE, 1 * S,
      4 * S, { 1 * S, 2 * S, 3 * S }, true, 1 * S, 4 * S },
  { "a stop before the position is raised to it", kStream, GST_SEEK_FLAG_NONE,
      S / 2, S / 2 + S / 4, {}, true, 1 * S, 1 * S },
  { "stop only keeps the position", kStream, GST_SEEK_FLAG_NONE, NONE, 5 * S,
      { 2 * S, 3 * S, 4 * S }, true, 2 * S, 5 * S, 2 * S },
  // The read position lies between two stored buffers: the lag check must
  // not wait for a key unit after it while the next buffer is there.
  { "accurate, every buffer with a lag bound", kStream, GST_SEEK_FLAG_ACCURATE,
      4 * S + S / 2, NONE, { 5 * S, 6 * S }, false, 4 * S + S / 2, NONE, NONE,
      "drop-method=none max-lag-time=10000000000" },
};

class SeekTest : public SrcTest,
                 public ::testing::WithParamInterface<std::tuple<int, Via>>
{
};

} // namespace

TEST_P (SeekTest, DownstreamGetsTheBuffersAndSegmentOfTheSeek)
{
  const SeekCase &c = kSeekCases[std::get<0> (GetParam ())];
  Via via = std::get<1> (GetParam ());
  SCOPED_TRACE (c.name);

  Stream s (cache, 1);
  s.put (c.stored);
  Reader r (std::string ("key=1 ") + c.reader);
  r.pause ();
  auto send = [&] (GstEvent *seek) {
    if (via == Via::kElement) {
      EXPECT_TRUE (gst_element_send_event (r.src, seek));
    } else {
      EXPECT_TRUE (gst_element_send_event (r.pipeline, seek));
    }
  };
  if (c.earlier != NONE)
    send (seek_event (GST_SEEK_FLAG_FLUSH, c.earlier, NONE));
  send (seek_event ((GstSeekFlags) (c.flags | GST_SEEK_FLAG_FLUSH), c.start,
      c.stop));
  r.play ();

  ASSERT_TRUE (r.plays (c.expected, c.eos));

  GstSegment segment;
  bool have = false;
  for (const Seen &x : r.seen ())
    if (x.kind == Seen::kSegment) {
      segment = x.segment;
      have = true;
    }
  if (!have) {
    // Ended before its first buffer: nothing needed a segment downstream,
    // so look at the one the seek made current.
    EXPECT_TRUE (c.expected.empty ());
    segment = r.base ()->segment;
  }
  EXPECT_EQ (segment.start, c.segment_start);
  EXPECT_EQ (segment.time, c.segment_start);
  EXPECT_EQ (segment.stop, c.segment_stop);
}

INSTANTIATE_TEST_SUITE_P (Cases, SeekTest,
    ::testing::Combine (::testing::Range (0, (int) G_N_ELEMENTS (kSeekCases)),
        ::testing::Values (Via::kElement, Via::kPipeline)));

TEST_F (SrcTest, ASeekBeforeTheKeyExistsWaitsForTheFormat)
{
  Reader r ("key=5");
  r.pause ();
  EXPECT_TRUE (gst_element_send_event (r.src,
      seek_event (GST_SEEK_FLAG_FLUSH, 2 * S, NONE)));
  r.play ();
  EXPECT_TRUE (r.stays_below (1));

  Stream s (cache, 5);
  s.put (K (3));
  // Nothing was found for the seek: it starts at the newest key unit.
  ASSERT_TRUE (r.wait_buffers (1));
  s.put (D (4));
  ASSERT_TRUE (r.wait_buffers (2));
  EXPECT_EQ (r.pts (), pts_of ({ K (3), D (4) }));
}

TEST_F (SrcTest, SeeksWhilePlayingInterruptTheWaitAndTakeEffect)
{
  Stream s (cache, 1);
  s.put ({ K (1), D (2), D (3) });
  Reader r ("key=1");
  r.play ();
  ASSERT_TRUE (r.wait_buffers (3)); // K1 D2 D3, then waiting live

  // Back into the past.
  EXPECT_TRUE (gst_element_send_event (r.pipeline,
      seek_event (GST_SEEK_FLAG_FLUSH, 2 * S, NONE)));
  ASSERT_TRUE (r.wait_buffers (5));
  EXPECT_TRUE (r.stays_below (6));

  // Only a stop: playing goes on where it is and ends at the stop.
  EXPECT_TRUE (gst_element_send_event (r.pipeline,
      seek_event (GST_SEEK_FLAG_FLUSH, NONE, 5 * S)));
  s.put ({ K (4), D (5), D (6) });
  ASSERT_TRUE (r.wait_eos ());
  EXPECT_EQ (r.pts (), pts_of ({ K (1), D (2), D (3), D (2), D (3), K (4) }));
}

TEST_F (SrcTest, KeyChangeInPausedGoesOnAfterTheSameTimestamp)
{
  struct Case
  {
    const char *props;
    bool new_key_stored_first;
  };
  const Case cases[] = {
    // The paused reader waits for a buffer after D(3) of the old key, then
    // for the new key's format.
    { "drop-method=none", false },
    // 3 s is no stored pts in the new stream: the lag check compares D(4)
    // with the newest key unit instead of waiting for a key unit after 3 s.
    { "max-lag-time=10000000000", true },
  };
  gulong key = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE (c.props);
    const gulong old_key = ++key, new_key = ++key;
    Stream one (cache, old_key);
    one.put ({ K (1), D (2), D (3) });
    const std::vector<Unit> other = { K (1), D (2), D (4), D (5) };
    std::unique_ptr<Stream> two;
    if (c.new_key_stored_first) {
      two.reset (new Stream (cache, new_key));
      two->put (other);
    }
    Reader r ("key=" + std::to_string (old_key) + " " + c.props);
    r.play ();
    ASSERT_TRUE (r.wait_buffers (3));
    ASSERT_TRUE (changes_state_promptly (r.pipeline, GST_STATE_PAUSED));
    g_object_set (r.src, "key", new_key, NULL);
    // The old key is read no more.
    one.put (D (3.5));
    r.play ();
    if (!two) {
      EXPECT_TRUE (r.stays_below (4));
      two.reset (new Stream (cache, new_key));
      two->put (other);
    }
    // It goes on after 3 s in the new key's stream.
    ASSERT_TRUE (r.wait_buffers (5));
    EXPECT_TRUE (r.stays_below (6));
    EXPECT_EQ (r.pts (), pts_of ({ K (1), D (2), D (3), D (4), D (5) }));
  }
}

/* ===== interruption under a running writer ===== */

TEST_F (SrcTest, StateChangesWhileWaitingReturnPromptly)
{
  Stream s (cache, 1);
  std::atomic<bool> stop { false };
  std::thread writer ([&] {
    GstClockTime pts = S;
    for (int i = 0; !stop.load (); i++) {
      s.put ({ pts, i % 10 == 0 });
      pts += 10 * GST_MSECOND;
      std::this_thread::sleep_for (milliseconds (2));
    }
  });
  // However the test ends, the writer stops before its stream goes.
  struct StopWriter
  {
    std::atomic<bool> &stop;
    std::thread &thread;
    ~StopWriter ()
    {
      stop = true;
      if (thread.joinable ())
        thread.join ();
    }
  } stop_writer { stop, writer };

  {
    // Readers waiting for buffers with both drop methods, and one waiting
    // for a format that never comes.
    Reader live ("key=1");
    Reader every ("key=1 drop-method=none");
    Reader nothing ("key=9");
    Reader *readers[] = { &live, &every, &nothing };
    for (int i = 0; i < 300; i++) {
      GstState target = i % 3 == 0 ? GST_STATE_NULL : GST_STATE_PAUSED;
      for (Reader *r : readers)
        r->play ();
      if (i % 2)
        std::this_thread::sleep_for (milliseconds (1));
      for (Reader *r : readers)
        ASSERT_TRUE (changes_state_promptly (r->pipeline, target)) << i;
    }
    EXPECT_FALSE (live.pts ().empty ());
    EXPECT_FALSE (every.pts ().empty ());
    EXPECT_TRUE (nothing.pts ().empty ());
  }
  stop = true;
  writer.join ();
  EXPECT_EQ (usage_bytes (), 0u);
}

/* ===== end to end, behind a cachesink ===== */

namespace {

// appsrc ! cachesink: a live writer under a key.
class Writer
{
public:
  Writer (gulong key, const char *caps)
  {
    std::string desc = std::string ("appsrc name=in format=time is-live=true "
                                    "caps=\"") +
        caps + "\" ! cachesink name=sink key=" + std::to_string (key);
    GError *error = NULL;
    pipeline = gst_parse_launch (desc.c_str (), &error);
    EXPECT_EQ (error, nullptr) << (error ? error->message : "");
    g_clear_error (&error);
    in = gst_bin_get_by_name (GST_BIN (pipeline), "in");
    sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");
    gst_element_set_state (pipeline, GST_STATE_PLAYING);
  }
  ~Writer ()
  {
    gst_element_set_state (pipeline, GST_STATE_NULL);
    gst_object_unref (sink);
    gst_object_unref (in);
    gst_object_unref (pipeline);
  }
  Writer (const Writer &) = delete;
  Writer &operator= (const Writer &) = delete;

  void push (const Unit &u)
  {
    GstBuffer *buf = make_buffer (u);
    GstFlowReturn ret = GST_FLOW_ERROR;
    g_signal_emit_by_name (in, "push-buffer", buf, &ret);
    EXPECT_EQ (ret, GST_FLOW_OK);
    gst_buffer_unref (buf);
  }
  void push (const std::vector<Unit> &units)
  {
    for (const Unit &u : units)
      push (u);
  }
  void end ()
  {
    GstFlowReturn ret = GST_FLOW_ERROR;
    g_signal_emit_by_name (in, "end-of-stream", &ret);
    EXPECT_EQ (ret, GST_FLOW_OK);
  }

  GstElement *pipeline = nullptr;
  GstElement *in = nullptr;
  GstElement *sink = nullptr;
};

} // namespace

class EndToEndTest : public SrcTest
{
protected:
  guint stored (gulong key) { return stored_buffers (key); }
  bool wait_stored (gulong key, guint n)
  {
    return wait_until ([&] { return stored (key) == n; });
  }
  guint format_size (gulong key) { return stored_bytes (key); }

  // The writer stores K(1) D(2) under key 1, and the reader, of key 1,
  // plays them.
  bool follows (Writer &w, Reader &r)
  {
    w.push ({ K (1), D (2) });
    if (!wait_stored (1, 2))
      return false;
    r.play ();
    return r.wait_buffers (2);
  }
};

TEST_F (EndToEndTest, AReaderPlaysWhatTheWriterStoredWithItsCapsTagsAndEnd)
{
  const char *caps =
      "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au";
  Writer w (1, caps);
  GstTagList *tags = gst_tag_list_new (GST_TAG_TITLE, "garage", NULL);
  gst_element_send_event (w.in, gst_event_new_tag (tags));
  w.push ({ K (1), D (2), K (3), D (4) });
  ASSERT_TRUE (wait_stored (1, 4));

  Reader r ("key=1");
  r.play ();
  ASSERT_TRUE (r.wait_buffers (2));
  w.push (D (5));
  ASSERT_TRUE (r.wait_buffers (3));
  w.end ();
  ASSERT_TRUE (r.wait_eos ());

  EXPECT_EQ (r.pts (), pts_of ({ K (3), D (4), D (5) }));
  std::vector<std::string> order;
  for (const Seen &x : r.seen ()) {
    switch (x.kind) {
      case Seen::kCaps:
        EXPECT_EQ (x.text, caps);
        order.push_back ("caps");
        break;
      case Seen::kTags:
        EXPECT_NE (x.text.find ("garage"), std::string::npos);
        order.push_back ("tags");
        break;
      case Seen::kBuffer:
        EXPECT_EQ (x.bytes, payload (x.pts));
        order.push_back ("buffer");
        break;
      case Seen::kEos:
        order.push_back ("eos");
        break;
      default:
        break;
    }
  }
  EXPECT_EQ (order,
      (std::vector<std::string> { "caps", "tags", "buffer", "buffer", "buffer",
          "eos" }));
}

TEST_F (EndToEndTest, AnErrorSetOnTheWriterEndsItsReaders)
{
  Writer w (1, "application/x-test");
  Reader r ("key=1");
  ASSERT_TRUE (follows (w, r));

  GError *error = g_error_new_literal (GST_CORE_ERROR, GST_CORE_ERROR_FAILED,
      "recorder disk full");
  g_signal_emit_by_name (w.sink, "set-error", error);
  g_error_free (error);
  w.end ();

  g_autoptr (GstMessage) msg =
      r.pop ((GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE (msg, nullptr);
  ASSERT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_ERROR);
  g_autoptr (GError) got = NULL;
  gst_message_parse_error (msg, &got, NULL);
  EXPECT_EQ (got->domain, GST_RESOURCE_ERROR);
  EXPECT_EQ (got->code, GST_RESOURCE_ERROR_FAILED);
  EXPECT_STREQ (got->message, "recorder disk full");
}

TEST_F (EndToEndTest, ReKeyingPassesByteIdenticalDataAndGivesEverythingBack)
{
  {
    Writer w (1, "application/x-test");
    w.push ({ K (1), D (2), D (3) });
    ASSERT_TRUE (wait_stored (1, 3));

    // cachesrc key=1 ! cachesink key=2
    g_autoptr (GError) error = NULL;
    g_autoptr (TestElement) rekey =
        gst_parse_launch ("cachesrc key=1 drop-method=none ! cachesink key=2",
            &error);
    ASSERT_EQ (error, nullptr);
    gst_element_set_state (rekey, GST_STATE_PLAYING);
    ASSERT_TRUE (wait_stored (2, 3));

    Reader a ("key=2 drop-method=none");
    Reader b ("key=2 drop-method=none");
    a.play ();
    b.play ();
    ASSERT_TRUE (a.wait_buffers (3));
    ASSERT_TRUE (b.wait_buffers (3));
    w.push ({ D (4), K (5), D (6) });
    w.end ();
    ASSERT_TRUE (a.wait_eos ());
    ASSERT_TRUE (b.wait_eos ());

    std::vector<Unit> all = { K (1), D (2), D (3), D (4), K (5), D (6) };
    for (Reader *r : { &a, &b }) {
      EXPECT_EQ (r->pts (), pts_of (all));
      size_t i = 0;
      for (const Seen &x : r->seen ()) {
        if (x.kind != Seen::kBuffer)
          continue;
        SCOPED_TRACE (x.pts);
        EXPECT_EQ (x.bytes, payload (x.pts));
        EXPECT_EQ (x.delta, !all[i].key);
        i++;
      }
    }
  }

  // Every pipeline has stopped: nothing is handed out any more, and the
  // cache holds exactly the stored buffers of both keys.
  EXPECT_EQ (stored (1), 6u);
  EXPECT_EQ (stored (2), 6u);
  EXPECT_EQ (usage_bytes (), 0u);
  EXPECT_EQ (cache_size (), format_size (1) + format_size (2));
  EXPECT_GT (format_size (2), 0u);
}

/* ===== clock-synced readers of a live writer ===== */

namespace {

constexpr int kFps = 15;
constexpr GstClockTime kPeriod = GST_SECOND / kFps;
constexpr GstClockTime kKeyInterval = GST_SECOND; // every kFps-th frame

struct Frame
{
  GstClockTime at; // clock time it was stored or rendered
  GstClockTime pts;
};

class FrameLog
{
public:
  void add (GstClockTime at, GstClockTime pts)
  {
    std::lock_guard<std::mutex> g (mutex_);
    frames_.push_back ({ at, pts });
  }
  std::vector<Frame> frames () const
  {
    std::lock_guard<std::mutex> g (mutex_);
    return frames_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
};

GstClockTime
clock_now ()
{
  GstClock *clock = gst_system_clock_obtain ();
  GstClockTime now = gst_clock_get_time (clock);
  gst_object_unref (clock);
  return now;
}

// videotestsrc is-live=true ! raw video ! cachesink, with a key unit every
// kFps frames: a probe marks the others as delta units, as an encoder would.
class LiveCamera
{
public:
  explicit LiveCamera (gulong key)
  {
    std::string desc = "videotestsrc is-live=true ! video/x-raw,format=I420,"
                       "width=64,height=48,framerate=" +
        std::to_string (kFps) +
        "/1 ! cachesink name=sink async=false key=" + std::to_string (key);
    GError *error = NULL;
    pipeline = gst_parse_launch (desc.c_str (), &error);
    EXPECT_EQ (error, nullptr) << (error ? error->message : "");
    g_clear_error (&error);
    GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");
    GstPad *pad = gst_element_get_static_pad (sink, "sink");
    gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, mark, this, NULL);
    gst_object_unref (pad);
    gst_object_unref (sink);
    gst_element_set_state (pipeline, GST_STATE_PLAYING);
  }
  ~LiveCamera ()
  {
    gst_element_set_state (pipeline, GST_STATE_NULL);
    gst_object_unref (pipeline);
  }
  LiveCamera (const LiveCamera &) = delete;
  LiveCamera &operator= (const LiveCamera &) = delete;

  // The writer's running time now: the pts its newest frame carries.
  GstClockTime running_time_at (GstClockTime at) const
  {
    return at - gst_element_get_base_time (pipeline);
  }

  GstElement *pipeline = nullptr;
  FrameLog stored;

private:
  static GstPadProbeReturn mark (GstPad *, GstPadProbeInfo *info, gpointer data)
  {
    auto *self = static_cast<LiveCamera *> (data);
    GstBuffer *buf =
        gst_buffer_make_writable (GST_PAD_PROBE_INFO_BUFFER (info));
    if (self->n_++ % kFps != 0)
      GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
    else
      GST_BUFFER_FLAG_UNSET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
    GST_PAD_PROBE_INFO_DATA (info) = buf;
    self->stored.add (clock_now (), GST_BUFFER_PTS (buf));
    return GST_PAD_PROBE_OK;
  }

  guint n_ = 0;
};

struct SyncCase
{
  const char *name;
  const char *props;
  GstClockTime max_lag;
};

const SyncCase kSyncCases[] = {
  { "delta-unit, lag bound", "max-lag-time=300000000", 300 * GST_MSECOND },
  { "none, lag bound", "drop-method=none max-lag-time=300000000",
      300 * GST_MSECOND },
  // Only the key-unit rule of live following skips here.
  { "delta-unit, no lag bound", "", kKeyInterval },
};

class ClockSyncTest : public SrcTest, public ::testing::WithParamInterface<int>
{
};

} // namespace

// A reader that joins a running stream and skips ahead must not make its
// clock-synced sink wait out the skipped stretch.
TEST_P (ClockSyncTest, AReaderThatSkipsAheadRendersSmoothlyAndCatchesUp)
{
  const SyncCase &c = kSyncCases[GetParam ()];
  SCOPED_TRACE (c.name);

  LiveCamera camera (1);
  // Join mid-way through a key interval.
  std::this_thread::sleep_for (milliseconds (1500));

  std::string desc = std::string ("cachesrc key=1 ") + c.props +
      " ! fakesink name=out sync=true signal-handoffs=true";
  g_autoptr (GError) error = NULL;
  g_autoptr (TestElement) reader = gst_parse_launch (desc.c_str (), &error);
  ASSERT_EQ (error, nullptr) << error->message;
  g_autoptr (GstElement) out = gst_bin_get_by_name (GST_BIN (reader), "out");
  FrameLog rendered;
  auto on_handoff = +[] (GstElement *, GstBuffer *buf, GstPad *,
                         gpointer data) {
    static_cast<FrameLog *> (data)->add (clock_now (), GST_BUFFER_PTS (buf));
  };
  GstClockTime joined, left;
  {
    ScopedSignal handoff (out, "handoff", G_CALLBACK (on_handoff), &rendered);
    joined = clock_now ();
    gst_element_set_state (reader, GST_STATE_PLAYING);
    std::this_thread::sleep_for (milliseconds (3500));
    gst_element_set_state (reader, GST_STATE_NULL);
    left = clock_now ();
  }

  // After the first key interval, the reader has caught up.
  const GstClockTime from = joined + kKeyInterval;
  std::vector<Frame> shown;
  for (const Frame &f : rendered.frames ())
    if (f.at >= from)
      shown.push_back (f);
  size_t written = 0;
  for (const Frame &f : camera.stored.frames ())
    if (f.at >= from && f.at < left)
      written++;
  ASSERT_GT (written, (size_t) 2 * kFps);
  ASSERT_FALSE (shown.empty ());
  EXPECT_GE (shown.size () * 10, written * 9)
      << shown.size () << " of " << written << " frames rendered";

  GstClockTime max_gap = 0;
  for (size_t i = 1; i < shown.size (); i++)
    max_gap = std::max (max_gap, shown[i].at - shown[i - 1].at);
  EXPECT_LE (max_gap, 3 * kPeriod) << "longest pause between rendered frames "
                                   << max_gap / GST_MSECOND << " ms";

  const Frame &last = shown.back ();
  GstClockTime lag = camera.running_time_at (last.at) - last.pts;
  EXPECT_LT (lag, c.max_lag + kKeyInterval)
      << "lag at the end " << lag / GST_MSECOND << " ms";
  std::printf ("[%s] rendered %zu of %zu, longest pause %" G_GUINT64_FORMAT
               " ms, lag at the end %" G_GUINT64_FORMAT " ms\n",
      c.name, shown.size (), written, max_gap / GST_MSECOND, lag / GST_MSECOND);
}

INSTANTIATE_TEST_SUITE_P (Cases, ClockSyncTest,
    ::testing::Range (0, (int) G_N_ELEMENTS (kSyncCases)));

// A reader that waited for the writer plays the first key unit now: behind
// a sink that drops late frames it would otherwise lose the whole stream.
TEST_F (SrcTest, AReaderThatWaitedForTheWriterPlaysItsFramesOnTime)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (TestElement) reader =
      gst_parse_launch ("cachesrc key=1 ! fakesink name=out "
                        "sync=true max-lateness=40000000 signal-handoffs=true",
          &error);
  ASSERT_EQ (error, nullptr) << error->message;
  g_autoptr (GstElement) out = gst_bin_get_by_name (GST_BIN (reader), "out");
  FrameLog rendered;
  auto on_handoff = +[] (GstElement *, GstBuffer *buf, GstPad *,
                         gpointer data) {
    static_cast<FrameLog *> (data)->add (clock_now (), GST_BUFFER_PTS (buf));
  };
  {
    ScopedSignal handoff (out, "handoff", G_CALLBACK (on_handoff), &rendered);
    gst_element_set_state (reader, GST_STATE_PLAYING);
    std::this_thread::sleep_for (milliseconds (1000));
    LiveCamera camera (1);
    std::this_thread::sleep_for (milliseconds (2000));
    gst_element_set_state (reader, GST_STATE_NULL);
  }

  // About 2 s of frames were written; late ones would all be dropped.
  EXPECT_GE (rendered.frames ().size (), (size_t) kFps)
      << rendered.frames ().size () << " frames rendered";
}

/* ===== time shifts declared by properties ===== */

namespace {

struct ShiftCase
{
  const char *name;
  const char *props;
  std::vector<Unit> stored; // before the reader starts
  std::vector<Unit> later;  // stored once it has played the first ones
  std::vector<GstClockTime> expected;
  bool eos;
};

const std::vector<Unit> kShiftStream = { K (1), D (2), K (3), D (4), K (5),
  D (6), D (7) };

const ShiftCase kShiftCases[] = {
  { "defaults start at the newest key unit and follow", "", kShiftStream,
      { D (8), D (9), K (10) }, { 5 * S, 6 * S, 7 * S, 8 * S, 9 * S, 10 * S },
      false },
  { "pre-time starts at the key unit at or before newest - pre-time",
      "pre-time=3000000000", kShiftStream, { D (8) },
      { 3 * S, 4 * S, 5 * S, 6 * S, 7 * S, 8 * S }, false },
  { "pre-time onto a key unit starts at it", "pre-time=2000000000",
      kShiftStream, {}, { 5 * S, 6 * S, 7 * S }, false },
  { "pre-time beyond the oldest starts at the oldest key unit",
      "pre-time=100000000000", { D (1), K (2), D (3) }, {}, { 2 * S, 3 * S },
      false },
  { "post-time ends after newest + post-time", "post-time=2000000000",
      kShiftStream, { D (8), D (9), K (10), D (11) },
      { 5 * S, 6 * S, 7 * S, 8 * S, 9 * S }, true },
  { "both: a pre-event clip", "pre-time=3000000000 post-time=1000000000",
      kShiftStream, { D (8), D (9) },
      { 3 * S, 4 * S, 5 * S, 6 * S, 7 * S, 8 * S }, true },
  { "post-time on an empty cache counts from the first buffer",
      "post-time=1000000000", {}, { K (1), D (2), D (3), D (4) },
      { 1 * S, 2 * S }, true },
};

class TimeShiftTest : public SrcTest, public ::testing::WithParamInterface<int>
{
};

} // namespace

TEST_P (TimeShiftTest, TheReaderStartsAndEndsWhereThePropertiesSay)
{
  const ShiftCase &c = kShiftCases[GetParam ()];
  SCOPED_TRACE (c.name);

  Stream s (cache, 1);
  s.put (c.stored);
  Reader r (std::string ("key=1 ") + c.props);
  r.play ();
  // It plays what it is to play up to each newest stored buffer before the
  // next one comes: a key unit stored while it is still behind would make
  // it skip ahead (the delta-unit rule).
  auto played_up_to = [&] (GstClockTime newest) {
    return (size_t) std::count_if (c.expected.begin (), c.expected.end (),
        [&] (GstClockTime t) { return t <= newest; });
  };
  size_t played = played_up_to (c.stored.empty () ? 0 : c.stored.back ().pts);
  if (played > 0) {
    ASSERT_TRUE (r.wait_buffers (played));
  }
  for (const Unit &u : c.later) {
    s.put (u);
    if (played_up_to (u.pts) > played) {
      played = played_up_to (u.pts);
      ASSERT_TRUE (r.wait_buffers (played));
    }
  }
  ASSERT_TRUE (r.plays (c.expected, c.eos));
}

INSTANTIATE_TEST_SUITE_P (Cases, TimeShiftTest,
    ::testing::Range (0, (int) G_N_ELEMENTS (kShiftCases)));

TEST_F (SrcTest, TimeShiftPropertiesDefaultToTodaysStartAndFollowTheStateRules)
{
  GstElement *src = make_src ();
  guint64 pre = 1, post = 0;
  g_object_get (src, "pre-time", &pre, "post-time", &post, NULL);
  EXPECT_EQ (pre, 0u);
  EXPECT_EQ (post, NONE);

  gst_element_set_state (src, GST_STATE_PAUSED);
  logs ().clear_gst ();
  g_object_set (src, "pre-time", (guint64) S, "post-time", (guint64) S, NULL);
  EXPECT_EQ (logs ().count_gst ("cachesrc", GST_LEVEL_WARNING, "wrong state"),
      2);
  g_object_get (src, "pre-time", &pre, "post-time", &post, NULL);
  EXPECT_EQ (pre, 0u);
  EXPECT_EQ (post, NONE);
  gst_element_set_state (src, GST_STATE_NULL);
  gst_object_unref (src);
}

// A seek replaces the time shift, end included, for the rest of the run;
// a restart applies it again.
TEST_F (SrcTest, ASeekOverridesTheTimeShiftAndARestartAppliesItAgain)
{
  Stream s (cache, 1);
  s.put (kShiftStream);
  Reader r ("key=1 pre-time=3000000000 post-time=1000000000");
  r.play ();
  ASSERT_TRUE (r.wait_buffers (5)); // 3 .. 7, then waiting for 8
  EXPECT_TRUE (gst_element_send_event (r.pipeline,
      seek_event ((GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
          6 * S, NONE)));
  ASSERT_TRUE (r.wait_buffers (8)); // 5, 6, 7
  s.put ({ D (8), D (9), D (10) });
  ASSERT_TRUE (r.wait_buffers (11));
  EXPECT_TRUE (r.stays_below (12));
  EXPECT_EQ (r.pts (),
      (std::vector<GstClockTime> { 3 * S, 4 * S, 5 * S, 6 * S, 7 * S, 5 * S,
          6 * S, 7 * S, 8 * S, 9 * S, 10 * S }));

  // Restarted: 3 s before the newest (10 s), ending 1 s after it.
  ASSERT_TRUE (changes_state_promptly (r.pipeline, GST_STATE_NULL));
  r.play ();
  ASSERT_TRUE (r.wait_buffers (13));
  s.put ({ D (11), D (12) });
  ASSERT_TRUE (r.wait_eos ());
  std::vector<GstClockTime> all = r.pts ();
  std::vector<GstClockTime> second (all.begin () + 11, all.end ());
  EXPECT_EQ (second,
      (std::vector<GstClockTime> { 5 * S, 6 * S, 7 * S, 8 * S, 9 * S, 10 * S,
          11 * S }));
}

/* ===== the cache's signal handlers and the element's properties ===== */

namespace {

enum class Emits
{
  kEntryRemoved,
  kFull
};

class SignalHandlerTest : public SrcTest,
                          public ::testing::WithParamInterface<Emits>
{
};

// What an application's handler does with a reader: looks at its settings
// and changes one (refused while it plays, which is only logged).
void
touch_reader (GstElement *src)
{
  gulong key = 0;
  guint64 lag = 0;
  g_object_get (src, "key", &key, "max-lag-time", &lag, NULL);
  g_object_set (src, "max-lag-time", lag, NULL);
}

} // namespace

// The cache emits "entry-removed" with its lock held and "full" from the
// pruning pass; a handler that touches a reader's properties must not
// deadlock with that reader's unlocks, which wake the cache's waiters.
TEST_P (SignalHandlerTest, AHandlerMayTouchAReaderWhileItIsInterrupted)
{
  const Emits emits = GetParam ();
  // Waits for a format that never comes, so every flushing seek unlocks a
  // waiting create.
  g_autoptr (TestElement) src = make_src (500);
  ASSERT_TRUE (changes_state_promptly (src, GST_STATE_PLAYING));

  std::atomic<int> emitted { 0 };
  struct Ctx
  {
    GstElement *src;
    std::atomic<int> *emitted;
  } ctx = { src, &emitted };
  auto on_removed = +[] (GstCache *, gulong, gpointer data) {
    auto *c = static_cast<Ctx *> (data);
    touch_reader (c->src);
    (*c->emitted)++;
  };
  auto on_full = +[] (GstCache *, gpointer data) {
    auto *c = static_cast<Ctx *> (data);
    touch_reader (c->src);
    (*c->emitted)++;
  };
  ScopedSignal removed (cache, "entry-removed", G_CALLBACK (on_removed), &ctx);
  ScopedSignal full (cache, "full", G_CALLBACK (on_full), &ctx);

  std::unique_ptr<Stream> held;
  if (emits == Emits::kFull) {
    // Only the newest stretch of a held stream is stored: pruning may
    // remove nothing without force.
    held.reset (new Stream (cache, 600));
    held->put ({ K (1), D (1.25), D (1.5) });
    g_object_set (cache, "max-size", cache_size (), NULL);
  }

  // Both sides for half a second, which meets the race many times over.
  const auto until = std::chrono::steady_clock::now () + milliseconds (500);
  auto more = [&] { return std::chrono::steady_clock::now () < until; };
  std::atomic<int> done { 0 };
  std::thread seeker ([&] {
    while (more ())
      gst_element_send_event (src, seek_event (GST_SEEK_FLAG_FLUSH, 0, NONE));
    done++;
  });
  std::thread emitter ([&] {
    for (int i = 0; more (); i++) {
      if (emits == Emits::kEntryRemoved) {
        // Beyond the table's size, every new key evicts an unused one.
        gst_cache_format_unref (ops ()->create_format (cache, 1000 + i));
      } else {
        held->put ({ 2 * S + (GstClockTime) i * GST_MSECOND, false });
      }
    }
    done++;
  });
  if (!wait_until ([&] { return done.load () == 2; },
          std::chrono::seconds (30))) {
    ADD_FAILURE () << "a signal handler and an unlocking reader deadlock";
    fflush (stdout);
    _exit (1);
  }
  seeker.join ();
  emitter.join ();
  EXPECT_GT (emitted.load (), 10);

  ASSERT_TRUE (changes_state_promptly (src, GST_STATE_NULL));
  held.reset ();
  drop_all_formats ();
  // Pruning removed by force, with a warning for each buffer.
  logs ().take_glib (G_LOG_LEVEL_WARNING, "");
}

INSTANTIATE_TEST_SUITE_P (Signals, SignalHandlerTest,
    ::testing::Values (Emits::kEntryRemoved, Emits::kFull));

// The cache emits "entry-removed" after it has let go of its lock, both
// where a new format evicts an unused one and where pruning empties one, so
// a handler may set the key of a paused reader, which wakes the reader's
// wait in the cache (for a buffer of its format, or for a format that is
// not there); the reader then goes on in the new key's stream.
TEST_F (SrcTest, AnEntryRemovedHandlerMaySetTheKeyOfAPausedReader)
{
  enum class Site
  {
    kCreateFormat,
    kPruning
  };
  const struct
  {
    const char *name;
    Site site;
    // Whether the reader has read a stream of its own before the change,
    // else it waits for a key that nobody writes.
    bool reads_first;
    std::vector<Unit> expected;
  } cases[] = {
    // Evicting takes a table full of unused formats, so the new key's
    // stream is unused too, and the reader waits for a format.
    { "a new format evicts an unused one", Site::kCreateFormat, false,
        { K (1), D (2), D (4), D (5) } },
    { "pruning empties an unused format", Site::kPruning, true,
        { K (1), D (2), D (3), D (4), D (5) } },
  };
  gulong key = 700;
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    const gulong old_key = ++key, new_key = ++key;
    std::unique_ptr<Stream> one;
    if (c.reads_first) {
      one.reset (new Stream (cache, old_key));
      one->put ({ K (1), D (2), D (3) });
    }
    std::unique_ptr<Stream> two (new Stream (cache, new_key));
    two->put ({ K (1), D (2), D (4), D (5) });
    if (c.site == Site::kCreateFormat)
      two.reset ();
    Reader r ("key=" + std::to_string (old_key) + " drop-method=none");
    r.play ();
    if (c.reads_first) {
      ASSERT_TRUE (r.wait_buffers (3));
    }
    ASSERT_TRUE (changes_state_promptly (r.pipeline, GST_STATE_PAUSED));

    struct Ctx
    {
      GstElement *src;
      gulong key;
      std::atomic<int> calls { 0 };
    } ctx;
    ctx.src = r.src;
    ctx.key = new_key;
    auto on_removed = +[] (GstCache *, gulong, gpointer data) {
      auto *x = static_cast<Ctx *> (data);
      g_object_set (x->src, "key", x->key, NULL);
      x->calls++;
    };
    ScopedSignal removed (cache, "entry-removed", G_CALLBACK (on_removed),
        &ctx);

    std::atomic<bool> done { false };
    std::thread emitter ([&] {
      if (c.site == Site::kCreateFormat) {
        for (gulong k = 1;
             g_hash_table_size (cache->formats) < GST_CACHE_MAX_FORMATS; k++)
          gst_cache_format_unref (ops ()->create_format (cache, 5000 + k));
        gst_cache_format_unref (ops ()->create_format (cache, 4999));
      } else {
        // Pruning empties a format that nobody holds before it touches
        // the held ones.
        GstCacheFormat *orphan = ops ()->create_format (cache, 4998);
        const guint before = cache_size ();
        GstBuffer *buf = make_buffer (K (1));
        EXPECT_TRUE (ops ()->put_buffer (cache, orphan, buf));
        gst_buffer_unref (buf);
        gst_cache_format_unref (orphan);
        g_object_set (cache, "max-size", before, NULL);
      }
      done = true;
    });
    if (!wait_until ([&] { return done.load (); }, kWait)) {
      ADD_FAILURE () << "the handler deadlocked setting the key";
      fflush (stdout);
      _exit (1);
    }
    emitter.join ();
    EXPECT_EQ (ctx.calls.load (), 1);
    gulong now = 0;
    g_object_get (r.src, "key", &now, NULL);
    EXPECT_EQ (now, new_key);

    r.play ();
    ASSERT_TRUE (r.wait_buffers (c.expected.size ()));
    EXPECT_TRUE (r.stays_below (c.expected.size () + 1));
    EXPECT_EQ (r.pts (), pts_of (c.expected));
    ASSERT_TRUE (changes_state_promptly (r.pipeline, GST_STATE_NULL));
    g_object_set (cache, "max-size", GST_CACHE_DEFAULT_MAX_SIZE, NULL);
    drop_all_formats ();
  }
}

/* ===== caps changes in the stored stream ===== */

namespace {

// The caps events and buffers a reader passed on, in order: "caps:<text>"
// and the buffers' seconds.
std::vector<std::string>
caps_and_buffers (const Reader &r)
{
  std::vector<std::string> out;
  for (const Seen &x : r.seen ()) {
    if (x.kind == Seen::kCaps)
      out.push_back ("caps:" + x.text);
    else if (x.kind == Seen::kBuffer)
      out.push_back (std::to_string (x.pts / S));
  }
  return out;
}

} // namespace

TEST_F (SrcTest, EachBufferGoesOutUnderTheCapsItWasStoredUnder)
{
  struct Case
  {
    const char *name;
    const char *props;
    GstClockTime seek; // NONE: no seek
    std::vector<std::string> expected;
  };
  const Case cases[] = {
    { "following across the change", "pre-time=5000000000", NONE,
        { "caps:video/x-test, n=(int)1", "1", "2",
            "caps:video/x-test, n=(int)2", "3", "4" } },
    { "joining after the change", "", NONE,
        { "caps:video/x-test, n=(int)2", "3", "4" } },
    { "seeking back before the change", "", 1 * S,
        { "caps:video/x-test, n=(int)2", "3", "4",
            "caps:video/x-test, n=(int)1", "1", "2",
            "caps:video/x-test, n=(int)2", "3", "4" } },
  };
  gulong key = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    key++;
    Stream s (cache, key);
    s.set_caps ("video/x-test, n=(int)1");
    s.put ({ K (1), D (2) });
    s.set_caps ("video/x-test, n=(int)2");
    s.put ({ K (3), D (4) });

    Reader r ("key=" + std::to_string (key) + " " + c.props);
    r.play ();
    size_t n = c.props[0] ? 4 : 2;
    ASSERT_TRUE (r.wait_buffers (n));
    if (c.seek != NONE) {
      EXPECT_TRUE (gst_element_send_event (r.pipeline,
          seek_event (GST_SEEK_FLAG_FLUSH, c.seek, NONE)));
      ASSERT_TRUE (r.wait_buffers (n + 4));
    }
    EXPECT_TRUE (r.stays_below (r.pts ().size () + 1));
    EXPECT_EQ (caps_and_buffers (r), c.expected);
    EXPECT_EQ (r.pending_error (), "");
  }
}

// A writer whose producer changes its caps mid-stream, as a camera that
// switches resolution does.
TEST_F (EndToEndTest, AFollowingReaderGetsTheWritersNewCapsBeforeItsBuffers)
{
  Writer w (1, "video/x-test, n=(int)1");
  Reader r ("key=1");
  ASSERT_TRUE (follows (w, r));

  GstCaps *caps = gst_caps_from_string ("video/x-test, n=(int)2");
  g_object_set (w.in, "caps", caps, NULL);
  gst_caps_unref (caps);
  w.push ({ K (3), D (4) });
  ASSERT_TRUE (r.wait_buffers (4));
  EXPECT_EQ (caps_and_buffers (r),
      (std::vector<std::string> { "caps:video/x-test, n=(int)1", "1", "2",
          "caps:video/x-test, n=(int)2", "3", "4" }));
}

TEST_F (SrcTest, AReaderWithoutAWriterSaysSoOnceNamingTheKey)
{
  const char *text = "no stream is stored under key 77";
  auto notes = [&] {
    return logs ().count_gst ("cachesrc", GST_LEVEL_WARNING, text);
  };
  g_autoptr (TestElement) src = make_src (77);
  ASSERT_TRUE (changes_state_promptly (src, GST_STATE_PLAYING));
  std::this_thread::sleep_for (milliseconds (2000));
  EXPECT_EQ (notes (), 0);
  // A flush on the way starts no new count.
  EXPECT_TRUE (gst_element_send_event (src,
      seek_event (GST_SEEK_FLAG_FLUSH, 0, NONE)));
  EXPECT_TRUE (wait_until ([&] { return notes () > 0; }));
  std::this_thread::sleep_for (milliseconds (500));
  EXPECT_EQ (notes (), 1);
  // Nothing else changes: the reader still takes the stream once it comes.
  {
    Stream s (cache, 77);
    EXPECT_TRUE (wait_until ([&] {
      return g_atomic_pointer_get (&GST_CACHE_SRC (src)->shared.format) ==
          s.format ();
    }));
    ASSERT_TRUE (changes_state_promptly (src, GST_STATE_NULL));
  }
}

/* ===== streams in decode order ===== */

namespace {

// A buffer of a stream with B-frames: stored by its decoding time, which
// rises, while its presentation time does not.
struct Coded
{
  double dts, pts;
  bool key;
};

GstBuffer *
coded_buffer (const Coded &c)
{
  GstBuffer *buf = make_buffer ({ (GstClockTime) (c.pts * S), c.key });
  GST_BUFFER_DTS (buf) = (GstClockTime) (c.dts * S);
  return buf;
}

const std::vector<Coded> kCoded = { { 0, 2, true }, { 1, 5, false },
  { 2, 3, false }, { 3, 4, false }, { 4, 8, false }, { 5, 6, false },
  { 6, 7, false }, { 7, 10, true }, { 8, 13, false }, { 9, 11, false },
  { 10, 12, false } };

} // namespace

TEST_F (SrcTest, AStreamInDecodeOrderIsReadInThatOrderAndSeeksOnItsTimeline)
{
  struct Case
  {
    double seek;  // key-unit seek, seconds of decoding time
    size_t first; // index in kCoded of the first buffer handed out
  };
  // The key unit at or before the position on the decoding timeline; by
  // presentation time, 8 s would be the delta unit at dts 4 s.
  const Case cases[] = { { 8, 7 }, { 6.5, 0 }, { 7, 7 }, { 100, 7 } };

  gulong key = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE (c.seek);
    key++;
    Stream s (cache, key);
    guint stored = 0;
    for (const Coded &u : kCoded) {
      g_autoptr (GstBuffer) buf = coded_buffer (u);
      stored += ops ()->put_buffer (cache, s.format (), buf) ? 1 : 0;
    }
    ASSERT_EQ (stored, kCoded.size ()) << "the store discarded B-frames";

    Reader r ("key=" + std::to_string (key) + " drop-method=none");
    r.pause ();
    EXPECT_TRUE (gst_element_send_event (r.pipeline,
        seek_event ((GstSeekFlags) (GST_SEEK_FLAG_FLUSH |
                        GST_SEEK_FLAG_KEY_UNIT),
            (GstClockTime) (c.seek * S), NONE)));
    r.play ();
    size_t n = kCoded.size () - c.first;
    ASSERT_TRUE (r.wait_buffers (n));
    EXPECT_TRUE (r.stays_below (n + 1));

    std::vector<std::pair<GstClockTime, GstClockTime>> got, expected;
    for (const Seen &x : r.seen ())
      if (x.kind == Seen::kBuffer)
        got.push_back ({ x.dts, x.pts });
    for (size_t i = c.first; i < kCoded.size (); i++)
      expected.push_back ({ (GstClockTime) (kCoded[i].dts * S),
          (GstClockTime) (kCoded[i].pts * S) });
    EXPECT_EQ (got, expected);
  }
}

namespace {

// The first of the factories that is missing, or "".
std::string
missing_factory (std::initializer_list<const char *> names)
{
  for (const char *name : names) {
    GstElementFactory *factory = gst_element_factory_find (name);
    if (factory == nullptr)
      return name;
    gst_object_unref (factory);
  }
  return "";
}

// What the store holds of a stream, in its order.
struct StoredUnit
{
  GstClockTime dts, pts;
  bool delta;
  bool operator== (const StoredUnit &o) const
  {
    return dts == o.dts && pts == o.pts && delta == o.delta;
  }
};

std::vector<StoredUnit>
stored_units (GstCache *cache, gulong key)
{
  std::vector<StoredUnit> out;
  GstCacheClass *ops = GST_CACHE_GET_CLASS (cache);
  g_autoptr (GstCacheFormat) f = ops->get_format (cache, key, NULL);
  if (f == NULL)
    return out;
  GstClockTime position = 0;
  while (GstBuffer *buf = ops->get_next_buffer (cache, f, position)) {
    out.push_back ({ GST_BUFFER_DTS (buf), GST_BUFFER_PTS (buf),
        gstcache::is_delta_unit (buf) });
    position = gstcache::buffer_time (buf);
    gst_buffer_unref (buf);
  }
  return out;
}

GstPadProbeReturn
count_buffer (GstPad *, GstPadProbeInfo *, gpointer data)
{
  ++*static_cast<std::atomic<int> *> (data);
  return GST_PAD_PROBE_OK;
}

// Decodes a file to its end: the frames decoded, or -1 with the error in
// *error.
int
decoded_frames (const std::string &path, std::string *error)
{
  std::string desc = "filesrc location=" + path +
      " ! decodebin ! fakesink name=out";
  g_autoptr (TestElement) pipeline = gst_parse_launch (desc.c_str (), NULL);
  g_autoptr (GstElement) out = gst_bin_get_by_name (GST_BIN (pipeline), "out");
  g_autoptr (GstPad) pad = gst_element_get_static_pad (out, "sink");
  std::atomic<int> frames { 0 };
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &frames,
      NULL);
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  g_autoptr (GstMessage) msg = gst_bus_timed_pop_filtered (bus, 60 * GST_SECOND,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (msg && GST_MESSAGE_TYPE (msg) != GST_MESSAGE_ERROR)
    return frames.load ();
  *error = "timed out";
  if (msg) {
    g_autoptr (GError) err = NULL;
    gst_message_parse_error (msg, &err, NULL);
    *error = err->message;
  }
  return -1;
}

} // namespace

// An H.264 stream with B-frames, as x264enc makes it, recorded from the
// cache into a file: the recording decodes, starts at a key frame and
// keeps every frame of its window, in decode order with the encoder's
// timestamps. The window comes from "pre-time" and "post-time" around a
// live writer, or from a key-unit seek into a finished stream.
TEST_F (SrcTest, AnH264RecordingWithBFramesKeepsEveryFrameOfItsWindow)
{
  const std::string missing = missing_factory ({ "x264enc", "h264parse",
      "matroskamux", "matroskademux" });
  if (!missing.empty ())
    GTEST_SKIP () << missing << " is missing (Debian packages "
                  << "gstreamer1.0-plugins-ugly, -bad and -good, see "
                  << "scripts/install-deps.sh)";
  if (!missing_factory ({ "avdec_h264" }).empty () &&
      !missing_factory ({ "openh264dec" }).empty ())
    GTEST_SKIP () << "no H.264 decoder (openh264dec of "
                  << "gstreamer1.0-plugins-bad, or avdec_h264)";

  const struct
  {
    const char *name;
    bool live;
    const char *props;
    double seek; // seconds after the first decoding time, or < 0: none
  } cases[] = {
    { "pre-time and post-time around a live writer", true,
        "pre-time=1500000000 post-time=1000000000", -1 },
    { "key-unit seek into a finished stream", false, "", 2.5 },
  };
  g_autofree gchar *dir = g_dir_make_tmp ("cacherec-XXXXXX", NULL);
  ASSERT_NE (dir, nullptr);
  gulong key = 900;
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    key++;
    const std::string writer_desc = std::string ("videotestsrc ") +
        (c.live ? "is-live=true" : "num-buffers=120") +
        " ! video/x-raw,width=160,height=120,framerate=30/1 "
        "! x264enc bframes=2 key-int-max=15 rc-lookahead=5 ! h264parse "
        "! cachesink key=" +
        std::to_string (key);
    g_autoptr (TestElement) writer = gst_parse_launch (writer_desc.c_str (),
        NULL);
    ASSERT_NE (writer, nullptr);
    gst_element_set_state (writer, GST_STATE_PLAYING);
    g_autoptr (GstCacheFormat) f = nullptr;
    ASSERT_TRUE (wait_until (
        [&] {
          if (f == nullptr)
            f = ops ()->get_format (cache, key, NULL);
          return f &&
              (c.live ? f->n_buffers >= 75 : gst_cache_format_is_eos (f));
        },
        std::chrono::seconds (60)))
        << "the writer stored too little";

    const std::string path = std::string (dir) + "/clip.mkv";
    {
      Reader r ("key=" + std::to_string (key) + " drop-method=none " + c.props,
          "h264parse ! matroskamux ! filesink location=" + path);
      if (c.seek >= 0) {
        const std::vector<StoredUnit> all = stored_units (cache, key);
        ASSERT_FALSE (all.empty ());
        // To the source itself: a muxer does not pass seeks upstream.
        r.pause ();
        EXPECT_TRUE (gst_element_send_event (r.src,
            seek_event ((GstSeekFlags) (GST_SEEK_FLAG_FLUSH |
                            GST_SEEK_FLAG_KEY_UNIT),
                all[0].dts + (GstClockTime) (c.seek * S), NONE)));
      }
      r.play ();
      g_autoptr (GstMessage) msg =
          r.pop ((GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
      ASSERT_NE (msg, nullptr) << "the recording did not end";
      EXPECT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_EOS) << r.pending_error ();
      ASSERT_TRUE (changes_state_promptly (r.pipeline, GST_STATE_NULL));
      gst_element_set_state (writer, GST_STATE_NULL);

      std::vector<StoredUnit> got;
      for (const Seen &x : r.seen ())
        if (x.kind == Seen::kBuffer)
          got.push_back ({ x.dts, x.pts, x.delta });
      ASSERT_FALSE (got.empty ());
      EXPECT_FALSE (got[0].delta) << "the recording starts at a key frame";

      // What was recorded is one run of the stored stream, whole.
      const std::vector<StoredUnit> all = stored_units (cache, key);
      auto first = std::find (all.begin (), all.end (), got[0]);
      ASSERT_NE (first, all.end ());
      const size_t from = (size_t) (first - all.begin ());
      ASSERT_LE (from + got.size (), all.size ());
      EXPECT_TRUE (std::equal (got.begin (), got.end (), first))
          << "frames of the window are missing or out of order";
      int pts_back = 0;
      for (size_t i = 1; i < got.size (); i++)
        pts_back += got[i].pts < got[i - 1].pts;
      EXPECT_GT (pts_back, 0) << "no B-frames in the window";

      const GstClockTime span = got.back ().dts - got[0].dts;
      if (c.seek >= 0) {
        // From the key frame at or before the position to the end.
        const GstClockTime position = all[0].dts + (GstClockTime) (c.seek * S);
        EXPECT_LE (all[from].dts, position);
        for (size_t i = from + 1; i < all.size () && all[i].dts <= position;
             i++)
          EXPECT_TRUE (all[i].delta) << "a later key frame at or before it";
        EXPECT_EQ (from + got.size (), all.size ());
        EXPECT_EQ (all.size (), 120u) << "every encoded frame is stored";
      } else {
        // 1.5 s before the newest, back to a key frame (at most 0.5 s),
        // to 1 s after it.
        EXPECT_GE (span, 2400 * GST_MSECOND);
        EXPECT_LE (span, 3100 * GST_MSECOND);
      }

      std::string error;
      EXPECT_EQ (decoded_frames (path, &error), (int) got.size ()) << error;
    }
    g_unlink (path.c_str ());
  }
  g_rmdir (dir);
}
