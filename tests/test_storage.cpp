// SPDX-License-Identifier: LicenseRef-Proprietary
// Buffer storage: the order check and its discard messages, what put_buffer
// stores (the writer's buffer, a copy, a mix sharing cache memory), trimming,
// and the removal of stored buffers from the counts.
#include "cache_test.h"

#include "gstcachememory-private.h"

#include <errno.h>
#include <fcntl.h>

#include <string>
#include <vector>

using namespace cachetest;

namespace {

constexpr GstClockTime NONE = GST_CLOCK_TIME_NONE;

// A memory whose bytes cannot be read while this object lives, as it holds
// it locked for writing: a copy of it fails. Declared before the buffers
// that take it, so that it lets go after them.
struct UnreadableMemory
{
  UnreadableMemory () : mem (gst_allocator_alloc (NULL, 64, NULL))
  {
    EXPECT_TRUE (gst_memory_lock (mem, GST_LOCK_FLAG_WRITE));
  }
  ~UnreadableMemory ()
  {
    gst_memory_unlock (mem, GST_LOCK_FLAG_WRITE);
    gst_memory_unref (mem);
  }
  // A reference for a buffer to take over.
  GstMemory *take () { return gst_memory_ref (mem); }
  GstMemory *mem;
};

class StorageTest : public FormatTest
{
protected:
  // Stores a buffer without memory at pts; returns what put_buffer said.
  gboolean put_empty (GstClockTime pts, bool delta = false)
  {
    GstBuffer *buf = empty_buffer (pts, delta);
    gboolean stored = ops ()->put_buffer (cache, format, buf);
    gst_buffer_unref (buf);
    return stored;
  }

  gboolean put (GstBuffer *buf)
  {
    return ops ()->put_buffer (cache, format, buf);
  }

  GstBuffer *stored_at (guint index)
  {
    g_mutex_lock (&format->lock);
    GstBuffer *buf = gst_cache_format_at (format,
        gst_cache_format_first (format) + index);
    g_mutex_unlock (&format->lock);
    return buf;
  }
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
    // An untimed buffer is dropped and counted; the stream goes on after it.
    { "untimed buffers in between", { 10, NONE, NONE, 5, 20 },
        { true, false, false, false, true }, { 10, 20 }, 3 },
    { "untimed first", { NONE, 0 }, { false, true }, { 0 }, 1 },
    { "zero then one", { 0, 1 }, { true, true }, { 0, 1 }, 0 },
  };

  gulong key = 100;
  for (const OrderCase &c : cases) {
    SCOPED_TRACE (c.name);
    GstCacheFormat *f = ops ()->create_format (cache, key++);
    for (size_t i = 0; i < c.pts.size (); i++) {
      GstBuffer *buf = empty_buffer (c.pts[i]);
      EXPECT_EQ (ops ()->put_buffer (cache, f, buf), (gboolean) c.stored[i])
          << "at buffer " << i;
      gst_buffer_unref (buf);
    }
    std::vector<GstClockTime> kept;
    for (GstCachePos it = gst_cache_format_first (f);
         !gst_cache_format_is_end (f, it); it++)
      kept.push_back (GST_BUFFER_PTS (gst_cache_format_at (f, it)));
    EXPECT_EQ (kept, c.kept);
    EXPECT_EQ (f->n_buffers, (guint) c.kept.size ());
    EXPECT_EQ (f->discarded, c.discarded);
    gst_cache_format_unref (f);
    logs ().take_glib (G_LOG_LEVEL_WARNING, "start discarding buffers");
    logs ().take_glib (G_LOG_LEVEL_WARNING, "buffer without timestamp");
  }
}

