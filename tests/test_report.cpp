// SPDX-License-Identifier: LicenseRef-Proprietary
// What the application is told: settings the elements cannot work with
// reach the bus as warnings or errors, requests they cannot honour are
// refused where they are made, and the figures of the elements and the
// cache are read from properties.
#include "cache_test.h"

#include "gstcachememory.h"
#include "gstcacheutils.h"

#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesink.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

using namespace cachetest;

namespace {

constexpr GstClockTime kMs = GST_MSECOND;

std::string
cache_directory (GstCache *cache)
{
  g_autofree gchar *dir = NULL;
  g_object_get (cache, "directory", &dir, NULL);
  return dir ? dir : "";
}

// Whether a message's debug string says something of its own. GStreamer's
// element macros put where the message was made in front of it ("file(line):
// function (): element path", then a new line and the text given); without
// a text given, that place is all there is.
bool
has_own_debug (const gchar *debug)
{
  if (debug == NULL)
    return false;
  const gchar *text = strchr (debug, '\n');
  if (text)
    return text[1] != '\0';
  return !g_regex_match_simple ("^\\S+\\(\\d+\\): \\S+ \\(\\): \\S+$", debug,
      (GRegexCompileFlags) 0, (GRegexMatchFlags) 0);
}

// The texts of the messages of a type on a bus so far: the message, then
// the debug string. Each must have both: a developer reads the values
// behind a message in its debug string.
std::vector<std::string>
drain (GstBus *bus, GstMessageType type)
{
  std::vector<std::string> out;
  while (GstMessage *msg = gst_bus_pop_filtered (bus, type)) {
    g_autoptr (GError) error = NULL;
    g_autofree gchar *debug = NULL;
    if (type == GST_MESSAGE_WARNING)
      gst_message_parse_warning (msg, &error, &debug);
    else
      gst_message_parse_error (msg, &error, &debug);
    EXPECT_TRUE (has_own_debug (debug))
        << error->message << " | " << (debug ? debug : "(no debug)");
    out.push_back (std::string (error->message) + " | " + (debug ? debug : ""));
    gst_message_unref (msg);
  }
  return out;
}

bool
contains (const std::string &text, const std::string &part)
{
  return text.find (part) != std::string::npos;
}

// Runs a launch line to its end of stream (or error) and returns its
// warnings; errors fail the test.
std::vector<std::string>
warnings_of_launch (const char *line)
{
  GError *error = NULL;
  g_autoptr (CacheTestPipeline) pipeline = gst_parse_launch (line, &error);
  EXPECT_EQ (error, nullptr) << (error ? error->message : "");
  g_clear_error (&error);
  if (!pipeline)
    return {};
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  EXPECT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  // Popping with a filter would drop the warnings on the way.
  std::vector<std::string> warnings;
  const gint64 deadline = g_get_monotonic_time () + 10 * G_TIME_SPAN_SECOND;
  for (;;) {
    const gint64 left = deadline - g_get_monotonic_time ();
    g_autoptr (GstMessage) msg = left > 0
        ? gst_bus_timed_pop (bus, (GstClockTime) left * GST_USECOND)
        : NULL;
    if (msg == NULL) {
      ADD_FAILURE () << "no end of stream within 10 s";
      break;
    }
    if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS)
      break;
    if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
      g_autoptr (GError) e = NULL;
      gst_message_parse_error (msg, &e, NULL);
      ADD_FAILURE () << "error: " << e->message;
      break;
    }
    if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_WARNING) {
      g_autoptr (GError) e = NULL;
      g_autofree gchar *debug = NULL;
      gst_message_parse_warning (msg, &e, &debug);
      EXPECT_TRUE (has_own_debug (debug))
          << e->message << " | " << (debug ? debug : "(no debug)");
      warnings.push_back (std::string (e->message) + " | " +
          (debug ? debug : ""));
    }
  }
  gst_element_set_state (pipeline, GST_STATE_NULL);
  return warnings;
}

