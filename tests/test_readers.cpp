// SPDX-License-Identifier: LicenseRef-Proprietary
// Readers that hand out every stored buffer (drop-method none) keep what they
// have yet to read from pruning: a writer that outruns them waits for them,
// within the cache's bounded wait, instead of removing their next buffers.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>

#include <atomic>
#include <string>
#include <thread>

#include "cache_test.h"
#include "gstcacheutils.h"

namespace {

using cachetest::logs;

constexpr const char *kBehindWarning =
    "A cache reader does not keep up: dropping buffers it has yet to read";
constexpr const char *kForcedWarning =
    "Cache has run out of memory and is forcing removal of data";

// A held format of key 1 with eight stored one-page buffers in two stretches
// (stored numbers 1 to 8: a key unit at 1 and 5), in a cache whose
// "max-size" is exactly what they take: every further page prunes one.
class ReaderMarkTest : public cachetest::CacheTest
{
protected:
  void SetUp () override
  {
    CacheTest::SetUp ();
    page_ = gst_cache_page_size ();
    g_object_set (cache, "max-size", 8 * page_, NULL);
    format_ = ops ()->create_format (cache, 1);
    for (guint i = 0; i < 8; i++) {
      GstBuffer *buf = cachetest::buffer_of (i * GST_SECOND,
          { cachetest::cache_memory (page_, i) });
      if (i % 4 != 0)
        GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
      ASSERT_TRUE (ops ()->put_buffer (cache, format_, buf));
    }
    ASSERT_EQ (stored (), "1 2 3 4 5 6 7 8");
    mark_ = gst_cache_reader_mark_new ();
  }

  void TearDown () override
  {
    gst_cache_reader_mark_free (mark_);
    gst_cache_format_unref (format_);
    drop_all_formats ();
    CacheTest::TearDown ();
  }

  // The stored numbers of the format's buffers, oldest first.
  std::string stored ()
  {
    std::string out;
    gstcache::MutexLock guard (&format_->lock);
    for (GstCachePos it = gst_cache_format_first (format_);
         !gst_cache_format_is_end (format_, it); it++) {
      if (!out.empty ())
        out += " ";
      out += std::to_string (
          gst_cache_buffer_stored_seq (gst_cache_format_at (format_, it)));
    }
    return out;
  }

  // An allocation of one page in a thread of its own, as a writer makes it.
  struct Allocation
  {
    explicit Allocation (GstCache *cache)
        : thread ([this, cache] {
            result = add_size (cache, (gint) gst_cache_page_size ());
            done = true;
          })
    {
    }
    ~Allocation () { thread.join (); }
    bool finishes (std::chrono::milliseconds within)
    {
      return cachetest::wait_until ([this] { return done.load (); }, within);
    }
    std::atomic<bool> done { false };
    std::atomic<gboolean> result { FALSE };
    std::thread thread;
  };

  guint behind_waiters () const
  {
    return gstcache::atomic_get (&cache->behind_waiters);
  }

  // The reader has read buffer 1 only; one more page takes that one, and
  // buffer 2, which the reader has yet to read, is the oldest left.
  void read_first_then_store ()
  {
    gst_cache_reader_mark_read (mark_, format_, 1);
    ASSERT_TRUE (add_size (cache, (gint) page_));
    ASSERT_EQ (stored (), "2 3 4 5 6 7 8");
  }

  // What a finished allocation counted, given back.
  void give_back (int n = 1) { add_size (cache, -n * (gint) page_); }