TEST_F (StorageTest, FirstDiscardWarnsTwiceWithTheCapsThenPerBufferWithDiff)
{
  g_autoptr (GstCaps) caps =
      gst_caps_from_string ("video/x-h264, width=(int)640");
  gst_cache_format_set_caps (format, caps);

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

TEST_F (StorageTest, TheApplicationsDiscardWarningHasNoLogDomain)
{
  ASSERT_TRUE (put_empty (10));
  EXPECT_FALSE (put_empty (10));
  EXPECT_EQ (logs ().count_glib_in ("", G_LOG_LEVEL_WARNING,
                 "start discarding buffers"),
      1);
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING,
                 "Cache format with caps 'NULL'"),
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

// ----- streams in decode order -----

namespace {

struct Timed
{
  GstClockTime dts, pts;
  bool delta;
};

GstBuffer *
timed_buffer (const Timed &t)
{
  GstBuffer *buf = empty_buffer (t.pts, t.delta);
  GST_BUFFER_DTS (buf) = t.dts;
  return buf;
}

} // namespace

TEST_F (StorageTest, DecodeOrderWithBFramesIsStoredWholeByDts)
{
  // I P B B P B B as an encoder with two B-frames emits them: the DTS rises
  // by one frame each, the PTS goes back and forth.
  const std::vector<Timed> stream = {
    { 100, 120, false },
    { 110, 150, true },
    { 120, 130, true },
    { 130, 140, true },
    { 140, 180, true },
    { 150, 160, true },
    { 160, 170, true },
  };
  for (const Timed &t : stream) {
    GstBuffer *buf = timed_buffer (t);
    EXPECT_TRUE (put (buf)) << "dts " << t.dts << " pts " << t.pts;
    gst_buffer_unref (buf);
  }
  EXPECT_EQ (format->discarded, 0u);
  ASSERT_EQ (format->n_buffers, (guint) stream.size ());
  for (guint i = 0; i < stream.size (); i++) {
    EXPECT_EQ (GST_BUFFER_DTS (stored_at (i)), stream[i].dts);
    EXPECT_EQ (GST_BUFFER_PTS (stored_at (i)), stream[i].pts);
  }

  // The order check works on the DTS too: a DTS going back is discarded,
  // whatever its PTS, and a buffer without DTS is ordered by its PTS.
  GstBuffer *back = timed_buffer ({ 155, 500, true });
  EXPECT_FALSE (put (back));
  gst_buffer_unref (back);
  EXPECT_EQ (format->discarded, 1u);
  EXPECT_EQ (
      logs ().take_glib (G_LOG_LEVEL_WARNING,
          "greater pts, start discarding buffers, diff 0:00:00.000000005"),
      1);
  EXPECT_TRUE (put_empty (165));
  EXPECT_FALSE (put_empty (162));
  EXPECT_EQ (format->n_buffers, (guint) stream.size () + 1);
}

TEST_F (StorageTest, ABufferLostOnItsWayInLeavesAHoleInTheStoredNumbers)
{
  auto put_timed = [&] (GstClockTime pts, gsize size, guint seed) {
    GstBuffer *buf = buffer_of (pts, { system_memory (size, seed) });
    gboolean stored = put (buf);
    gst_buffer_unref (buf);
    return stored;
  };
  auto seq_at = [&] (GstClockTime pts) {
    GstBuffer *out = ops ()->get_next_buffer (cache, format, pts - 1);
    EXPECT_NE (out, nullptr);
    if (out == nullptr)
      return (guint64) 0;
    EXPECT_EQ (GST_BUFFER_PTS (out), pts);
    const guint64 seq = gst_cache_buffer_stored_seq (out);
    gst_buffer_unref (out);
    return seq;
  };

  ASSERT_TRUE (put_timed (10, 100, 1));
  // An untimed buffer is no part of the stream: no hole.
  EXPECT_FALSE (put_empty (NONE, true));
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, "without timestamp"), 1);
  ASSERT_TRUE (put_timed (20, 100, 2));
  EXPECT_EQ (seq_at (20), seq_at (10) + 1);
  // A memory that cannot be read cannot be copied in: a frame is lost.
  {
    UnreadableMemory unreadable;
    g_autoptr (GstBuffer) lost = buffer_of (30, { unreadable.take () });
    EXPECT_FALSE (put (lost));
  }
  ASSERT_TRUE (put_timed (40, 100, 4));
  EXPECT_EQ (seq_at (40), seq_at (20) + 2)
      << "the lost frame shows as a gap in the stored numbers";
}

TEST_F (StorageTest, AnUntimedBufferIsDroppedWithAWarningAndStorageGoesOn)
{
  ASSERT_TRUE (put_empty (10));
  EXPECT_FALSE (put_empty (NONE, true));
  EXPECT_EQ (format->discarded, 1u);
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING,
                 "Cache format with caps 'NULL' got a buffer without "
                 "timestamp, dropping it"),
      1);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_WARNING,
                 "without timestamp for key 1"),
      1);

  // The stream goes on after it, and readers read on past it.
  EXPECT_TRUE (put_empty (20, true));
  EXPECT_FALSE (put_empty (NONE, true));
  EXPECT_TRUE (put_empty (30, true));
  EXPECT_EQ (format->discarded, 2u);
  EXPECT_EQ (format->n_buffers, 3u);
  // The application hears of the first discard of a format only.
  EXPECT_EQ (logs ().count_glib (G_LOG_LEVEL_WARNING, "without timestamp"), 1);

  g_autoptr (GstBuffer) out = ops ()->get_next_buffer (cache, format, 20);
  ASSERT_NE (out, nullptr);
  EXPECT_EQ (GST_BUFFER_PTS (out), 30u);

  // Nothing is copied for it: foreign memory of an untimed buffer never
  // becomes cache memory.
  const guint size = cache_size ();
  GstBuffer *foreign = buffer_of (NONE, { system_memory (100, 1) });
  EXPECT_FALSE (put (foreign));
  gst_buffer_unref (foreign);
  EXPECT_EQ (cache_size (), size);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_WARNING,
                 "copying non-cache memory"),
      0);
  EXPECT_EQ (format->discarded, 3u);
}

