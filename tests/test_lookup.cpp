// SPDX-License-Identifier: LicenseRef-Proprietary
// Buffer lookup and hand-out: the four lookups over tables of stored
// streams, their waits and wake-ups, and the accounting of hand-outs.
#include "cache_test.h"

#include "gstcachememory.h"
#include "gstcacheutils.h"

#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace cachetest;

namespace {

constexpr GstClockTime NONE = GST_CLOCK_TIME_NONE;

// A lookup running on a thread of its own, with its own wakeup flag. The
// destructor interrupts it if it still waits, so a failing test never hangs.
class AsyncLookup
{
public:
  using Fn = std::function<GstBuffer *(gboolean *wakeup)>;

  AsyncLookup (GstCacheFormat *format, Fn fn, gboolean wakeup = FALSE)
      : format_ (format), wakeup_ (wakeup)
  {
    thread_ = std::thread ([this, fn] {
      result_ = fn (&wakeup_);
      done_ = true;
    });
  }

  ~AsyncLookup ()
  {
    if (thread_.joinable ()) {
      wake ();
      thread_.join ();
    }
    if (result_)
      gst_buffer_unref (result_);
  }

  bool done () const { return done_.load (); }
  bool finishes ()
  {
    return wait_until ([this] { return done (); });
  }
  void wake () { gst_cache_format_new_buffer_wakeup (format_, &wakeup_); }

  // Waits for the lookup and hands its result to the caller.
  GstBuffer *take ()
  {
    thread_.join ();
    GstBuffer *r = result_;
    result_ = nullptr;
    return r;
  }

private:
  GstCacheFormat *format_;
  gboolean wakeup_;
  GstBuffer *result_ = nullptr;
  std::atomic<bool> done_ { false };
  std::thread thread_;
};

class LookupTest : public FormatTest
{
protected:
  void put_empty (GstCacheFormat *f, GstClockTime pts, bool delta = false)
  {
    g_autoptr (GstBuffer) buf = empty_buffer (pts, delta);
    EXPECT_TRUE (ops ()->put_buffer (cache, f, buf));
  }

  // Stores a stream written as "K10 D20 D30": K key unit, D delta unit.
  void put_pattern (GstCacheFormat *f, const std::string &pattern)
  {
    std::istringstream in (pattern);
    std::string unit;
    while (in >> unit)
      put_empty (f, std::stoull (unit.substr (1)), unit[0] == 'D');
  }

  // A stream of its own, under the next free key, holding pattern.
  GstCacheFormat *stream (const std::string &pattern)
  {
    GstCacheFormat *f = ops ()->create_format (cache, next_key++);
    put_pattern (f, pattern);
    return f;
  }

  // What a writer that failed leaves in its stream.
  static void fail (GstCacheFormat *f)
  {
    g_autoptr (GError) error = g_error_new_literal (GST_STREAM_ERROR,
        GST_STREAM_ERROR_FAILED, "writer failed");
    gst_cache_format_set_error (f, error);
  }

  guint waiters (GstCacheFormat *f)
  {
    gstcache::MutexLock guard (&f->lock);
    return f->n_waiters;
  }

  GstBuffer *next (GstClockTime ts)
  {
    return ops ()->get_next_buffer (cache, format, ts);
  }
  GstBuffer *prev (GstClockTime ts)
  {
    return ops ()->get_prev_buffer (cache, format, ts);
  }

  AsyncLookup::Fn latest (GstCacheFormat *f, GstClockTime ts)
  {
    GstCache *c = cache;
    return [c, f, ts] (gboolean *w) {
      return GST_CACHE_GET_CLASS (c)->get_latest_buffer (c, f, ts, w);
    };
  }
  AsyncLookup::Fn next_wait (GstCacheFormat *f, GstClockTime ts)
  {
    GstCache *c = cache;
    return [c, f, ts] (gboolean *w) {
      return GST_CACHE_GET_CLASS (c)->get_next_buffer_wait (c, f, ts, w);
    };
  }

  // Waits until the cache has logged the message n times: the lookup that
  // logs it right before its condition wait is then waiting (the wakeup
  // flag is read under the same lock, so no wake-up can be missed).
  bool logged (const std::string &message, int n = 1)
  {
    return wait_until ([&] {
      return logs ().count_gst ("cache", GST_LEVEL_DEBUG, message) >= n;
    });
  }

  gulong next_key = 100;
};

// The pts of a hand-out, or nothing; the hand-out is dropped.
std::optional<GstClockTime>
pts_of (GstBuffer *buf)
{
  if (buf == nullptr)
    return std::nullopt;
  GstClockTime pts = GST_BUFFER_PTS (buf);
  gst_buffer_unref (buf);
  return pts;
}

} // namespace

// ----- the non-waiting lookups -----

TEST_F (LookupTest, NextAndPrevOverTenTwentyThirty)
{
  const struct
  {
    GstClockTime ts;
    std::optional<GstClockTime> next, prev;
  } cases[] = {
    { 0, 10, std::nullopt },
    { 5, 10, std::nullopt },
    { 10, 20, std::nullopt },
    { 15, 20, 10 },
    { 20, 30, 10 },
    { 25, 30, 20 },
    { 30, std::nullopt, 20 },
    { 35, std::nullopt, 30 },
    { NONE, std::nullopt, 30 },
  };

  // An empty format has nothing either way.
  for (auto &c : cases) {
    EXPECT_EQ (pts_of (next (c.ts)), std::nullopt);
    EXPECT_EQ (pts_of (prev (c.ts)), std::nullopt);
  }

  put_pattern (format, "K10 K20 K30");
  for (auto &c : cases) {
    SCOPED_TRACE (::testing::Message () << "timestamp " << c.ts);
    EXPECT_EQ (pts_of (next (c.ts)), c.next);
    EXPECT_EQ (pts_of (prev (c.ts)), c.prev);
  }
}

