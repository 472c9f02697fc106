// SPDX-License-Identifier: LicenseRef-Proprietary
// cachesink: what the element writes into the cache, its signals and
// properties, and the allocation it proposes to its producers.
#include "cache_test.h"

#include "gstcachebufferpool.h"
#include "gstcachememory.h"
#include "gstcacheutils.h"

#include <gst/base/gstbasesink.h>
#include <gst/check/gstharness.h>

#include <sys/stat.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (GCC ships no header for it): bytes in live
// allocations, not counting the quarantine.
extern "C" size_t __sanitizer_get_current_allocated_bytes (void);
#endif

using namespace cachetest;

namespace {

constexpr GstClockTime kMs = GST_MSECOND;

// The element inside a harness, and the formats it writes.
class SinkTest : public CacheTest
{
protected:
  void TearDown () override
  {
    if (h)
      gst_harness_teardown (h);
    h = nullptr;
    CacheTest::TearDown ();
  }

  // A harness around a new cachesink writing to key.
  void make_harness (gulong key)
  {
    h = sink_harness (key);
    ASSERT_NE (h, nullptr);
  }

  void set_state (GstState state)
  {
    ASSERT_NE (gst_element_set_state (h->element, state),
        GST_STATE_CHANGE_FAILURE);
  }

  // Brings the element to PLAYING and begins a stream.
  void play (const char *caps = "application/x-cache-test")
  {
    set_state (GST_STATE_PLAYING);
    gst_harness_set_src_caps_str (h, caps);
  }

  // Stops the element: GstBaseSink stops it on the way from READY to NULL.
  void stop () { set_state (GST_STATE_NULL); }

  // The format of key as the cache holds it, or nullptr; a new reference.
  GstCacheFormat *format_of (gulong key)
  {
    return ops ()->get_format (cache, key, NULL);
  }

  // References of the format of key besides the table's: -1 when the cache
  // has no such format.
  gint holders_of (gulong key)
  {
    g_autoptr (GstCacheFormat) format = format_of (key);
    if (!format)
      return -1;
    return GST_CACHE_FORMAT_REFCOUNT_VALUE (format) - 2;
  }

  gboolean error_received ()
  {
    gboolean received = TRUE;
    g_object_get (h->element, "error-received", &received, NULL);
    return received;
  }

  // Calls fn for every stored buffer of format, oldest first, under the
  // format's lock: fn must not drop references.
  template <typename Fn> void visit_stored (GstCacheFormat *format, Fn fn)
  {
    gstcache::MutexLock guard (&format->lock);
    for (GstCachePos it = gst_cache_format_first (format);
         !gst_cache_format_is_end (format, it); it++)
      fn (gst_cache_format_at (format, it));
  }

  // Reads a counter of format under its lock.
  static guint locked_read (GstCacheFormat *format, const guint &field)
  {
    gstcache::MutexLock guard (&format->lock);
    return field;
  }

  guint n_stored (gulong key) { return stored_buffers (key); }

  // The error that readers of format see is domain/code with message.
  static void expect_error (GstCacheFormat *format, GQuark domain, gint code,
      const char *message)
  {
    g_autoptr (GError) stored = gst_cache_format_get_error (format);
    ASSERT_NE (stored, nullptr);
    EXPECT_TRUE (g_error_matches (stored, domain, code)) << stored->message;
    EXPECT_STREQ (stored->message, message);
  }

  GstHarness *h = nullptr;
};

void
count_signal (GstElement *, gpointer data)
{
  ++*static_cast<std::atomic<int> *> (data);
}

// A buffer of plain system memory, as a producer that ignores the proposed
// allocator would push it.
GstBuffer *
system_buffer (GstClockTime pts, bool delta, gsize size = 100)
{
  GstBuffer *buf = gst_buffer_new_allocate (NULL, size, NULL);
  GST_BUFFER_PTS (buf) = pts;
  GST_BUFFER_DURATION (buf) = 10 * kMs;
  if (delta)
    GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
  return buf;
}

GstCaps *
caps_of (const char *str)
{
  return gst_caps_from_string (str);
}

std::string
to_string (const GstCaps *caps)
{
  g_autofree gchar *str = gst_caps_to_string (caps);
  return str;
}

} // namespace

// --- properties ------------------------------------------------------------

TEST_F (SinkTest, PropertiesStartAtTheirDefaultsAndRefuseBadValues)
{
  g_autoptr (GstElement) sink = new_element ("cachesink");
  ASSERT_NE (sink, nullptr);

  {
    g_autoptr (GstCache) held = NULL;
    g_autoptr (GstCaps) caps = NULL;
    gulong key = 0;
    gboolean received = TRUE, sync = TRUE;
    g_object_get (sink, "cache", &held, "caps", &caps, "key", &key,
        "error-received", &received, "sync", &sync, NULL);
    EXPECT_EQ (held, cache);
    ASSERT_NE (caps, nullptr);
    EXPECT_TRUE (gst_caps_is_any (caps));
    EXPECT_EQ (key, 1ul);
    EXPECT_FALSE (received);
    EXPECT_FALSE (sync) << "buffers must be stored as they arrive";
  }

  // The cache is the application's view, not something it can replace.
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (sink),
      "cache");
  ASSERT_NE (pspec, nullptr);
  EXPECT_FALSE (pspec->flags & G_PARAM_WRITABLE);

  // 0 is no key: GObject refuses it and the old key stays.
  g_object_set (sink, "key", 0ul, NULL);
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, "'key'"), 1);
  gulong key = 0;
  g_object_get (sink, "key", &key, NULL);
  EXPECT_EQ (key, 1ul);

  // NULL caps leave the caps as they were.
  g_autoptr (GstCaps) video = caps_of ("video/x-raw,width=16,height=16");
  g_object_set (sink, "caps", video, NULL);
  g_object_set (sink, "caps", NULL, NULL);
  g_autoptr (GstCaps) caps = NULL;
  g_object_get (sink, "caps", &caps, NULL);
  EXPECT_TRUE (gst_caps_is_equal (caps, video));
}