TEST_F (StorageTest, AnX264StreamWithBFramesIsStoredWholeInDecodeOrder)
{
  for (const char *element : { "x264enc", "h264parse" }) {
    g_autoptr (GstElementFactory) factory = gst_element_factory_find (element);
    if (factory == nullptr)
      GTEST_SKIP () << element << " is missing (Debian packages "
                    << "gstreamer1.0-plugins-ugly and gstreamer1.0-plugins-bad,"
                    << " see scripts/install-deps.sh)";
  }
  constexpr guint kFrames = 220;
  g_autoptr (GstElement) pipeline = gst_parse_launch (
      "videotestsrc num-buffers=220 "
      "! video/x-raw,width=320,height=240,framerate=30/1 "
      "! x264enc bframes=2 key-int-max=30 ! h264parse ! cachesink key=5",
      NULL);
  ASSERT_NE (pipeline, nullptr);
  ASSERT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  g_autoptr (GstMessage) msg = gst_bus_timed_pop_filtered (bus,
      120 * GST_SECOND, (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE (msg, nullptr) << "the pipeline did not finish";
  EXPECT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_EOS);

  g_autoptr (GstCacheFormat) f = ops ()->get_format (cache, 5, NULL);
  ASSERT_NE (f, nullptr);
  EXPECT_EQ (f->discarded, 0u);
  EXPECT_EQ (f->n_buffers, kFrames) << "every encoded frame is stored";

  // A reader gets them all in decode order, PTS and DTS as encoded; the
  // PTS going back shows that B-frames were there.
  guint read = 0, pts_back = 0, key_units = 0;
  GstClockTime position = 0, last_pts = 0;
  while (GstBuffer *out = ops ()->get_next_buffer (cache, f, position)) {
    EXPECT_TRUE (GST_BUFFER_DTS_IS_VALID (out));
    EXPECT_TRUE (GST_BUFFER_PTS_IS_VALID (out));
    EXPECT_TRUE (read == 0 || GST_BUFFER_DTS (out) > position);
    if (read > 0 && GST_BUFFER_PTS (out) < last_pts)
      pts_back++;
    if (!GST_BUFFER_FLAG_IS_SET (out, GST_BUFFER_FLAG_DELTA_UNIT))
      key_units++;
    position = GST_BUFFER_DTS (out);
    last_pts = GST_BUFFER_PTS (out);
    read++;
    gst_buffer_unref (out);
  }
  EXPECT_EQ (read, kFrames);
  EXPECT_GT (pts_back, kFrames / 4) << "no B-frames in the stream";
  EXPECT_GE (key_units, kFrames / 30);

  gst_element_set_state (pipeline, GST_STATE_NULL);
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
  g_autoptr (GstBuffer) buf = empty_buffer (5);
  ASSERT_TRUE (put (buf));
  EXPECT_EQ (stored_at (0), buf);
  EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (buf), 2);
  EXPECT_EQ (format->size, 0u);
  EXPECT_EQ (gst_cache_format_unused_bytes (format), 0u);
}

// The search by time compares unsigned: a time past 2^63 is late, not
// negative, and GST_CLOCK_TIME_NONE is later than every stored buffer.
TEST_F (StorageTest, TheSearchByTimeFindsTheFirstLaterBufferInUnsignedOrder)
{
  const GstClockTime big = G_GUINT64_CONSTANT (1) << 63;
  struct
  {
    GstClockTime timestamp;
    guint expected; // index of the first later stored buffer; 3: the end
  } cases[] = {
    { 0, 0 },
    { 9, 0 },
    { 10, 1 },
    { 15, 1 },
    { 20, 2 },
    { big - 1, 2 },
    { big, 3 },
    { NONE - 1, 3 },
    { NONE, 3 },
  };
  {
    gstcache::MutexLock guard (&format->lock);
    EXPECT_TRUE (gst_cache_format_is_end (format,
        gst_cache_format_search_later (format, 0)))
        << "an empty store has nothing later";
  }
  for (GstClockTime pts : { (GstClockTime) 10, (GstClockTime) 20, big })
    ASSERT_TRUE (put_empty (pts));
  gstcache::MutexLock guard (&format->lock);
  for (auto &c : cases) {
    SCOPED_TRACE (::testing::Message () << c.timestamp);
    EXPECT_EQ (gst_cache_format_search_later (format, c.timestamp) -
            gst_cache_format_first (format),
        c.expected);
  }
}

