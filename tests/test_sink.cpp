// cachesink: what the element writes into the cache, its signals and
// properties, and the allocation it proposes to its producers.
#include "cache_test.h"

#include <gst/base/gstbasesink.h>
#include <gst/check/gstharness.h>

#include <atomic>
#include <string>
#include <vector>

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

  // A harness around a new cachesink writing to key. GstBaseSink starts
  // the element (and so takes the format) on the way from NULL to READY.
  void make_harness (gulong key)
  {
    GstElement *sink = gst_element_factory_make ("cachesink", NULL);
    ASSERT_NE (sink, nullptr);
    gst_object_ref_sink (sink);
    g_object_set (sink, "key", key, NULL);
    h = gst_harness_new_with_element (sink, "sink", NULL);
    gst_object_unref (sink);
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
    GstCacheFormat *format = format_of (key);
    if (!format)
      return -1;
    gint n = GST_CACHE_FORMAT_REFCOUNT_VALUE (format) - 2;
    gst_cache_format_unref (format);
    return n;
  }

  gboolean error_received ()
  {
    gboolean received = TRUE;
    g_object_get (h->element, "error-received", &received, NULL);
    return received;
  }

  GstHarness *h = nullptr;
};

GstCaps *
caps_of (const char *str)
{
  return gst_caps_from_string (str);
}

} // namespace

// --- properties ------------------------------------------------------------

TEST_F (SinkTest, PropertiesStartAtTheirDefaultsAndRefuseBadValues)
{
  GstElement *sink = gst_element_factory_make ("cachesink", NULL);
  ASSERT_NE (sink, nullptr);
  gst_object_ref_sink (sink);

  GstCache *held = NULL;
  GstCaps *caps = NULL;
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
  g_object_unref (held);
  gst_caps_unref (caps);

  // The cache is the application's view, not something it can replace.
  GParamSpec *pspec =
      g_object_class_find_property (G_OBJECT_GET_CLASS (sink), "cache");
  ASSERT_NE (pspec, nullptr);
  EXPECT_FALSE (pspec->flags & G_PARAM_WRITABLE);

  // 0 is no key: GObject refuses it and the old key stays.
  g_object_set (sink, "key", 0ul, NULL);
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, "'key'"), 1);
  g_object_get (sink, "key", &key, NULL);
  EXPECT_EQ (key, 1ul);

  // NULL caps leave the caps as they were.
  GstCaps *video = caps_of ("video/x-raw,width=16,height=16");
  g_object_set (sink, "caps", video, NULL);
  g_object_set (sink, "caps", NULL, NULL);
  g_object_get (sink, "caps", &caps, NULL);
  EXPECT_TRUE (gst_caps_is_equal (caps, video));
  gst_caps_unref (caps);
  gst_caps_unref (video);

  gst_object_unref (sink);
}

TEST_F (SinkTest, CapsPropertyIsWhatTheSinkAccepts)
{
  make_harness (3);
  GstCaps *audio = caps_of ("audio/x-raw");
  g_object_set (h->element, "caps", audio, NULL);

  GstPad *pad = gst_element_get_static_pad (h->element, "sink");
  GstCaps *accepted = gst_pad_query_caps (pad, NULL);
  EXPECT_TRUE (gst_caps_is_equal (accepted, audio));
  gst_caps_unref (accepted);
  gst_object_unref (pad);
  gst_caps_unref (audio);
}

// --- start and stop --------------------------------------------------------