  guint page_ = 0;
  GstCacheFormat *format_ = nullptr;
  GstCacheReaderMark *mark_ = nullptr;
};

TEST_F (ReaderMarkTest, WithoutAMarkTheOldestStretchGoesFromItsEnd)
{
  ASSERT_TRUE (add_size (cache, (gint) page_));
  EXPECT_EQ (stored (), "1 2 3 5 6 7 8");
  give_back ();
}

TEST_F (ReaderMarkTest, WhatTheReaderHasReadGoesFromTheStartWithoutForce)
{
  gst_cache_reader_mark_read (mark_, format_, 2);
  ASSERT_TRUE (add_size (cache, (gint) page_));
  ASSERT_TRUE (add_size (cache, (gint) page_));
  EXPECT_EQ (stored (), "3 4 5 6 7 8");
  EXPECT_EQ (logs ().count_glib (G_LOG_LEVEL_WARNING, kForcedWarning), 0);
  give_back (2);
}

TEST_F (ReaderMarkTest, TheWriterWaitsUntilTheReaderReadsOn)
{
  cache->full_wait = 60 * G_TIME_SPAN_SECOND; // only the reader ends it
  gst_cache_reader_mark_read (mark_, format_, 2);
  ASSERT_TRUE (add_size (cache, (gint) page_));
  ASSERT_TRUE (add_size (cache, (gint) page_));
  ASSERT_EQ (stored (), "3 4 5 6 7 8");

  // Buffer 3 is the reader's next: nothing may go.
  Allocation blocked (cache);
  ASSERT_TRUE (cachetest::wait_until ([&] { return behind_waiters () == 1; }));
  EXPECT_FALSE (blocked.finishes (std::chrono::milliseconds (200)));
  EXPECT_EQ (stored (), "3 4 5 6 7 8");

  // It reads buffer 3: the writer goes on and takes exactly that one.
  gst_cache_reader_mark_read (mark_, format_, 3);
  ASSERT_TRUE (blocked.finishes (std::chrono::seconds (10)));
  EXPECT_TRUE (blocked.result);
  EXPECT_EQ (stored (), "4 5 6 7 8");
  EXPECT_EQ (behind_waiters (), 0u);
  EXPECT_EQ (logs ().count_glib (G_LOG_LEVEL_WARNING, kForcedWarning), 0);
  EXPECT_EQ (logs ().count_glib (G_LOG_LEVEL_WARNING, kBehindWarning), 0);
  give_back (3);
}

TEST_F (ReaderMarkTest, AReaderThatReadsNothingIsGivenUpAfterTheBoundedWait)
{
  cache->full_wait = 300 * G_TIME_SPAN_MILLISECOND;
  ASSERT_NO_FATAL_FAILURE (read_first_then_store ());

  const auto start = std::chrono::steady_clock::now ();
  Allocation blocked (cache);
  // Generous: the bound, not this, ends the wait.
  ASSERT_TRUE (blocked.finishes (std::chrono::seconds (20)));
  EXPECT_GE (std::chrono::steady_clock::now () - start,
      std::chrono::milliseconds (300));
  EXPECT_TRUE (blocked.result) << "the writer goes on, the reader loses";
  // Pruned as if the reader had no claim: the oldest stretch from its end.
  EXPECT_EQ (stored (), "2 3 5 6 7 8");
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, kBehindWarning), 1);

  // Given up until it reads again: the next allocation does not wait.
  cache->full_wait = 60 * G_TIME_SPAN_SECOND;
  ASSERT_TRUE (add_size (cache, (gint) page_));
  EXPECT_EQ (stored (), "2 5 6 7 8");

  // Reading again restores the claim on what follows.
  gst_cache_reader_mark_read (mark_, format_, 2);
  ASSERT_TRUE (add_size (cache, (gint) page_));
  EXPECT_EQ (stored (), "5 6 7 8");
  Allocation next (cache);
  ASSERT_TRUE (cachetest::wait_until ([&] { return behind_waiters () == 1; }));
  EXPECT_FALSE (next.finishes (std::chrono::milliseconds (100)));
  gst_cache_reader_mark_free (mark_);
  mark_ = nullptr;
  ASSERT_TRUE (next.finishes (std::chrono::seconds (10)))
      << "a reader that leaves releases the writer";
  EXPECT_TRUE (next.result);
  // The writer's newest stretch then goes by force, as without readers.
  EXPECT_EQ (stored (), "6 7 8");
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning), 1);
  give_back (5);
}