// Readers that follow the stream, jump back and forth and meet new stores
// in between all get what a search over the stored times gives.
TEST_F (LookupTest, NextAndPrevMatchTheStoredTimesInAnyOrderOfQuestions)
{
  std::vector<GstClockTime> times;
  auto store_up_to = [&] (GstClockTime last) {
    for (GstClockTime t = times.empty () ? 10 : times.back () + 10; t <= last;
         t += 10) {
      put_empty (format, t, t % 50 != 10);
      times.push_back (t);
    }
  };
  auto expected_next = [&] (GstClockTime ts) -> std::optional<GstClockTime> {
    for (GstClockTime t : times)
      if (t > ts)
        return t;
    return std::nullopt;
  };
  auto expected_prev = [&] (GstClockTime ts) -> std::optional<GstClockTime> {
    std::optional<GstClockTime> found;
    for (GstClockTime t : times)
      if (t < ts)
        found = t;
    return found;
  };

  store_up_to (200);
  GRand *rand = g_rand_new_with_seed (7);
  GstClockTime ts = 0;
  for (int i = 0; i < 2000; i++) {
    switch (g_rand_int_range (rand, 0, 4)) {
      case 0: // anywhere, on or between stored times
        ts = (GstClockTime) g_rand_int_range (rand, 0,
            (gint) times.back () + 20);
        break;
      case 1: // a writer stores more
        store_up_to (times.back () + 10 * g_rand_int_range (rand, 1, 4));
        break;
      default: // following: right after what the last question found
        ts = expected_next (ts).value_or (ts);
        break;
    }
    SCOPED_TRACE (::testing::Message () << "question " << i << " at " << ts);
    ASSERT_EQ (pts_of (next (ts)), expected_next (ts));
    ASSERT_EQ (pts_of (prev (ts)), expected_prev (ts));
  }
  g_rand_free (rand);
}

TEST_F (LookupTest, PrevAtNoneFindsTheNewestBufferAndAnUntimedOneIsNotStored)
{
  put_pattern (format, "K10 K20");
  // Storage drops a buffer without timestamp: it would otherwise stand as
  // the greatest time at the end and end every reader there.
  GstBuffer *untimed = empty_buffer (NONE);
  EXPECT_FALSE (ops ()->put_buffer (cache, format, untimed));
  gst_buffer_unref (untimed);
  logs ().take_glib (G_LOG_LEVEL_WARNING, "without timestamp");
  EXPECT_EQ (pts_of (prev (NONE)), 20u);
  EXPECT_EQ (pts_of (next (20)), std::nullopt);
  EXPECT_EQ (pts_of (next (NONE)), std::nullopt);
  put_empty (format, 30);
  EXPECT_EQ (pts_of (next (20)), 30u);
}

// ----- streams in decode order -----

namespace {

// I P B B P B B in decode order: DTS 100, 110 ... and the PTS of each frame.
struct Frame
{
  GstClockTime dts, pts;
  bool delta;
};
const Frame kBFrames[] = {
  { 100, 120, false },
  { 110, 150, true },
  { 120, 130, true },
  { 130, 140, true },
  { 140, 200, false },
  { 150, 160, true },
  { 160, 170, true },
};

} // namespace

class DecodeOrderTest : public LookupTest
{
protected:
  void SetUp () override
  {
    LookupTest::SetUp ();
    for (const Frame &f : kBFrames) {
      g_autoptr (GstBuffer) buf = empty_buffer (f.pts, f.delta);
      GST_BUFFER_DTS (buf) = f.dts;
      ASSERT_TRUE (ops ()->put_buffer (cache, format, buf));
    }
  }

  // The DTS and PTS of a hand-out, which is dropped.
  static std::optional<std::pair<GstClockTime, GstClockTime>>
  times_of (GstBuffer *buf)
  {
    if (buf == nullptr)
      return std::nullopt;
    auto t = std::make_pair (GST_BUFFER_DTS (buf), GST_BUFFER_PTS (buf));
    gst_buffer_unref (buf);
    return t;
  }
};

TEST_F (DecodeOrderTest,
    AReaderGetsEveryBufferInDecodeOrderWithItsTimesUnchanged)
{
  std::vector<std::pair<GstClockTime, GstClockTime>> read;
  GstClockTime position = 0;
  gboolean wakeup = FALSE;
  while (GstBuffer *out = ops ()->get_next_buffer (cache, format, position)) {
    position = GST_BUFFER_DTS (out);
    read.emplace_back (GST_BUFFER_DTS (out), GST_BUFFER_PTS (out));
    gst_buffer_unref (out);
  }
  std::vector<std::pair<GstClockTime, GstClockTime>> expected;
  for (const Frame &f : kBFrames)
    expected.emplace_back (f.dts, f.pts);
  EXPECT_EQ (read, expected);

  // The waiting lookup follows the same timeline.
  gst_cache_format_set_eos (format, TRUE);
  EXPECT_EQ (times_of (ops ()->get_next_buffer_wait (cache, format, 125,
                 &wakeup)),
      std::make_pair ((GstClockTime) 130, (GstClockTime) 140));
  EXPECT_EQ (times_of (ops ()->get_next_buffer_wait (cache, format, 160,
                 &wakeup)),
      std::nullopt);
}

