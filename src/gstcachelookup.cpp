// SPDX-License-Identifier: LicenseRef-Proprietary
// Buffer lookup and hand-out.
//
// A reader never gets a stored buffer: it gets a new buffer with the stored
// buffer's metadata and read-only clones of its memories. Each clone holds
// a reference of the format and of the stored block, which the allocator
// hands back when it frees the clone, so the cache knows at any moment
// which stored bytes are in use. Live clones are counted per stored
// block in GstCacheMemory::live_clones: taken under the format lock, given
// back without it (atomically), so that a reader's return never waits for
// the writer that stores or prunes.
#include "gstcache-private.h"
#include "gstcachememory.h"
#include "gstcacheutils.h"

#define GST_CAT_DEFAULT gst_cache_debug

using gstcache::MutexLock;

namespace {

// Every change of usage_bytes is reported under one function name, like
// the changes of the size under add_size.
void
log_usage_bytes (GstCache *cache, guint usage)
{
#ifndef GST_DISABLE_GST_DEBUG
  if (gst_debug_category_get_threshold (gst_cache_debug) >= GST_LEVEL_DEBUG)
    gst_debug_log (gst_cache_debug, GST_LEVEL_DEBUG, __FILE__,
        "add_usage_bytes", __LINE__, G_OBJECT (cache), "usage_bytes %u", usage);
#else
  (void) cache;
  (void) usage;
#endif
}

GstCacheMemory *
as_cache_memory (GstMemory *mem)
{
  return reinterpret_cast<GstCacheMemory *> (mem);
}

// Adds to the cache's figure of the bytes handed out; no lock needed. A
// reservation adds before its clones exist, so that their return never
// takes off what was not added yet.
void
add_usage (GstCache *cache, gint bytes)
{
  if (bytes == 0)
    return;
  guint usage = gstcache::atomic_add (&cache->usage_bytes, bytes) +
      (guint) bytes;
  log_usage_bytes (cache, usage);
}

// The part of a hand-out that needs the format lock: counts buf's memories
// as handed out and takes, for each, the reference its clone will hold,
// so that pruning leaves buf stored from here on. Returns a reference
// of buf for assemble_hand_out, and in added the bytes that this made
// handed out, for add_usage once the lock is released.
GstBuffer *
reserve_hand_out_unlocked (GstCacheFormat *format, GstBuffer *buf,
    guint *added_bytes)
{
  g_assert (format != NULL);
  g_assert (buf != NULL);
  g_assert (GST_IS_BUFFER (buf));

  // A buffer without memory is handed out without memory: nothing of it is
  // in use, so nothing is counted.
  const guint n_memory = gst_buffer_n_memory (buf);

  guint added = 0;
  for (guint i = 0; i < n_memory; i++) {
    GstMemory *mem = gst_buffer_peek_memory (buf, i);
    GstCacheMemory *cmem = as_cache_memory (mem);
    if (gstcache::atomic_add (&cmem->live_clones, 1) == 0) {
      gsize maxsize = 0;
      gst_memory_get_sizes (mem, NULL, &maxsize);
      gstcache::atomic_add (&format->held_bytes, (gint) maxsize);
      added += (guint) maxsize;
    }
    gst_memory_ref (mem);
  }
  *added_bytes = added;
  GST_CACHE_FORMAT_LOG_STATUS (format);
  return gst_buffer_ref (buf);
}

// The rest, which needs no lock: the stored buffer stays as it is while
// its memories are counted as handed out. Takes over the reference of buf.
GstBuffer *
assemble_hand_out (GstCacheFormat *format, GstBuffer *buf)
{
  GstBuffer *out = gst_buffer_copy_region (buf, GST_BUFFER_COPY_METADATA, 0,
      (gsize) -1);

  const guint n_memory = gst_buffer_n_memory (buf);
  for (guint i = 0; i < n_memory; i++) {
    GstMemory *mem = gst_buffer_peek_memory (buf, i);
    GstMemory *memclone = gst_cache_memory_clone (mem);
    g_assert (memclone != NULL);

    // Freeing the clone hands both back (gst_cache_hand_out_returned): a
    // field of the clone's own rather than a weak reference, which would
    // take GStreamer's process-wide qdata lock and allocate its qdata array
    // for every hand-out.
    // mem: the reference taken for it when reserved.
    gst_cache_memory_set_hand_out (memclone, gst_cache_format_ref (format),
        mem);

    gst_buffer_append_memory (out, memclone);
    GST_LOG ("use memory %p", memclone);
  }
  gst_buffer_unref (buf);
  return out;
}

// Hands out the buffer at pos and releases the format lock: the new buffer
// and its clones are made without it, so that readers woken together do
// not queue up behind each other's allocations.
GstBuffer *
hand_out (GstCache *self, GstCacheFormat *format, GstCachePos pos,
    MutexLock &guard)
{
  guint added = 0;
  GstBuffer *stored = reserve_hand_out_unlocked (format,
      gst_cache_format_at (format, pos), &added);
  guard.unlock ();
  add_usage (self, (gint) added);
  GstBuffer *out = assemble_hand_out (format, stored);
  GST_CACHE_LOG_BUFFER (self, "found", format, out);
  return out;
}

// The time the stream is ordered and searched by (DTS, else PTS).
GstClockTime
time_of (GstCacheFormat *format, GstCachePos pos)
{
  return gst_cache_format_record (format, pos)->time;
}

bool
is_delta (GstCacheFormat *format, GstCachePos pos)
{
  return gstcache::is_delta_unit (gst_cache_format_at (format, pos));
}

// Whether pos, a stored buffer, is the first one later than the timestamp.
bool
is_first_later (GstCacheFormat *format, GstCachePos pos, GstClockTime timestamp)
{
  return time_of (format, pos) > timestamp &&
      (gst_cache_format_is_first (format, pos) ||
          time_of (format, pos - 1) <= timestamp);
}

// The first stored buffer later than the timestamp, or the end.
GstCachePos
search_later (GstCacheFormat *format, GstClockTime timestamp)
{
  // A reader that follows the stream asks for what comes after the buffer
  // it got last, which the last search found: one step instead of a search.
  const GstCachePos hint = format->search_hint;
  if (hint && time_of (format, hint) <= timestamp) {
    const GstCachePos next = hint + 1;
    if (gst_cache_format_is_end (format, next))
      return next;
    if (time_of (format, next) > timestamp) {
      format->search_hint = next;
      return next;
    }
  } else if (hint && is_first_later (format, hint, timestamp)) {
    return hint;
  }
  const GstCachePos found = gst_cache_format_search_later (format, timestamp);
  if (!gst_cache_format_is_end (format, found))
    format->search_hint = found;
  return found;
}

// Back from the newest buffer to from (included): the newest key unit, or
// 0. from is a stored buffer, not the end.
GstCachePos
newest_key_unit_from (GstCacheFormat *format, GstCachePos from)
{
  for (GstCachePos x = gst_cache_format_last (format);; x--) {
    if (!is_delta (format, x))
      return x;
    if (x == from)
      return 0;
  }
}

// The newest key unit of the cache, whatever its time (the choice of
// get_latest_buffer for a reader without a position), or 0; last is the
// newest stored buffer.
GstCachePos
latest_without_position (GstCache *self, GstCacheFormat *format,
    GstCachePos last)
{
  GstCachePos x = last;
  while (is_delta (format, x)) {
    if (gst_cache_format_is_first (format, x)) {
      GST_DEBUG_OBJECT (self,
          "no non-delta unit in cache, waiting for a new buffer");
      return 0;
    }
    GST_DEBUG_OBJECT (self, "found delta unit, trying previous instead");
    x--;
  }
  return x;
}

// The choice of get_latest_buffer for a position, or 0 to wait: the
// newest key unit later than the timestamp; else the buffer right after
// the one at the timestamp; else the oldest stored buffer if it is later.
// A position between two stored buffers with only delta units after it
// waits for a key unit, since a buffer after it need not follow what the
// reader had.
GstCachePos
latest_after_position (GstCache *self, GstCacheFormat *format,
    GstClockTime timestamp)
{
  const GstCachePos later = search_later (format, timestamp);
  const GstCachePos key = newest_key_unit_from (format, later);
  if (key)
    return key;
  if (gst_cache_format_is_first (format, later) ||
      time_of (format, later - 1) == timestamp)
    return later;
  GST_DEBUG_OBJECT (self,
      "found no appropriate buffer in cache, waiting for a new buffer");
  return 0;
}

// What get_latest_buffer chooses now, or 0 when it must wait.
GstCachePos
latest_choice (GstCache *self, GstCacheFormat *format, GstClockTime timestamp)
{
  const GstCachePos last = gst_cache_format_last (format);
  if (gst_cache_format_is_end (format, last) ||
      !(time_of (format, last) > timestamp)) {
    GST_DEBUG_OBJECT (self,
        "waiting for latest buffer, timestamp %" GST_TIME_FORMAT,
        GST_TIME_ARGS (timestamp));
    return 0;
  }
  if (timestamp == 0)
    return latest_without_position (self, format, last);
  return latest_after_position (self, format, timestamp);
}

bool
interrupted (GstCache *self, const gboolean *wakeup)
{
  if (gstcache::atomic_get (wakeup))
    GST_DEBUG_OBJECT (self, "interrupted while waiting for new buffer");
  return gstcache::atomic_get (wakeup);
}

} // namespace

