// SPDX-License-Identifier: LicenseRef-Proprietary
// Internal interface between the modules of the cache core (object and
// formats, storage, lookup and hand-out, pruning). The allocator, a leaf,
// never includes it. Nothing here is exported from the plugin.
#pragma once

#include "gstcache.h"
#include "gstcachememory.h"
#include "gstcacheutils.h"

G_BEGIN_DECLS

GST_DEBUG_CATEGORY_EXTERN (gst_cache_debug);

/* The part of a format's stored bytes that is not handed out. The format
 * lock is held (size changes with it). A buffer removed while handed out
 * stays counted as held until its return, so held may pass size for a
 * moment: nothing is unused then. */
static inline guint
gst_cache_format_unused_bytes (const GstCacheFormat *format)
{
  const guint held = gstcache::atomic_get (&format->held_bytes);
  return format->size > held ? format->size - held : 0;
}

/* The status line of a format, at LOG level under the caller's function
 * name. The format's lock is held. */
#define GST_CACHE_FORMAT_LOG_STATUS(format) \
  GST_CAT_LOG_OBJECT (gst_cache_debug, (format)->cache, \
      "key %lu, refcount %d, %u buffers, %u of %u bytes unused", \
      (format)->key, GST_CACHE_FORMAT_REFCOUNT_VALUE (format), \
      (format)->n_buffers, gst_cache_format_unused_bytes (format), \
      (format)->size)

/* The line of a buffer that is stored ("put") or handed out ("found"), at
 * DEBUG level. */
#define GST_CACHE_LOG_BUFFER(self, what, format, buf) \
  GST_CAT_DEBUG_OBJECT (gst_cache_debug, (self), \
      "%s buffer %" GST_PTR_FORMAT ", size %u, key %lu, pts %" GST_TIME_FORMAT \
      ", %sdelta", \
      (what), (buf), (guint) gst_buffer_get_size (buf), (format)->key, \
      GST_TIME_ARGS (GST_BUFFER_PTS (buf)), \
      gstcache::is_delta_unit (buf) ? "" : "no ")

/* Wakes every reader that waits on the format (for a store, the first error,
 * end of stream or a wakeup). The format's lock is held. */
void gst_cache_format_wake_unlocked (GstCacheFormat *format);
/* The same in two steps, so that the readers wake with the lock free: the
 * first, with the format's lock held, moves the readers' sequence on and
 * tells whether any of them sleeps; the second, after the lock is released
 * (the caller still holding the format), wakes them. */
gboolean gst_cache_format_move_wake_seq_unlocked (GstCacheFormat *format);
void gst_cache_format_wake_sleepers (GstCacheFormat *format);
/* Sleeps until the next gst_cache_format_wake_unlocked (or spuriously);
 * the format's lock is held on entry and on return. */
void gst_cache_format_wait_unlocked (GstCacheFormat *format);

/* Size accounting (gstcache.cpp) */

/* gst_cache_page_size and gst_cache_page_round: gstcachememory.h */

/* Adds a signed amount to the cache's size. A non-negative amount runs the
 * pruning pass first; it must not be called with the cache lock or a format
 * lock held. A negative amount never prunes and never blocks. Returns FALSE
 * when the addition was refused and nothing was added; the caller then
 * fails its allocation. */
gboolean add_size (GstCache *self, gint amount);

/* Logs a new total of the cache's size under the function name add_size. */
void gst_cache_log_size (GstCache *self, guint size);

/* Adds a signed amount to the cache's size atomically, without pruning, and
 * logs the new total. The one place every change of the total goes through
 * once it is decided. */
void gst_cache_count_size (GstCache *self, gint amount);

/* A GLib warning for the application (no log domain) that a flood cannot
 * turn into a flood of messages: the first occurrence is printed, later
 * ones are counted and reported at most once per second. Zero-initialised
 * statics. */
typedef struct
{
  gint64 last_report; /* monotonic microseconds */
  guint suppressed;
  gboolean reported;
} GstCacheWarningLimit;

void gst_cache_warn_limited (GstCacheWarningLimit *limit, const gchar *format,
    ...) G_GNUC_PRINTF (2, 3);

/* Tells a pruning pass that waits for room that a hand-out came back or
 * memory was freed. Takes no lock unless a pass waits, and then only the
 * innermost return_lock. */
void gst_cache_notify_returned (GstCache *self);

/* The cache instance of the process without a new reference, or NULL
 * while there is none (before the first gst_cache_get_instance, and after
 * a host disposed of it). */
GstCache *gst_cache_peek_instance (void);

/* What the cache has to tell the elements that use it (gstcache.cpp) */

/* What a watching element hears of: a setting of the cache it cannot work
 * with. */