TEST_F (DecodeOrderTest, LookupsSearchTheDecodeTimeline)
{
  const struct
  {
    const char *name;
    std::function<GstBuffer *()> lookup;
    std::optional<std::pair<GstClockTime, GstClockTime>> expected;
  } cases[] = {
    // By PTS the buffer after 150 would be the one at 160; by DTS it is
    // the B-frame decoded right after the P-frame.
    { "next after 110", [&] { return next (110); },
        std::make_pair ((GstClockTime) 120, (GstClockTime) 130) },
    { "prev before 140", [&] { return prev (140); },
        std::make_pair ((GstClockTime) 130, (GstClockTime) 140) },
    { "prev before 100", [&] { return prev (100); }, std::nullopt },
    { "next after 160", [&] { return next (160); }, std::nullopt },
    { "latest from 0: the newest key unit",
        [&] {
          gboolean w = FALSE;
          return ops ()->get_latest_buffer (cache, format, 0, &w);
        },
        std::make_pair ((GstClockTime) 140, (GstClockTime) 200) },
    // The newest key unit decoded after 120, although its PTS (200) and
    // that of others (150) are later than 120 too.
    { "latest after 120",
        [&] {
          gboolean w = FALSE;
          return ops ()->get_latest_buffer (cache, format, 120, &w);
        },
        std::make_pair ((GstClockTime) 140, (GstClockTime) 200) },
    { "latest after 150: the buffer after the one at 150",
        [&] {
          gboolean w = FALSE;
          return ops ()->get_latest_buffer (cache, format, 150, &w);
        },
        std::make_pair ((GstClockTime) 160, (GstClockTime) 170) },
  };
  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    EXPECT_EQ (times_of (c.lookup ()), c.expected);
  }
}

TEST_F (LookupTest, AHandOutIsANewBufferWithTheStoredMetadata)
{
  g_autoptr (GstBuffer) buf = empty_buffer (40, true);
  GST_BUFFER_DTS (buf) = 35;
  GST_BUFFER_DURATION (buf) = 10;
  GST_BUFFER_OFFSET (buf) = 7;
  GST_BUFFER_OFFSET_END (buf) = 8;
  GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DISCONT);
  g_autoptr (GstCaps) ref = gst_caps_new_empty_simple ("timestamp/x-test");
  gst_buffer_add_reference_timestamp_meta (buf, ref, 1234, 5);
  ASSERT_TRUE (ops ()->put_buffer (cache, format, buf));

  // A stored buffer without memory is handed out without memory.
  g_autoptr (GstBuffer) out = next (0);
  ASSERT_NE (out, nullptr);
  EXPECT_NE (out, buf);
  EXPECT_EQ (gst_buffer_n_memory (out), 0u);
  EXPECT_EQ (GST_BUFFER_PTS (out), 40u);
  EXPECT_EQ (GST_BUFFER_DTS (out), 35u);
  EXPECT_EQ (GST_BUFFER_DURATION (out), 10u);
  EXPECT_EQ (GST_BUFFER_OFFSET (out), 7u);
  EXPECT_EQ (GST_BUFFER_OFFSET_END (out), 8u);
  EXPECT_TRUE (GST_BUFFER_FLAG_IS_SET (out, GST_BUFFER_FLAG_DELTA_UNIT));
  EXPECT_TRUE (GST_BUFFER_FLAG_IS_SET (out, GST_BUFFER_FLAG_DISCONT));
  GstReferenceTimestampMeta *meta =
      gst_buffer_get_reference_timestamp_meta (out, NULL);
  ASSERT_NE (meta, nullptr);
  EXPECT_EQ (meta->timestamp, 1234u);
  EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (out), 1);
  EXPECT_EQ (usage_bytes (), 0u);
}

TEST_F (LookupTest, EveryLookupLogsTheBufferItHandsOut)
{
  set_cache_debug_level (GST_LEVEL_DEBUG);
  put_pattern (format, "K10 D20");
  gboolean wakeup = FALSE;
  const struct
  {
    const char *name;
    std::function<GstBuffer *()> lookup;
    const char *details;
  } cases[] = {
    { "get_next_buffer", [&] { return next (10); },
        ", size 0, key 1, pts 0:00:00.000000020, delta" },
    { "get_prev_buffer", [&] { return prev (20); },
        ", size 0, key 1, pts 0:00:00.000000010, no delta" },
    { "get_next_buffer_wait",
        [&] {
          return ops ()->get_next_buffer_wait (cache, format, 10, &wakeup);
        },
        ", size 0, key 1, pts 0:00:00.000000020, delta" },
    { "get_latest_buffer",
        [&] { return ops ()->get_latest_buffer (cache, format, 0, &wakeup); },
        ", size 0, key 1, pts 0:00:00.000000010, no delta" },
  };
  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    logs ().clear_gst ();
    g_autoptr (GstBuffer) out = c.lookup ();
    ASSERT_NE (out, nullptr);
    EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_DEBUG, "found buffer "),
        1);
    EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_DEBUG, c.details), 1);
  }
}

// ----- get_latest_buffer -----

struct LatestCase
{
  const char *stored;
  GstClockTime ts;
  std::optional<GstClockTime> expected; // nothing: the lookup waits
  const char *wait_message;             // what it logs before waiting
};

