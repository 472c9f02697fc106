// Buffer lookup and hand-out: the four lookups over tables of stored
// streams, their waits and wake-ups, and the accounting of hand-outs.
#include "cache_test.h"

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
  bool finishes () { return wait_until ([this] { return done (); }); }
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
  std::atomic<bool> done_{ false };
  std::thread thread_;
};

class LookupTest : public CacheTest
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

  static GstBuffer *empty_buffer (GstClockTime pts, bool delta)
  {
    GstBuffer *buf = gst_buffer_new ();
    GST_BUFFER_PTS (buf) = pts;
    if (delta)
      GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
    return buf;
  }

  void put_empty (GstCacheFormat *f, GstClockTime pts, bool delta = false)
  {
    GstBuffer *buf = empty_buffer (pts, delta);
    EXPECT_TRUE (ops ()->put_buffer (cache, f, buf));
    gst_buffer_unref (buf);
  }

  // Stores a stream written as "K10 D20 D30": K key unit, D delta unit.
  void put_pattern (GstCacheFormat *f, const std::string &pattern)
  {
    std::istringstream in (pattern);
    std::string unit;
    while (in >> unit)
      put_empty (f, std::stoull (unit.substr (1)), unit[0] == 'D');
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

  GstCacheFormat *format = nullptr;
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

TEST_F (LookupTest, PrevAtNoneFindsTheBufferBeforeAStoredNone)
{
  put_pattern (format, "K10 K20");
  put_empty (format, NONE);
  EXPECT_EQ (pts_of (prev (NONE)), 20u);
  EXPECT_EQ (pts_of (next (20)), NONE);
  EXPECT_EQ (pts_of (next (NONE)), std::nullopt);
}

TEST_F (LookupTest, AHandOutIsANewBufferWithTheStoredMetadata)
{
  GstBuffer *buf = empty_buffer (40, true);
  GST_BUFFER_DTS (buf) = 35;
  GST_BUFFER_DURATION (buf) = 10;
  GST_BUFFER_OFFSET (buf) = 7;
  GST_BUFFER_OFFSET_END (buf) = 8;
  GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DISCONT);
  GstCaps *ref = gst_caps_new_empty_simple ("timestamp/x-test");
  gst_buffer_add_reference_timestamp_meta (buf, ref, 1234, 5);
  gst_caps_unref (ref);
  ASSERT_TRUE (ops ()->put_buffer (cache, format, buf));

  // A stored buffer without memory is handed out without memory.
  GstBuffer *out = next (0);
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

  gst_buffer_unref (out);
  gst_buffer_unref (buf);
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
  gulong key = 100;
  for (const LatestCase &c : cases) {
    SCOPED_TRACE (::testing::Message () << "'" << c.stored << "' at " << c.ts);
    GstCacheFormat *f = ops ()->create_format (cache, key++);
    put_pattern (f, c.stored);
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
    gst_cache_format_unref (f);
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
  gulong key = 100;
  for (auto &c : cases) {
    SCOPED_TRACE (c.delta ? "D(40)" : "K(40)");
    GstCacheFormat *f = ops ()->create_format (cache, key++);
    put_empty (f, 0);
    logs ().clear_gst ();
    AsyncLookup lookup (f, latest (f, 0));
    ASSERT_TRUE (logged ("waiting for latest buffer"));
    EXPECT_FALSE (lookup.done ());

    put_empty (f, c.pts, c.delta);
    ASSERT_TRUE (lookup.finishes ());
    EXPECT_EQ (pts_of (lookup.take ()), c.expected);
    gst_cache_format_unref (f);
  }
}

TEST_F (LookupTest, LatestWaitsForAKeyUnitPastEndOfStream)
{
  // Nothing fits at 15, although later buffers exist: only a new buffer or
  // the wakeup flag ends this wait, not the end of the stream.
  set_cache_debug_level (GST_LEVEL_DEBUG);
  put_pattern (format, "K10 D20 D30");
  AsyncLookup lookup (format, latest (format, 15));
  ASSERT_TRUE (logged ("found no appropriate buffer in cache"));

  gst_cache_format_set_eos (format, TRUE);
  ASSERT_TRUE (logged ("found no appropriate buffer in cache", 2));
  EXPECT_FALSE (lookup.done ());

  put_empty (format, 40);
  ASSERT_TRUE (lookup.finishes ());
  EXPECT_EQ (pts_of (lookup.take ()), 40u);
}

// ----- the waiting lookups end at once -----

TEST_F (LookupTest, WaitingLookupsEndAtOnceOnEndErrorOrASetFlag)
{
  enum class State { EOS, ERROR, FLAG };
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
    { "latest, flag set, a later key unit", State::FLAG, true, 0, std::nullopt },
  };

  GError *error = g_error_new_literal (GST_STREAM_ERROR,
      GST_STREAM_ERROR_FAILED, "writer failed");
  gulong key = 100;
  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    GstCacheFormat *f = ops ()->create_format (cache, key++);
    put_pattern (f, "K10 D20 D30");
    if (c.state == State::EOS)
      gst_cache_format_set_eos (f, TRUE);
    if (c.state == State::ERROR)
      gst_cache_format_set_error (f, error);

    AsyncLookup lookup (f, c.latest ? latest (f, c.ts) : next_wait (f, c.ts),
        c.state == State::FLAG);
    EXPECT_TRUE (lookup.finishes ());
    EXPECT_EQ (pts_of (lookup.take ()), c.expected);
    gst_cache_format_unref (f);
  }
  g_error_free (error);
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
                       "0:00:00.000000020", 3));

  for (auto &w : waiters)
    EXPECT_FALSE (w->done ());
  put_empty (format, 25, true);
  for (auto &w : waiters) {
    ASSERT_TRUE (w->finishes ());
    EXPECT_EQ (pts_of (w->take ()), 25u);
  }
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
