// SPDX-License-Identifier: LicenseRef-Proprietary
// The cache core: the one GstCache of the process, its formats (one stored
// stream per key), and the storage, lookup, hand-out, size accounting and
// pruning of buffers.
//
// Lock order, the one statement of it (the locks' own comments give their
// number): a thread that holds a lock takes only locks further down, never
// one above it.
//   1. an element's object lock
//   2. GstCache::lock            (formats table, allocator lookup, pruning)
//   3. GstCacheFormat::lock      (buffers, counters, caps, tags, error, eos)
//      the storage's claim_lock  (claims of root blocks; taken with neither
//                                 2 nor 3 held, only 5 and leaves inside)
//      the list of allocators    (allocators_lock, just before 4)
//   4. the allocator's lock      (backing file, regions, kept slots)
//   5. a memory block's lock     (its mapping)
// Leaves, under which no other lock is taken: GstCache::return_lock and
// watch_lock, the instance lock and the warning limiter's lock.
// Nobody drops a hand-out while holding the format lock of that hand-out.
// The cache's signals ("full", "entry-removed") are emitted with none of
// these locks held, so handlers may use the elements and the cache.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_CACHE (gst_cache_get_type ())
#define GST_CACHE(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_CACHE, GstCache))
#define GST_CACHE_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST ((klass), GST_TYPE_CACHE, GstCacheClass))
#define GST_IS_CACHE(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_CACHE))
#define GST_IS_CACHE_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_TYPE ((klass), GST_TYPE_CACHE))
#define GST_CACHE_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), GST_TYPE_CACHE, GstCacheClass))

typedef struct _GstCache GstCache;
typedef struct _GstCacheClass GstCacheClass;
typedef struct _GstCacheFormat GstCacheFormat;
typedef struct _GstCacheReaderMark GstCacheReaderMark;
typedef struct _GstCachePruneIndex GstCachePruneIndex;

#define GST_CACHE_DEFAULT_MAX_SIZE 20971520u /* 20 MiB */
#define GST_CACHE_DEFAULT_THRESHOLD 9437184u /* 9 MiB */
#define GST_CACHE_DEFAULT_DIRECTORY "/tmp"
#define GST_CACHE_MAX_FORMATS 100
/* How long an allocation that finds the cache full of data that readers
 * hold waits for them (emitting "full" meanwhile) before it is refused:
 * long enough for a handler of "full" or a reader to act, short enough that
 * a live writer goes on, dropping the buffer it could not store. */
#define GST_CACHE_DEFAULT_FULL_WAIT (2 * G_TIME_SPAN_SECOND)

struct _GstCache
{
  GObject parent;

  GMutex lock; /* lock order 2: formats, allocator lookup, pruning pass */
  GCond cond;  /* with lock: a format was created, or a wakeup */
  GHashTable *formats; /* gulong key -> GstCacheFormat*, owns one ref each */
  guint threshold;     /* stored and returned, read by nothing else */
  /* The writers change size for every block they allocate and every
   * buffer pruning removes, the readers usage_bytes and return_seq for
   * every hand-out and its return: each group on cache lines of its own,
   * so that neither side's atomic changes take the lines the other side
   * changes, nor the line of the cache lock. */
  gchar size_line_before[64];
  guint size; /* atomic: bytes of cache memory in the process */
  gchar size_line_after[64];
  /* Read for every hand-out's return, written rarely: a line apart from
   * the lock and from the counts above and below. */
  guint max_size; /* atomic: set by the application, read by pruning */
  /* Atomic: size may be over max_size (counted over it, or the limit
   * lowered), so that the readers' returns look whether they may prune.
   * Set and cleared with lock, at the end of every pruning pass, and
   * written only when it changes. */
  gint over_limit;
  gchar limit_line_after[64];
  guint usage_bytes; /* atomic: stored bytes handed out to readers */
  gchar *directory;
  GstAllocator *allocator; /* looked up lazily under lock */