TEST_F (SinkTest, CapsPropertyIsWhatTheSinkAccepts)
{
  struct Row
  {
    const char *property; /* nullptr: the default, ANY */
    const char *filter;   /* nullptr: a query without filter */
    const char *expected;
  };
  const Row rows[] = {
    { nullptr, nullptr, "ANY" },
    { nullptr, "video/x-raw,width=[16,64]", "video/x-raw,width=[16,64]" },
    { "audio/x-raw", nullptr, "audio/x-raw" },
    { "audio/x-raw", "audio/x-raw,rate=8000;video/x-raw",
        "audio/x-raw,rate=8000" },
    { "audio/x-raw", "video/x-raw", "EMPTY" },
  };

  make_harness (3);
  g_autoptr (GstPad) pad = gst_element_get_static_pad (h->element, "sink");
  for (const Row &row : rows) {
    SCOPED_TRACE (std::string (row.property ? row.property : "ANY") + " / " +
        (row.filter ? row.filter : "no filter"));
    g_autoptr (GstCaps) property = caps_of (row.property ? row.property
                                                         : "ANY");
    g_object_set (h->element, "caps", property, NULL);
    g_autoptr (GstCaps) filter = row.filter ? caps_of (row.filter) : NULL;
    g_autoptr (GstCaps) expected = caps_of (row.expected);

    g_autoptr (GstCaps) accepted = gst_pad_query_caps (pad, filter);
    EXPECT_TRUE (gst_caps_is_equal (accepted, expected))
        << to_string (accepted);
  }
}

// A writer's stream may change its format: a camera switching resolution
// mid-stream, or the same element started again for another producer. The
// caps the sink negotiated first must not lock out the next ones.
class SinkNewCaps : public SinkTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P (SinkNewCaps, AreAcceptedAndReachTheFormat)
{
  const bool restart = GetParam ();
  const char *first = "video/x-raw,format=GRAY8,width=16,height=16,"
                      "framerate=30/1";
  const char *second = "video/x-raw,format=GRAY8,width=32,height=32,"
                       "framerate=30/1";
  make_harness (35);
  play (first);
  ASSERT_EQ (gst_harness_push (h, system_buffer (0, false, 256)), GST_FLOW_OK);

  if (restart) {
    stop ();
    play (second);
  } else {
    gst_harness_set_src_caps_str (h, second);
  }
  EXPECT_EQ (gst_harness_push (h, system_buffer (GST_SECOND, false, 1024)),
      GST_FLOW_OK);
  EXPECT_EQ (n_stored (35), 2u);

  g_autoptr (GstCacheFormat) format = format_of (35);
  ASSERT_NE (format, nullptr);
  g_autoptr (GstCaps) stored = gst_cache_format_get_caps (format);
  g_autoptr (GstCaps) expected = caps_of (second);
  ASSERT_NE (stored, nullptr);
  EXPECT_TRUE (gst_caps_is_equal (stored, expected)) << to_string (stored);
}

INSTANTIATE_TEST_SUITE_P (, SinkNewCaps, ::testing::Bool (),
    [] (const ::testing::TestParamInfo<bool> &info) {
      return std::string (info.param ? "AfterARestart" : "MidStream");
    });

// --- start and stop --------------------------------------------------------