class ReportTest : public CacheTest
{
protected:
  void TearDown () override
  {
    g_object_set (cache, "max-size", GST_CACHE_DEFAULT_MAX_SIZE, NULL);
    drop_all_formats ();
    CacheTest::TearDown ();
  }
};

/* ----- settings of the cache ----- */

TEST_F (ReportTest, DirectoryThatCannotHoldAFileIsRefusedAndEverySinkSaysSo)
{
  TempDir good, readonly;
  g_object_set (cache, "directory", good.path (), NULL);
  ASSERT_EQ (cache_directory (cache), good.path ());
  // Read-only even for root: the backing file needs a writable directory.
  std::string ro_mount = std::string (readonly.path ());
  bool have_ro = false;
  {
    // A read-only bind of an empty directory where this machine allows it.
    std::string cmd = "mount --bind -o ro '" + ro_mount + "' '" + ro_mount +
        "' 2>/dev/null";
    have_ro = system (cmd.c_str ()) == 0;
  }

  g_autoptr (GstBus) bus1 = gst_bus_new ();
  g_autoptr (GstBus) bus2 = gst_bus_new ();
  g_autoptr (GstElement) sink1 = new_element ("cachesink");
  g_autoptr (GstElement) sink2 = new_element ("cachesink");
  gst_element_set_bus (sink1, bus1);
  gst_element_set_bus (sink2, bus2);
  int notified = 0;
  ScopedSignal on_notify (cache, "notify::directory",
      G_CALLBACK (+[] (GObject *, GParamSpec *, int *n) { ++*n; }), &notified);

  struct Case
  {
    std::string directory;
    std::string system_error;
  };
  std::vector<Case> cases = { { "/nonexistent-cache-dir",
      "No such file or directory" } };
  if (have_ro)
    cases.push_back ({ ro_mount, "Read-only file system" });
  for (const Case &c : cases) {
    SCOPED_TRACE (c.directory);
    g_object_set (cache, "directory", c.directory.c_str (), NULL);
    EXPECT_EQ (cache_directory (cache), good.path ()) << "reads back the "
                                                         "directory in use";
    EXPECT_EQ (notified, 0);
    EXPECT_EQ (logs ().count_gst ("cachememory", GST_LEVEL_ERROR,
                   "could not create a backing file in '" + c.directory +
                       "': " + c.system_error),
        1);
    for (GstBus *bus : { bus1, bus2 }) {
      auto warnings = drain (bus, GST_MESSAGE_WARNING);
      ASSERT_EQ (warnings.size (), 1u);
      EXPECT_TRUE (contains (warnings[0], c.directory)) << warnings[0];
      EXPECT_TRUE (contains (warnings[0], c.system_error)) << warnings[0];
    }
    logs ().clear_gst ();
  }
  if (have_ro) {
    std::string cmd = "umount '" + ro_mount + "'";
    EXPECT_EQ (system (cmd.c_str ()), 0);
  }

  // A directory that works is taken, and notified.
  g_object_set (cache, "directory", "/tmp", NULL);
  EXPECT_EQ (cache_directory (cache), "/tmp");
  EXPECT_EQ (notified, 1);
  EXPECT_TRUE (drain (bus1, GST_MESSAGE_WARNING).empty ());
}

