// SPDX-License-Identifier: LicenseRef-Proprietary
// Small helpers shared by every module of the library.
#pragma once

#include <gst/gst.h>

namespace gstcache {

// Tells the processor that this thread spins, so that it yields the core
// to a sibling thread and does not flood the memory bus.
static inline void
cpu_relax ()
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause ();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Takes a GMutex, spinning briefly before it sleeps. A format's lock is
// held for well under a microsecond, by a writer and its readers on
// different cores at the same moment: GLib's mutex would put the loser to
// sleep in the kernel at once, and mark the lock contended so that every
// later unlock makes a wake-up call too. Retrying for a few microseconds
// takes the lock without a system call nearly every time. Measured with
// bench/pair-handoff.sh (16 to 20 paired rounds, 8 readers of 3 MiB buffers):
// without any spinning the hand-off ran at 0.63x the buffers/s (95 %
// interval 0.54 to 0.74). Spinning on a format's lock alone kept all of it:
// 1.00x (0.90 to 1.11) against spinning on every lock, 1.13x (0.89 to 1.42)
// at 1 reader of 4 KiB. The cache object's own locks and the elements'
// object locks take MutexLock::Sleep: spinning on them gained nothing (the
// cache's: 0.97x, 0.82 to 1.16, at 8 readers; bench_cameras, 64 cameras,
// CPU per camera 0.88x to 0.97x of spinning on them, 30 fps everywhere).
// The allocator's locks (the backing file's, the allocators' list, a
// memory's mapping lock) and the pruning index's take MutexLock::Sleep too:
// sleeping at once on them kept the hand-off's buffers/s, 0.97x (0.86 to
// 1.09, 20 paired rounds) at 8 readers of 3 MiB and 1.11x (0.91 to 1.36) at
// 1 reader of 4 KiB, against spinning on them. The instance, limit and claim
// locks still spin, until they are measured.
static inline void
lock_mutex (GMutex *mutex)
{
  if (G_LIKELY (g_mutex_trylock (mutex)))
    return;
  for (int i = 0; i < 256; i++) {
    cpu_relax ();
    if (g_mutex_trylock (mutex))
      return;
  }
  g_mutex_lock (mutex);
}

// Holds a GMutex for the lifetime of a scope, so that every early return
// releases it. unlock()/lock() allow the rare "drop it while emitting" dance.
class MutexLock
{
public:
  explicit MutexLock (GMutex *mutex) : mutex_ (mutex) { lock_mutex (mutex_); }
  // Takes the lock only if it is free at once; owns () tells.
  struct TryLock
  {
  };
  MutexLock (GMutex *mutex, TryLock)
      : mutex_ (mutex), locked_ (g_mutex_trylock (mutex))
  {
  }
  // Sleeps at once when the lock is taken, without spinning first: for the
  // locks that spinning does not help (see lock_mutex).
  struct Sleep
  {
  };
  MutexLock (GMutex *mutex, Sleep) : mutex_ (mutex), spin_ (false)
  {
    g_mutex_lock (mutex_);
  }
  bool owns () const { return locked_; }
  ~MutexLock ()
  {
    if (locked_)
      g_mutex_unlock (mutex_);
  }
  MutexLock (const MutexLock &) = delete;
  MutexLock &operator= (const MutexLock &) = delete;