TEST_F (SinkTest, HoldsTheFormatOfItsKeyFromStartToStop)
{
  g_autoptr (GstElement) sink = new_element ("cachesink");
  ASSERT_NE (sink, nullptr);
  g_object_set (sink, "key", 11ul, NULL);
  EXPECT_EQ (holders_of (11), -1) << "no format before start";

  ASSERT_EQ (gst_element_set_state (sink, GST_STATE_READY),
      GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (holders_of (11), 1) << "the element holds one reference";

  ASSERT_EQ (gst_element_set_state (sink, GST_STATE_NULL),
      GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (holders_of (11), 0)
      << "released at stop, and kept in the cache for readers";
}

TEST_F (SinkTest, KeyChangeWhilePausedOrPlayingIsRefused)
{
  auto title_of = [this] (gulong key) {
    std::string title;
    g_autoptr (GstCacheFormat) format = format_of (key);
    if (!format)
      return title;
    g_autoptr (GstTagList) tags = gst_cache_format_get_tags (format);
    g_autofree gchar *str = NULL;
    if (tags && gst_tag_list_get_string (tags, GST_TAG_TITLE, &str))
      title = str;
    return title;
  };
  auto push_title = [this] (const char *title) {
    EXPECT_TRUE (gst_harness_push_event (h,
        gst_event_new_tag (gst_tag_list_new (GST_TAG_TITLE, title, NULL))));
  };

  auto key_of = [this] () {
    gulong key = 0;
    g_object_get (h->element, "key", &key, NULL);
    return key;
  };

  make_harness (21);
  play ();
  // The running element writes where it started: the property reads back
  // the key in use, in PLAYING and in PAUSED.
  for (GstState state : { GST_STATE_PLAYING, GST_STATE_PAUSED }) {
    set_state (state);
    g_object_set (h->element, "key", 22ul, NULL);
    EXPECT_EQ (key_of (), 21ul);
    EXPECT_EQ (logs ().count_gst ("cachesink", GST_LEVEL_WARNING,
                   "refusing key 22 in state"),
        1);
    logs ().clear_gst ();
  }
  set_state (GST_STATE_PLAYING);
  push_title ("before restart");
  EXPECT_EQ (title_of (21), "before restart");
  EXPECT_EQ (holders_of (21), 1);
  EXPECT_EQ (holders_of (22), -1);

  // Stopped, the element takes it, for its next start.
  stop ();
  g_object_set (h->element, "key", 22ul, NULL);
  EXPECT_EQ (key_of (), 22ul);
  play ();
  EXPECT_EQ (holders_of (21), 0);
  EXPECT_EQ (holders_of (22), 1);
  push_title ("after restart");
  EXPECT_EQ (title_of (22), "after restart");
  EXPECT_EQ (title_of (21), "before restart");
}

// --- events into the format ------------------------------------------------

TEST_F (SinkTest, CapsEventsReachTheFormatButAnyCapsNever)
{
  make_harness (31);
  play ("video/x-raw,format=I420,width=64,height=48,framerate=30/1");
  g_autoptr (GstCacheFormat) format = format_of (31);
  ASSERT_NE (format, nullptr);

  g_autoptr (GstCaps) video =
      caps_of ("video/x-raw,format=I420,width=64,height=48,framerate=30/1");
  {
    g_autoptr (GstCaps) stored = gst_cache_format_get_caps (format);
    ASSERT_NE (stored, nullptr);
    EXPECT_TRUE (gst_caps_is_equal (stored, video));
  }

  // GStreamer's pads refuse caps events whose caps are not fixed, so ANY
  // can only come from a producer that hands its events to the element
  // directly; the event goes straight into the element's handler here.
  GstEvent *any_event = gst_event_new_caps (video);
  g_autoptr (GstCaps) any = gst_caps_new_any ();
  gst_structure_set (gst_event_writable_structure (any_event), "caps",
      GST_TYPE_CAPS, any, NULL);
  GstBaseSink *bsink = GST_BASE_SINK (h->element);
  EXPECT_TRUE (GST_BASE_SINK_GET_CLASS (bsink)->event (bsink, any_event));

  // The element accepts ANY (and reports it as its caps), but readers keep
  // negotiating from the last real caps.
  g_autoptr (GstCaps) sink_caps = NULL;
  g_object_get (h->element, "caps", &sink_caps, NULL);
  EXPECT_TRUE (gst_caps_is_any (sink_caps));
  g_autoptr (GstCaps) stored = gst_cache_format_get_caps (format);
  ASSERT_NE (stored, nullptr);
  EXPECT_TRUE (gst_caps_is_equal (stored, video));
}

TEST_F (SinkTest, TagEventsAreMergedIntoTheFormat)
{
  make_harness (32);
  play ();
  g_autoptr (GstCacheFormat) format = format_of (32);
  ASSERT_NE (format, nullptr);

  EXPECT_TRUE (gst_harness_push_event (h,
      gst_event_new_tag (gst_tag_list_new (GST_TAG_TITLE, "first",
          GST_TAG_ARTIST, "camera 3", NULL))));
  EXPECT_TRUE (gst_harness_push_event (h,
      gst_event_new_tag (gst_tag_list_new (GST_TAG_TITLE, "second", NULL))));

  g_autoptr (GstTagList) tags = gst_cache_format_get_tags (format);
  ASSERT_NE (tags, nullptr);
  g_autofree gchar *title = NULL;
  g_autofree gchar *artist = NULL;
  EXPECT_TRUE (gst_tag_list_get_string (tags, GST_TAG_TITLE, &title));
  EXPECT_TRUE (gst_tag_list_get_string (tags, GST_TAG_ARTIST, &artist));
  EXPECT_STREQ (title, "second") << "a later tag replaces an earlier one";
  EXPECT_STREQ (artist, "camera 3") << "tags not repeated are kept";
  EXPECT_EQ (gst_tag_list_get_tag_size (tags, GST_TAG_TITLE), 1u);
}

TEST_F (SinkTest, EndOfStreamMarksTheFormatUntilTheWriterRestarts)
{
  make_harness (33);
  play ();
  const GstCacheFormat *first_format;
  {
    g_autoptr (GstCacheFormat) format = format_of (33);
    ASSERT_NE (format, nullptr);
    EXPECT_FALSE (gst_cache_format_is_eos (format));

    EXPECT_TRUE (gst_harness_push_event (h, gst_event_new_eos ()));
    EXPECT_TRUE (gst_cache_format_is_eos (format));
    first_format = format;
  }

  // A new writer on the same key (after the old one is gone) continues the
  // stream: readers that join it must not end at once.
  gst_harness_teardown (h);
  h = nullptr;

  make_harness (33);
  play ();
  EXPECT_EQ (holders_of (33), 1);
  g_autoptr (GstCacheFormat) format = format_of (33);
  ASSERT_NE (format, nullptr);
  EXPECT_EQ (format, first_format) << "the restarted writer reuses the format";
  EXPECT_FALSE (gst_cache_format_is_eos (format));
}

// --- errors ----------------------------------------------------------------

TEST_F (SinkTest, SetErrorKeepsTheFirstAndNullClearsIt)
{
  make_harness (41);
  play ();
  g_autoptr (GstCacheFormat) format = format_of (41);
  ASSERT_NE (format, nullptr);
  EXPECT_FALSE (error_received ());

  g_autoptr (GError) first = g_error_new_literal (GST_STREAM_ERROR,
      GST_STREAM_ERROR_DECODE, "camera lost");
  g_autoptr (GError) second = g_error_new_literal (GST_RESOURCE_ERROR,
      GST_RESOURCE_ERROR_READ, "disk gone");
  g_signal_emit_by_name (h->element, "set-error", first);
  g_signal_emit_by_name (h->element, "set-error", second);
  EXPECT_TRUE (error_received ());
  expect_error (format, GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE,
      "camera lost");

  g_signal_emit_by_name (h->element, "set-error", (GError *) NULL);
  EXPECT_FALSE (error_received ());
  g_autoptr (GError) stored = gst_cache_format_get_error (format);
  EXPECT_EQ (stored, nullptr);
}

TEST_F (SinkTest, DeprecatedErrorSignalStoresTheFixedError)
{
  make_harness (42);
  play ();
  g_autoptr (GstCacheFormat) format = format_of (42);
  ASSERT_NE (format, nullptr);

  g_signal_emit_by_name (h->element, "error");
  EXPECT_TRUE (error_received ());
  expect_error (format, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED,
      "Cachesink pipeline encountered an error");
}

TEST_F (SinkTest, ErrorSignalsNeedAHeldFormat)
{
  g_autoptr (GstElement) sink = new_element ("cachesink");
  ASSERT_NE (sink, nullptr);
  g_object_set (sink, "key", 43ul, NULL);
  auto received = [&sink] () {
    gboolean r = TRUE;
    g_object_get (sink, "error-received", &r, NULL);
    return r;
  };
  g_autoptr (GError) error = g_error_new_literal (GST_STREAM_ERROR,
      GST_STREAM_ERROR_FAILED, "too early");

  // Before the first start there is no format to mark.
  g_signal_emit_by_name (sink, "set-error", error);
  g_signal_emit_by_name (sink, "error");
  EXPECT_FALSE (received ());
  ASSERT_EQ (gst_element_set_state (sink, GST_STATE_READY),
      GST_STATE_CHANGE_SUCCESS);
  EXPECT_FALSE (received ()) << "nothing was stored while stopped";

  // After stop, the format keeps its error for readers, but the element
  // holds no format and reports none, nor can it clear the error.
  g_signal_emit_by_name (sink, "set-error", error);
  EXPECT_TRUE (received ());
  ASSERT_EQ (gst_element_set_state (sink, GST_STATE_NULL),
      GST_STATE_CHANGE_SUCCESS);
  EXPECT_FALSE (received ());
  g_signal_emit_by_name (sink, "set-error", (GError *) NULL);

  g_autoptr (GstCacheFormat) format = format_of (43);
  ASSERT_NE (format, nullptr);
  g_autoptr (GError) stored = gst_cache_format_get_error (format);
  EXPECT_NE (stored, nullptr);
}

// --- storing and "rendered" ------------------------------------------------

TEST_F (SinkTest, RenderedMeansAStoredKeyUnit)
{
  struct Row
  {
    const char *what;
    GstClockTime pts;
    bool delta;
    guint stored_after;
    int rendered_after;
  };
  const Row rows[] = {
    { "first key unit", 100 * kMs, false, 1, 1 },
    { "stored delta unit", 110 * kMs, true, 2, 1 },
    { "discarded key unit", 110 * kMs, false, 2, 1 },
    { "discarded delta unit", 90 * kMs, true, 2, 1 },
    { "later key unit", 120 * kMs, false, 3, 2 },
  };

  make_harness (51);
  play ();
  std::atomic<int> rendered { 0 };
  ScopedSignal on_rendered (h->element, "rendered", G_CALLBACK (count_signal),
      &rendered);

  for (const Row &row : rows) {
    SCOPED_TRACE (row.what);
    EXPECT_EQ (gst_harness_push (h, system_buffer (row.pts, row.delta)),
        GST_FLOW_OK)
        << "a refused buffer must not stop the stream";
    EXPECT_EQ (n_stored (51), row.stored_after);
    EXPECT_EQ (rendered.load (), row.rendered_after);
  }
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, "start discarding"), 1);
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING,
                 "2 buffers were discarded"),
      0)
      << "the count is reported at stop, not before";
  stop ();
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING,
                 "2 buffers were discarded"),
      1);
}

