// SPDX-License-Identifier: LicenseRef-Proprietary
// One live camera, any number of independent readers: whatever a reader
// does (reads slowly, stops reading, keeps its last frame, seeks), the live
// writer and the other readers keep the source's rate, and the writer stays
// close to the clock. Real live writers (videotestsrc is-live=true) and
// clock-synced viewers; the rates are checked with bounds that hold on a
// loaded machine, and the figures are printed.
#include "cache_test.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <glib/gstdio.h>

#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "gstcacheutils.h"

namespace {

using cachetest::logs;
using cachetest::wait_until;

// 320x240 I420 at 30 frames per second, as a small camera.
constexpr const char *kCamera =
    "videotestsrc is-live=true pattern=ball ! "
    "video/x-raw,format=I420,width=320,height=240,framerate=30/1";
constexpr gsize kCameraFrame = 320 * 240 * 3 / 2;

GstElement *
launch (const std::string &description)
{
  g_autoptr (GError) error = NULL;
  GstElement *pipeline = gst_parse_launch (description.c_str (), &error);
  EXPECT_TRUE (pipeline) << description << ": "
                         << (error ? error->message : "");
  return pipeline;
}

// Counts the buffers that pass a pad of a named element, and how far the
// newest lags behind its pipeline's clock (running time minus timestamp).
class Meter
{
public:
  Meter (GstElement *pipeline, const char *element, const char *pad = "sink")
      : pipeline_ (pipeline)
  {
    g_autoptr (GstElement) e = gst_bin_get_by_name (GST_BIN (pipeline),
        element);
    EXPECT_NE (e, nullptr) << element;
    if (e == nullptr)
      return;
    pad_ = gst_element_get_static_pad (e, pad);
    probe_ = gst_pad_add_probe (pad_, GST_PAD_PROBE_TYPE_BUFFER, on_buffer,
        this, NULL);
  }
  ~Meter ()
  {
    if (pad_) {
      gst_pad_remove_probe (pad_, probe_);
      gst_object_unref (pad_);
    }
  }

  guint64 count () const { return count_.load (); }
  // Starts a measuring window: the largest lag from now on.
  void restart_lag () { max_lag_ = 0; }
  double max_lag_s () const { return max_lag_.load () / 1e9; }

private:
  static GstPadProbeReturn on_buffer (GstPad *, GstPadProbeInfo *info,
      gpointer data)
  {
    Meter *self = static_cast<Meter *> (data);
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
    self->count_++;
    g_autoptr (GstClock) clock = gst_element_get_clock (self->pipeline_);
    if (clock && GST_BUFFER_PTS_IS_VALID (buf)) {
      const GstClockTime now = gst_clock_get_time (clock) -
          gst_element_get_base_time (self->pipeline_);
      const gint64 lag = (gint64) now - (gint64) GST_BUFFER_PTS (buf);
      gint64 seen = self->max_lag_.load ();
      while (lag > seen && !self->max_lag_.compare_exchange_weak (seen, lag)) {
      }
    }
    return GST_PAD_PROBE_OK;
  }

  GstElement *pipeline_;
  GstPad *pad_ = nullptr;
  gulong probe_ = 0;
  std::atomic<guint64> count_ { 0 };
  std::atomic<gint64> max_lag_ { 0 };
};

// Rates over a window of seconds, after a warm-up.
struct Window
{
  explicit Window (std::initializer_list<Meter *> meters) : meters_ (meters) {}
  void run (double seconds)
  {
    for (Meter *m : meters_) {
      start_.push_back (m->count ());
      m->restart_lag ();
    }
    std::this_thread::sleep_for (std::chrono::duration<double> (seconds));
    for (size_t i = 0; i < meters_.size (); i++)
      rates_.push_back ((meters_[i]->count () - start_[i]) / seconds);
  }
  double rate (size_t i) const { return rates_.at (i); }

private:
  std::vector<Meter *> meters_;
  std::vector<guint64> start_;
  std::vector<double> rates_;
};

class LiveTest : public cachetest::CacheTest
{
protected:
  void TearDown () override
  {
    for (GstElement *p : pipelines_) {
      gst_element_set_state (p, GST_STATE_NULL);
      gst_object_unref (p);
    }
    pipelines_.clear ();
    g_object_set (cache, "max-size", GST_CACHE_DEFAULT_MAX_SIZE, NULL);
    g_object_set (cache, "directory", "/tmp", NULL);
    // Rate-limited notes of the cache under pressure, expected here.
    logs ().take_glib (G_LOG_LEVEL_WARNING, "forcing removal of data");
    logs ().take_glib (G_LOG_LEVEL_WARNING, "Cache goes over its limit");
    CacheTest::TearDown ();
  }