TEST_F (LookupTest, LatestOverKeyAndDeltaMixes)
{
  const LatestCase cases[] = {
    // timestamp 0: the newest key unit, whatever its pts
    { "K10 D20", 0, 10, nullptr },
    { "K10 D20 K30 D40", 0, 30, nullptr },
    { "K10", 0, 10, nullptr },
    { "D10 D20", 0, std::nullopt, "no non-delta unit in cache" },
    { "K0", 0, std::nullopt, "waiting for latest buffer" },
    // the newest key unit later than the timestamp
    { "K10 D20 K30 D40", 15, 30, nullptr },
    { "K10 K20 D30", 15, 20, nullptr },
    { "K10 D20 D30 K40 D50", 30, 40, nullptr },
    // else the buffer right after the one at the timestamp
    { "K10 D20 D30 D40", 30, 40, nullptr },
    { "K10 D20 D30 D40 D50", 20, 30, nullptr },
    // else the oldest buffer, if it is later
    { "D20 D30", 15, 20, nullptr },
    // else wait
    { "K10 D20 D30", 15, std::nullopt, "found no appropriate buffer in cache" },
    { "K10 D20 D30", 30, std::nullopt, "waiting for latest buffer" },
    { "K10 D20 D30", 31, std::nullopt, "waiting for latest buffer" },
    { "", 15, std::nullopt, "waiting for latest buffer" },
  };

  set_cache_debug_level (GST_LEVEL_DEBUG);
  for (const LatestCase &c : cases) {
    SCOPED_TRACE (::testing::Message () << "'" << c.stored << "' at " << c.ts);
    g_autoptr (GstCacheFormat) f = stream (c.stored);
    logs ().clear_gst ();

    AsyncLookup lookup (f, latest (f, c.ts));
    if (c.expected) {
      ASSERT_TRUE (lookup.finishes ());
      EXPECT_EQ (pts_of (lookup.take ()), c.expected);
    } else {
      EXPECT_TRUE (logged (c.wait_message));
      EXPECT_FALSE (lookup.done ());
      lookup.wake ();
      EXPECT_EQ (pts_of (lookup.take ()), std::nullopt);
    }
  }
}

TEST_F (LookupTest, LatestAtZeroOverALoneKeyUnitWaitsForALaterBuffer)
{
  const struct
  {
    GstClockTime pts;
    bool delta;
    GstClockTime expected;
  } cases[] = {
    { 40, true, 0 },   // the newest key unit is still K(0)
    { 40, false, 40 }, // a newer key unit wins
  };

  set_cache_debug_level (GST_LEVEL_DEBUG);
  for (auto &c : cases) {
    SCOPED_TRACE (c.delta ? "D(40)" : "K(40)");
    g_autoptr (GstCacheFormat) f = stream ("K0");
    logs ().clear_gst ();
    AsyncLookup lookup (f, latest (f, 0));
    ASSERT_TRUE (logged ("waiting for latest buffer"));
    EXPECT_FALSE (lookup.done ());

    put_empty (f, c.pts, c.delta);
    ASSERT_TRUE (lookup.finishes ());
    EXPECT_EQ (pts_of (lookup.take ()), c.expected);
  }
}

TEST_F (LookupTest, LatestWaitingForAFittingBufferEndsWithTheEndOrTheError)
{
  // Later buffers exist, but none that fits: a writer that has finished or
  // failed stores nothing more, so the wait ends, like every other wait.
  enum class End
  {
    EOS,
    ERROR
  };
  const struct
  {
    const char *name;
    const char *stored;
    GstClockTime ts;
    const char *wait_message;
    End end;
  } cases[] = {
    { "no key unit later than 15, eos", "K10 D20 D30", 15,
        "found no appropriate buffer in cache", End::EOS },
    { "a first key unit among delta units, eos", "D10 D20", 0,
        "no non-delta unit in cache", End::EOS },
    { "a first key unit among delta units, error", "D10 D20", 0,
        "no non-delta unit in cache", End::ERROR },
    { "a stream behind the position, error", "K10 D20", 40,
        "waiting for latest buffer", End::ERROR },
  };

  set_cache_debug_level (GST_LEVEL_DEBUG);
  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    g_autoptr (GstCacheFormat) f = stream (c.stored);
    logs ().clear_gst ();
    AsyncLookup lookup (f, latest (f, c.ts));
    ASSERT_TRUE (logged (c.wait_message));
    EXPECT_FALSE (lookup.done ());

    if (c.end == End::EOS)
      gst_cache_format_set_eos (f, TRUE);
    else
      fail (f);
    // The destructor would wake it: finishing here is the writer's doing.
    EXPECT_TRUE (lookup.finishes ());
    EXPECT_EQ (pts_of (lookup.take ()), std::nullopt);
  }
}

// ----- the newest key unit after a time -----