class SinkStopReport : public SinkTest,
                       public ::testing::WithParamInterface<guint>
{
};

TEST_P (SinkStopReport, CountsTheDiscardedBuffersOnceAtStop)
{
  const guint n_late = GetParam ();
  make_harness (52);
  play ("application/x-cache-test,stream=52");
  ASSERT_EQ (gst_harness_push (h, system_buffer (1000 * kMs, false)),
      GST_FLOW_OK);
  for (guint i = 0; i < n_late; i++)
    ASSERT_EQ (gst_harness_push (h, system_buffer ((10 + i) * kMs, i > 0)),
        GST_FLOW_OK);
  logs ().take_glib (G_LOG_LEVEL_WARNING, "start discarding");

  stop ();
  const std::string caps = "'application/x-cache-test, stream=(int)52'";
  const int expected = n_late ? 1 : 0;
  EXPECT_EQ (logs ().count_gst ("cachesink", GST_LEVEL_WARNING,
                 "sink dispose with caps " + caps +
                     " , total buffers discarded " + std::to_string (n_late)),
      expected);
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING,
                 std::to_string (n_late) +
                     " buffers were discarded in cache format with caps " +
                     caps),
      expected);
  EXPECT_EQ (logs ().count_gst ("cachesink", GST_LEVEL_WARNING,
                 "total buffers discarded"),
      expected)
      << "one report per stop";
}

INSTANTIATE_TEST_SUITE_P (, SinkStopReport, ::testing::Values (0u, 3u),
    [] (const ::testing::TestParamInfo<guint> &info) {
      return std::to_string (info.param) + "Late";
    });

// --- the allocation proposal -----------------------------------------------

struct ProposalCase
{
  const char *name;
  const char *caps; /* nullptr: a query without caps */
  bool need_pool;
  guint pool_size; /* 0: no pool expected */
  bool warns;
  // A raw frame larger than one block gets neither allocator nor pool: the
  // producer writes it into its own memory, and the store copies it.
  bool allocator = true;
};

class SinkProposal : public SinkTest,
                     public ::testing::WithParamInterface<ProposalCase>
{
};