  // A pipeline of the test, stopped and released at its end.
  GstElement *start (const std::string &description,
      GstState state = GST_STATE_PLAYING)
  {
    GstElement *p = launch (description);
    if (p == nullptr)
      return nullptr;
    pipelines_.push_back (p);
    EXPECT_NE (gst_element_set_state (p, state), GST_STATE_CHANGE_FAILURE)
        << description;
    return p;
  }

  // Runs the window, and returns the largest size of the cache meanwhile.
  guint run_sampling_size (Window &w, double seconds)
  {
    std::atomic<guint> peak { 0 };
    std::atomic<bool> done { false };
    std::thread sizes ([&] {
      while (!done) {
        peak = MAX (peak.load (), cache_size ());
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
      }
    });
    w.run (seconds);
    done = true;
    sizes.join ();
    return peak;
  }

  // Warnings the pipeline posted whose text contains text.
  static int bus_warnings (GstElement *pipeline, const char *text)
  {
    g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
    int n = 0;
    while (g_autoptr (GstMessage) msg = gst_bus_pop_filtered (bus,
               GST_MESSAGE_WARNING)) {
      g_autoptr (GError) err = NULL;
      gst_message_parse_warning (msg, &err, NULL);
      if (strstr (err->message, text))
        n++;
    }
    return n;
  }

  static void expect_no_error (GstElement *pipeline)
  {
    g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
    g_autoptr (GstMessage) msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
    if (msg) {
      g_autoptr (GError) err = NULL;
      gst_message_parse_error (msg, &err, NULL);
      ADD_FAILURE () << "error: " << err->message;
    }
  }

  std::vector<GstElement *> pipelines_;
};

// A reader with drop-method none that reads slowly (15 frames a second, a
// recording to a slow disk) or not at all beside a live viewer: the writer
// and the viewer keep the camera's rate, the writer keeps up with the clock,
// memory stays within "max-size" and the reader's share, and the reader
// says once what it lost.
TEST_F (LiveTest, ASlowOrStuckReaderNeverSlowsTheWriterOrTheViewer)
{
  const struct
  {
    const char *name;
    const char *reader_sink;
  } cases[] = {
    { "slow", "identity sleep-time=66000 ! fakesink sync=false" },
    // Reads something every 1.9 s: never long enough to lose a claim.
    { "very slow", "identity sleep-time=1900000 ! fakesink sync=false" },
    { "stuck", "appsink max-buffers=1 drop=false sync=false" },
  };
  const guint max_size = 40 * gst_cache_page_round (kCameraFrame);
  g_object_set (cache, "max-size", max_size, NULL);
  gulong key = 10;
  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    key++;
    const std::string k = std::to_string (key);
    GstElement *writer = start (std::string (kCamera) +
        " ! cachesink name=sink key=" + k);
    GstElement *reader = start ("cachesrc name=src drop-method=none key=" + k +
        " ! " + c.reader_sink);
    GstElement *viewer = start ("cachesrc key=" + k +
        " ! fakesink name=view sync=true");
    ASSERT_TRUE (writer && reader && viewer);
    Meter written (writer, "sink");
    Meter viewed (viewer, "view");
    Meter read (reader, "src", "src");
    std::this_thread::sleep_for (std::chrono::seconds (2));
    Window w ({ &written, &viewed, &read });
    const guint peak = run_sampling_size (w, 3.0);
    printf ("[%s none-reader] writer %.1f/s, lag %.1f ms; viewer %.1f/s; "
            "reader %.1f/s; peak %u of max-size %u bytes\n",
        c.name, w.rate (0), written.max_lag_s () * 1000, w.rate (1), w.rate (2),
        peak, max_size);
    EXPECT_GE (w.rate (0), 26.0) << "the writer was held back";
    EXPECT_GE (w.rate (1), 26.0) << "the viewer was held back";
    EXPECT_LT (written.max_lag_s (), 0.5) << "the writer fell behind";
    // Within max-size, each reader's share and the frames on their way.
    EXPECT_LE (peak,
        max_size + 2 * (max_size / 4) +
            4 * gst_cache_page_round (kCameraFrame));
    if (strcmp (c.name, "slow") == 0) {
      EXPECT_EQ (bus_warnings (reader, ("The reader of key " + k).c_str ()), 1);
      EXPECT_LE (w.rate (2), 16.0);
    }
    expect_no_error (writer);
    expect_no_error (viewer);
    for (GstElement *p : { viewer, reader, writer })
      gst_element_set_state (p, GST_STATE_NULL);
  }
}