TEST_F (LookupTest, KeyUnitAfterIsTheNewestLaterKeyUnitAndNeverWaits)
{
  const struct
  {
    const char *stored;
    GstClockTime ts;
    std::optional<GstClockTime> expected;
  } cases[] = {
    { "K10 D20 K30 D40", 10, 30 },
    // the newest one, not the first after the time
    { "K10 D20 K30 D40 K50 D60", 20, 50 },
    // a time between two stored buffers, and one before them all
    { "K10 D20 K30", 25, 30 },
    { "K10 D20 K30", 5, 30 },
    // 0 is a time like any other, not "no position"
    { "K10 D20", 0, 10 },
    { "K0 D10", 0, std::nullopt },
    // nothing to skip to: only delta units later, nothing later, nothing
    { "K10 D20 D30", 10, std::nullopt },
    { "K10 D20 K30", 30, std::nullopt },
    { "K10 D20", NONE, std::nullopt },
    { "", 10, std::nullopt },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (::testing::Message () << "'" << c.stored << "' at " << c.ts);
    g_autoptr (GstCacheFormat) f = stream (c.stored);
    EXPECT_EQ (pts_of (gst_cache_get_key_unit_after (cache, f, c.ts)),
        c.expected);
    EXPECT_EQ (usage_bytes (), 0u);
  }
}

// ----- the waiting lookups end at once -----

TEST_F (LookupTest, WaitingLookupsEndAtOnceOnEndErrorOrASetFlag)
{
  enum class State
  {
    EOS,
    ERROR,
    FLAG
  };
  const struct
  {
    const char *name;
    State state;
    bool latest;
    GstClockTime ts;
    std::optional<GstClockTime> expected;
  } cases[] = {
    { "next, eos, nothing later", State::EOS, false, 30, std::nullopt },
    { "next, eos, a later buffer", State::EOS, false, 20, 30 },
    { "next, error, nothing later", State::ERROR, false, 30, std::nullopt },
    { "next, error, a later buffer", State::ERROR, false, 10, 20 },
    { "next, flag set, a later buffer", State::FLAG, false, 10, std::nullopt },
    { "latest, eos, nothing later", State::EOS, true, 30, std::nullopt },
    { "latest, eos, a later key unit", State::EOS, true, 0, 10 },
    { "latest, error, nothing later", State::ERROR, true, 35, std::nullopt },
    { "latest, flag set, a later key unit", State::FLAG, true, 0,
        std::nullopt },
  };

  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    g_autoptr (GstCacheFormat) f = stream ("K10 D20 D30");
    if (c.state == State::EOS)
      gst_cache_format_set_eos (f, TRUE);
    if (c.state == State::ERROR)
      fail (f);

    AsyncLookup lookup (f, c.latest ? latest (f, c.ts) : next_wait (f, c.ts),
        c.state == State::FLAG);
    EXPECT_TRUE (lookup.finishes ());
    EXPECT_EQ (pts_of (lookup.take ()), c.expected);
  }
}

TEST_F (LookupTest, NextWaitBlocksUntilTheNextStoreAndWakesEveryWaiter)
{
  set_cache_debug_level (GST_LEVEL_DEBUG);
  put_pattern (format, "K10 D20");

  std::vector<std::unique_ptr<AsyncLookup>> waiters;
  for (int i = 0; i < 3; i++)
    waiters.push_back (std::make_unique<AsyncLookup> (format,
        next_wait (format, 20)));
  ASSERT_TRUE (logged ("no later buffer found, waiting. timestamp "
                       "0:00:00.000000020",
      3));

  for (auto &w : waiters)
    EXPECT_FALSE (w->done ());
  put_empty (format, 25, true);
  for (auto &w : waiters) {
    ASSERT_TRUE (w->finishes ());
    EXPECT_EQ (pts_of (w->take ()), 25u);
  }
}

TEST_F (LookupTest, AStoreWakesReadersOnlyWhenOneWaitsAndOncePerBuffer)
{
  set_cache_debug_level (GST_LEVEL_LOG);
  // Nobody waits: storing costs no wake-up.
  for (GstClockTime t = 10; t <= 100; t += 10)
    put_empty (format, t);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_LOG, "waking "), 0);
  EXPECT_EQ (format->n_waiters, 0u);

  // Two waiting readers: one wake-up for the buffer they wait for.
  AsyncLookup a (format, next_wait (format, 100));
  AsyncLookup b (format, latest (format, 100));
  ASSERT_TRUE (wait_until ([&] { return waiters (format) == 2; }));
  put_empty (format, 110);
  ASSERT_TRUE (a.finishes ());
  ASSERT_TRUE (b.finishes ());
  EXPECT_EQ (pts_of (a.take ()), 110u);
  EXPECT_EQ (pts_of (b.take ()), 110u);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_LOG,
                 "waking 2 waiting readers"),
      1);

  // Once they are gone, stores are quiet again.
  EXPECT_EQ (waiters (format), 0u);
  put_empty (format, 120);
  put_empty (format, 130);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_LOG, "waking "), 1);
}

TEST_F (LookupTest, NextWaitReturnsNullWhenWokenUp)
{
  set_cache_debug_level (GST_LEVEL_DEBUG);
  AsyncLookup lookup (format, next_wait (format, 0));
  ASSERT_TRUE (logged ("no later buffer found, waiting"));
  lookup.wake ();
  ASSERT_TRUE (lookup.finishes ());
  EXPECT_EQ (pts_of (lookup.take ()), std::nullopt);
}

// ----- hand-outs of cache memory -----

namespace {

gpointer
qdata (GstMemory *mem, const char *name)
{
  return gst_mini_object_get_qdata (GST_MINI_OBJECT_CAST (mem),
      g_quark_from_string (name));
}

} // namespace

class HandOutTest : public LookupTest
{
protected:
  void SetUp () override
  {
    LookupTest::SetUp ();
    page = gst_cache_page_size ();
    // One buffer of a one-page and a two-page block.
    writer = gst_buffer_new ();
    GST_BUFFER_PTS (writer) = 10;
    gst_buffer_append_memory (writer, cache_memory (page, 1));
    gst_buffer_append_memory (writer, cache_memory (2 * page, 2));
    ASSERT_TRUE (ops ()->put_buffer (cache, format, writer));
  }

