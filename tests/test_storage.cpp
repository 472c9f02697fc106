// Buffer storage: the order check and its discard messages, what put_buffer
// stores (the writer's buffer, a copy, a mix sharing cache memory), trimming,
// and the removal of stored buffers from the counts.
#include "cache_test.h"

#include "gstcachememory.h"

#include <string.h>

#include <string>
#include <vector>

using namespace cachetest;

namespace {

constexpr GstClockTime NONE = GST_CLOCK_TIME_NONE;

class StorageTest : public CacheTest
{
protected:
  void SetUp () override
  {
    CacheTest::SetUp ();
    // Far above anything a test stores: nothing is ever pruned here.
    g_object_set (cache, "max-size", 1u << 30, NULL);
    format = ops ()->create_format (cache, 1);
  }

  void TearDown () override
  {
    gst_cache_format_unref (format);
    CacheTest::TearDown ();
  }

  // Stores a buffer without memory at pts; returns what put_buffer said.
  gboolean put_empty (GstClockTime pts, gboolean delta = FALSE)
  {
    GstBuffer *buf = gst_buffer_new ();
    GST_BUFFER_PTS (buf) = pts;
    if (delta)
      GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
    gboolean stored = ops ()->put_buffer (cache, format, buf);
    gst_buffer_unref (buf);
    return stored;
  }

  gboolean put (GstBuffer *buf) { return ops ()->put_buffer (cache, format, buf); }

  GstBuffer *stored_at (guint index)
  {
    g_mutex_lock (&format->lock);
    GstBuffer *buf = GST_BUFFER_CAST (g_sequence_get (
        g_sequence_get_iter_at_pos (format->buffers, (gint) index)));
    g_mutex_unlock (&format->lock);
    return buf;
  }

  std::vector<GstClockTime> stored_pts ()
  {
    std::vector<GstClockTime> out;
    g_mutex_lock (&format->lock);
    for (GSequenceIter *it = g_sequence_get_begin_iter (format->buffers);
         !g_sequence_iter_is_end (it); it = g_sequence_iter_next (it))
      out.push_back (GST_BUFFER_PTS (GST_BUFFER_CAST (g_sequence_get (it))));
    g_mutex_unlock (&format->lock);
    return out;
  }

  GstCacheFormat *format = nullptr;
};

} // namespace

// ----- the order check -----

struct OrderCase
{
  const char *name;
  std::vector<GstClockTime> pts;
  std::vector<bool> stored;
  std::vector<GstClockTime> kept;
  guint discarded;
};

TEST_F (StorageTest, StrictlyIncreasingPtsAreStoredAndTheRestDiscarded)
{
  const OrderCase cases[] = {
    { "increasing", { 10, 20, 30 }, { true, true, true }, { 10, 20, 30 }, 0 },
    { "equal, then greater, then later", { 30, 30, 25, 40 },
        { true, false, false, true }, { 30, 40 }, 2 },
    { "none is the greatest time", { 10, NONE, NONE, 5, 20 },
        { true, true, false, false, false }, { 10, NONE }, 3 },
    { "none first", { NONE, 0 }, { true, false }, { NONE }, 1 },
    { "zero then one", { 0, 1 }, { true, true }, { 0, 1 }, 0 },
  };

  gulong key = 100;
  for (const OrderCase &c : cases) {
    SCOPED_TRACE (c.name);
    GstCacheFormat *f = ops ()->create_format (cache, key++);
    for (size_t i = 0; i < c.pts.size (); i++) {
      GstBuffer *buf = gst_buffer_new ();
      GST_BUFFER_PTS (buf) = c.pts[i];
      EXPECT_EQ (ops ()->put_buffer (cache, f, buf), (gboolean) c.stored[i])
          << "at buffer " << i;
      gst_buffer_unref (buf);
    }
    std::vector<GstClockTime> kept;
    for (GSequenceIter *it = g_sequence_get_begin_iter (f->buffers);
         !g_sequence_iter_is_end (it); it = g_sequence_iter_next (it))
      kept.push_back (GST_BUFFER_PTS (GST_BUFFER_CAST (g_sequence_get (it))));
    EXPECT_EQ (kept, c.kept);
    EXPECT_EQ (f->n_buffers, (guint) c.kept.size ());
    EXPECT_EQ (f->discarded, c.discarded);
    gst_cache_format_unref (f);
    logs ().take_glib (G_LOG_LEVEL_WARNING, "start discarding buffers");
  }
}