TEST_P (SinkProposal, OffersCacheMemoryAndAPoolForRawVideoFrames)
{
  const ProposalCase &c = GetParam ();
  make_harness (53);
  play ();

  g_autoptr (GstCaps) caps = c.caps ? caps_of (c.caps) : NULL;
  g_autoptr (GstQuery) query = gst_query_new_allocation (caps, c.need_pool);
  EXPECT_TRUE (gst_pad_peer_query (h->srcpad, query));

  if (!c.allocator) {
    EXPECT_EQ (gst_query_get_n_allocation_params (query), 0u);
    EXPECT_EQ (gst_query_get_n_allocation_pools (query), 0u);
    return;
  }
  ASSERT_EQ (gst_query_get_n_allocation_params (query), 1u);
  g_autoptr (GstAllocator) allocator = NULL;
  GstAllocationParams params;
  gst_query_parse_nth_allocation_param (query, 0, &allocator, &params);
  g_autoptr (GstAllocator) cache_allocator =
      gst_allocator_find (GST_CACHE_MEMORY_ALLOCATOR_NAME);
  ASSERT_NE (cache_allocator, nullptr);
  EXPECT_EQ (allocator, cache_allocator);
  EXPECT_EQ (params.align, 0u);
  EXPECT_EQ (params.prefix, 0u);
  EXPECT_EQ (params.padding, 0u);

  if (c.pool_size) {
    ASSERT_EQ (gst_query_get_n_allocation_pools (query), 1u);
    g_autoptr (GstBufferPool) pool = NULL;
    guint size = 0, min = 0, max = 7;
    gst_query_parse_nth_allocation_pool (query, 0, &pool, &size, &min, &max);
    ASSERT_NE (pool, nullptr);
    EXPECT_TRUE (GST_IS_CACHE_BUFFER_POOL (pool));
    EXPECT_EQ (size, c.pool_size);
    EXPECT_EQ (min, 1u);
    EXPECT_EQ (max, 0u) << "no upper limit";
  } else {
    EXPECT_EQ (gst_query_get_n_allocation_pools (query), 0u);
  }
  EXPECT_EQ (logs ().count_gst ("cachesink", GST_LEVEL_WARNING,
                 "need pool but invalid caps"),
      c.warns ? 1 : 0);
}

#define RAW_VIDEO "video/x-raw,format=I420,width=320,height=240,framerate=30/1"

INSTANTIATE_TEST_SUITE_P (, SinkProposal,
    ::testing::Values (ProposalCase { "NoPoolRequested", RAW_VIDEO, false, 0,
                           false },
        ProposalCase { "RawVideoFrame", RAW_VIDEO, true, 320 * 240 * 3 / 2,
            false },
        ProposalCase { "OtherMedia",
            "audio/x-raw,format=S16LE,rate=48000,channels=2,"
            "layout=interleaved",
            true, 0, false },
        ProposalCase { "RawVideoWithoutFrameSize", "video/x-raw,format=I420",
            true, 0, false },
        ProposalCase { "UnfixedRawVideo",
            "video/x-raw,format=I420,width=[16,64],height=48", true, 0, false },
        ProposalCase { "NoCaps", nullptr, true, 0, true },
        ProposalCase { "EmptyCaps", "EMPTY", true, 0, true },
        ProposalCase { "A4KFrame",
            "video/x-raw,format=I420,width=3840,height=2160,framerate=30/1",
            true, 3840 * 2160 * 3 / 2, false },
        ProposalCase { "AFrameLargerThanABlock",
            "video/x-raw,format=RGBA,width=7680,height=4320,framerate=30/1",
            true, 0, false, false },
        ProposalCase { "AFrameLargerThanABlockWithoutPool",
            "video/x-raw,format=RGBA,width=7680,height=4320,framerate=30/1",
            false, 0, false, false }),
    [] (const ::testing::TestParamInfo<ProposalCase> &info) {
      return std::string (info.param.name);
    });

// --- real pipelines --------------------------------------------------------

namespace {

// Runs a pipeline to its end; returns the error message, or "" after EOS.
std::string
run_to_eos (GstElement *pipeline)
{
  EXPECT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  g_autoptr (GstMessage) msg = gst_bus_timed_pop_filtered (bus, 20 * GST_SECOND,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  std::string result = "timed out";
  if (msg && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS) {
    result = "";
  } else if (msg) {
    g_autoptr (GError) error = NULL;
    gst_message_parse_error (msg, &error, NULL);
    result = error->message;
  }
  gst_element_set_state (pipeline, GST_STATE_NULL);
  return result;
}

// What the sink's pad saw of every buffer.
struct Arrival
{
  const GstBuffer *buffer;
  bool from_cache_pool;
  bool all_cache_memory;
};

GstPadProbeReturn
record_arrival (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
  bool all_cache = gst_buffer_n_memory (buf) > 0;
  for (guint i = 0; i < gst_buffer_n_memory (buf); i++)
    all_cache = all_cache &&
        gst_is_cache_memory (gst_buffer_peek_memory (buf, i));
  static_cast<std::vector<Arrival> *> (data)->push_back ({ buf,
      buf->pool && GST_IS_CACHE_BUFFER_POOL (buf->pool), all_cache });
  return GST_PAD_PROBE_OK;
}

} // namespace

class SinkRawVideo : public SinkTest,
                     public ::testing::WithParamInterface<const char *>
{
};

TEST_P (SinkRawVideo, ProducerWritesStraightIntoCacheMemory)
{
  g_autoptr (GstElement) pipeline =
      gst_parse_launch ((std::string ("videotestsrc num-buffers=20 ! ") +
                            GetParam () + "cachesink name=sink key=61")
                            .c_str (),
          NULL);
  ASSERT_NE (pipeline, nullptr);
  g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (pipeline),
      "sink");
  g_autoptr (GstPad) pad = gst_element_get_static_pad (sink, "sink");
  std::vector<Arrival> arrivals;
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, record_arrival, &arrivals,
      NULL);
  std::atomic<int> rendered { 0 };
  {
    ScopedSignal on_rendered (sink, "rendered", G_CALLBACK (count_signal),
        &rendered);
    EXPECT_EQ (run_to_eos (pipeline), "");
  }

  ASSERT_EQ (arrivals.size (), 20u);
  for (const Arrival &a : arrivals) {
    EXPECT_TRUE (a.from_cache_pool) << "the producer took the proposed pool";
    EXPECT_TRUE (a.all_cache_memory) << "and its cache memory allocator";
  }
  EXPECT_EQ (rendered.load (), 20);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_WARNING,
                 "copying non-cache memory to cache memory"),
      0);

  // The stored buffers are the producer's own buffer objects, in order:
  // nothing was copied or reallocated on the way into the cache.
  g_autoptr (GstCacheFormat) format = format_of (61);
  ASSERT_NE (format, nullptr);
  std::vector<const GstBuffer *> stored;
  visit_stored (format, [&] (GstBuffer *buf) { stored.push_back (buf); });
  ASSERT_EQ (stored.size (), arrivals.size ());
  for (size_t i = 0; i < stored.size (); i++)
    EXPECT_EQ (stored[i], arrivals[i].buffer) << "buffer " << i;
  EXPECT_EQ (cache_size (), locked_read (format, format->size))
      << "no cache memory besides the stored frames is left";
  EXPECT_TRUE (gst_cache_format_is_eos (format));
  g_autoptr (GstCaps) caps = gst_cache_format_get_caps (format);
  ASSERT_NE (caps, nullptr);
  EXPECT_STREQ (gst_structure_get_name (gst_caps_get_structure (caps, 0)),
      "video/x-raw");
}