TEST_F (ReportTest, LaunchLineWithBadCacheSettingsGetsAWarningOnItsBus)
{
  struct Case
  {
    const char *settings;
    std::vector<std::string> parts; // each in the one warning
  } cases[] = {
    { "cache::directory=/nonexistent-cache-dir",
        { "/nonexistent-cache-dir", "No such file or directory" } },
    // Every buffer of the stream is larger than that; one warning for the
    // whole shortage, with both sizes.
    { "cache::max-size=1000", { "max-size of 1000 bytes", "8192 bytes" } },
    // The launch line's parser wraps it to 0 without a word.
    { "cache::max-size=4294967296", { "max-size is 0" } },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.settings);
    std::string line = std::string ("videotestsrc is-live=true "
                                    "num-buffers=15 ! video/x-raw,width=32,"
                                    "height=24,framerate=100/1 ! cachesink "
                                    "key=3 ") +
        c.settings;
    auto warnings = warnings_of_launch (line.c_str ());
    ASSERT_EQ (warnings.size (), 1u);
    for (const auto &part : c.parts)
      EXPECT_TRUE (contains (warnings[0], part)) << warnings[0];
    g_object_set (cache, "max-size", GST_CACHE_DEFAULT_MAX_SIZE, NULL);
    drop_all_formats ();
    // What the cache says in GLib's log besides.
    logs ().take_glib (G_LOG_LEVEL_WARNING, "Cache goes over its limit");
    logs ().take_glib (G_LOG_LEVEL_WARNING, "forcing removal of data");
  }
  EXPECT_EQ (cache_directory (cache), "/tmp");
}

/* ----- requests the elements refuse ----- */