TEST_F (StorageTest, FirstDiscardWarnsTwiceWithTheCapsThenPerBufferWithDiff)
{
  GstCaps *caps = gst_caps_from_string ("video/x-h264, width=(int)640");
  gst_cache_format_set_caps (format, caps);
  gst_caps_unref (caps);

  ASSERT_TRUE (put_empty (30 * GST_MSECOND));
  EXPECT_FALSE (put_empty (30 * GST_MSECOND));
  EXPECT_FALSE (put_empty (25 * GST_MSECOND));

  const std::string start_equal =
      "format with caps 'video/x-h264, width=(int)640' already contains a "
      "buffer with equal pts, start discarding buffers, diff 0:00:00.000000000";
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_WARNING, start_equal), 1);
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, "Cache " + start_equal),
      1);
  // The per-buffer message prints the caps object itself.
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_WARNING,
                "format with caps 'video/x-h264, width=(int)640' already "
                "contains buffer with greater pts, discard buffer, diff "
                "0:00:00.005000000"),
      1);
  EXPECT_EQ (format->discarded, 2u);

  // Discarding stays quiet for the GLib log: one message per format, ever.
  EXPECT_FALSE (put_empty (20 * GST_MSECOND));
  EXPECT_EQ (logs ().count_glib (G_LOG_LEVEL_WARNING, "Cache format"), 1);
  EXPECT_TRUE (put_empty (40 * GST_MSECOND));
  EXPECT_EQ (format->discarded, 3u);
}

namespace {

struct DomainRecorder
{
  GLogFunc previous;
  gpointer previous_data;
  std::vector<std::string> domains;

  static void handler (const gchar *domain, GLogLevelFlags level,
      const gchar *message, gpointer data)
  {
    auto *self = static_cast<DomainRecorder *> (data);
    if (strstr (message, "start discarding buffers"))
      self->domains.push_back (domain ? domain : "(none)");
    self->previous (domain, level, message, self->previous_data);
  }
};

} // namespace

TEST_F (StorageTest, TheApplicationsDiscardWarningHasNoLogDomain)
{
  // Messages without a domain reach only the default handler.
  DomainRecorder rec{};
  rec.previous = g_log_set_default_handler (DomainRecorder::handler, &rec);
  rec.previous_data = NULL;

  ASSERT_TRUE (put_empty (10));
  EXPECT_FALSE (put_empty (10));
  g_log_set_default_handler (rec.previous, NULL);

  EXPECT_EQ (rec.domains, (std::vector<std::string>{ "(none)" }));
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, "Cache format with caps 'NULL'"),
      1);
}

TEST_F (StorageTest, ThirtyDiscardMessagesThenSilence)
{
  ASSERT_TRUE (put_empty (GST_SECOND));
  for (int i = 0; i < 40; i++)
    EXPECT_FALSE (put_empty (i % 2 ? GST_SECOND : i * GST_MSECOND));

  EXPECT_EQ (format->discarded, 40u);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_WARNING,
                "start discarding buffers"),
      1);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_WARNING, "discard buffer,"),
      29);
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, "start discarding"), 1);

  // Later buffers are stored again; silence does not reset.
  EXPECT_TRUE (put_empty (2 * GST_SECOND));
  EXPECT_FALSE (put_empty (GST_SECOND));
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_WARNING, "discard"), 30);
  EXPECT_EQ (format->discarded, 41u);
}

TEST_F (StorageTest, StoringLogsThePutAndStatusLines)
{
  set_cache_debug_level (GST_LEVEL_LOG);
  ASSERT_TRUE (put_empty (GST_SECOND, TRUE));
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_DEBUG,
                ", size 0, key 1, pts 0:00:01.000000000, delta"),
      1);
  EXPECT_EQ (logs ().count_gst_in ("cache", GST_LEVEL_LOG,
                "gst_cache_format_add_unlocked", "adding "),
      1);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_LOG,
                "key 1, refcount 2, 1 buffers, 0 of 0 bytes unused"),
      1);
  ASSERT_TRUE (put_empty (2 * GST_SECOND, FALSE));
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_DEBUG,
                "pts 0:00:02.000000000, no delta"),
      1);
}

// ----- what is stored -----

TEST_F (StorageTest, ABufferWithoutMemoryIsStoredAsTheWritersOwnBuffer)
{
  GstBuffer *buf = gst_buffer_new ();
  GST_BUFFER_PTS (buf) = 5;
  ASSERT_TRUE (put (buf));
  EXPECT_EQ (stored_at (0), buf);
  EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (buf), 2);
  EXPECT_EQ (format->size, 0u);
  EXPECT_EQ (format->unused_bytes, 0u);
  gst_buffer_unref (buf);
}

TEST (BufferTimestampCompare, UnsignedOrderWithNoneAsTheGreatest)
{
  struct
  {
    GstClockTime pts, timestamp;
    gint expected;
  } cases[] = {
    { 10, 10, 0 },
    { 10, 20, -1 },
    { 20, 10, 1 },
    { 0, NONE, -1 },
    { NONE, 0, 1 },
    { NONE, NONE, 0 },
    { NONE - 1, NONE, -1 },
    { G_GUINT64_CONSTANT (1) << 63, 1, 1 },
  };
  for (auto &c : cases) {
    SCOPED_TRACE (::testing::Message () << c.pts << " vs " << c.timestamp);
    GstBuffer *buf = gst_buffer_new ();
    GST_BUFFER_PTS (buf) = c.pts;
    GstClockTime ts = c.timestamp;
    EXPECT_EQ (buffer_timestamp_compare (buf, NULL, &ts), c.expected);
    gst_buffer_unref (buf);
  }
}