// ----- cache memory -----

namespace {

gsize
maxsize_of (GstMemory *mem)
{
  gsize maxsize = 0;
  gst_memory_get_sizes (mem, NULL, &maxsize);
  return maxsize;
}

} // namespace

TEST_F (StorageTest, AllCacheMemoryIsStoredAsTheWritersOwnBufferWithoutACopy)
{
  const guint page = gst_cache_page_size ();
  g_autoptr (GstBuffer) buf = buffer_of (10,
      { cache_memory (page, 1), cache_memory (3 * page, 2) });
  const guint before = cache_size ();
  ASSERT_EQ (before, 4 * page);

  ASSERT_TRUE (put (buf));
  EXPECT_EQ (stored_at (0), buf);
  EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (buf), 2);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_WARNING, "copying"), 0);
  // Appending changes no total: the allocation counted these bytes already.
  EXPECT_EQ (cache_size (), before);
  EXPECT_EQ (format->size, 4 * page);
  EXPECT_EQ (gst_cache_format_unused_bytes (format), 4 * page);

  // The stored blocks no longer leave the total when they are freed: only
  // their removal from the format deducts them, once (the fixture's final
  // check would see a wrapped size otherwise).
  g_clear_pointer (&buf, gst_buffer_unref);
  EXPECT_EQ (cache_size (), before);
}

TEST_F (StorageTest, ForeignMemoryIsCopiedIntoCacheMemoryWithTheMetadata)
{
  set_cache_debug_level (GST_LEVEL_INFO);
  g_autoptr (GstBuffer) buf = buffer_of (10, { system_memory (10000, 3) });
  GST_BUFFER_DURATION (buf) = 40;
  GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
  const std::string expected = bytes_of (gst_buffer_peek_memory (buf, 0));

  ASSERT_TRUE (put (buf));
  // The normal case for encoders' output: no warning, a note once.
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_WARNING,
                 "copying non-cache memory"),
      0);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_INFO,
                 "copying non-cache memory to cache memory for key"),
      1);
  GstBuffer *stored = stored_at (0);
  EXPECT_NE (stored, buf);
  EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (buf), 1);
  EXPECT_EQ (GST_BUFFER_PTS (stored), 10u);
  EXPECT_EQ (GST_BUFFER_DURATION (stored), 40u);
  EXPECT_TRUE (GST_BUFFER_FLAG_IS_SET (stored, GST_BUFFER_FLAG_DELTA_UNIT));
  ASSERT_EQ (gst_buffer_n_memory (stored), 1u);
  GstMemory *copy = gst_buffer_peek_memory (stored, 0);
  EXPECT_TRUE (gst_cache_memory_is_root (copy));
  EXPECT_EQ (bytes_of (copy), expected);
  EXPECT_EQ (cache_size (), gst_cache_page_round (10000));
  EXPECT_EQ (format->size, gst_cache_page_round (10000));
}

TEST_F (StorageTest, AMixedBufferIsStoredAsANewBufferSharingTheVeryCacheMemory)
{
  GstMemory *cmem = cache_memory (5000, 4);
  g_autoptr (GstBuffer) buf = buffer_of (10, { system_memory (3000, 5), cmem });
  const std::string foreign = bytes_of (gst_buffer_peek_memory (buf, 0));

  ASSERT_TRUE (put (buf));
  GstBuffer *stored = stored_at (0);
  EXPECT_NE (stored, buf);
  ASSERT_EQ (gst_buffer_n_memory (stored), 2u);
  GstMemory *copy = gst_buffer_peek_memory (stored, 0);
  EXPECT_TRUE (gst_cache_memory_is_root (copy));
  EXPECT_EQ (bytes_of (copy), foreign);
  // The same object, not a copy: writer's and stored buffer share it.
  EXPECT_EQ (gst_buffer_peek_memory (stored, 1), cmem);
  EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (cmem), 2);
  EXPECT_EQ (format->size,
      gst_cache_page_round (3000) + gst_cache_page_round (5000));

  // The writer lets its buffer go first; the shared block stays stored.
  g_clear_pointer (&buf, gst_buffer_unref);
  EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (cmem), 1);
  EXPECT_EQ (cache_size (), format->size);
}