TEST_F (ReportTest, SecondWriterOnARunningKeyFailsToStart)
{
  g_autoptr (GstBus) bus = gst_bus_new ();
  g_autoptr (GstElement) first = new_element ("cachesink");
  g_autoptr (GstElement) second = new_element ("cachesink");
  g_object_set (first, "key", 9ul, NULL);
  g_object_set (second, "key", 9ul, NULL);
  gst_element_set_bus (second, bus);

  ASSERT_NE (gst_element_set_state (first, GST_STATE_PAUSED),
      GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ (gst_element_set_state (second, GST_STATE_PAUSED),
      GST_STATE_CHANGE_FAILURE);
  gst_element_set_state (second, GST_STATE_NULL);
  // The element's own error says why (the base class adds that it could
  // not start).
  auto errors = drain (bus, GST_MESSAGE_ERROR);
  EXPECT_EQ (std::count_if (errors.begin (), errors.end (),
                 [] (const std::string &e) {
                   return contains (e, "key 9") &&
                       contains (e, "running writer");
                 }),
      1)
      << (errors.empty () ? "no error" : errors[0]);

  // Once the first writer stops, the key is free again.
  gst_element_set_state (first, GST_STATE_NULL);
  EXPECT_NE (gst_element_set_state (second, GST_STATE_PAUSED),
      GST_STATE_CHANGE_FAILURE);
  gst_element_set_state (second, GST_STATE_NULL);
}

TEST_F (ReportTest, ReaderRefusesSeeksAtAnotherRateAndGoesOn)
{
  g_autoptr (CacheTestPipeline) pipeline = gst_parse_launch (
      "videotestsrc is-live=true ! video/x-raw,width=32,height=24,"
      "framerate=100/1 ! cachesink key=4 "
      "cachesrc key=4 name=src ! fakesink name=out sync=false",
      NULL);
  ASSERT_NE (pipeline, nullptr);
  g_autoptr (GstElement) src = gst_bin_get_by_name (GST_BIN (pipeline), "src");
  g_autoptr (GstElement) out = gst_bin_get_by_name (GST_BIN (pipeline), "out");
  std::atomic<int> received { 0 };
  g_object_set (out, "signal-handoffs", TRUE, NULL);
  ScopedSignal on_handoff (out, "handoff",
      G_CALLBACK (+[] (GstElement *, GstBuffer *, GstPad *,
                       std::atomic<int> *n) { ++*n; }),
      &received);
  ASSERT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (wait_until ([&] { return received.load () > 5; }));

  for (gdouble rate : { -1.0, 2.0, 0.5 }) {
    SCOPED_TRACE (rate);
    // From the application (on the element) and from downstream (on the
    // sink's pad, as a player sends it).
    EXPECT_FALSE (gst_element_send_event (src,
        gst_event_new_seek (rate, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
            GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, 0)));
    EXPECT_FALSE (gst_element_send_event (out,
        gst_event_new_seek (rate, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
            GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, 0)));
    const int before = received.load ();
    EXPECT_TRUE (wait_until ([&] { return received.load () > before + 5; }))
        << "the reader goes on";
  }
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  EXPECT_TRUE (drain (bus, GST_MESSAGE_ERROR).empty ());
  // A rate the reader can play still seeks.
  EXPECT_TRUE (gst_element_send_event (out,
      gst_event_new_seek (1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
          GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, 0)));
}

/* ----- caps before playing ----- */

// The name of the pad of the element named mux that the element named from
// links to in pipeline, or "".
std::string
linked_pad (GstElement *pipeline, const char *from)
{
  g_autoptr (GstElement) element = gst_bin_get_by_name (GST_BIN (pipeline),
      from);
  g_autoptr (GstPad) src = gst_element_get_static_pad (element, "src");
  g_autoptr (GstPad) peer = gst_pad_get_peer (src);
  if (peer == NULL)
    return "";
  g_autofree gchar *name = gst_pad_get_name (peer);
  return name;
}

TEST_F (ReportTest, ReaderTellsItsStoredCapsBeforePlayingSoMuxersLinkByThem)
{
  // Writers that have stored an audio and a video stream.
  g_autoptr (CacheTestPipeline) writers = gst_parse_launch (
      "audiotestsrc is-live=true ! opusenc ! cachesink key=31 "
      "videotestsrc is-live=true ! video/x-raw,width=64,height=48 "
      "! vp8enc deadline=1 ! cachesink key=32",
      NULL);
  ASSERT_NE (writers, nullptr);
  ASSERT_NE (gst_element_set_state (writers, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (wait_until ([&] {
    for (gulong key : { 31ul, 32ul })
      if (stored_buffers (key) < 2)
        return false;
    return true;
  }));

  // Not playing yet: caps queries already answer with the stored caps.
  {
    g_autoptr (GstElement) src = new_element ("cachesrc");
    g_object_set (src, "key", 31ul, NULL);
    g_autoptr (GstPad) pad = gst_element_get_static_pad (src, "src");
    for (GstState state : { GST_STATE_NULL, GST_STATE_READY }) {
      ASSERT_NE (gst_element_set_state (src, state), GST_STATE_CHANGE_FAILURE);
      g_autoptr (GstCaps) caps = gst_pad_query_caps (pad, NULL);
      EXPECT_TRUE (gst_structure_has_name (gst_caps_get_structure (caps, 0),
          "audio/x-opus"))
          << gst_caps_to_string (caps);
    }
    gst_element_set_state (src, GST_STATE_NULL);
  }

  // The audio reader comes first in the line: with ANY it would take the
  // muxer's first (video) pad.
  g_autoptr (CacheTestPipeline) reader = gst_parse_launch (
      "cachesrc name=audio key=31 ! matroskamux name=m ! fakesink "
      "cachesrc name=video key=32 ! m.",
      NULL);
  ASSERT_NE (reader, nullptr);
  EXPECT_EQ (linked_pad (reader, "audio"), "audio_0");
  EXPECT_EQ (linked_pad (reader, "video"), "video_0");
  gst_element_set_state (writers, GST_STATE_NULL);
}

/* ----- statistics ----- */

// The fields of an element's "stats" that a test looks at.
struct SinkStats
{
  guint64 stored, discarded, refused, bytes, first, newest;
  bool operator== (const SinkStats &o) const
  {
    return stored == o.stored && discarded == o.discarded &&
        refused == o.refused && bytes == o.bytes && first == o.first &&
        newest == o.newest;
  }
};

std::ostream &
operator<< (std::ostream &out, const SinkStats &s)
{
  return out << "stored " << s.stored << ", discarded " << s.discarded
             << ", refused " << s.refused << ", bytes " << s.bytes << ", first "
             << s.first << ", newest " << s.newest;
}

SinkStats
sink_stats (GstElement *sink)
{
  GstStructure *st = NULL;
  g_object_get (sink, "stats", &st, NULL);
  SinkStats s {};
  EXPECT_NE (st, nullptr);
  if (st == NULL)
    return s;
  EXPECT_TRUE (gst_structure_get (st, "stored", G_TYPE_UINT64, &s.stored,
      "discarded", G_TYPE_UINT64, &s.discarded, "refused", G_TYPE_UINT64,
      &s.refused, "bytes", G_TYPE_UINT64, &s.bytes, "first-time", G_TYPE_UINT64,
      &s.first, "newest-time", G_TYPE_UINT64, &s.newest, NULL));
  gst_structure_free (st);
  return s;
}

GstBuffer *
timed_buffer (GstClockTime pts, gsize size, bool delta = false)
{
  GstBuffer *buf = gst_buffer_new_allocate (NULL, size, NULL);
  GST_BUFFER_PTS (buf) = pts;
  if (delta)
    GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
  return buf;
}

TEST_F (ReportTest, SinkStatsCountWhatBecameOfEachBufferOfTheRun)
{
  GstHarness *h = sink_harness (12);
  ASSERT_NE (h, nullptr);
  gst_harness_set_src_caps_str (h, "application/x-report-test");
  const SinkStats none = { 0, 0, 0, 0, GST_CLOCK_TIME_NONE,
    GST_CLOCK_TIME_NONE };
  EXPECT_EQ (sink_stats (h->element), none);

  EXPECT_EQ (gst_harness_push (h, timed_buffer (10 * kMs, 100)), GST_FLOW_OK);
  EXPECT_EQ (gst_harness_push (h, timed_buffer (20 * kMs, 50, true)),
      GST_FLOW_OK);
  // Out of order, and without a time: no place in the stream.
  EXPECT_EQ (gst_harness_push (h, timed_buffer (15 * kMs, 70, true)),
      GST_FLOW_OK);
  EXPECT_EQ (gst_harness_push (h, timed_buffer (GST_CLOCK_TIME_NONE, 70)),
      GST_FLOW_OK);
  // Lost on its way into the store: its bytes cannot be copied in.
  GstMemory *unreadable = gst_allocator_alloc (NULL, 64, NULL);
  ASSERT_TRUE (gst_memory_lock (unreadable, GST_LOCK_FLAG_WRITE));
  {
    GstBuffer *lost = gst_buffer_new ();
    gst_buffer_append_memory (lost, gst_memory_ref (unreadable));
    GST_BUFFER_PTS (lost) = 30 * kMs;
    GST_BUFFER_FLAG_SET (lost, GST_BUFFER_FLAG_DELTA_UNIT);
    EXPECT_EQ (gst_harness_push (h, lost), GST_FLOW_OK);
  }
  gst_memory_unlock (unreadable, GST_LOCK_FLAG_WRITE);
  gst_memory_unref (unreadable);
  EXPECT_EQ (gst_harness_push (h, timed_buffer (40 * kMs, 30, true)),
      GST_FLOW_OK);
  const SinkStats run = { 3, 2, 1, 180, 10 * kMs, 40 * kMs };
  EXPECT_EQ (sink_stats (h->element), run);
  {
    // The base sink's figures, which the property shadows, are there too.
    GstStructure *st = NULL;
    g_object_get (h->element, "stats", &st, NULL);
    guint64 rendered = 0;
    EXPECT_TRUE (gst_structure_get_uint64 (st, "rendered", &rendered));
    EXPECT_EQ (rendered, 6u);
    gst_structure_free (st);
  }

  // Kept once the element stops, for the application's summary; a new run
  // counts anew.
  gst_element_set_state (h->element, GST_STATE_NULL);
  EXPECT_EQ (sink_stats (h->element), run);
  gst_harness_play (h);
  EXPECT_EQ (sink_stats (h->element), none);
  gst_harness_teardown (h);
  logs ().take_glib (G_LOG_LEVEL_WARNING, "discard");
  logs ().take_glib (G_LOG_LEVEL_WARNING, "without timestamp");
}

TEST_F (ReportTest, SinkStatsTellHowFarBackTheStoredStreamReaches)
{
  GstHarness *h = sink_harness (14);
  ASSERT_NE (h, nullptr);
  gst_harness_set_src_caps_str (h, "application/x-report-test");
  auto stored = [] (GstElement *sink) {
    GstStructure *st = NULL;
    g_object_get (sink, "stats", &st, NULL);
    guint n = G_MAXUINT;
    guint64 bytes = 0, oldest = 0, oldest_pts = 0, newest = 0;
    EXPECT_TRUE (gst_structure_get (st, "cached-buffers", G_TYPE_UINT, &n,
        "cached-bytes", G_TYPE_UINT64, &bytes, "oldest-time", G_TYPE_UINT64,
        &oldest, "oldest-pts", G_TYPE_UINT64, &oldest_pts, "cached-newest-time",
        G_TYPE_UINT64, &newest, NULL));
    gst_structure_free (st);
    return std::make_tuple (n, bytes, oldest, oldest_pts, newest);
  };
  EXPECT_EQ (stored (h->element),
      std::make_tuple (0u, (guint64) 0, GST_CLOCK_TIME_NONE,
          GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE));

  // Decode order: the oldest is told by the time the stream is stored by
  // and by the time it is shown at.
  GstBuffer *first = timed_buffer (80 * kMs, 100);
  GST_BUFFER_DTS (first) = 20 * kMs;
  EXPECT_EQ (gst_harness_push (h, first), GST_FLOW_OK);
  EXPECT_EQ (gst_harness_push (h, timed_buffer (60 * kMs, 50, true)),
      GST_FLOW_OK);
  GstBuffer *last = timed_buffer (100 * kMs, 30, true);
  GST_BUFFER_DTS (last) = 90 * kMs;
  EXPECT_EQ (gst_harness_push (h, last), GST_FLOW_OK);
  EXPECT_EQ (stored (h->element),
      std::make_tuple (3u, (guint64) 3 * gst_cache_page_size (), 20 * kMs,
          80 * kMs, 90 * kMs));
  gst_harness_teardown (h);
}

TEST_F (ReportTest, CacheSizeAndUsageAreReadOnlyProperties)
{
  for (const char *name : { "size", "usage-bytes" }) {
    SCOPED_TRACE (name);
    GParamSpec *pspec =
        g_object_class_find_property (G_OBJECT_GET_CLASS (cache), name);
    ASSERT_NE (pspec, nullptr);
    EXPECT_EQ (pspec->flags & (G_PARAM_READABLE | G_PARAM_WRITABLE),
        G_PARAM_READABLE);
  }
  auto read = [this] (const char *name) {
    guint value = G_MAXUINT;
    g_object_get (cache, name, &value, NULL);
    return value;
  };
  const guint before = read ("size");
  GstCacheFormat *format = ops ()->create_format (cache, 13);
  g_autoptr (GstBuffer) buf = buffer_of (GST_SECOND,
      { cache_memory (3 * gst_cache_page_size (), 1) });
  ASSERT_TRUE (ops ()->put_buffer (cache, format, buf));
  EXPECT_EQ (read ("size"), before + 3 * gst_cache_page_size ());
  EXPECT_EQ (read ("usage-bytes"), 0u);
  {
    g_autoptr (GstBuffer) held = ops ()->get_prev_buffer (cache, format,
        GST_CLOCK_TIME_NONE);
    ASSERT_NE (held, nullptr);
    EXPECT_EQ (read ("usage-bytes"), 3 * gst_cache_page_size ());
  }
  EXPECT_EQ (read ("usage-bytes"), 0u);
  gst_cache_format_unref (format);
}

} // namespace
