// SPDX-License-Identifier: LicenseRef-Proprietary
// The wait protocol of gstcacheutils.h: a waiter sleeps until a sequence
// number moves, up to a deadline, and a wake-up racing with the start of a
// wait is never lost.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gstcacheutils.h"

namespace {

using gstcache::advance_and_wake;
using gstcache::atomic_get;
using gstcache::atomic_set;

// Long enough to stand for "never" in a test. The number has moved by the
// time a waiter's deadline passes, so its wait returns TRUE either way: a
// waiter that returns only at this deadline, not by the wake-up, lost it.
constexpr gint64 kLostAfter = 5 * G_USEC_PER_SEC;

// Waits for seq to move from seen; TRUE when the wake-up ended the wait,
// FALSE when only the deadline did.
bool
woken (const guint *seq, guint seen)
{
  const gint64 end = g_get_monotonic_time () + kLostAfter;
  return gstcache::wait_for_change (seq, seen, end) &&
      g_get_monotonic_time () < end;
}

TEST (WaitTest, AMovedNumberEndsTheWaitOfAPollAndOfASleep)
{
  struct
  {
    const char *name;
    // Whether the waker also makes the wake-up call, which only a sleeper
    // needs; a poll sees the store alone.
    bool call_wake;
    bool (*wait) (const guint *seq, guint seen);
  } cases[] = {
    { "sleep", true, woken },
    { "poll", false,
        [] (const guint *seq, guint seen) {
          return gstcache::poll_for_change (seq, seen, kLostAfter);
        } },
  };
  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    guint seq = 7;
    std::atomic<int> result { -1 };
    std::thread waiter ([&] { result = c.wait (&seq, 7); });
    // Gives the waiter time to be asleep (or polling) when the number moves.
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    EXPECT_EQ (result.load (), -1) << "returned while the number stood";
    if (c.call_wake)
      advance_and_wake (&seq);
    else
      gstcache::atomic_inc (&seq);
    waiter.join ();
    EXPECT_EQ (result.load (), 1);
  }
}

TEST (WaitTest, ADeadlineEndsTheWaitUnlessTheNumberMovedFirst)
{
  struct
  {
    const char *name;
    gint64 deadline_from_now; // microseconds
    guint seen;               // the number stands at 3
    bool moved;
  } cases[] = {
    { "deadline passed already", -1, 3, false },
    { "deadline in 30 ms", 30 * 1000, 3, false },
    { "moved before the wait, deadline passed", -1, 2, true },
    { "moved before the wait, no deadline", 0, 2, true },
  };
  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    guint seq = 3;
    const gint64 start = g_get_monotonic_time ();
    const gint64 end = c.deadline_from_now == 0 ? -1
                                                : start + c.deadline_from_now;
    EXPECT_EQ (gstcache::wait_for_change (&seq, c.seen, end), c.moved);
    if (!c.moved) {
      EXPECT_GE (g_get_monotonic_time (), end);
    }
  }
  guint seq = 3;
  EXPECT_FALSE (gstcache::poll_for_change (&seq, 3, 1000));
}

// A waker that sets a condition and moves the number, against a waiter
// that reads the number, checks the condition and sleeps: whichever comes
// first, the waiter returns by the wake-up, never by its deadline. Both
// forms the library uses: waking always, and waking only when a waiter has
// counted itself.
TEST (WaitTest, NoWakeUpIsLostInARaceLoop)
{
  for (bool counted : { false, true }) {
    SCOPED_TRACE (counted ? "waker checks the count" : "waker always calls");
    int lost = 0;
    for (int round = 0; round < 1000 && lost == 0; round++) {
      guint seq = 0;
      guint ready = 0;
      guint waiters = 0;
      std::thread waiter ([&] {
        gstcache::atomic_inc (&waiters);
        const guint seen = atomic_get (&seq);
        if (!atomic_get (&ready) && !woken (&seq, seen))
          lost++;
        gstcache::atomic_add (&waiters, -1);
      });
      std::thread waker ([&] {
        atomic_set (&ready, 1u);
        gstcache::atomic_inc (&seq);
        if (!counted || atomic_get (&waiters) > 0)
          gstcache::wake_all (&seq);
      });
      waker.join ();
      waiter.join ();
    }
    EXPECT_EQ (lost, 0);
  }
}

} // namespace