TEST_F (StorageTest, CacheMemoryIsTrimmedBeforeTheAppend)
{
  const guint page = gst_cache_page_size ();
  GstMemory *mem = cache_memory (3 * page, 6);
  // Only the first 100 bytes are in use now; the block is not mapped, so
  // nothing has trimmed it yet.
  gst_memory_resize (mem, 0, 100);
  ASSERT_EQ (maxsize_of (mem), 3 * page);
  ASSERT_EQ (cache_size (), 3 * page);

  set_cache_debug_level (GST_LEVEL_LOG);
  g_autoptr (GstBuffer) buf = buffer_of (10, { mem });
  ASSERT_TRUE (put (buf));
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_LOG, "resized memory 0"), 1);
  EXPECT_EQ (maxsize_of (mem), page);
  EXPECT_EQ (format->size, page);
  EXPECT_EQ (cache_size (), page);
}

TEST_F (StorageTest, ADiscardedBufferKeepsItsTrimAndItsCopyIsReleased)
{
  const guint page = gst_cache_page_size ();
  ASSERT_TRUE (put_empty (20));

  GstMemory *mem = cache_memory (3 * page, 7);
  gst_memory_resize (mem, 0, 100);
  g_autoptr (GstBuffer) late = buffer_of (10,
      { system_memory (10000, 8), mem });
  EXPECT_FALSE (put (late));
  logs ().take_glib (G_LOG_LEVEL_WARNING, "start discarding");
  // The copy of the foreign memory is gone; the block stays trimmed.
  EXPECT_EQ (maxsize_of (mem), page);
  EXPECT_EQ (cache_size (), page);
  EXPECT_EQ (format->n_buffers, 1u);
  EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (mem), 1);

  // Nothing of the discarded attempt sticks to the block: a later buffer
  // stores it as it is.
  gst_memory_ref (mem);
  g_clear_pointer (&late, gst_buffer_unref);
  g_autoptr (GstBuffer) later = buffer_of (30, { mem });
  ASSERT_TRUE (put (later));
  EXPECT_EQ (stored_at (1), later);
  EXPECT_EQ (cache_size (), page);
}

// A block that is stored already must not be stored as it is a second time:
// its bytes would be counted, and later deducted, twice.
TEST_F (StorageTest, ABlockThatIsStoredAlreadyIsCopied)
{
  const guint page = gst_cache_page_size ();
  enum class Where
  {
    SAME_FORMAT,
    OTHER_FORMAT,
    SAME_BUFFER
  };
  const struct
  {
    const char *name;
    Where where;
  } cases[] = {
    { "a duplicated frame", Where::SAME_FORMAT },
    { "a buffer fed to two sinks", Where::OTHER_FORMAT },
    { "one block twice in a buffer", Where::SAME_BUFFER },
  };

  gulong key = 100;
  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    g_autoptr (GstCacheFormat) f = ops ()->create_format (cache, key++);
    g_autoptr (GstCacheFormat) g = ops ()->create_format (cache, key++);
    const guint before = cache_size ();
    GstMemory *mem = cache_memory (page, 9);
    g_autoptr (GstBuffer) first = buffer_of (10, { mem });
    g_autoptr (GstBuffer) second = NULL;
    GstCacheFormat *target = c.where == Where::OTHER_FORMAT ? g : f;
    if (c.where == Where::SAME_BUFFER) {
      second = buffer_of (20, { gst_memory_ref (mem), gst_memory_ref (mem) });
    } else {
      ASSERT_TRUE (ops ()->put_buffer (cache, f, first));
      // What a rate converter does: a new buffer over the same memory.
      second = gst_buffer_copy (first);
      GST_BUFFER_PTS (second) = 20;
    }

    ASSERT_TRUE (ops ()->put_buffer (cache, target, second));
    GstBuffer *stored = gst_cache_format_newest (target);
    const guint n = gst_buffer_n_memory (stored);
    EXPECT_EQ (n, gst_buffer_n_memory (second));
    // Exactly one stored occurrence of the block, the others are copies.
    guint occurrences = 0;
    for (GstCacheFormat *h : { f, g })
      for (GstCachePos it = gst_cache_format_first (h);
           !gst_cache_format_is_end (h, it); it++) {
        GstBuffer *b = gst_cache_format_at (h, it);
        for (guint i = 0; i < gst_buffer_n_memory (b); i++) {
          GstMemory *m = gst_buffer_peek_memory (b, i);
          occurrences += m == mem;
          EXPECT_TRUE (gst_cache_memory_is_root (m));
          EXPECT_EQ (bytes_of (m), bytes_of (mem));
        }
      }
    EXPECT_EQ (occurrences, 1u);

    EXPECT_EQ (cache_size () - before, f->size + g->size);
  }
}