  void unlock ()
  {
    g_mutex_unlock (mutex_);
    locked_ = false;
  }
  void lock ()
  {
    if (spin_)
      lock_mutex (mutex_);
    else
      g_mutex_lock (mutex_);
    locked_ = true;
  }
  GMutex *mutex () const { return mutex_; }

private:
  GMutex *mutex_;
  bool locked_ = true;
  bool spin_ = true;
};

// Lets go of a held lock for a scope and takes it back at its end: for the
// stretches where a lock holder must not hold it (emitting a signal whose
// handlers may call back, sleeping on another lock). Either on a MutexLock
// of the enclosing scope or on a mutex that the caller holds.
class MutexUnlock
{
public:
  explicit MutexUnlock (MutexLock &held) : held_ (&held), mutex_ (NULL)
  {
    held_->unlock ();
  }
  explicit MutexUnlock (GMutex *mutex) : held_ (NULL), mutex_ (mutex)
  {
    g_mutex_unlock (mutex_);
  }
  ~MutexUnlock ()
  {
    if (held_)
      held_->lock ();
    else
      lock_mutex (mutex_);
  }
  MutexUnlock (const MutexUnlock &) = delete;
  MutexUnlock &operator= (const MutexUnlock &) = delete;

private:
  MutexLock *held_;
  GMutex *mutex_;
};

// Locks a GstObject's object lock for a scope.
#define GST_CACHE_OBJECT_LOCK_SCOPE(obj) \
  gstcache::MutexLock G_PASTE (object_lock_, \
      __LINE__) (GST_OBJECT_GET_LOCK (obj), gstcache::MutexLock::Sleep ())

// The time a stored stream is ordered, checked and searched by: a buffer's
// DTS where it carries one (streams in decode order, such as H.264 with
// B-frames, whose PTS does not rise), else its PTS.
static inline GstClockTime
buffer_time (const GstBuffer *buf)
{
  return GST_BUFFER_DTS_IS_VALID (buf) ? GST_BUFFER_DTS (buf)
                                       : GST_BUFFER_PTS (buf);
}

// Whether a buffer depends on earlier ones; a stored stream starts, and a
// reader resumes, only at a buffer for which this is false (a key unit).
static inline bool
is_delta_unit (const GstBuffer *buf)
{
  return GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
}

// Atomic access, in one vocabulary for every module: GCC's __atomic
// builtins on plain fields (GObject instances and C structs hold no
// std::atomic), each call stating its memory order. The default is
// sequentially consistent, as GLib's g_atomic_* are, and is what a counter
// needs that pairs with a count of waiters (see the wait protocol below).
// A weaker order names its partner in a comment at the call: relaxed for a
// figure read on its own, acquire on the load that pairs with a release
// store publishing what the flag or pointer guards.
enum class Order : int
{
  relaxed = __ATOMIC_RELAXED,
  acquire = __ATOMIC_ACQUIRE,
  release = __ATOMIC_RELEASE,
  seq_cst = __ATOMIC_SEQ_CST,
};

// Keeps a value parameter out of template deduction: the field's type
// decides, so that atomic_add (&unsigned_field, -1) wraps as unsigned does.
template <typename T> struct Same
{
  using type = T;
};

template <typename T>
static inline T
atomic_get (const T *field, Order order = Order::seq_cst)
{
  return __atomic_load_n (field, (int) order);
}

template <typename T>
static inline void
atomic_set (T *field, typename Same<T>::type value,
    Order order = Order::seq_cst)
{
  __atomic_store_n (field, value, (int) order);
}

// Adds amount and returns the value before the addition. An unsigned field
// takes a negative amount as its two's complement and wraps back.
template <typename T, typename A>
static inline T
atomic_add (T *field, A amount, Order order = Order::seq_cst)
{
  return __atomic_fetch_add (field, (T) amount, (int) order);
}

template <typename T>
static inline void
atomic_inc (T *field, Order order = Order::seq_cst)
{
  __atomic_fetch_add (field, (T) 1, (int) order);
}

// Takes one off a count; TRUE when that made it zero, as for a reference
// count whose last holder frees what it counts. Sequentially consistent.
template <typename T>
static inline bool
atomic_dec_and_test (T *field)
{
  return __atomic_sub_fetch (field, (T) 1, __ATOMIC_SEQ_CST) == 0;
}

// Stores value and returns what the field held before.
template <typename T>
static inline T
atomic_exchange (T *field, typename Same<T>::type value,
    Order order = Order::seq_cst)
{
  return __atomic_exchange_n (field, value, (int) order);
}

// Sets field to desired if it holds expected; TRUE when it did. Both sides
// sequentially consistent: the callers set a once-only flag.
template <typename T>
static inline bool
atomic_swap_if (T *field, typename Same<T>::type expected,
    typename Same<T>::type desired)
{
  return __atomic_compare_exchange_n (field, &expected, desired, false,
      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// The same for a retry loop: when the field no longer holds *expected,
// stores what it holds into *expected and returns FALSE. Sequentially
// consistent on both outcomes.
template <typename T>
static inline bool
atomic_swap_if_seen (T *field, T *expected, typename Same<T>::type desired)
{
  return __atomic_compare_exchange_n (field, expected, desired, false,
      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// The wait protocol. A waiter sleeps until a 32-bit sequence number moves
// from the value it saw; a waker moves the number and then wakes every
// sleeper. The waiter reads `seen` before it checks its condition, and the
// waker changes the condition before it moves the number, so a wake-up
// between the check and the sleep is never lost: the kernel compares the
// number with `seen` before it puts the waiter to sleep and returns at once
// when it moved. To let wakers skip the system call when nobody sleeps,
// the waiter counts itself (seq_cst) before it reads `seen`, and the waker
// moves the number (seq_cst) before it reads the count; or both do so
// under one lock.

// Sleeps until *seq differs from seen or the monotonic clock reaches
// end_time (microseconds, g_get_monotonic_time; -1: no deadline). TRUE when
// the number moved, FALSE when the deadline passed first. Never spins.
bool wait_for_change (const guint *seq, guint seen, gint64 end_time = -1);

// Wakes every thread that sleeps in wait_for_change on seq. Call it after
// the number moved.
void wake_all (const guint *seq);

// Moves the number on and wakes every sleeper.
static inline void
advance_and_wake (guint *seq)
{
  atomic_inc (seq);
  wake_all (seq);
}

// Watches *seq for up to `microseconds` without sleeping: TRUE as soon as
// it differs from seen. For a waiter whose waker nearly always comes within
// a few microseconds, which then saves both sides a system call.
bool poll_for_change (const guint *seq, guint seen, gint64 microseconds);

} // namespace gstcache