  void TearDown () override
  {
    if (writer)
      gst_buffer_unref (writer);
    LookupTest::TearDown ();
  }

  guint return_seq ()
  {
    gstcache::MutexLock guard (&cache->return_lock);
    return cache->return_seq;
  }

  guint page = 0;
  GstBuffer *writer = nullptr;
};

TEST_F (HandOutTest, EveryStoredBlockCountsOnceWhileAnyCloneOfItLives)
{
  enum class Drop
  {
    FIRST_THEN_SECOND,
    SECOND_THEN_FIRST,
    SPLIT
  };
  const struct
  {
    const char *name;
    Drop drop;
  } cases[] = {
    { "first hand-out dropped first", Drop::FIRST_THEN_SECOND },
    { "second hand-out dropped first", Drop::SECOND_THEN_FIRST },
    { "memories of a hand-out dropped apart", Drop::SPLIT },
  };

  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    g_autoptr (GstBuffer) a = next (0);
    ASSERT_NE (a, nullptr);
    EXPECT_EQ (usage_bytes (), 3 * page);
    EXPECT_EQ (gst_cache_format_unused_bytes (format), 0u);

    g_autoptr (GstBuffer) b = next (0);
    ASSERT_NE (b, nullptr);
    EXPECT_EQ (usage_bytes (), 3 * page);
    EXPECT_EQ (gst_cache_format_unused_bytes (format), 0u);
    // Every clone holds a reference of its stored block.
    EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (gst_buffer_peek_memory (writer,
                   0)),
        3);

    guint seq = return_seq ();
    if (c.drop == Drop::SPLIT) {
      // The reader keeps only the first memory of each hand-out.
      GstMemory *keep_a = gst_buffer_get_memory (a, 0);
      GstMemory *keep_b = gst_buffer_get_memory (b, 0);
      gst_clear_buffer (&a);
      EXPECT_EQ (usage_bytes (), 3 * page);
      gst_clear_buffer (&b);
      EXPECT_EQ (usage_bytes (), page);
      EXPECT_EQ (gst_cache_format_unused_bytes (format), 2 * page);
      gst_memory_unref (keep_b);
      EXPECT_EQ (usage_bytes (), page);
      gst_memory_unref (keep_a);
    } else {
      const bool a_first = c.drop == Drop::FIRST_THEN_SECOND;
      gst_clear_buffer (a_first ? &a : &b);
      EXPECT_EQ (usage_bytes (), 3 * page);
      EXPECT_EQ (gst_cache_format_unused_bytes (format), 0u);
      gst_clear_buffer (a_first ? &b : &a);
    }
    EXPECT_EQ (usage_bytes (), 0u);
    EXPECT_EQ (gst_cache_format_unused_bytes (format), format->size);
    EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (gst_buffer_peek_memory (writer,
                   0)),
        1);
    // A pruning pass waiting for room hears of every return.
    EXPECT_GT (return_seq (), seq);
  }
}

// A reader gives its hand-out back while the writer holds the format's
// lock (storing or pruning): the return neither waits for that lock nor
// loses the count of unused bytes.
TEST_F (HandOutTest, AReturnDoesNotWaitForTheFormatLock)
{
  g_autoptr (GstBuffer) out = next (0);
  ASSERT_NE (out, nullptr);
  ASSERT_EQ (gst_cache_format_unused_bytes (format), 0u);
  std::atomic<bool> returned { false };
  g_mutex_lock (&format->lock);
  std::thread reader ([&] {
    gst_clear_buffer (&out);
    returned = true;
  });
  // Generous: the return takes microseconds; one that waits for the lock
  // would wait until it is released below.
  for (int i = 0; i < 5000 && !returned; i++)
    g_usleep (1000);
  const bool returned_under_lock = returned;
  g_mutex_unlock (&format->lock);
  reader.join ();
  EXPECT_TRUE (returned_under_lock);
  EXPECT_EQ (usage_bytes (), 0u);
  EXPECT_EQ (gst_cache_format_unused_bytes (format), format->size);
  EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (gst_buffer_peek_memory (writer,
                 0)),
      1);
}

TEST_F (HandOutTest, AHandOutHoldsItsFormatUntilItsLastCloneIsGone)
{
  gst_buffer_unref (writer);
  writer = nullptr;
  const gint refs = GST_CACHE_FORMAT_REFCOUNT_VALUE (format);
  g_autoptr (GstBuffer) out = next (0);
  ASSERT_NE (out, nullptr);
  EXPECT_EQ (GST_CACHE_FORMAT_REFCOUNT_VALUE (format), refs + 2);

  // The format leaves the table and its holders: the hand-out keeps it,
  // and its stored buffer, alive.
  drop_all_formats ();
  gst_cache_format_unref (format);
  format = nullptr;
  EXPECT_EQ (cache_size (), 3 * page);
  GstMemory *kept = gst_buffer_get_memory (out, 1);
  gst_clear_buffer (&out);
  EXPECT_EQ (cache_size (), 3 * page);
  EXPECT_TRUE (holds_pattern (kept, 2, 2 * page));
  gst_memory_unref (kept);
  EXPECT_EQ (cache_size (), 0u);
  EXPECT_EQ (usage_bytes (), 0u);

  format = ops ()->create_format (cache, 1);
}