TEST_F (StorageTest,
    SharesAndHandedOutClonesAreCopiedSoAReadersOutputIsReStorable)
{
  GstMemory *mem = cache_memory (8000, 10);
  g_autoptr (GstBuffer) original = buffer_of (10, { mem });
  ASSERT_TRUE (put (original));

  // What a cachesrc would push into a cachesink under another key.
  g_autoptr (GstBuffer) handed_out = ops ()->get_next_buffer (cache, format, 0);
  ASSERT_NE (handed_out, nullptr);
  g_autoptr (GstBuffer) share = buffer_of (10,
      { gst_memory_share (mem, 100, 2000) });

  const struct
  {
    const char *name;
    GstBuffer *buf;
    std::string expected;
  } cases[] = {
    { "a hand-out's clone", handed_out, bytes_of (mem) },
    { "a share", share, bytes_of (mem).substr (100, 2000) },
  };

  gulong key = 100;
  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    g_autoptr (GstCacheFormat) f = ops ()->create_format (cache, key++);
    const guint before = cache_size ();
    ASSERT_TRUE (ops ()->put_buffer (cache, f, c.buf));
    GstBuffer *stored = gst_cache_format_oldest (f);
    EXPECT_NE (stored, c.buf);
    GstMemory *copy = gst_buffer_peek_memory (stored, 0);
    EXPECT_NE (copy, gst_buffer_peek_memory (c.buf, 0));
    EXPECT_TRUE (gst_cache_memory_is_root (copy));
    EXPECT_EQ (bytes_of (copy), c.expected);
    // The copy's bytes are new in the total, and counted in the format.
    EXPECT_EQ (cache_size () - before, f->size);
    EXPECT_EQ (f->size, gst_cache_page_round ((guint) c.expected.size ()));

    // The copy is a stored block like any other: it can be handed out.
    g_autoptr (GstBuffer) again = ops ()->get_next_buffer (cache, f, 0);
    ASSERT_NE (again, nullptr);
    EXPECT_EQ (bytes_of (gst_buffer_peek_memory (again, 0)), c.expected);
  }
}

namespace {

int
fail_reservation (int fd, int mode, off_t offset, off_t len)
{
  // Room for one page, not for more.
  if (mode == FALLOC_FL_KEEP_SIZE && len > (off_t) gst_cache_page_size ()) {
    errno = ENOSPC;
    return -1;
  }
  return gst_cache_file_ops_system ()->fallocate (fd, mode, offset, len);
}

int
report_tarn (int fd, struct statfs *buf)
{
  int r = gst_cache_file_ops_system ()->fstatfs (fd, buf);
  buf->f_type = CACHE_TARN_MAGIC;
  return r;
}

} // namespace

TEST_F (StorageTest, AFailedCopyStoresNothingAndReleasesThePartialCopy)
{
  const struct
  {
    const char *name;
    gsize foreign_size;
    bool full_file;
    const char *error;
  } cases[] = {
    { "memory that cannot be mapped", 0, false, "failed to map buffer" },
    { "no space for the block", 12000, true, "could not allocate 12000 bytes" },
  };

  GstCacheFileOps full = *gst_cache_file_ops_system ();
  full.fstatfs = report_tarn;
  full.fallocate = fail_reservation;

  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    logs ().clear_gst ();
    GstMemory *own = cache_memory (1000, 11);
    UnreadableMemory unreadable;
    // A first foreign memory that is copied before the failing one.
    g_autoptr (GstBuffer) buf = buffer_of (10 + format->n_buffers,
        { own, system_memory (2000, 12),
            c.foreign_size ? gst_allocator_alloc (NULL, c.foreign_size, NULL)
                           : unreadable.take () });
    const guint before = cache_size ();

    if (c.full_file) {
      // Reopen the backing file on a file system that reserves space for
      // each block and has room left for a small one only.
      gst_cache_file_ops_set (&full);
      g_object_set (cache, "directory", "/tmp", NULL);
    }
    EXPECT_FALSE (put (buf));
    if (c.full_file) {
      gst_cache_file_ops_set (NULL);
      g_object_set (cache, "directory", "/tmp", NULL);
    }

    EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_ERROR, c.error), 1);
    EXPECT_EQ (logs ().count_gst ("cachememory", GST_LEVEL_ERROR,
                   "could not fallocate"),
        c.full_file ? 1 : 0);
    EXPECT_EQ (format->n_buffers, 0u);
    // Counted and reported like any other refused buffer.
    EXPECT_EQ (format->discarded, 1u);
    EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING,
                   "got a buffer that could not be copied into cache memory"),
        1);
    EXPECT_EQ (format->size, 0u);
    // Only the writer's own block is left in the total.
    EXPECT_EQ (cache_size (), before);

    // The writer's block was not taken: a later buffer stores it as it is.
    gst_memory_ref (own);
    g_clear_pointer (&buf, gst_buffer_unref);
    g_autoptr (GstBuffer) next = buffer_of (100, { own });
    EXPECT_TRUE (put (next));
    EXPECT_EQ (stored_at (0), next);
    g_clear_pointer (&next, gst_buffer_unref);
    // Start the next case on an empty format again.
    drop_all_formats ();
    gst_cache_format_unref (format);
    format = ops ()->create_format (cache, 1);
  }
}