// Two live cameras, the slow reader on the first: the second keeps its
// share of the history.
TEST_F (LiveTest, ASlowReaderLeavesTheOtherStreamsHistoryAlone)
{
  const guint frame = gst_cache_page_round (kCameraFrame);
  g_object_set (cache, "max-size", 60 * frame, NULL);
  GstElement *w1 = start (std::string (kCamera) + " ! cachesink key=21");
  GstElement *w2 = start (std::string (kCamera) + " ! cachesink key=22");
  GstElement *slow = start ("cachesrc drop-method=none key=21 ! "
                            "identity sleep-time=66000 ! fakesink sync=false");
  ASSERT_TRUE (w1 && w2 && slow);
  guint least = G_MAXUINT;
  std::this_thread::sleep_for (std::chrono::seconds (3));
  for (int i = 0; i < 20; i++) {
    least = MIN (least, stored_buffers (22));
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
  }
  printf ("key 22 keeps at least %u frames, key 21 %u\n", least,
      stored_buffers (21));
  EXPECT_GE (least, 20u) << "of its 30 frames' share";
}

// A sink that keeps its last sample (every sink does by default) holds one
// 4K frame: the writer goes on at the camera's rate in the default cache.
// An appsink that stops pulling beside a healthy reader: the healthy one
// and the writer go on, the stuck one holds no more than its share.
TEST_F (LiveTest, WhatReadersHoldNeverThrottlesTheWriter)
{
  {
    SCOPED_TRACE ("4K frames, a sink keeping its last sample");
    GstElement *writer = start (
        "videotestsrc is-live=true pattern=black ! "
        "video/x-raw,format=I420,width=3840,height=2160,framerate=30/1 ! "
        "cachesink name=sink key=31");
    GstElement *viewer = start ("cachesrc key=31 ! fakesink name=view "
                                "sync=true enable-last-sample=true");
    ASSERT_TRUE (writer && viewer);
    Meter written (writer, "sink");
    Meter viewed (viewer, "view");
    std::this_thread::sleep_for (std::chrono::seconds (2));
    Window w ({ &written, &viewed });
    w.run (3.0);
    printf ("[4K, last sample] writer %.1f/s, lag %.1f ms; viewer %.1f/s\n",
        w.rate (0), written.max_lag_s () * 1000, w.rate (1));
    EXPECT_GE (w.rate (0), 24.0);
    EXPECT_GE (w.rate (1), 24.0);
    EXPECT_LT (written.max_lag_s (), 0.5);
    expect_no_error (writer);
    for (GstElement *p : { viewer, writer })
      gst_element_set_state (p, GST_STATE_NULL);
  }
  {
    SCOPED_TRACE ("an appsink that stops pulling");
    const guint max_size = 1u << 20;
    g_object_set (cache, "max-size", max_size, NULL);
    GstElement *writer = start (std::string (kCamera) +
        " ! cachesink name=sink key=32");
    GstElement *stuck = start ("cachesrc key=32 ! appsink name=app "
                               "max-buffers=0 sync=false");
    GstElement *healthy = start ("cachesrc key=32 ! fakesink name=view "
                                 "sync=true");
    ASSERT_TRUE (writer && stuck && healthy);
    Meter written (writer, "sink");
    Meter viewed (healthy, "view");
    std::this_thread::sleep_for (std::chrono::seconds (2));
    Window w ({ &written, &viewed });
    const guint peak = run_sampling_size (w, 3.0);
    printf ("[appsink not pulling, 1 MiB] writer %.1f/s, lag %.1f ms; healthy "
            "reader %.1f/s; peak %u of %u bytes\n",
        w.rate (0), written.max_lag_s () * 1000, w.rate (1), peak, max_size);
    EXPECT_GE (w.rate (0), 26.0);
    EXPECT_GE (w.rate (1), 26.0);
    EXPECT_LT (written.max_lag_s (), 0.5);
    EXPECT_LE (peak,
        max_size + 2 * (max_size / 4) +
            4 * gst_cache_page_round (kCameraFrame));
    expect_no_error (writer);
    for (GstElement *p : { healthy, stuck, writer })
      gst_element_set_state (p, GST_STATE_NULL);
  }
}