TEST_F (ReaderMarkTest, TheWritersInterruptionEndsTheWaitWithARefusal)
{
  cache->full_wait = 60 * G_TIME_SPAN_SECOND;
  ASSERT_NO_FATAL_FAILURE (read_first_then_store ());
  const guint before = cache_size ();

  Allocation blocked (cache);
  ASSERT_TRUE (cachetest::wait_until ([&] { return behind_waiters () == 1; }));
  gst_cache_interrupt_allocations (cache, TRUE);
  ASSERT_TRUE (blocked.finishes (std::chrono::seconds (10)));
  gst_cache_interrupt_allocations (cache, FALSE);
  EXPECT_FALSE (blocked.result);
  EXPECT_EQ (cache_size (), before);
  EXPECT_EQ (stored (), "2 3 4 5 6 7 8");
  give_back ();
}

TEST_F (ReaderMarkTest, TheSlowestReaderOfTheFormatCounts)
{
  // Two readers: the slower one's position is what stays.
  g_autoptr (GstCacheReaderMark) fast = gst_cache_reader_mark_new ();
  gst_cache_reader_mark_read (fast, format_, 7);
  gst_cache_reader_mark_read (mark_, format_, 1);
  ASSERT_TRUE (add_size (cache, (gint) page_));
  EXPECT_EQ (stored (), "2 3 4 5 6 7 8");
  // A mark moves with its reader to another format: the fast reader's
  // position is what stays now, and what it has read goes oldest first.
  g_autoptr (GstCacheFormat) other = ops ()->create_format (cache, 2);
  gst_cache_reader_mark_read (mark_, other, 1);
  ASSERT_TRUE (add_size (cache, (gint) page_));
  EXPECT_EQ (stored (), "3 4 5 6 7 8");
  // Without any reader of the format, the oldest stretch goes from its end.
  g_clear_pointer (&fast, gst_cache_reader_mark_free);
  ASSERT_TRUE (add_size (cache, (gint) page_));
  EXPECT_EQ (stored (), "3 5 6 7 8");
  give_back (3);
}

// A reader's claim on one stream does not take room from another: the
// writer waits for the reader (its stream can wait) instead of pruning the
// other key's history, and goes on with the claimed stream once the reader
// reads on.
TEST_F (ReaderMarkTest, AClaimDoesNotMakeOtherStreamsLoseHistory)
{
  cache->full_wait = 60 * G_TIME_SPAN_SECOND; // only the reader ends it
  g_autoptr (GstCacheFormat) other = ops ()->create_format (cache, 2);
  g_object_set (cache, "max-size", 11 * page_, NULL);
  for (guint i = 0; i < 3; i++) {
    g_autoptr (GstBuffer) buf = cachetest::buffer_of (i * GST_SECOND,
        { cachetest::cache_memory (page_, 20 + i) });
    ASSERT_TRUE (ops ()->put_buffer (cache, other, buf));
  }
  ASSERT_EQ (stored_buffers (2), 3u);
  // The reader has read buffer 1 only: what would go first without its
  // claim (the end of the oldest stretch, buffer 4) is what it has yet to
  // read.
  ASSERT_NO_FATAL_FAILURE (read_first_then_store ());

  Allocation blocked (cache);
  ASSERT_TRUE (cachetest::wait_until ([&] { return behind_waiters () == 1; }));
  EXPECT_FALSE (blocked.finishes (std::chrono::milliseconds (200)));
  EXPECT_EQ (stored_buffers (2), 3u) << "the other stream lost history";

  gst_cache_reader_mark_read (mark_, format_, 3);
  ASSERT_TRUE (blocked.finishes (std::chrono::seconds (10)));
  EXPECT_TRUE (blocked.result);
  EXPECT_EQ (stored (), "3 4 5 6 7 8");
  EXPECT_EQ (stored_buffers (2), 3u);
  give_back (2);
}