TEST_F (HandOutTest, CountsBalanceWhenTheWritersBufferStillSharesTheBlocks)
{
  const struct
  {
    const char *name;
    bool mixed;
  } cases[] = {
    { "stored as the writer's own buffer", false },
    { "stored as a new buffer sharing a block", true },
  };

  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    g_autoptr (GstCacheFormat) f = stream ("");
    g_autoptr (GstBuffer) buf = gst_buffer_new ();
    GST_BUFFER_PTS (buf) = 10;
    if (c.mixed)
      gst_buffer_append_memory (buf, gst_allocator_alloc (NULL, 100, NULL));
    gst_buffer_append_memory (buf, cache_memory (page, 3));
    ASSERT_TRUE (ops ()->put_buffer (cache, f, buf));

    const guint usage = usage_bytes ();
    g_autoptr (GstBuffer) out = ops ()->get_next_buffer (cache, f, 0);
    ASSERT_NE (out, nullptr);
    EXPECT_EQ (usage_bytes (), usage + f->size);
    // The writer lets go of its buffer while the hand-out lives.
    gst_clear_buffer (&buf);
    EXPECT_EQ (usage_bytes (), usage + f->size);
    gst_clear_buffer (&out);
    EXPECT_EQ (usage_bytes (), usage);
    EXPECT_EQ (gst_cache_format_unused_bytes (f), f->size);
  }
}

TEST_F (HandOutTest, AHandOutMapsTheSameSlotOfTheBackingFileReadOnly)
{
  g_autoptr (GstBuffer) out = next (0);
  ASSERT_NE (out, nullptr);
  ASSERT_EQ (gst_buffer_n_memory (out), 2u);

  for (guint i = 0; i < 2; i++) {
    SCOPED_TRACE (i);
    GstMemory *stored = gst_buffer_peek_memory (writer, i);
    GstMemory *clone = gst_buffer_peek_memory (out, i);
    EXPECT_NE (clone, stored);
    EXPECT_TRUE (gst_is_cache_memory (clone));
    EXPECT_FALSE (gst_cache_memory_is_root (clone));
    EXPECT_TRUE (GST_MEMORY_IS_READONLY (clone));
    EXPECT_EQ (clone->size, stored->size);

    GstMapInfo smap, cmap;
    ASSERT_TRUE (gst_memory_map (stored, &smap, GST_MAP_READ));
    ASSERT_TRUE (gst_memory_map (clone, &cmap, GST_MAP_READ));
    // Two mappings of one slot of one file.
    EXPECT_NE (qdata (clone, "fd"), nullptr);
    EXPECT_EQ (qdata (clone, "fd"), qdata (stored, "fd"));
    EXPECT_EQ (qdata (clone, "pgoffset"), qdata (stored, "pgoffset"));
    EXPECT_NE (cmap.data, smap.data);
    EXPECT_EQ (memcmp (cmap.data, smap.data, smap.size), 0);
    gst_memory_unmap (clone, &cmap);
    gst_memory_unmap (stored, &smap);

    // No byte was copied: what is written into the slot now shows through
    // the reader's mapping.
    ASSERT_TRUE (gst_memory_map (stored, &smap, GST_MAP_WRITE));
    ASSERT_TRUE (gst_memory_map (clone, &cmap, GST_MAP_READ));
    smap.data[0] ^= 0xff;
    smap.data[smap.size - 1] ^= 0xff;
    EXPECT_EQ (cmap.data[0], smap.data[0]);
    EXPECT_EQ (cmap.data[smap.size - 1], smap.data[smap.size - 1]);
    gst_memory_unmap (clone, &cmap);
    gst_memory_unmap (stored, &smap);
  }
}

// ----- concurrency -----

// Writers store while readers wait in both waiting lookups and hand their
// results to other threads, which check the bytes and drop them. Whatever
// the interleaving, every reader sees the data that was written and the
// counters come back to rest.
class ConcurrentHandOutTest : public LookupTest,
                              public ::testing::WithParamInterface<bool>
{
protected:
  static constexpr int kKeys = 2;
  static constexpr int kBuffers = 80;
  static constexpr int kNextReaders = 2;   // per key
  static constexpr int kLatestReaders = 1; // per key
  static constexpr int kDroppers = 2;

  static guint seed_of (gulong key, guint index)
  {
    return (guint) key * 1000 + index;
  }
  static gsize size_of (guint index) { return 700 + (index % 4) * 1500; }

  struct HandOut
  {
    GstBuffer *buf;
    gulong key;
  };

  void write (GstCacheFormat *f)
  {
    for (guint i = 1; i <= (guint) kBuffers; i++) {
      GstBuffer *buf = gst_buffer_new ();
      GST_BUFFER_PTS (buf) = i * GST_MSECOND;
      if (i % 5 != 1)
        GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
      gst_buffer_append_memory (buf,
          cache_memory (size_of (i), seed_of (f->key, i)));
      if (!ops ()->put_buffer (cache, f, buf))
        write_failures++;
      gst_buffer_unref (buf);
    }
    gst_cache_format_set_eos (f, TRUE);
  }

  // Reads until the end of the stream, handing every result to a dropper;
  // returns the pts it got, in order.
  std::vector<GstClockTime> read (GstCacheFormat *f, bool use_latest,
      gboolean *wakeup)
  {
    std::vector<GstClockTime> got;
    GstClockTime ts = 0;
    for (;;) {
      GstBuffer *out = use_latest
          ? ops ()->get_latest_buffer (cache, f, ts, wakeup)
          : ops ()->get_next_buffer_wait (cache, f, ts, wakeup);
      if (out == nullptr)
        break;
      ts = GST_BUFFER_PTS (out);
      got.push_back (ts);
      g_async_queue_push (queue, new HandOut { out, f->key });
    }
    return got;
  }

  void drop ()
  {
    for (;;) {
      auto *h = static_cast<HandOut *> (g_async_queue_pop (queue));
      if (h->buf == nullptr) {
        delete h;
        return;
      }
      guint index = (guint) (GST_BUFFER_PTS (h->buf) / GST_MSECOND);
      if (gst_buffer_n_memory (h->buf) != 1 ||
          !holds_pattern (gst_buffer_peek_memory (h->buf, 0),
              seed_of (h->key, index), size_of (index)))
        corrupt++;
      gst_buffer_unref (h->buf);
      delete h;
    }
  }

  GAsyncQueue *queue = nullptr;
  std::atomic<int> corrupt { 0 };
  std::atomic<int> write_failures { 0 };
};

