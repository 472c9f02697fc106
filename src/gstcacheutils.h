// Small helpers shared by every module of the library.
#pragma once

#include <gst/gst.h>

namespace gstcache {

// Holds a GMutex for the lifetime of a scope, so that every early return
// releases it. unlock()/lock() allow the rare "drop it while emitting" dance.
class MutexLock
{
public:
  explicit MutexLock (GMutex *mutex) : mutex_ (mutex) { g_mutex_lock (mutex_); }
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
    g_mutex_lock (mutex_);
    locked_ = true;
  }
  GMutex *mutex () const { return mutex_; }

private:
  GMutex *mutex_;
  bool locked_ = true;
};

// Locks a GstObject's object lock for a scope.
#define GST_CACHE_OBJECT_LOCK_SCOPE(obj) \
  gstcache::MutexLock G_PASTE (object_lock_, __LINE__) (GST_OBJECT_GET_LOCK (obj))

// The time a stored stream is ordered, checked and searched by: a buffer's
// DTS where it carries one (streams in decode order, such as H.264 with
// B-frames, whose PTS does not rise), else its PTS.
static inline GstClockTime
buffer_time (const GstBuffer *buf)
{
  return GST_BUFFER_DTS_IS_VALID (buf) ? GST_BUFFER_DTS (buf) : GST_BUFFER_PTS (buf);
}

} // namespace gstcache