  /* A pruning pass that can remove nothing sleeps here (without the cache
   * lock) until a hand-out comes back or cache memory is freed, instead of
   * rescanning in a loop. return_seq counts such events; return_waiters
   * counts the sleeping passes, so that the far more frequent events with
   * nobody waiting cost no wake-up system call. */
  GMutex return_lock; /* innermost: never held while taking another lock */
  GCond return_cond;
  guint return_seq; /* atomic; waiters read it under return_lock */
  gchar returns_line_after[64];
  guint return_waiters; /* atomic; changed under return_lock */
  /* A writer that flushes or stops interrupts the allocations waiting for
   * room: interrupt_seq tells the waiting ones, interrupts (from unlock to
   * unlock_stop) refuses new waits at once. Both with return_lock;
   * interrupt_seq is also atomic, so that a pass reads it at its start
   * without the lock. */
  guint interrupt_seq;
  guint interrupts;
  /* The same for a pass that waits for readers to read on (see
   * GstCacheReaderMark): behind_seq counts the readers that passed the
   * point a pass waits for, behind_waiters the passes asleep. */
  guint behind_seq;     /* atomic; waiters read it under return_lock */
  guint behind_waiters; /* atomic; changed under return_lock */
  gint64 full_wait;     /* microseconds; GST_CACHE_DEFAULT_FULL_WAIT */
  /* Atomic: passes emitting "full" now. What its handlers give back is
   * theirs to prune, without force, once they return. */
  guint emitting_full;
  /* Elements told of settings they cannot work with (GstCacheWatch*),
   * with watch_lock (innermost; never held while calling out). */
  GMutex watch_lock;
  GSList *watchers;
  /* The formats of the table in pruning order (gstcachepruneindex.cpp),
   * with a lock of its own, taken with lock or a format's lock held and
   * never taking another. */
  GstCachePruneIndex *prune_index;
};

struct _GstCacheClass
{
  GObjectClass parent_class;

  /* operations, always called through the class, never by name */
  gboolean (*put_buffer) (GstCache *self, GstCacheFormat *format,
      GstBuffer *buffer);
  GstCacheFormat *(*create_format) (GstCache *self, gulong key);
  GstCacheFormat *(*get_format) (GstCache *self, gulong key, gboolean *wakeup);
  GstBuffer *(*get_prev_buffer) (GstCache *self, GstCacheFormat *format,
      GstClockTime timestamp);
  GstBuffer *(*get_next_buffer) (GstCache *self, GstCacheFormat *format,
      GstClockTime timestamp);
  GstBuffer *(*get_next_buffer_wait) (GstCache *self, GstCacheFormat *format,
      GstClockTime timestamp, gboolean *wakeup);
  GstBuffer *(*get_latest_buffer) (GstCache *self, GstCacheFormat *format,
      GstClockTime timestamp, gboolean *wakeup);
  guint (*get_size) (GstCache *self);

  /* signals */
  void (*full) (GstCache *self);
  guint (*get_usage_bytes) (GstCache *self);
  void (*entry_removed) (GstCache *self, gulong key);
};

/* Where a stored buffer stands in its format: consecutive numbers, oldest
 * first, that removals keep valid (see gst_cache_format_unlink_unlocked);
 * 0 is no position. */
typedef guint64 GstCachePos;

/* A stored buffer and the time it is ordered by, kept beside it so that a
 * search by time reads the ring alone. */
typedef struct
{
  GstBuffer *buf;
  GstClockTime time;
} GstCacheRecord;

