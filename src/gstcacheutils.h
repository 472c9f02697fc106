// SPDX-License-Identifier: LicenseRef-Proprietary
// Small helpers shared by every module of the library.
#pragma once

#include <gst/gst.h>

namespace gstcache {

// Takes a GMutex, spinning briefly before it sleeps. The library's locks
// are held for well under a microsecond, by a writer and its readers on
// different cores at the same moment: GLib's mutex would put the loser to
// sleep in the kernel at once, and mark the lock contended so that every
// later unlock makes a wake-up call too. Retrying for a few microseconds
// takes the lock without a system call nearly every time.
static inline void
lock_mutex (GMutex *mutex)
{
  if (G_LIKELY (g_mutex_trylock (mutex)))
    return;
  for (int i = 0; i < 256; i++) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause ();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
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
    lock_mutex (mutex_);
    locked_ = true;
  }
  GMutex *mutex () const { return mutex_; }

private:
  GMutex *mutex_;
  bool locked_ = true;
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
      __LINE__) (GST_OBJECT_GET_LOCK (obj))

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

// Atomic access to the library's unsigned counters. GLib's integer atomics
// take gint; these keep the casts in one place. Every value the library
// keeps this way fits the 32 bits of a guint and wraps as unsigned does.
static inline guint
atomic_get (const guint *field)
{
  return (guint) g_atomic_int_get ((const gint *) field);
}

static inline void
atomic_set (guint *field, guint value)
{
  g_atomic_int_set ((gint *) field, (gint) value);
}

// Adds a signed amount and returns the value before the addition.
static inline guint
atomic_add (guint *field, gint amount)
{
  return (guint) g_atomic_int_add ((gint *) field, amount);
}

static inline void
atomic_inc (guint *field)
{
  g_atomic_int_inc ((gint *) field);
}

} // namespace gstcache