// A downstream that holds many hand-outs but lets go of its oldest as it
// gets a new one (an encoder's look-ahead, far more than the reader's share
// of a small cache) goes on at the camera's rate.
TEST_F (LiveTest, ADownstreamThatHoldsAWindowOfFramesGoesOn)
{
  g_object_set (cache, "max-size", 1u << 20, NULL);
  GstElement *writer = start (std::string (kCamera) +
      " ! cachesink name=sink key=33");
  GstElement *encoder = start ("cachesrc key=33 ! x264enc "
                               "speed-preset=ultrafast rc-lookahead=40 ! "
                               "fakesink name=out sync=false");
  ASSERT_TRUE (writer && encoder);
  Meter written (writer, "sink");
  Meter encoded (encoder, "out");
  std::this_thread::sleep_for (std::chrono::seconds (3));
  Window w ({ &written, &encoded });
  w.run (3.0);
  printf ("[encoder look-ahead, 1 MiB] writer %.1f/s; encoder out %.1f/s\n",
      w.rate (0), w.rate (1));
  EXPECT_GE (w.rate (0), 26.0);
  EXPECT_GE (w.rate (1), 26.0);
  expect_no_error (encoder);
}

// Seeks that do not flush return at once, even on a writer that stores
// nothing; their result applies when the stream goes on.
TEST_F (LiveTest, ANonFlushingSeekOnAnIdleWriterReturnsAtOnce)
{
  GstElement *writer = start ("appsrc name=in format=time is-live=true "
                              "caps=application/x-cache-test ! "
                              "cachesink key=41");
  GstElement *reader = start ("cachesrc name=src key=41 ! appsink name=out "
                              "sync=false");
  ASSERT_TRUE (writer && reader);
  g_autoptr (GstElement) in = gst_bin_get_by_name (GST_BIN (writer), "in");
  g_autoptr (GstElement) out = gst_bin_get_by_name (GST_BIN (reader), "out");
  g_autoptr (GstElement) src = gst_bin_get_by_name (GST_BIN (reader), "src");
  guint pts = 0;
  auto push = [&] {
    GstBuffer *buf = gst_buffer_new_allocate (NULL, 100, NULL);
    GST_BUFFER_PTS (buf) = (++pts) * 10 * GST_MSECOND;
    EXPECT_EQ (gst_app_src_push_buffer (GST_APP_SRC (in), buf), GST_FLOW_OK);
  };
  for (int i = 0; i < 3; i++)
    push ();
  // The reader gets to the live edge, then waits for the idle writer.
  g_autoptr (GstSample) first =
      gst_app_sink_try_pull_sample (GST_APP_SINK (out), 10 * GST_SECOND);
  ASSERT_TRUE (first);
  std::this_thread::sleep_for (std::chrono::milliseconds (200));
  auto drain = [&] {
    while (g_autoptr (GstSample) old =
               gst_app_sink_try_pull_sample (GST_APP_SINK (out), 0)) {
    }
  };
  drain ();

  const struct
  {
    const char *name;
    gdouble rate;
    GstSeekFlags flags;
    GstSeekType start_type;
    gint64 start;
  } seeks[] = {
    // To the oldest stored buffer, which the reader plays next.
    { "plain", 1.0, GST_SEEK_FLAG_NONE, GST_SEEK_TYPE_SET, 1 },
    { "stop only", 1.0, GST_SEEK_FLAG_NONE, GST_SEEK_TYPE_NONE, -1 },
    { "instant rate", 2.0, GST_SEEK_FLAG_INSTANT_RATE_CHANGE,
        GST_SEEK_TYPE_NONE, -1 },
  };
  for (auto &s : seeks) {
    SCOPED_TRACE (s.name);
    std::atomic<double> ms { -1.0 };
    std::thread seeker ([&] {
      const auto t0 = std::chrono::steady_clock::now ();
      gst_element_send_event (src,
          gst_event_new_seek (s.rate, GST_FORMAT_TIME, s.flags, s.start_type,
              s.start, GST_SEEK_TYPE_NONE, -1));
      ms = std::chrono::duration<double, std::milli> (
          std::chrono::steady_clock::now () - t0)
               .count ();
    });
    const bool returned = wait_until ([&] { return ms.load () >= 0; },
        std::chrono::seconds (5));
    if (!returned)
      push (); // what a seek that waits for the stream waits for
    seeker.join ();
    printf ("[%s seek on an idle writer] returned in %.1f ms\n", s.name,
        ms.load ());
    EXPECT_TRUE (returned) << "the seek waited for the stream";
    EXPECT_LT (ms.load (), 1000.0);
    if (s.start == 1) {
      // The seek's result is the next buffer the reader hands out.
      g_autoptr (GstSample) sought =
          gst_app_sink_try_pull_sample (GST_APP_SINK (out), 10 * GST_SECOND);
      ASSERT_TRUE (sought);
      EXPECT_EQ (GST_BUFFER_PTS (gst_sample_get_buffer (sought)),
          10 * GST_MSECOND)
          << "the seek applies to the next buffer";
    }
    // The stream goes on afterwards.
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    drain ();
    for (int i = 0; i < 3; i++)
      push ();
    g_autoptr (GstSample) next =
        gst_app_sink_try_pull_sample (GST_APP_SINK (out), 10 * GST_SECOND);
    EXPECT_TRUE (next) << "the reader goes on after the seek";
  }
  expect_no_error (reader);
}