TEST_F (SinkTest, HoldsTheFormatOfItsKeyFromStartToStop)
{
  GstElement *sink = gst_element_factory_make ("cachesink", NULL);
  ASSERT_NE (sink, nullptr);
  gst_object_ref_sink (sink);
  g_object_set (sink, "key", 11ul, NULL);
  EXPECT_EQ (holders_of (11), -1) << "no format before start";

  ASSERT_EQ (gst_element_set_state (sink, GST_STATE_READY),
      GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (holders_of (11), 1) << "the element holds one reference";

  ASSERT_EQ (gst_element_set_state (sink, GST_STATE_NULL),
      GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (holders_of (11), 0)
      << "released at stop, and kept in the cache for readers";
  gst_object_unref (sink);
}

TEST_F (SinkTest, KeyChangedWhilePlayingTakesEffectAtTheNextStart)
{
  auto title_of = [this] (gulong key) {
    std::string title;
    GstCacheFormat *format = format_of (key);
    if (!format)
      return title;
    GstTagList *tags = gst_cache_format_get_tags (format);
    gchar *str = NULL;
    if (tags && gst_tag_list_get_string (tags, GST_TAG_TITLE, &str))
      title = str;
    g_free (str);
    if (tags)
      gst_tag_list_unref (tags);
    gst_cache_format_unref (format);
    return title;
  };
  auto push_title = [this] (const char *title) {
    EXPECT_TRUE (gst_harness_push_event (h,
        gst_event_new_tag (gst_tag_list_new (GST_TAG_TITLE, title, NULL))));
  };

  make_harness (21);
  play ();
  g_object_set (h->element, "key", 22ul, NULL);
  gulong key = 0;
  g_object_get (h->element, "key", &key, NULL);
  EXPECT_EQ (key, 22ul);

  // The running element goes on writing where it started.
  push_title ("before restart");
  EXPECT_EQ (title_of (21), "before restart");
  EXPECT_EQ (holders_of (21), 1);
  EXPECT_EQ (holders_of (22), -1);

  stop ();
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
  GstCacheFormat *format = format_of (31);
  ASSERT_NE (format, nullptr);

  GstCaps *video =
      caps_of ("video/x-raw,format=I420,width=64,height=48,framerate=30/1");
  GstCaps *stored = gst_cache_format_get_caps (format);
  ASSERT_NE (stored, nullptr);
  EXPECT_TRUE (gst_caps_is_equal (stored, video));
  gst_caps_unref (stored);

  // GStreamer's pads refuse caps events whose caps are not fixed, so ANY
  // can only come from a producer that hands its events to the element
  // directly; the event goes straight into the element's handler here.
  GstEvent *any_event = gst_event_new_caps (video);
  GstCaps *any = gst_caps_new_any ();
  gst_structure_set (gst_event_writable_structure (any_event), "caps",
      GST_TYPE_CAPS, any, NULL);
  GstBaseSink *bsink = GST_BASE_SINK (h->element);
  EXPECT_TRUE (GST_BASE_SINK_GET_CLASS (bsink)->event (bsink, any_event));

  // The element accepts ANY (and reports it as its caps), but readers keep
  // negotiating from the last real caps.
  GstCaps *sink_caps = NULL;
  g_object_get (h->element, "caps", &sink_caps, NULL);
  EXPECT_TRUE (gst_caps_is_any (sink_caps));
  stored = gst_cache_format_get_caps (format);
  ASSERT_NE (stored, nullptr);
  EXPECT_TRUE (gst_caps_is_equal (stored, video));

  gst_caps_unref (stored);
  gst_caps_unref (sink_caps);
  gst_caps_unref (any);
  gst_caps_unref (video);
  gst_cache_format_unref (format);
}

TEST_F (SinkTest, TagEventsAreMergedIntoTheFormat)
{
  make_harness (32);
  play ();
  GstCacheFormat *format = format_of (32);
  ASSERT_NE (format, nullptr);

  EXPECT_TRUE (gst_harness_push_event (h,
      gst_event_new_tag (gst_tag_list_new (GST_TAG_TITLE, "first",
          GST_TAG_ARTIST, "camera 3", NULL))));
  EXPECT_TRUE (gst_harness_push_event (h,
      gst_event_new_tag (gst_tag_list_new (GST_TAG_TITLE, "second", NULL))));

  GstTagList *tags = gst_cache_format_get_tags (format);
  ASSERT_NE (tags, nullptr);
  gchar *title = NULL, *artist = NULL;
  EXPECT_TRUE (gst_tag_list_get_string (tags, GST_TAG_TITLE, &title));
  EXPECT_TRUE (gst_tag_list_get_string (tags, GST_TAG_ARTIST, &artist));
  EXPECT_STREQ (title, "second") << "a later tag replaces an earlier one";
  EXPECT_STREQ (artist, "camera 3") << "tags not repeated are kept";
  EXPECT_EQ (gst_tag_list_get_tag_size (tags, GST_TAG_TITLE), 1u);
  g_free (title);
  g_free (artist);
  gst_tag_list_unref (tags);
  gst_cache_format_unref (format);
}

TEST_F (SinkTest, EndOfStreamMarksTheFormatAndOutlivesTheWriter)
{
  make_harness (33);
  play ();
  GstCacheFormat *format = format_of (33);
  ASSERT_NE (format, nullptr);
  EXPECT_FALSE (gst_cache_format_is_eos (format));

  EXPECT_TRUE (gst_harness_push_event (h, gst_event_new_eos ()));
  EXPECT_TRUE (gst_cache_format_is_eos (format));

  // A new writer on the same key (after the old one is gone) finds the
  // stream still marked: the element never clears the mark.
  gst_harness_teardown (h);
  h = nullptr;
  const GstCacheFormat *first_format = format;
  gst_cache_format_unref (format);

  make_harness (33);
  play ();
  EXPECT_EQ (holders_of (33), 1);
  format = format_of (33);
  EXPECT_EQ (format, first_format) << "the restarted writer reuses the format";
  EXPECT_TRUE (gst_cache_format_is_eos (format));
  gst_cache_format_unref (format);
}

// --- errors ----------------------------------------------------------------

TEST_F (SinkTest, SetErrorKeepsTheFirstAndNullClearsIt)
{
  make_harness (41);
  play ();
  GstCacheFormat *format = format_of (41);
  ASSERT_NE (format, nullptr);
  EXPECT_FALSE (error_received ());

  GError *first = g_error_new_literal (GST_STREAM_ERROR,
      GST_STREAM_ERROR_DECODE, "camera lost");
  GError *second = g_error_new_literal (GST_RESOURCE_ERROR,
      GST_RESOURCE_ERROR_READ, "disk gone");
  g_signal_emit_by_name (h->element, "set-error", first);
  g_signal_emit_by_name (h->element, "set-error", second);
  EXPECT_TRUE (error_received ());

  GError *stored = gst_cache_format_get_error (format);
  ASSERT_NE (stored, nullptr);
  EXPECT_TRUE (g_error_matches (stored, GST_STREAM_ERROR,
      GST_STREAM_ERROR_DECODE));
  EXPECT_STREQ (stored->message, "camera lost");
  g_clear_error (&stored);

  g_signal_emit_by_name (h->element, "set-error", (GError *) NULL);
  EXPECT_FALSE (error_received ());
  stored = gst_cache_format_get_error (format);
  EXPECT_EQ (stored, nullptr);
  g_clear_error (&stored);

  g_error_free (first);
  g_error_free (second);
  gst_cache_format_unref (format);
}

TEST_F (SinkTest, DeprecatedErrorSignalStoresTheFixedError)
{
  make_harness (42);
  play ();
  GstCacheFormat *format = format_of (42);
  ASSERT_NE (format, nullptr);

  g_signal_emit_by_name (h->element, "error");
  EXPECT_TRUE (error_received ());
  GError *stored = gst_cache_format_get_error (format);
  ASSERT_NE (stored, nullptr);
  EXPECT_TRUE (g_error_matches (stored, GST_RESOURCE_ERROR,
      GST_RESOURCE_ERROR_FAILED));
  EXPECT_STREQ (stored->message, "Cachesink pipeline encountered an error");
  g_clear_error (&stored);
  gst_cache_format_unref (format);
}

TEST_F (SinkTest, ErrorSignalsNeedAHeldFormat)
{
  GstElement *sink = gst_element_factory_make ("cachesink", NULL);
  ASSERT_NE (sink, nullptr);
  gst_object_ref_sink (sink);
  g_object_set (sink, "key", 43ul, NULL);
  auto received = [sink] () {
    gboolean r = TRUE;
    g_object_get (sink, "error-received", &r, NULL);
    return r;
  };
  GError *error = g_error_new_literal (GST_STREAM_ERROR,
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

  GstCacheFormat *format = format_of (43);
  ASSERT_NE (format, nullptr);
  GError *stored = gst_cache_format_get_error (format);
  EXPECT_NE (stored, nullptr);
  g_clear_error (&stored);

  g_error_free (error);
  gst_cache_format_unref (format);
  gst_object_unref (sink);
}