// With a caps filter, and straight into the sink, whose caps query then
// decides the format.
INSTANTIATE_TEST_SUITE_P (, SinkRawVideo,
    ::testing::Values (
        "video/x-raw,format=I420,width=64,height=48,framerate=30/1 ! ", ""),
    [] (const ::testing::TestParamInfo<const char *> &info) {
      return std::string (*info.param ? "CapsFilter" : "Plain");
    });

TEST_F (SinkTest, ProducerIgnoringTheProposalIsCopiedIntoCacheMemory)
{
  set_cache_debug_level (GST_LEVEL_DEBUG);
  g_autoptr (GstElement) pipeline = gst_parse_launch (
      "appsrc name=src format=time "
      "caps=video/x-raw,format=GRAY8,width=16,height=16,framerate=30/1 "
      "! cachesink name=sink key=62",
      NULL);
  ASSERT_NE (pipeline, nullptr);
  g_autoptr (GstElement) src = gst_bin_get_by_name (GST_BIN (pipeline), "src");
  g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (pipeline),
      "sink");
  constexpr int kFrames = 5;
  std::atomic<int> rendered { 0 };
  {
    ScopedSignal on_rendered (sink, "rendered", G_CALLBACK (count_signal),
        &rendered);
    for (int i = 0; i < kFrames; i++) {
      g_autoptr (GstBuffer) buf = system_buffer (i * GST_SECOND / 30, false,
          256);
      gst_buffer_memset (buf, 0, (guint8) (0x40 + i), 256);
      GstFlowReturn ret = GST_FLOW_ERROR;
      g_signal_emit_by_name (src, "push-buffer", buf, &ret);
      ASSERT_EQ (ret, GST_FLOW_OK);
    }
    GstFlowReturn ret = GST_FLOW_ERROR;
    g_signal_emit_by_name (src, "end-of-stream", &ret);
    EXPECT_EQ (run_to_eos (pipeline), "");
  }

  EXPECT_EQ (rendered.load (), kFrames);
  // Once per stream at INFO, then at DEBUG: copying an encoder's output is
  // the normal case, not a problem.
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_WARNING,
                 "copying non-cache memory"),
      0);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_INFO,
                 "copying non-cache memory to cache memory"),
      1);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_DEBUG,
                 "copying non-cache memory to cache memory"),
      kFrames - 1);
  g_autoptr (GstCacheFormat) format = format_of (62);
  ASSERT_NE (format, nullptr);
  int i = 0;
  visit_stored (format, [&] (GstBuffer *buf) {
    SCOPED_TRACE (i);
    EXPECT_EQ (GST_BUFFER_PTS (buf), (GstClockTime) (i * GST_SECOND / 30));
    ASSERT_EQ (gst_buffer_n_memory (buf), 1u);
    EXPECT_TRUE (gst_is_cache_memory (gst_buffer_peek_memory (buf, 0)));
    std::vector<guint8> bytes (256);
    ASSERT_EQ (gst_buffer_extract (buf, 0, bytes.data (), bytes.size ()),
        bytes.size ());
    EXPECT_EQ (bytes, std::vector<guint8> (256, (guint8) (0x40 + i)));
    i++;
  });
  EXPECT_EQ (i, kFrames);
}

namespace {

// A reader that takes a hand-out of every frame the sink stores, on the
// sink's "rendered", for as long as holding is set, and lets all of them go
// at once.
struct HoldingReader
{
  static void on_rendered (GstElement *, gpointer data)
  {
    auto *self = static_cast<HoldingReader *> (data);
    std::lock_guard<std::mutex> guard (self->lock);
    if (!self->holding)
      return;
    GstBuffer *out = GST_CACHE_GET_CLASS (self->cache)
                         ->get_prev_buffer (self->cache, self->format,
                             GST_CLOCK_TIME_NONE);
    if (out)
      self->held.push_back (out);
  }

  void let_go ()
  {
    std::vector<GstBuffer *> out;
    {
      std::lock_guard<std::mutex> guard (lock);
      holding = false;
      out.swap (held);
    }
    for (GstBuffer *buf : out)
      gst_buffer_unref (buf);
  }

  ~HoldingReader ()
  {
    let_go ();
    if (format)
      gst_cache_format_unref (format);
  }

  GstCache *cache = nullptr;
  GstCacheFormat *format = nullptr; /* owned */
  std::mutex lock;                  /* holding and held */
  bool holding = true;
  std::vector<GstBuffer *> held;
};

// Buffers that reach the sink, and how many of them are system memory that
// the allocator handed out instead of cache memory.
struct FallbackCount
{
  std::atomic<int> arrived { 0 };
  std::atomic<int> fallbacks { 0 };
};

GstPadProbeReturn
count_fallback (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *count = static_cast<FallbackCount *> (data);
  GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
  ++count->arrived;
  if (gst_cache_memory_is_fallback (gst_buffer_peek_memory (buf, 0)))
    ++count->fallbacks;
  return GST_PAD_PROBE_OK;
}

} // namespace