// A pipeline from its launch description; nullptr, and a failed test, if
// it cannot be made.
GstElement *
launch (const char *description)
{
  g_autoptr (GError) error = NULL;
  GstElement *pipeline = gst_parse_launch (description, &error);
  EXPECT_TRUE (pipeline) << (error ? error->message : "");
  return pipeline;
}

// Through real elements: a writer that can wait (not live) flooding a
// reader with drop-method none, in a cache that holds 16 frames. The reader
// gets every frame from the one it joined at, in order; the writer ends.
TEST (ReadersBehindPipeline, ADropMethodNoneReaderGetsEveryBufferOfAFlood)
{
  g_autoptr (GstCache) cache = gst_cache_get_instance ();
  const guint page = gst_cache_page_size ();
  // Room for 16 frames of 4 pages: the writer outruns the reader at once.
  g_object_set (cache, "max-size", 64 * page, NULL);

  g_autoptr (GstElement) writer = launch (
      "videotestsrc is-live=false num-buffers=600 pattern=black ! "
      "video/x-raw,format=GRAY8,width=128,height=128,framerate=1000/1 ! "
      "cachesink name=sink key=7");
  ASSERT_TRUE (writer);
  g_autoptr (GstElement) reader =
      launch ("cachesrc name=src key=7 drop-method=none ! "
              "identity sleep-time=2000 ! "
              "appsink name=out sync=false emit-signals=false max-buffers=0");
  ASSERT_TRUE (reader);
  g_autoptr (GstElement) out = gst_bin_get_by_name (GST_BIN (reader), "out");

  // The writer stores two frames and then waits until the reader has
  // handed one on (a reader without a position takes the newest key unit
  // later than time 0, the second frame): from then on the reader's claim is
  // what holds the writer back, however late a loaded machine runs the reader's
  // thread.
  std::atomic<bool> reading { false };
  g_autoptr (GstElement) src = gst_bin_get_by_name (GST_BIN (reader), "src");
  g_autoptr (GstPad) src_pad = gst_element_get_static_pad (src, "src");
  gst_pad_add_probe (
      src_pad, GST_PAD_PROBE_TYPE_BUFFER,
      [] (GstPad *, GstPadProbeInfo *, gpointer data) {
        static_cast<std::atomic<bool> *> (data)->store (true);
        return GST_PAD_PROBE_OK;
      },
      &reading, NULL);
  g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (writer), "sink");
  g_autoptr (GstPad) sink_pad = gst_element_get_static_pad (sink, "sink");
  gst_pad_add_probe (
      sink_pad, GST_PAD_PROBE_TYPE_BUFFER,
      [] (GstPad *, GstPadProbeInfo *info, gpointer data) {
        auto *started = static_cast<std::atomic<bool> *> (data);
        if (GST_BUFFER_OFFSET (GST_PAD_PROBE_INFO_BUFFER (info)) >= 2)
          for (int i = 0; i < 2000 && !started->load (); i++)
            g_usleep (5 * 1000);
        return GST_PAD_PROBE_OK;
      },
      &reading, NULL);
  ASSERT_NE (gst_element_set_state (reader, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  ASSERT_NE (gst_element_set_state (writer, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);

  guint64 expected = GST_BUFFER_OFFSET_NONE;
  guint got = 0, gaps = 0;
  while (got < 600) {
    g_autoptr (GstSample) sample =
        gst_app_sink_try_pull_sample (GST_APP_SINK (out), 10 * GST_SECOND);
    if (sample == NULL)
      break;
    const guint64 offset = GST_BUFFER_OFFSET (gst_sample_get_buffer (sample));
    if (expected != GST_BUFFER_OFFSET_NONE && offset != expected)
      gaps++;
    expected = offset + 1;
    got++;
    if (offset == 599)
      break;
  }
  EXPECT_EQ (gaps, 0u);
  EXPECT_EQ (expected, 600u) << "the reader reached the last frame";
  // It joined at the second frame, the newest when it first looked, and
  // lost none after it.
  EXPECT_EQ (got, 599u);

  g_autoptr (GstBus) bus = gst_element_get_bus (writer);
  g_autoptr (GstMessage) eos = gst_bus_timed_pop_filtered (bus, 10 * GST_SECOND,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_TRUE (eos);
  EXPECT_EQ (GST_MESSAGE_TYPE (eos), GST_MESSAGE_EOS);
  EXPECT_EQ (logs ().count_glib (G_LOG_LEVEL_WARNING, kBehindWarning), 0);

  gst_element_set_state (reader, GST_STATE_NULL);
  gst_element_set_state (writer, GST_STATE_NULL);
}

} // namespace

namespace {

guint64
stored_so_far (GstCacheFormat *format)
{
  gstcache::MutexLock guard (&format->lock);
  return format->n_stored;
}

} // namespace

// A reader with drop-method none that pauses gives its claim up at once: a
// live writer goes on storing (and pruning what the reader has not read)
// instead of waiting for it, and the reader goes on when it plays again.
TEST (ReadersBehindPipeline, APausedReaderDoesNotHoldTheWriterBack)
{
  g_autoptr (GstCache) cache = gst_cache_get_instance ();
  g_object_set (cache, "max-size", 64 * gst_cache_page_size (), NULL);
  // A claim kept through the pause would stop the writer this long.
  cache->full_wait = 60 * G_TIME_SPAN_SECOND;

  g_autoptr (GstElement) writer =
      launch ("videotestsrc is-live=true pattern=black ! "
              "video/x-raw,format=GRAY8,width=128,height=128,framerate=200/1 ! "
              "cachesink key=8");
  ASSERT_TRUE (writer);
  g_autoptr (GstElement) reader = launch ("cachesrc key=8 drop-method=none ! "
                                          "appsink name=out sync=false "
                                          "max-buffers=1 drop=true");
  ASSERT_TRUE (reader);
  g_autoptr (GstElement) out = gst_bin_get_by_name (GST_BIN (reader), "out");
  GstAppSink *sink = GST_APP_SINK (out);

  ASSERT_NE (gst_element_set_state (writer, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  ASSERT_NE (gst_element_set_state (reader, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  for (int i = 0; i < 10; i++) {
    g_autoptr (GstSample) sample = gst_app_sink_try_pull_sample (sink,
        10 * GST_SECOND);
    ASSERT_TRUE (sample) << "the reader got " << i << " frames";
  }

  g_autoptr (GstCacheFormat) format =
      GST_CACHE_GET_CLASS (cache)->get_format (cache, 8, NULL);
  ASSERT_TRUE (format);
  ASSERT_NE (gst_element_set_state (reader, GST_STATE_PAUSED),
      GST_STATE_CHANGE_FAILURE);
  // Four times what the cache holds, so the writer has had to prune what
  // the paused reader had yet to read.
  const guint64 paused_at = stored_so_far (format);
  EXPECT_TRUE (cachetest::wait_until (
      [&] { return stored_so_far (format) >= paused_at + 64; },
      std::chrono::seconds (20)))
      << "the writer stored " << stored_so_far (format) - paused_at
      << " frames after the reader paused";

  // Playing again, it reads on.
  while (gst_app_sink_try_pull_sample (sink, 0) != NULL) {
  }
  ASSERT_NE (gst_element_set_state (reader, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  g_autoptr (GstSample) again = gst_app_sink_try_pull_sample (sink,
      10 * GST_SECOND);
  EXPECT_TRUE (again);
  EXPECT_EQ (logs ().count_glib (G_LOG_LEVEL_WARNING, kBehindWarning), 0);

  gst_element_set_state (reader, GST_STATE_NULL);
  gst_element_set_state (writer, GST_STATE_NULL);
}