typedef enum
{
  GST_CACHE_NOTICE_DIRECTORY_REFUSED,
  GST_CACHE_NOTICE_TOO_SMALL,
} GstCacheNotice;

/* Called on the thread that caused the notice, with no lock of the cache
 * held; message is for the user, debug names the values. */
typedef void (*GstCacheNoticeFunc) (GObject *element, GstCacheNotice notice,
    const gchar *message, const gchar *debug);

/* An element hears the cache's notices from now until gst_cache_unwatch
 * (at the latest in its dispose); the cache holds a weak reference. */
void gst_cache_watch (GstCache *self, GObject *element,
    GstCacheNoticeFunc func);
void gst_cache_unwatch (GstCache *self, GObject *element);
/* Tells every watching element; called with no lock held. */
void gst_cache_tell_watchers (GstCache *self, GstCacheNotice notice,
    const gchar *message, const gchar *debug);

/* Formats leaving the table (gstcache.cpp) */

/* Takes a format out of the formats table with the cache lock held and
 * keeps it in *removed, so that its "entry-removed" is emitted only once
 * the lock is released: handlers may then read and set element properties
 * and call cache operations. */
void gst_cache_steal_format_unlocked (GstCache *self, GstCacheFormat *format,
    GPtrArray **removed);
/* Emits "entry-removed" for every format in *removed and drops the table's
 * references. Called with no lock of the cache or of a format held. */
void gst_cache_emit_removed (GPtrArray **removed);

/* Pruning (gstcacheprune.cpp) */

/* Makes room for add bytes within max-size, then adds them to size. Waits
 * a bounded time for readers when they hold what would make room; FALSE
 * when the amount was refused after that, or interrupted, and not added. */
gboolean prune_and_add_size (GstCache *self, guint add);
/* Removes what can go now to bring the cache within max-size; never waits.
 * Called by the setter of "max-size", which then wakes the passes that wait
 * for room, so that a raised limit lets them go on at once. */
void gst_cache_prune_now (GstCache *self);
/* The backing file's file system has no room for bytes more: removes stored
 * data that nobody holds, oldest first (by force if need be), until the
 * cache's size is bytes lower than now. Never waits. TRUE when it removed
 * anything. Called with no lock held. */
gboolean gst_cache_prune_for_space (GstCache *self, guint bytes);
/* Called when a reader gives a hand-out back, with no lock held: while the
 * cache is over max-size (lowered below what readers held, or counted over
 * it), removes what can go now. Never waits and never emits "full". */
void gst_cache_prune_released (GstCache *self);

/* The formats in pruning order (gstcachepruneindex.cpp): unused formats
 * first (those without stored bytes before the others), then by stored
 * bytes, largest first. A format is in it while it is in the table: added
 * and removed with the cache lock held, beside the table. Its place follows
 * every change of the format's size (_update, with the format's lock held)
 * and of whether its reference count is 1 (_update after a reference is
 * taken, _update_before_unref before one is dropped). */
typedef struct
{
  GstCacheFormat *format;
  guint cls;  /* 2: unused without bytes, 1: unused, 0: used */
  guint size; /* its stored bytes when last placed */
} GstCachePruneCandidate;

void gst_cache_prune_index_init (GstCache *self);
void gst_cache_prune_index_free (GstCache *self);
void gst_cache_prune_index_add (GstCacheFormat *format);
void gst_cache_prune_index_remove (GstCacheFormat *format);
void gst_cache_prune_index_remove_all (GstCache *self);
void gst_cache_prune_index_update (GstCacheFormat *format);
void gst_cache_prune_index_update_before_unref (GstCacheFormat *format);
/* Up to max formats, best first, leaving out those skip returns TRUE for
 * (it runs with the index's lock held and must take no lock). Called with
 * the cache lock held, which keeps every format returned in the table. */
guint gst_cache_prune_index_top (GstCache *self, GstCachePruneCandidate *out,
    guint max, gboolean (*skip) (GstCacheFormat *format, gpointer data),
    gpointer data);

/* Storage (gstcachestorage.cpp) */

gboolean gst_cache_put_buffer (GstCache *self, GstCacheFormat *format,
    GstBuffer *buf);
/* Called with the format lock held; buf is already out of buffers, the
 * format's reference of it is consumed. */
void gst_cache_format_remove_unlocked (GstCacheFormat *format, GstBuffer *buf);
/* The same without dropping the reference, which goes to the caller: its
 * blocks go back to the allocator once the caller lets go of the lock. */
void gst_cache_format_count_removal_unlocked (GstCacheFormat *format,
    GstBuffer *buf);
/* The only ways into and out of the format's ring, which keep its ends and
 * positions: appends buf (the caller's reference goes to the format), and
 * takes the buffer at pos out (its reference goes to the caller). A removal
 * clears every kept position that points at the removed buffer and keeps
 * the others on their buffers. The format lock is held. */