// A producer that can wait (not live) writing into the proposed pool while
// a reader holds every stored frame: its allocations are refused after the
// bounded wait, and instead of failing its stream it gets system memory,
// which the store drops at once (waiting no second time) and counts. Once
// the reader lets go, frames are stored again.
TEST_F (SinkTest, ProducerThatCanWaitGoesOnWhileAReaderHoldsEverything)
{
  const guint p = (guint) sysconf (_SC_PAGESIZE);
  cache->full_wait = 150 * G_TIME_SPAN_MILLISECOND;
  g_object_set (cache, "max-size", 6 * ((4096 + p - 1) / p) * p, NULL);
  g_autoptr (GstElement) pipeline = gst_parse_launch (
      "videotestsrc is-live=false "
      "! video/x-raw,format=GRAY8,width=64,height=64,framerate=30/1 "
      "! cachesink name=sink key=63",
      NULL);
  ASSERT_NE (pipeline, nullptr);
  g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (pipeline),
      "sink");
  FallbackCount count;
  {
    g_autoptr (GstPad) pad = gst_element_get_static_pad (sink, "sink");
    gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, count_fallback, &count,
        NULL);
  }
  std::atomic<int> rendered { 0 };
  HoldingReader reader;
  reader.cache = cache;
  {
    ScopedSignal on_rendered (sink, "rendered", G_CALLBACK (count_signal),
        &rendered);
    // The sink creates the format as it starts.
    ASSERT_NE (gst_element_set_state (pipeline, GST_STATE_READY),
        GST_STATE_CHANGE_FAILURE);
    reader.format = format_of (63);
    ASSERT_NE (reader.format, nullptr);
    ScopedSignal on_stored (sink, "rendered",
        G_CALLBACK (HoldingReader::on_rendered), &reader);
    ASSERT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING),
        GST_STATE_CHANGE_FAILURE);

    // The cache fills with held frames; then frames are dropped.
    EXPECT_TRUE (wait_until ([&] { return count.fallbacks >= 3; },
        std::chrono::seconds (30)));
    EXPECT_GE (locked_read (reader.format, reader.format->discarded), 2u);
    const int rendered_while_held = rendered.load ();

    reader.let_go ();
    EXPECT_TRUE (
        wait_until ([&] { return rendered >= rendered_while_held + 10; },
            std::chrono::seconds (30)))
        << "storing resumes once the reader lets go";

    g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
    g_autoptr (GstMessage) error = gst_bus_pop_filtered (bus,
        GST_MESSAGE_ERROR);
    EXPECT_EQ (error, nullptr) << "the producer's stream failed";
    gst_element_set_state (pipeline, GST_STATE_NULL);
  }

  // Every frame in system memory was dropped and counted, none copied, and
  // each waited once, in its own allocation.
  const int fallbacks = count.fallbacks.load ();
  const guint discarded = locked_read (reader.format, reader.format->discarded);
  EXPECT_EQ (discarded, (guint) fallbacks);
  // The flood may have one frame on its way when the pipeline stops.
  EXPECT_LE (count.arrived.load () - (rendered.load () + fallbacks), 1);
  EXPECT_GE (count.arrived.load (), rendered.load () + fallbacks);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_WARNING,
                 "copying non-cache memory to cache memory"),
      0);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_WARNING,
                 "bytes after waiting"),
      fallbacks);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_WARNING,
                 "in system memory, allocated while the cache had no room"),
      MIN (fallbacks, 30));
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING,
                 "got a buffer in system memory, allocated while the cache "
                 "had no room for it, dropping it"),
      1);
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING,
                 std::to_string (discarded) + " buffers were discarded"),
      1);
  EXPECT_GE (logs ().take_glib (G_LOG_LEVEL_WARNING,
                 "Cache is full of data that readers hold"),
      1);
  // The pass that was waiting when the reader let go removes by force.
  logs ().take_glib (G_LOG_LEVEL_WARNING, "forcing removal of data");
}

// A live producer is never held back by what a reader holds: every frame
// is stored at once, with the cache counted over "max-size" by what is held
// (and the application told), and nothing is refused or dropped. Once the
// reader lets go, the cache comes back within its limit.
TEST_F (SinkTest, LiveProducerStoresEveryFrameWhileAReaderHoldsEverything)
{
  const guint p = (guint) sysconf (_SC_PAGESIZE);
  cache->full_wait = 60 * G_TIME_SPAN_SECOND; // a wait would show at once
  const guint max_size = 6 * ((4096 + p - 1) / p) * p;
  g_object_set (cache, "max-size", max_size, NULL);
  g_autoptr (GstElement) pipeline = gst_parse_launch (
      "videotestsrc is-live=true "
      "! video/x-raw,format=GRAY8,width=64,height=64,framerate=100/1 "
      "! cachesink name=sink key=64",
      NULL);
  ASSERT_NE (pipeline, nullptr);
  g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (pipeline),
      "sink");
  FallbackCount count;
  {
    g_autoptr (GstPad) pad = gst_element_get_static_pad (sink, "sink");
    gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, count_fallback, &count,
        NULL);
  }
  std::atomic<int> rendered { 0 };
  HoldingReader reader;
  reader.cache = cache;
  {
    ScopedSignal on_rendered (sink, "rendered", G_CALLBACK (count_signal),
        &rendered);
    ASSERT_NE (gst_element_set_state (pipeline, GST_STATE_READY),
        GST_STATE_CHANGE_FAILURE);
    reader.format = format_of (64);
    ASSERT_NE (reader.format, nullptr);
    ScopedSignal on_stored (sink, "rendered",
        G_CALLBACK (HoldingReader::on_rendered), &reader);
    ASSERT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING),
        GST_STATE_CHANGE_FAILURE);

    // Far more frames than the cache holds, each one held.
    EXPECT_TRUE (wait_until ([&] { return rendered >= 60; },
        std::chrono::seconds (20)))
        << "stored " << rendered.load () << " frames";
    EXPECT_GT (cache_size (), max_size) << "what is held is counted over";
    reader.let_go ();
    const int after = rendered.load ();
    EXPECT_TRUE (wait_until ([&] { return rendered >= after + 10; },
        std::chrono::seconds (20)));
    EXPECT_TRUE (wait_until ([&] { return cache_size () <= max_size; },
        std::chrono::seconds (20)))
        << "the cache comes back within max-size: " << cache_size ();
    gst_element_set_state (pipeline, GST_STATE_NULL);
  }
  EXPECT_EQ (count.fallbacks.load (), 0);
  EXPECT_EQ (locked_read (reader.format, reader.format->discarded), 0u);
  EXPECT_EQ (count.arrived.load (), rendered.load ());
  EXPECT_GE (logs ().take_glib (G_LOG_LEVEL_WARNING,
                 "Cache goes over its limit"),
      1);
  EXPECT_EQ (logs ().count_glib (G_LOG_LEVEL_WARNING,
                 "Cache is full of data that readers hold"),
      0);
  logs ().take_glib (G_LOG_LEVEL_WARNING, "forcing removal of data");
}