TEST_F (StorageTest, RemovalDeductsTheMaxsizeSumFromTheFormatAndTheTotalOnce)
{
  const guint page = gst_cache_page_size ();
  g_autoptr (GstBuffer) a = buffer_of (10,
      { cache_memory (page, 13), cache_memory (2 * page, 14) });
  g_autoptr (GstBuffer) b = buffer_of (20, { cache_memory (page, 15) });
  ASSERT_TRUE (put (a));
  ASSERT_TRUE (put (b));
  g_clear_pointer (&a, gst_buffer_unref);
  g_clear_pointer (&b, gst_buffer_unref);
  ASSERT_EQ (cache_size (), 4 * page);

  set_cache_debug_level (GST_LEVEL_LOG);
  g_mutex_lock (&format->lock);
  GstBuffer *oldest = gst_cache_format_unlink_unlocked (format,
      gst_cache_format_first (format));
  gst_cache_format_remove_unlocked (format, oldest);
  g_mutex_unlock (&format->lock);

  EXPECT_EQ (format->n_buffers, 1u);
  EXPECT_EQ (format->size, page);
  EXPECT_EQ (gst_cache_format_unused_bytes (format), page);
  EXPECT_EQ (cache_size (), page);
  EXPECT_EQ (logs ().count_gst_in ("cache", GST_LEVEL_DEBUG, "add_size",
                 "size " + std::to_string (page)),
      1);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_LOG,
                 "key 1, refcount 2, 1 buffers, " + std::to_string (page) +
                     " of " + std::to_string (page) + " bytes unused"),
      1);
}

// A foreign memory larger than one block is copied whole into as many
// blocks as it needs, and a reader gets every byte back in order.
TEST_F (StorageTest, AForeignMemoryLargerThanABlockIsStoredInSeveralBlocks)
{
  const struct
  {
    const char *name;
    gsize size;
    guint blocks;
  } cases[] = {
    { "one block exactly", CACHE_MAX_FILE_SIZE, 1 },
    { "one byte more", CACHE_MAX_FILE_SIZE + 1, 2 },
    { "70 MiB", 70u << 20, 2 },
  };
  GstClockTime pts = 10;
  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    GstMemory *own = cache_memory (1000, 21);
    GstMemory *foreign = system_memory (c.size, 22);
    g_autoptr (GstBuffer) buf = buffer_of (pts, { own, foreign });
    ASSERT_TRUE (put (buf));
    logs ().clear_gst ();

    g_autoptr (GstBuffer) out = ops ()->get_next_buffer (cache, format,
        pts - 1);
    ASSERT_NE (out, nullptr);
    ASSERT_EQ (gst_buffer_n_memory (out), 1 + c.blocks);
    EXPECT_TRUE (holds_pattern (gst_buffer_peek_memory (out, 0), 21, 1000));
    EXPECT_EQ (gst_buffer_get_size (out), 1000 + c.size);
    GstMapInfo map;
    ASSERT_TRUE (gst_memory_map (foreign, &map, GST_MAP_READ));
    EXPECT_EQ (gst_buffer_memcmp (out, 1000, map.data, map.size), 0)
        << "the stored bytes differ from the written ones";
    gst_memory_unmap (foreign, &map);
    pts += 10;
  }
  EXPECT_EQ (format->discarded, 0u);
}

// ----- the ends of the stored sequence -----