GstCachePos gst_cache_format_append_unlocked (GstCacheFormat *format,
    GstBuffer *buf);
GstBuffer *gst_cache_format_unlink_unlocked (GstCacheFormat *format,
    GstCachePos pos);
/* Frees the ring once it is empty (format free). */
void gst_cache_format_ring_free (GstCacheFormat *format);

/* Positions, each in constant time, the format lock held: the oldest and
 * the newest stored buffer, the end (one past the newest; the first too
 * while none is stored), the record at a stored position, and the steps
 * between stored positions. Like the old sequence's, the step back from the
 * first position stays there. */
static inline GstCachePos
gst_cache_format_end (const GstCacheFormat *format)
{
  return format->first_pos + format->ring_len;
}
static inline GstCachePos
gst_cache_format_first (const GstCacheFormat *format)
{
  return format->first_pos;
}
static inline GstCachePos
gst_cache_format_last (const GstCacheFormat *format)
{
  return format->ring_len ? gst_cache_format_end (format) - 1
                          : gst_cache_format_end (format);
}
static inline gboolean
gst_cache_format_is_end (const GstCacheFormat *format, GstCachePos pos)
{
  return pos == gst_cache_format_end (format);
}
static inline gboolean
gst_cache_format_is_first (const GstCacheFormat *format, GstCachePos pos)
{
  return pos == format->first_pos;
}
static inline GstCacheRecord *
gst_cache_format_record (const GstCacheFormat *format, GstCachePos pos)
{
  g_assert (pos >= format->first_pos && pos < gst_cache_format_end (format));
  return &format->ring[(format->ring_head + (guint) (pos - format->first_pos)) &
      format->ring_mask];
}
static inline GstBuffer *
gst_cache_format_at (const GstCacheFormat *format, GstCachePos pos)
{
  return gst_cache_format_record (format, pos)->buf;
}
static inline GstCachePos
gst_cache_format_prev (const GstCacheFormat *format, GstCachePos pos)
{
  return pos > format->first_pos ? pos - 1 : pos;
}
/* The oldest and newest stored buffers, NULL while none is stored. */
static inline GstBuffer *
gst_cache_format_oldest (const GstCacheFormat *format)
{
  return format->ring_len ? format->ring[format->ring_head].buf : NULL;
}
static inline GstBuffer *
gst_cache_format_newest (const GstCacheFormat *format)
{
  return format->ring_len
      ? gst_cache_format_at (format, gst_cache_format_last (format))
      : NULL;
}
/* The first stored position whose time is later than timestamp, or the end:
 * a binary search over the ring's records. */
GstCachePos gst_cache_format_search_later (const GstCacheFormat *format,
    GstClockTime timestamp);
/* Sum of the maxsize of every memory of a buffer. */
guint gst_cache_buffer_maxsize_sum (GstBuffer *buf);

/* Lookup and hand-out (gstcachelookup.cpp) */

GstBuffer *gst_cache_get_prev_buffer (GstCache *self, GstCacheFormat *format,
    GstClockTime timestamp);
GstBuffer *gst_cache_get_next_buffer (GstCache *self, GstCacheFormat *format,
    GstClockTime timestamp);
GstBuffer *gst_cache_get_next_buffer_wait (GstCache *self,
    GstCacheFormat *format, GstClockTime timestamp, gboolean *wakeup);
GstBuffer *gst_cache_get_latest_buffer (GstCache *self, GstCacheFormat *format,
    GstClockTime timestamp, gboolean *wakeup);
/* The newest key unit stored later than the timestamp, or NULL when there
 * is none; never waits. Where a reader that has the buffer at the timestamp
 * skips ahead to: unlike get_latest_buffer, it needs no buffer stored at the
 * timestamp itself and reads 0 as a time like any other. */
GstBuffer *gst_cache_get_key_unit_after (GstCache *self, GstCacheFormat *format,
    GstClockTime timestamp);
/* A hand-out clone of maxsize bytes of the stored block orig is freed:
 * gives the references of format and orig that the hand-out took back, and
 * counts the block as unused once no clone of it is left. Called with no
 * lock held. */
void gst_cache_hand_out_returned (GstCacheFormat *format, GstMemory *orig,
    guint maxsize);
/* Called with the format lock held: a new buffer with buf's metadata and
 * read-only clones of its memories. */
GstBuffer *gst_cache_format_use_unlocked (GstCacheFormat *format,
    GstBuffer *buf);

/* Format records (gstcache.cpp) */

GstCacheFormat *gst_cache_create_format (GstCache *self, gulong key);
GstCacheFormat *gst_cache_get_format (GstCache *self, gulong key,
    gboolean *wakeup);

G_END_DECLS