// --- a long run ------------------------------------------------------------

namespace {

// Bytes the program's heap holds in live allocations.
size_t
live_heap_bytes ()
{
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes ();
#else
  return mallinfo2 ().uordblks;
#endif
}

// Resident set size of the process.
size_t
resident_bytes ()
{
  long pages = 0, resident = 0;
  FILE *f = fopen ("/proc/self/statm", "r");
  if (!f)
    return 0;
  if (fscanf (f, "%ld %ld", &pages, &resident) != 2)
    resident = 0;
  fclose (f);
  return (size_t) resident * (size_t) sysconf (_SC_PAGESIZE);
}

// Bytes the backing file occupies, found through a stored block's "fd".
off_t
backing_file_bytes (GstBuffer *stored)
{
  GstMemory *mem = gst_buffer_peek_memory (stored, 0);
  GstMapInfo map;
  if (!gst_memory_map (mem, &map, GST_MAP_READ))
    return -1;
  gpointer fd = gst_mini_object_get_qdata (GST_MINI_OBJECT (mem),
      g_quark_from_static_string ("fd"));
  struct stat st;
  off_t bytes = -1;
  if (fd && fstat (GPOINTER_TO_INT (fd), &st) == 0)
    bytes = (off_t) st.st_blocks * 512;
  gst_memory_unmap (mem, &map);
  return bytes;
}

} // namespace

// Ten minutes of 30 fps video with a key frame a second, pushed as fast as
// it goes: the cache stays within a small limit by pruning the old, and
// nothing else grows.
TEST_F (SinkTest, LongRunStaysWithinMaxSizeAndFlat)
{
  constexpr guint kMaxSize = 1024 * 1024;
  constexpr int kFrames = 10 * 60 * 30;
  constexpr int kGop = 30;
  constexpr gsize kFrameSize = 64 * 64; /* GRAY8 */
  g_object_set (cache, "max-size", kMaxSize, NULL);

  make_harness (71);
  play ("video/x-raw,format=GRAY8,width=64,height=64,framerate=30/1");

  guint largest = 0;
  size_t heap_early = 0, rss_early = 0;
  for (int i = 0; i < kFrames; i++) {
    GstBuffer *buf = gst_harness_create_buffer (h, kFrameSize);
    ASSERT_NE (buf, nullptr);
    gst_buffer_memset (buf, 0, (guint8) i, kFrameSize);
    GST_BUFFER_PTS (buf) = gst_util_uint64_scale (i, GST_SECOND, 30);
    GST_BUFFER_DURATION (buf) = GST_SECOND / 30;
    if (i % kGop)
      GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
    ASSERT_EQ (gst_harness_push (h, buf), GST_FLOW_OK);
    largest = std::max (largest, cache_size ());
    // After a minute every pool, slab and table has reached its size.
    if (i == 60 * 30) {
      heap_early = live_heap_bytes ();
      rss_early = resident_bytes ();
    }
  }
  const size_t heap_late = live_heap_bytes ();
  const size_t rss_late = resident_bytes ();

  EXPECT_LE (largest, kMaxSize);
  EXPECT_GT (largest, kMaxSize / 2) << "the cache was really filled";
  const guint stored = n_stored (71);
  EXPECT_GT (stored, 0u);
  EXPECT_LT (stored, kMaxSize / kFrameSize + 1);

  // A leak of a few dozen bytes per frame would show here.
  EXPECT_LT (heap_late, heap_early + 256 * 1024)
      << "live heap grew from " << heap_early << " to " << heap_late;
#if !defined(__SANITIZE_ADDRESS__)
  // (The sanitizer's quarantine makes the resident size grow by itself.)
  EXPECT_LT (rss_late, rss_early + 2 * 1024 * 1024)
      << "resident size grew from " << rss_early << " to " << rss_late;
#else
  (void) rss_early;
  (void) rss_late;
#endif

  // Pruned blocks leave the backing file too, which on a memory-backed
  // file system is memory.
  g_autoptr (GstCacheFormat) format = format_of (71);
  ASSERT_NE (format, nullptr);
  GstBuffer *last = NULL;
  visit_stored (format, [&] (GstBuffer *buf) { last = buf; });
  ASSERT_NE (last, nullptr);
  g_autoptr (GstBuffer) newest = gst_buffer_ref (last);
  off_t file_bytes = backing_file_bytes (newest);
  EXPECT_GE (file_bytes, 0);
  // Freed slots keep their pages up to "max-size"; a disk file system adds
  // the blocks of its own index of the file's extents (one 4 KiB block per
  // few hundred extents on ext4).
  EXPECT_LE (file_bytes, (off_t) kMaxSize + 16 * 4096);
}