GstBuffer *
gst_cache_get_next_buffer (GstCache *self, GstCacheFormat *format,
    GstClockTime timestamp)
{
  g_assert (self);
  g_assert (format);

  MutexLock guard (&format->lock);
  const GstCachePos it = search_later (format, timestamp);
  if (gst_cache_format_is_end (format, it)) {
    GST_DEBUG_OBJECT (self,
        "no later buffer found, timestamp %" GST_TIME_FORMAT,
        GST_TIME_ARGS (timestamp));
    return NULL;
  }
  return hand_out (self, format, it, guard);
}

GstBuffer *
gst_cache_get_prev_buffer (GstCache *self, GstCacheFormat *format,
    GstClockTime timestamp)
{
  g_assert (self);
  g_assert (format);

  MutexLock guard (&format->lock);
  // The newest buffer at or before the timestamp, or the first one.
  GstCachePos it = gst_cache_format_prev (format,
      search_later (format, timestamp));
  // Stored times strictly increase, so at most one buffer sits exactly at
  // it.
  while (!gst_cache_format_is_first (format, it) &&
      time_of (format, it) == timestamp)
    it--;

  if (gst_cache_format_is_end (format, it) ||
      (gst_cache_format_is_first (format, it) &&
          !(time_of (format, it) < timestamp))) {
    GST_DEBUG_OBJECT (self,
        "no earlier buffer found, timestamp %" GST_TIME_FORMAT,
        GST_TIME_ARGS (timestamp));
    return NULL;
  }
  return hand_out (self, format, it, guard);
}