/* The stored stream of one key: a plain reference-counted record. */
struct _GstCacheFormat
{
  GMutex lock;     /* lock order 3: everything below except cache and key */
  GstCache *cache; /* no reference held */
  gulong key;
  /* The stored buffers, one ref each, in strictly increasing
   * gstcache::buffer_time (DTS where a buffer has one, else PTS): decode
   * order. A ring of records, appended at the newest end and mostly taken
   * from the oldest: position p (a GstCachePos) lives at
   * ring[(ring_head + p - first_pos) & ring_mask], so that a store, the
   * removal of the oldest and a search by time touch a few contiguous
   * records and no cold node. Changed only through
   * gst_cache_format_append_unlocked and gst_cache_format_unlink_unlocked. */
  GstCacheRecord *ring;
  guint ring_mask;   /* capacity - 1, the capacity a power of two (or 0) */
  guint ring_head;   /* the slot of the oldest record */
  guint ring_len;    /* records stored */
  guint64 first_pos; /* the position of the oldest record; never 0 */
  GstCachePos most_wanted_position; /* kept by pruning across passes */
  GstCachePos last_position;        /* kept by pruning across passes */
  /* The result of the last search that found a stored buffer: readers that
   * follow the stream ask for what comes right after it. Cleared when that
   * buffer is removed. */
  GstCachePos search_hint;
  guint size; /* sum of the maxsize of every stored memory */
  GstCaps *caps;
  GstTagList *tags;
  GError *error; /* the first error reported by the writer */
  guint discarded;
  /* Buffers of the stream lost on their way into the store: no room for
   * them, or their copy failed (a part of discarded where they were
   * dropped as they came). */
  guint refused;
  /* The element that writes the stream now (compared only, no reference),
   * NULL while none does: one stream per key. */
  gpointer writer;
  gboolean eos;
  /* Changed with lock; read without it by the pruning pass's choice of a
   * format (relaxed atomics). */
  guint n_buffers;
  /* The caps of the stored buffers, oldest change first: each change holds
   * for the buffers stored after it. Changes that no stored buffer is
   * under any more are dropped with the next change. */
  GQueue caps_changes;
  /* Stored buffers with memory so far, the last one's stored_seq. */
  guint64 n_stored;
  /* Atomic, set once: foreign memory was copied into the store. */
  gint copied_foreign;
  /* Atomic, set once: a key unit was stored. A stream that has them but
   * holds none now lost them to forced removal; its readers wait for the
   * next one rather than start at a delta unit. */
  gint had_key_unit;
  /* Atomic, set with lock by every caps change to a number no other change
   * of any format had (0: never set): a reader whose caps are the newest
   * ones need not look again while it stays the same. */
  guint caps_seq;
  /* Readers that want every stored buffer from a point on (drop method
   * none), each with a reference of this format; linked through their
   * own records, with lock. */
  GstCacheReaderMark *reader_marks;
  /* Atomic: a reader of this format whose next stored number reaches this
   * one wakes the passes that wait for readers. Set by a pass that found
   * the readers behind, never cleared: readers already past it wake nobody
   * until a pass sets a later one. 0 until a pass first sets it. */
  guint64 behind_wake_seq;
  /* Atomic: the writer's pipeline is live (its sink says so while it runs).
   * A live writer cannot wait, so its readers' marks keep nothing from
   * pruning: a reader that falls behind loses what the cache cannot keep. */
  gint writer_live;
  /* Atomic, set by a live writer: the clock its pipeline runs on (compared
   * only, no reference; NULL: unknown) and the clock time of stored time 0
   * on it, so that a reader on the same clock knows when a stored buffer
   * was captured. */
  gpointer writer_clock;
  gint64 writer_clock_offset;
  /* 1-based place in the cache's prune_index, 0 while not in it; with the
   * index's lock. */
  guint prune_pos;

  /* What readers poll while they wait for the next store, on a cache line
   * that a store writes once (the sequence) and nothing else writes: the
   * writer's other fields change several times per buffer, and beside the
   * sequence every change would move the line to the polling readers. */
  gchar wake_line_before[64];
  guint n_waiters; /* readers asleep on wake_seq; stores wake only when > 0 */
  /* Bumped under lock by every wake-up of the readers (atomic): what a
   * reader sleeps on, so that it takes lock again itself when it wakes. */
  guint wake_seq;

  /* What readers change for every hand-out and its return, and the writer
   * only reads, once per pruning pass: on a cache line of its own, so that
   * a reader's change never takes the line of the lock and of the fields
   * that the writer changes for every store and removal. */
  gchar reader_line_before[64];
  gint refcount; /* atomic; 1 == only the formats table holds it (unused) */
  /* The part of size that is handed out (each stored block counted once,
   * whatever the number of its clones); the rest is unused
   * (gst_cache_format_unused_bytes). Atomic: hand-outs add with lock,
   * their returns take off without it. */
  guint held_bytes;
  gchar reader_line_after[64 - sizeof (gint) - sizeof (guint)];
};

#define GST_CACHE_FORMAT_REFCOUNT_VALUE(format) \
  (gstcache::atomic_get (&(format)->refcount))

GType gst_cache_get_type (void);
GstCache *gst_cache_get_instance (void);

