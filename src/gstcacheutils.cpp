// SPDX-License-Identifier: LicenseRef-Proprietary
// The wait protocol of gstcacheutils.h, on Linux futexes: the kernel
// compares the sequence number with the value the waiter saw before it
// sleeps, which is what makes a wake-up between check and sleep safe.
#include "gstcacheutils.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace gstcache {

bool
wait_for_change (const guint *seq, guint seen, gint64 end_time)
{
  // Acquire: pairs with the waker's seq_cst move of the number, so that
  // what it changed before is seen once the move is.
  while (atomic_get (seq, Order::acquire) == seen) {
    struct timespec until;
    struct timespec *timeout = NULL;
    if (end_time >= 0) {
      if (g_get_monotonic_time () >= end_time)
        return false;
      // An absolute time on CLOCK_MONOTONIC, the clock of
      // g_get_monotonic_time: a wait cut short by a signal goes on to the
      // same deadline.
      until.tv_sec = end_time / G_USEC_PER_SEC;
      until.tv_nsec = (end_time % G_USEC_PER_SEC) * 1000;
      timeout = &until;
    }
    // Returns at once (EAGAIN) when the number moved already; spurious
    // returns and signals loop back to the check.
    syscall (SYS_futex, seq, FUTEX_WAIT_BITSET_PRIVATE, seen, timeout, NULL,
        FUTEX_BITSET_MATCH_ANY);
  }
  return true;
}

void
wake_all (const guint *seq)
{
  syscall (SYS_futex, seq, FUTEX_WAKE_PRIVATE, G_MAXINT, NULL, NULL, 0);
}

bool
poll_for_change (const guint *seq, guint seen, gint64 microseconds)
{
  const gint64 until = g_get_monotonic_time () + microseconds;
  for (;;) {
    // The clock is read once per 32 looks: a look costs a few nanoseconds.
    for (int i = 0; i < 32; i++) {
      if (atomic_get (seq, Order::acquire) != seen) // as in wait_for_change
        return true;
      cpu_relax ();
    }
    if (g_get_monotonic_time () >= until)
      return false;
  }
}

} // namespace gstcache