GstBuffer *
gst_cache_get_next_buffer_wait (GstCache *self, GstCacheFormat *format,
    GstClockTime timestamp, gboolean *wakeup)
{
  g_assert (self);
  g_assert (format);
  g_assert (wakeup);

  MutexLock guard (&format->lock);
  if (gstcache::atomic_get (wakeup))
    return NULL;

  for (;;) {
    const GstCachePos it = search_later (format, timestamp);
    if (!gst_cache_format_is_end (format, it))
      return hand_out (self, format, it, guard);

    GST_DEBUG_OBJECT (self,
        "no later buffer found, waiting. timestamp %" GST_TIME_FORMAT,
        GST_TIME_ARGS (timestamp));
    // Buffers stored before the end are still handed out above; only
    // with nothing later left does the end of the stream end the wait.
    if (format->eos || format->error)
      return NULL;
    gst_cache_format_wait_unlocked (format);
    if (gstcache::atomic_get (wakeup))
      return NULL;
  }
}

GstBuffer *
gst_cache_get_latest_buffer (GstCache *self, GstCacheFormat *format,
    GstClockTime timestamp, gboolean *wakeup)
{
  g_assert (self);
  g_assert (format);
  g_assert (wakeup);

  MutexLock guard (&format->lock);
  if (interrupted (self, wakeup))
    return NULL;

  for (;;) {
    const GstCachePos choice = latest_choice (self, format, timestamp);
    if (choice)
      return interrupted (self, wakeup)
          ? NULL
          : hand_out (self, format, choice, guard);

    // Nothing fits yet. A writer that has finished or failed stores
    // nothing more, so the wait would never end: like every other wait,
    // it ends with the end of the stream or the writer's error.
    if (format->eos || format->error) {
      interrupted (self, wakeup);
      return NULL;
    }
    gst_cache_format_wait_unlocked (format);
    if (interrupted (self, wakeup))
      return NULL;
  }
}

GstBuffer *
gst_cache_get_key_unit_after (GstCache *self, GstCacheFormat *format,
    GstClockTime timestamp)
{
  g_assert (self && format);
  MutexLock guard (&format->lock);
  const GstCachePos later = search_later (format, timestamp);
  if (gst_cache_format_is_end (format, later))
    return NULL;
  // Never waits: a key unit is stored after the timestamp, or there is none.
  const GstCachePos key = newest_key_unit_from (format, later);
  return key ? hand_out (self, format, key, guard) : NULL;
}

GstBuffer *
gst_cache_format_use_unlocked (GstCacheFormat *format, GstBuffer *buf)
{
  guint added = 0;
  GstBuffer *stored = reserve_hand_out_unlocked (format, buf, &added);
  add_usage (format->cache, (gint) added);
  return assemble_hand_out (format, stored);
}

void
gst_cache_hand_out_returned (GstCacheFormat *format, GstMemory *orig,
    guint maxsize)
{
  g_assert (format != NULL);
  g_assert (orig != NULL);
  GST_LOG ("return memory of %p", orig);

  GstCache *cache = format->cache;
  // The stored buffer's reference and this clone's: while the clone's
  // reference is held, pruning keeps the block stored.
  g_assert (GST_MINI_OBJECT_REFCOUNT_VALUE (orig) >= 2);
  GstCacheMemory *cmem = as_cache_memory (orig);
  g_assert (gstcache::atomic_get (&cmem->live_clones) > 0);
  // Counted unused before the reference goes: pruning takes a block whose
  // only reference is the store's as unused and deducts it from the unused
  // bytes, which must hold it by then. A hand-out under way at the same
  // moment counts it in use again after this.
  const gboolean unused = gstcache::atomic_dec_and_test (&cmem->live_clones);
  if (unused)
    gstcache::atomic_add (&format->held_bytes, -(gint) maxsize);
  gst_memory_unref (orig);
  if (unused)
    add_usage (cache, -(gint) maxsize);
  gst_cache_format_unref (format);
  // A pruning pass waiting for unused bytes may find some now, and a cache
  // over its limit sheds what is no longer held.
  gst_cache_notify_returned (cache);
  gst_cache_prune_released (cache);
}