TEST_P (ConcurrentHandOutTest, CountersRestAndEveryReaderGetsTheWrittenBytes)
{
  const bool readers_first = GetParam ();
  if (readers_first)
    set_cache_debug_level (GST_LEVEL_DEBUG);
  queue = g_async_queue_new ();

  GstCacheFormat *formats[kKeys];
  for (int k = 0; k < kKeys; k++)
    formats[k] = ops ()->create_format (cache, 100 + k);

  std::vector<std::thread> droppers;
  for (int d = 0; d < kDroppers; d++)
    droppers.emplace_back ([this] { drop (); });

  std::vector<std::thread> writers;
  auto start_writers = [&] {
    for (int k = 0; k < kKeys; k++)
      writers.emplace_back ([this, f = formats[k]] { write (f); });
  };
  if (!readers_first) {
    start_writers ();
    for (auto &w : writers)
      w.join ();
  }

  constexpr int kReaders = kKeys * (kNextReaders + kLatestReaders);
  std::vector<std::vector<GstClockTime>> got (kReaders);
  std::vector<bool> latest (kReaders);
  std::vector<gboolean> wakeup (kReaders, FALSE);
  std::atomic<int> finished { 0 };
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    GstCacheFormat *f = formats[r % kKeys];
    latest[r] = r / kKeys >= kNextReaders;
    readers.emplace_back ([this, &got, &wakeup, &finished, r, f,
                              l = latest[r]] {
      got[r] = read (f, l, &wakeup[r]);
      finished++;
    });
  }

  if (readers_first) {
    // Every reader waits before the first buffer is stored.
    EXPECT_TRUE (logged ("no later buffer found, waiting",
        kKeys * kNextReaders));
    EXPECT_TRUE (logged ("waiting for latest buffer", kKeys * kLatestReaders));
    start_writers ();
    for (auto &w : writers)
      w.join ();
  }
  // The end of the stream ends every reader; one still waiting is a fault,
  // reported rather than left hanging.
  EXPECT_TRUE (wait_until ([&] { return finished.load () == kReaders; }));
  for (int r = 0; r < kReaders; r++)
    gst_cache_format_new_buffer_wakeup (formats[r % kKeys], &wakeup[r]);
  for (auto &r : readers)
    r.join ();
  for (int d = 0; d < kDroppers; d++)
    g_async_queue_push (queue, new HandOut { nullptr, 0 });
  for (auto &d : droppers)
    d.join ();
  g_async_queue_unref (queue);

  EXPECT_EQ (write_failures.load (), 0);
  EXPECT_EQ (corrupt.load (), 0);
  std::vector<GstClockTime> all;
  for (guint i = 1; i <= (guint) kBuffers; i++)
    all.push_back (i * GST_MSECOND);
  for (int r = 0; r < kReaders; r++) {
    SCOPED_TRACE (::testing::Message () << "reader " << r);
    if (!latest[r]) {
      EXPECT_EQ (got[r], all);
      continue;
    }
    // A latest reader may skip ahead, but only forwards, to the end.
    EXPECT_FALSE (got[r].empty ());
    if (got[r].empty ())
      continue;
    for (size_t i = 1; i < got[r].size (); i++)
      EXPECT_LT (got[r][i - 1], got[r][i]);
    EXPECT_EQ (got[r].back (), all.back ());
  }

  EXPECT_EQ (usage_bytes (), 0u);
  guint total = 0;
  for (GstCacheFormat *f : formats) {
    guint expected = 0;
    for (guint i = 1; i <= (guint) kBuffers; i++)
      expected += gst_cache_page_round ((guint) size_of (i));
    EXPECT_EQ (f->n_buffers, (guint) kBuffers);
    EXPECT_EQ (f->size, expected);
    EXPECT_EQ (gst_cache_format_unused_bytes (f), f->size);
    EXPECT_EQ (GST_CACHE_FORMAT_REFCOUNT_VALUE (f), 2);
    total += f->size;
    gst_cache_format_unref (f);
  }
  EXPECT_EQ (cache_size (), total);
}

INSTANTIATE_TEST_SUITE_P (Orders, ConcurrentHandOutTest, ::testing::Bool (),
    [] (const ::testing::TestParamInfo<bool> &info) {
      return std::string (info.param ? "ReadersWaitFirst" : "WriterFirst");
    });