// The format's ring keeps its oldest and newest stored buffer and the order
// of the rest, for the store's order check and the readers at the live
// edge: they must follow every removal, wherever it takes a buffer from
// (the middle closes from either side), and every later store.
TEST_F (StorageTest, TheEndsFollowRemovalsFromEitherEndAndTheMiddle)
{
  struct Case
  {
    const char *name;
    std::vector<guint> removals; // indexes in the sequence at that moment
  } cases[] = {
    { "oldest first", { 0, 0, 0, 0 } },
    { "newest first", { 3, 2, 1, 0 } },
    { "middle, then the ends", { 1, 1, 1, 0 } },
    { "newer half of the middle", { 2, 1, 0, 0 } },
    { "alternating ends", { 0, 2, 0, 0 } },
  };
  GstClockTime pts = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    std::vector<GstClockTime> model;
    for (int i = 0; i < 4; i++, pts += 10) {
      ASSERT_TRUE (put_empty (pts));
      model.push_back (pts);
    }
    for (guint index : c.removals) {
      {
        gstcache::MutexLock guard (&format->lock);
        gst_cache_format_remove_unlocked (format,
            gst_cache_format_unlink_unlocked (format,
                gst_cache_format_first (format) + index));
      }
      model.erase (model.begin () + index);
      gstcache::MutexLock guard (&format->lock);
      std::vector<GstClockTime> stored;
      for (GstCachePos it = gst_cache_format_first (format);
           !gst_cache_format_is_end (format, it); it++)
        stored.push_back (GST_BUFFER_PTS (gst_cache_format_at (format, it)));
      EXPECT_EQ (stored, model);
      if (model.empty ()) {
        EXPECT_EQ (gst_cache_format_oldest (format), nullptr);
        EXPECT_EQ (gst_cache_format_newest (format), nullptr);
        continue;
      }
      EXPECT_EQ (GST_BUFFER_PTS (gst_cache_format_oldest (format)),
          model.front ());
      GstBuffer *newest = gst_cache_format_newest (format);
      EXPECT_EQ (GST_BUFFER_PTS (newest), model.back ());
    }
    // Emptied, the store takes any time later than what it had, and
    // serves it as its newest buffer.
    ASSERT_TRUE (put_empty (pts));
    g_autoptr (GstBuffer) next = ops ()->get_next_buffer (cache, format, 0);
    ASSERT_NE (next, nullptr);
    EXPECT_EQ (GST_BUFFER_PTS (next), pts);
    EXPECT_FALSE (put_empty (pts)) << "an equal time passed the order check";
    logs ().take_glib (G_LOG_LEVEL_WARNING, "equal pts");
    pts += 10;
    {
      gstcache::MutexLock guard (&format->lock);
      gst_cache_format_remove_unlocked (format,
          gst_cache_format_unlink_unlocked (format,
              gst_cache_format_first (format)));
    }
  }
}

// Positions kept across calls (the readers' search hint, pruning's resume
// points) stay on their buffers when a removal moves the records around
// them, and go when their own buffer goes. A stale position would hand a
// follower the wrong buffer or make pruning resume past unvisited ones.
TEST_F (StorageTest, KeptPositionsFollowTheirBuffersThroughRemovals)
{
  struct Case
  {
    guint removed; // index of six stored buffers
    guint kept;    // index a position was kept at; -1: none is left
    gint expected; // index of the buffer it names afterwards, -1: cleared
  } cases[] = {
    { 1, 0, 0 },  // the older side closes the gap: it moves
    { 1, 3, 3 },  // the newer side stays
    { 1, 1, -1 }, //
    { 4, 5, 5 },  // the newer side closes the gap: it moves
    { 4, 2, 2 },  //
    { 0, 3, 3 },  // the oldest goes: nothing moves
    { 5, 0, 0 },  // the newest goes
    { 5, 5, -1 }, //
  };
  GstClockTime pts = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE (testing::Message ()
        << "removed " << c.removed << ", kept " << c.kept);
    std::vector<GstBuffer *> bufs;
    for (int i = 0; i < 6; i++, pts += 10) {
      ASSERT_TRUE (put_empty (pts));
      gstcache::MutexLock guard (&format->lock);
      bufs.push_back (gst_cache_format_newest (format));
    }
    {
      gstcache::MutexLock guard (&format->lock);
      const GstCachePos kept = gst_cache_format_first (format) + c.kept;
      format->search_hint = format->last_position =
          format->most_wanted_position = kept;
      gst_cache_format_remove_unlocked (format,
          gst_cache_format_unlink_unlocked (format,
              gst_cache_format_first (format) + c.removed));
      for (GstCachePos GstCacheFormat::*field :
          { &GstCacheFormat::search_hint, &GstCacheFormat::last_position,
              &GstCacheFormat::most_wanted_position }) {
        const GstCachePos p = format->*field;
        if (c.expected < 0)
          EXPECT_EQ (p, 0u);
        else if (p == 0)
          ADD_FAILURE () << "a position on a kept buffer was cleared";
        else
          EXPECT_EQ (gst_cache_format_at (format, p), bufs[c.expected]);
      }
    }
    // A follower of the stream still gets the buffer after the one it had.
    const guint had = c.removed == 0 ? 1 : 0;
    g_autoptr (GstBuffer) next = ops ()->get_next_buffer (cache, format,
        GST_BUFFER_PTS (bufs[had]));
    ASSERT_NE (next, nullptr);
    const guint after = had + 1 == c.removed ? had + 2 : had + 1;
    EXPECT_EQ (GST_BUFFER_PTS (next), GST_BUFFER_PTS (bufs[after]));
    gstcache::MutexLock guard (&format->lock);
    while (format->ring_len > 0)
      gst_cache_format_remove_unlocked (format,
          gst_cache_format_unlink_unlocked (format,
              gst_cache_format_first (format)));
  }
}