// On a full file system new buffers keep reaching a reader that follows
// the stream: the oldest stored data makes room.
TEST_F (LiveTest, OnAFullTmpfsNewBuffersKeepReachingAFollowingReader)
{
  cachetest::TempDir mount_point ("cachelive");
  if (mount ("tmpfs", mount_point.path (), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP () << "cannot mount a small tmpfs here (" << g_strerror (errno)
                  << ")";
  g_object_set (cache, "directory", mount_point.path (), NULL);
  GstElement *writer = start (std::string (kCamera) +
      " ! cachesink name=sink key=51");
  GstElement *reader = start ("cachesrc key=51 ! fakesink name=view "
                              "sync=true");
  ASSERT_TRUE (writer && reader);
  Meter viewed (reader, "view");
  // 2 MiB hold some 17 frames: after a second the disk is full.
  std::this_thread::sleep_for (std::chrono::seconds (2));
  Window w ({ &viewed });
  w.run (2.0);
  printf ("[2 MiB tmpfs] following reader %.1f/s\n", w.rate (0));
  EXPECT_GE (w.rate (0), 26.0);
  EXPECT_GE (bus_warnings (writer, "the oldest stored data makes room"), 1);
  for (GstElement *p : { reader, writer })
    gst_element_set_state (p, GST_STATE_NULL);
  drop_all_formats ();
  g_object_set (cache, "directory", "/tmp", NULL);
  EXPECT_EQ (umount2 (mount_point.path (), MNT_DETACH), 0);
}

// A live writer that stops and starts again on its key (its timestamps
// restart at 0) goes on after what it stored: a reader that follows it
// gets the new run at once.
// A reader that starts at the live edge gives the buffer it waited for the
// running time of its capture on the shared clock, as a sink in the
// writer's pipeline would: the moment it woke up to take it, which grows
// with the machine's load, would make every later frame older on screen.
// A key unit stored long before the reader asked still plays at once.
TEST_F (LiveTest, ALiveStartKeepsTheCaptureTimeOfTheBufferItWaitedFor)
{
  GstElement *writer = start ("appsrc name=in format=time is-live=true "
                              "do-timestamp=true "
                              "caps=application/x-cache-test ! "
                              "cachesink key=43");
  GstElement *waiting = start ("cachesrc key=43 ! appsink name=out "
                               "sync=false");
  ASSERT_TRUE (writer && waiting);
  g_autoptr (GstElement) in = gst_bin_get_by_name (GST_BIN (writer), "in");
  ASSERT_EQ (gst_element_get_state (writer, NULL, NULL, 5 * GST_SECOND),
      GST_STATE_CHANGE_SUCCESS);
  // The clock time at which the reader's sink would render a sample.
  auto clock_time_of = [] (GstElement *pipeline, GstSample *sample) {
    GstClockTime rt =
        gst_segment_to_running_time (gst_sample_get_segment (sample),
            GST_FORMAT_TIME, GST_BUFFER_PTS (gst_sample_get_buffer (sample)));
    EXPECT_TRUE (GST_CLOCK_TIME_IS_VALID (rt));
    return gst_element_get_base_time (pipeline) + rt;
  };
  auto pull = [] (GstElement *pipeline) {
    g_autoptr (GstElement) out = gst_bin_get_by_name (GST_BIN (pipeline),
        "out");
    return gst_app_sink_try_pull_sample (GST_APP_SINK (out), 5 * GST_SECOND);
  };

  std::this_thread::sleep_for (std::chrono::milliseconds (200));
  ASSERT_EQ (gst_app_src_push_buffer (GST_APP_SRC (in),
                 gst_buffer_new_allocate (NULL, 100, NULL)),
      GST_FLOW_OK);
  g_autoptr (GstSample) first = pull (waiting);
  ASSERT_TRUE (first);
  // do-timestamp stamps the writer's running time of the push.
  const GstClockTime captured = gst_element_get_base_time (writer) +
      GST_BUFFER_PTS (gst_sample_get_buffer (first));
  EXPECT_EQ (clock_time_of (waiting, first), captured);

  // Stored 300 ms before this reader asks: it plays now, not 300 ms late.
  std::this_thread::sleep_for (std::chrono::milliseconds (300));
  g_autoptr (GstClock) clock = gst_system_clock_obtain ();
  const GstClockTime asked = gst_clock_get_time (clock);
  GstElement *late = start ("cachesrc key=43 ! appsink name=out sync=false");
  ASSERT_TRUE (late);
  g_autoptr (GstSample) again = pull (late);
  ASSERT_TRUE (again);
  EXPECT_EQ (GST_BUFFER_PTS (gst_sample_get_buffer (again)),
      GST_BUFFER_PTS (gst_sample_get_buffer (first)));
  EXPECT_GE (clock_time_of (late, again), asked);
  expect_no_error (waiting);
  expect_no_error (late);
}

// A viewer that started on a key unit stored well before it asked (a
// thread that got to run late, a viewer joining mid-way through a group of
// pictures) plays it at once, then moves back to the capture time of what
// follows, at up to twice the pace, running times never going back: from
// then on it renders each frame as a sink in the writer's pipeline would.
// A reader that hands out every buffer keeps their spacing instead, for
// what it records.
TEST_F (LiveTest, ALateViewerCatchesUpWithTheCaptureTimeARecorderKeepsSpacing)
{
  GstElement *writer = start ("appsrc name=in format=time is-live=true "
                              "do-timestamp=true "
                              "caps=application/x-cache-test ! "
                              "cachesink key=44");
  ASSERT_TRUE (writer);
  g_autoptr (GstElement) in = gst_bin_get_by_name (GST_BIN (writer), "in");
  ASSERT_EQ (gst_element_get_state (writer, NULL, NULL, 5 * GST_SECOND),
      GST_STATE_CHANGE_SUCCESS);
  auto push = [&] (bool delta) {
    GstBuffer *buf = gst_buffer_new_allocate (NULL, 100, NULL);
    if (delta)
      GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
    ASSERT_EQ (gst_app_src_push_buffer (GST_APP_SRC (in), buf), GST_FLOW_OK);
  };
  push (false);
  std::this_thread::sleep_for (std::chrono::milliseconds (200));

  struct Case
  {
    const char *properties;
    bool catches_up;
    GstElement *pipeline = nullptr;
    // Clock times at which the sink would render, and of the captures.
    std::vector<GstClockTime> render, capture;
  } cases[] = {
    { "", true },
    { "drop-method=none", false },
  };
  for (Case &c : cases) {
    c.pipeline = start (std::string ("cachesrc key=44 ") + c.properties +
        " ! appsink name=out sync=false");
    ASSERT_TRUE (c.pipeline);
  }
  auto pull = [&] (Case &c) {
    g_autoptr (GstElement) out = gst_bin_get_by_name (GST_BIN (c.pipeline),
        "out");
    g_autoptr (GstSample) sample =
        gst_app_sink_try_pull_sample (GST_APP_SINK (out), 5 * GST_SECOND);
    if (sample == nullptr)
      return false;
    GstBuffer *buf = gst_sample_get_buffer (sample);
    const GstClockTime rt =
        gst_segment_to_running_time (gst_sample_get_segment (sample),
            GST_FORMAT_TIME, GST_BUFFER_PTS (buf));
    c.render.push_back (gst_element_get_base_time (c.pipeline) + rt);
    // do-timestamp stamps the writer's running time of the push.
    c.capture.push_back (gst_element_get_base_time (writer) +
        GST_BUFFER_PTS (buf));
    return GST_CLOCK_TIME_IS_VALID (rt);
  };
  for (Case &c : cases)
    ASSERT_TRUE (pull (c)) << c.properties;
  // At least 200 ms behind at the start, and back by half of the stretch
  // to the next buffer at most: on time after a few frames, later on a
  // loaded machine.
  Case &viewer = cases[0];
  for (int i = 0; i < 75 && viewer.render.back () != viewer.capture.back ();
       i++) {
    std::this_thread::sleep_for (std::chrono::milliseconds (40));
    push (true);
    for (Case &c : cases)
      ASSERT_TRUE (pull (c)) << c.properties << " " << i;
  }
  for (Case &c : cases) {
    SCOPED_TRACE (c.properties);
    // The key unit plays at once, long after its capture.
    EXPECT_GE (c.render[0], c.capture[0] + 150 * GST_MSECOND);
    for (size_t i = 1; i < c.render.size (); i++) {
      EXPECT_GE (c.render[i], c.render[i - 1]) << i;
      EXPECT_GE (c.render[i], c.capture[i]) << i;
      if (c.catches_up) {
        EXPECT_GE (c.render[i] - c.render[i - 1],
            (c.capture[i] - c.capture[i - 1]) / 2)
            << i;
      } else {
        EXPECT_EQ (c.render[i] - c.render[0], c.capture[i] - c.capture[0]) << i;
      }
    }
    if (c.catches_up) {
      EXPECT_EQ (c.render.back (), c.capture.back ());
    }
    expect_no_error (c.pipeline);
  }
}

TEST_F (LiveTest, ARestartedWriterReachesAFollowingReader)
{
  GstElement *writer = start (std::string (kCamera) + " ! cachesink key=61");
  GstElement *reader = start ("cachesrc key=61 ! fakesink name=view "
                              "sync=true");
  ASSERT_TRUE (writer && reader);
  Meter viewed (reader, "view");
  std::this_thread::sleep_for (std::chrono::seconds (3));
  ASSERT_NE (gst_element_set_state (writer, GST_STATE_NULL),
      GST_STATE_CHANGE_FAILURE);
  ASSERT_NE (gst_element_set_state (writer, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  const guint64 before = viewed.count ();
  std::this_thread::sleep_for (std::chrono::seconds (3));
  const guint64 got = viewed.count () - before;
  printf ("[restart] the following reader got %" G_GUINT64_FORMAT
          " buffers in 3 s\n",
      got);
  EXPECT_GE (got, 70u);
  EXPECT_EQ (format_counter (61, &GstCacheFormat::discarded), 0u);
}

// A recording across a writer's restart: H.264 with B-frames, two runs,
// then a late reader plays the whole stored stream from before the join
// into a file, which decodes with every frame.
TEST_F (LiveTest, ALateReaderRecordsAcrossARestartedWriter)
{
  g_object_set (cache, "max-size", 64u << 20, NULL);
  const std::string writer_line =
      "videotestsrc is-live=true ! "
      "video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
      "x264enc speed-preset=ultrafast bframes=2 key-int-max=15 ! "
      "h264parse ! cachesink key=71";
  GstElement *writer = start (writer_line);
  ASSERT_TRUE (writer);
  std::this_thread::sleep_for (std::chrono::seconds (3));
  // Stopped without an end of stream, as a camera that goes away.
  gst_element_set_state (writer, GST_STATE_NULL);
  const guint first_run = stored_buffers (71);
  ASSERT_NE (gst_element_set_state (writer, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  std::this_thread::sleep_for (std::chrono::seconds (3));
  gst_element_send_event (writer, gst_event_new_eos ());
  {
    g_autoptr (GstBus) bus = gst_element_get_bus (writer);
    g_autoptr (GstMessage) eos = gst_bus_timed_pop_filtered (bus,
        10 * GST_SECOND, GST_MESSAGE_EOS);
    ASSERT_TRUE (eos);
  }
  const guint stored = stored_buffers (71);
  ASSERT_GT (stored, first_run + 30) << "the second run was stored";
  EXPECT_EQ (format_counter (71, &GstCacheFormat::discarded), 0u);

  cachetest::TempDir dir ("cachelive");
  const std::string file = std::string (dir.path ()) + "/rec.mkv";
  GstElement *recorder = start ("cachesrc key=71 pre-time=600000000000 ! "
                                "h264parse ! matroskamux ! filesink location=" +
      file);
  ASSERT_TRUE (recorder);
  {
    g_autoptr (GstBus) bus = gst_element_get_bus (recorder);
    g_autoptr (GstMessage) msg = gst_bus_timed_pop_filtered (bus,
        20 * GST_SECOND,
        (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_TRUE (msg);
    ASSERT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_EOS);
  }
  gst_element_set_state (recorder, GST_STATE_NULL);

  GstElement *player = start ("filesrc location=" + file +
      " ! decodebin ! fakesink name=out sync=false");
  ASSERT_TRUE (player);
  Meter decoded (player, "out");
  {
    g_autoptr (GstBus) bus = gst_element_get_bus (player);
    g_autoptr (GstMessage) msg = gst_bus_timed_pop_filtered (bus,
        20 * GST_SECOND,
        (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_TRUE (msg);
    EXPECT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_EOS);
  }
  printf ("[recording across a restart] %u frames stored (%u in the first "
          "run), %" G_GUINT64_FORMAT " decoded\n",
      stored, first_run, decoded.count ());
  EXPECT_EQ (decoded.count (), stored) << "every stored frame decodes";
  gst_element_set_state (player, GST_STATE_NULL);
  g_unlink (file.c_str ());
}

} // namespace

namespace {

// A raw frame larger than one block of cache memory (8K RGBA, 132 MB):
// the sink proposes no pool for it, the producer writes it into its own
// memory, and the store copies it whole into several blocks; a reader gets
// it back byte for byte.
TEST_F (LiveTest, An8KRgbaFrameIsStoredWholeAndReadBackExactly)
{
  // Room for the frame: what is stored is the point here, not pruning.
  g_object_set (cache, "max-size", 512u << 20, NULL);
  GstElement *writer =
      start ("videotestsrc num-buffers=1 pattern=smpte ! "
             "video/x-raw,format=RGBA,width=7680,height=4320,framerate=30/1 ! "
             "tee name=t ! queue ! cachesink key=81 "
             "t. ! queue ! appsink name=orig sync=false");
  ASSERT_TRUE (writer);
  g_autoptr (GstElement) orig = gst_bin_get_by_name (GST_BIN (writer), "orig");
  g_autoptr (GstSample) written =
      gst_app_sink_try_pull_sample (GST_APP_SINK (orig), 30 * GST_SECOND);
  ASSERT_TRUE (written);
  {
    g_autoptr (GstBus) bus = gst_element_get_bus (writer);
    g_autoptr (GstMessage) msg = gst_bus_timed_pop_filtered (bus,
        30 * GST_SECOND,
        (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_TRUE (msg);
    ASSERT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_EOS)
        << "the frame was not negotiated or not stored";
  }
  EXPECT_EQ (stored_buffers (81), 1u);

  GstElement *reader = start ("cachesrc key=81 pre-time=10000000000 ! "
                              "appsink name=out sync=false");
  ASSERT_TRUE (reader);
  g_autoptr (GstElement) out = gst_bin_get_by_name (GST_BIN (reader), "out");
  g_autoptr (GstSample) read = gst_app_sink_try_pull_sample (GST_APP_SINK (out),
      30 * GST_SECOND);
  ASSERT_TRUE (read);
  GstBuffer *a = gst_sample_get_buffer (written);
  GstBuffer *b = gst_sample_get_buffer (read);
  const gsize size = gst_buffer_get_size (a);
  EXPECT_EQ (size, (gsize) 7680 * 4320 * 4);
  ASSERT_EQ (gst_buffer_get_size (b), size);
  EXPECT_GE (gst_buffer_n_memory (b), 2u) << "in blocks of one slot each";
  GstMapInfo map;
  ASSERT_TRUE (gst_buffer_map (a, &map, GST_MAP_READ));
  EXPECT_EQ (gst_buffer_memcmp (b, 0, map.data, map.size), 0)
      << "the frame read back differs from the one written";
  gst_buffer_unmap (a, &map);
  g_clear_pointer (&read, gst_sample_unref);
  gst_element_set_state (reader, GST_STATE_NULL);
}

} // namespace