GstCacheFormat *gst_cache_format_ref (GstCacheFormat *format);
void gst_cache_format_unref (GstCacheFormat *format);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (GstCache, g_object_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC (GstCacheFormat, gst_cache_format_unref)

void gst_cache_format_set_caps (GstCacheFormat *format, GstCaps *caps);
GstCaps *gst_cache_format_get_caps (GstCacheFormat *format);
/* The caps that were in force when the buffer at time (its buffer_time)
 * was stored, or the newest caps when no change is recorded for it. */
GstCaps *gst_cache_format_get_caps_at (GstCacheFormat *format,
    GstClockTime time);
/* The same, with the format's caps_seq read with them, and whether time
 * lies after the newest change: then the caps at every later time are the
 * same as long as caps_seq does not change. */
GstCaps *gst_cache_format_get_caps_at_full (GstCacheFormat *format,
    GstClockTime time, guint *caps_seq, gboolean *newest);
void gst_cache_format_merge_tags (GstCacheFormat *format,
    const GstTagList *tags);
GstTagList *gst_cache_format_get_tags (GstCacheFormat *format);
void gst_cache_format_set_error (GstCacheFormat *format, const GError *error);
GError *gst_cache_format_get_error (GstCacheFormat *format);
void gst_cache_format_set_eos (GstCacheFormat *format, gboolean eos);
gboolean gst_cache_format_is_eos (GstCacheFormat *format);

/* Where a stored buffer, or a reader's copy of one, stands in the order of
 * its format's stored buffers (consecutive numbers from 1); 0 for a buffer
 * without cache memory. Two hand-outs whose numbers are not consecutive
 * had stored buffers between them that the reader did not get. */
guint64 gst_cache_buffer_stored_seq (GstBuffer *buf);

/* A reader's mark (gstcacheprune.cpp): a reader that hands out every
 * stored buffer (drop method none) keeps the buffers it has yet to read
 * from pruning while it keeps reading. An allocation that would have to
 * remove them waits for the reader instead, at most the cache's
 * full_wait; a reader that reads nothing in that time loses the claim
 * until it reads again, and its unread buffers go as usual. */
GstCacheReaderMark *gst_cache_reader_mark_new (void);
/* Detaches the mark from its format and frees it; NULL is ignored. */
void gst_cache_reader_mark_free (GstCacheReaderMark *mark);
/* The reader handed out the stored buffer numbered seq (see
 * gst_cache_buffer_stored_seq) of format: keeps every later one for it.
 * 0 (a buffer without cache memory) changes nothing. Called with no lock
 * held. */
void gst_cache_reader_mark_read (GstCacheReaderMark *mark,
    GstCacheFormat *format, guint64 seq);
/* The reader pauses (TRUE) or plays again (FALSE): a paused reader keeps
 * nothing from pruning, rather than hold the writer back. May be called
 * from another thread than the reader's. */
void gst_cache_reader_mark_set_paused (GstCacheReaderMark *mark,
    GstCache *cache, gboolean paused);
G_DEFINE_AUTOPTR_CLEANUP_FUNC (GstCacheReaderMark, gst_cache_reader_mark_free)

/* Tells the cache whether the writer of format runs a live pipeline. */
void gst_cache_format_set_writer_live (GstCacheFormat *format, gboolean live);
/* A live writer tells on which clock, and at which clock time of stored
 * time 0, it stamps its buffers (NULL: no longer known). */
void gst_cache_format_set_writer_clock (GstCacheFormat *format, GstClock *clock,
    GstClockTimeDiff offset);
/* The clock time at which the buffer stored at ts was captured, or
 * GST_CLOCK_TIME_NONE unless the writer runs on clock. */
GstClockTime gst_cache_format_capture_time (GstCacheFormat *format,
    GstClock *clock, GstClockTime ts);
/* Tells the cache whether the calling thread allocates for a live writer
 * (TRUE), for one that may wait (FALSE). An allocation on a live writer's
 * thread never waits for readers: it prunes what it may and counts the rest
 * over "max-size". A thread nobody marked may wait. */
void gst_cache_set_thread_writer_live (gboolean live);

void gst_cache_new_format_wakeup (GstCache *self, gboolean *wakeup);
/* With TRUE (a writer's unlock), every allocation waiting for room in a full
 * cache fails at once, and so does every new one that would have to wait,
 * until the matching call with FALSE (unlock_stop). */
void gst_cache_interrupt_allocations (GstCache *self, gboolean interrupt);
void gst_cache_format_new_buffer_wakeup (GstCacheFormat *format,
    gboolean *wakeup);

G_END_DECLS
