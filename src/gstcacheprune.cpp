// SPDX-License-Identifier: LicenseRef-Proprietary
// The pruning pass that keeps the cache within "max-size".
//
// Every non-negative addition to the cache's size (every allocation of cache
// memory, and the setter of "max-size" with 0) first runs a pass that
// removes stored buffers nobody holds until the addition fits. Formats that
// nobody holds go first, then the format with the most unused bytes. Inside
// a format the pass removes one buffer per walk, emptying the oldest stretch
// from its end back to its key unit, so that what remains of a stream still
// starts at a key unit. When nothing may be removed it emits "full" and then
// removes unused buffers regardless of key units, with a rate-limited
// warning.
//
// When even that leaves too little room, the pass looks at what is left.
// If releasing everything that readers hold would still not make room (a
// frame larger than "max-size", a writer's own newest buffer), waiting
// cannot help: the amount is counted over the limit, so memory stays bounded
// by what is held plus one allocation. Otherwise it waits for readers to
// give buffers back, emitting "full" meanwhile, for at most the cache's
// full_wait, and refuses the allocation after that or when the writer
// interrupts it (flush, stop). The setter of "max-size" never waits: it
// removes what can go now, and later passes take the rest as readers
// release it.
//
// Readers that hand out every buffer (drop method none) mark where they
// are. Nothing from the slowest mark of a format on is removed, and what
// they have read goes oldest first. A pass that finds nothing else waits
// for them to read on, within the same bounded wait, before the "full"
// stage; after that it gives those readers up (until they read again) and
// prunes as if they had no mark. A mark that keeps the chosen format from
// giving what it would give without it makes the pass wait rather than
// take the room from other formats.
//
// Only a writer that can wait is held back. Marks on a live writer's
// format keep nothing, and an allocation on a live writer's thread neither
// honours marks nor waits for hand-outs to come back: what readers hold is
// counted over "max-size" instead (each reader bounds what it holds, see
// cachesrc), so the camera and the other readers go on. Its forced removal
// spares the newest buffer of each stream, the one readers take next.

#include "gstcache-private.h"
#include "gstcacheutils.h"

#define GST_CAT_DEFAULT gst_cache_debug

using gstcache::MutexLock;

namespace {

// How long a pass that can remove nothing sleeps before it looks again,
// unless a hand-out comes back or cache memory is freed sooner.
constexpr gint64 kStalledWaitUs = 20 * G_TIME_SPAN_MILLISECOND;

// How far a pass has gone, never back: removing in order; in order still,
// once "full" was emitted (once per pass; on a reader's return path, where
// no handler runs, once nothing went in order); and then regardless of key
// units.
enum class Phase
{
  kInOrder,
  kAfterFull,
  kForcedRemoval,
};

// State of one pass, local to one call of prune_and_add_size.
struct PruneState
{
  gboolean can_wait = TRUE;     // an allocation; not the setter of max-size
  gboolean emits_full = TRUE;   // not on a reader's return path
  gboolean live_writer = FALSE; // allocating on a live writer's thread
  // A reader's mark kept the chosen format from giving what it would give
  // without the mark: the pass waits rather than prune other formats.
  gboolean claim_blocks = FALSE;
  guint target = 0;
  Phase phase = Phase::kInOrder;
  GHashTable *excluded = NULL; // keys with nothing removable, or NULL
  // Whether anything was removed since excluded was last emptied, and the
  // return sequence number seen then: together they tell a pass that has
  // gone round every format in vain from one that is making headway.
  gboolean removed_in_round = FALSE;
  guint round_seq = 0;
  guint behind_seq = 0; // readers' progress seen when the round started
  // A walk in this round stopped at buffers a reader has yet to read.
  gboolean readers_behind = FALSE;
  // Formats taken out of the table; their "entry-removed" is emitted
  // whenever the pass lets go of the cache lock.
  GPtrArray *removed = NULL;
  // Buffers taken out of a format whose lock is held, to drop after it.
  GstBuffer *dropped[16];
  guint n_dropped = 0;
  // When the pass started waiting for readers (0: it has not), and the
  // interruption count it started with.
  gint64 wait_start = 0;
  guint interrupt_seq = 0;

  void advance (Phase to) { phase = MAX (phase, to); }
  bool after_full () const { return phase != Phase::kInOrder; }
  bool forced_removal () const { return phase == Phase::kForcedRemoval; }

  ~PruneState ()
  {
    if (excluded)
      g_hash_table_destroy (excluded);
    g_assert (removed == NULL);
  }
};

// The selection record of one scan over the formats.
struct UnusedMax
{
  GstCacheFormat *format;
  guint unused_bytes;
  gboolean format_is_unused;
  GHashTable *excluded;  // skipped keys for this scan, or NULL
  GPtrArray **removed;   // where formats leaving the table go
  gboolean forced;       // removing regardless of key units
  gboolean keeps_newest; // forced removal spares each newest buffer
};

enum class PruneResult
{
  kDone,    // size is at or below the target: the pass ends
  kRemoved, // a buffer was removed, the pass goes on with a new selection
  kGaveUp,  // nothing removable; the format is excluded for this pass
};

// A stored buffer is unused when the stored buffer is the only holder of
// every one of its memories. Reads reference counts only: no lock, no map.
//
// Hand-outs are made and returned under the format lock, but the writer's
// own buffer, which may be the stored buffer itself, can be copied on the
// writer's side at any moment, and the copy references the stored blocks
// without any cache lock. A buffer found unused can therefore be in use a
// moment later: the walk looks again when it decides, and a reference taken
// after that decision is harmless (the bytes simply leave the count while
// the copy still holds the block, as when the writer holds it).
gboolean
all_memories_unused (GstBuffer *buf)
{
  const guint n = gst_buffer_n_memory (buf);
  for (guint i = 0; i < n; i++) {
    if (GST_MINI_OBJECT_REFCOUNT_VALUE (gst_buffer_peek_memory (buf, i)) != 1)
      return FALSE;
  }
  return TRUE;
}

gboolean
node_unused (GstCacheFormat *format, GstCachePos pos)
{
  return all_memories_unused (gst_cache_format_at (format, pos));
}

const gchar *
unit_name (GstBuffer *buf)
{
  return gstcache::is_delta_unit (buf) ? "delta" : "key";
}

guint
cache_size (GstCache *self)
{
  return gstcache::atomic_get (&self->size);
}

guint
return_seq (GstCache *self)
{
  return gstcache::atomic_get (&self->return_seq);
}

// Sleeps, with no lock of the caller's, until the counter *seq has moved on
// from *seen, or until the wait times out; waiters counts the sleepers, so
// that whoever moves the counter knows to wake them. Both counters belong
// to return_lock and return_cond.
void
wait_for_change (GstCache *self, const guint *seq, guint *seen, guint *waiters)
{
  const gint64 end_time = g_get_monotonic_time () + kStalledWaitUs;
  MutexLock guard (&self->return_lock, MutexLock::Sleep ());
  gstcache::atomic_inc (waiters);
  while (gstcache::atomic_get (seq) == *seen) {
    if (!g_cond_wait_until (&self->return_cond, &self->return_lock, end_time))
      break;
  }
  gstcache::atomic_add (waiters, -1);
  *seen = gstcache::atomic_get (seq);
}

void
start_round (GstCache *self, PruneState *state)
{
  if (state->excluded)
    g_hash_table_remove_all (state->excluded);
  state->removed_in_round = FALSE;
  state->readers_behind = FALSE;
  state->round_seq = return_seq (self);
  state->behind_seq = gstcache::atomic_get (&self->behind_seq);
}

// Takes a format that has lost its last buffer out of the table; its
// "entry-removed" follows once the cache lock is released. Called with the
// cache lock held and the format's lock released.
void
remove_if_empty (GstCacheFormat *format, guint n_buffers, PruneState *state)
{
  // Only a format nobody holds may leave the table. A used one is never
  // emptied anyway: it is chosen only with two buffers or more, and loses
  // at most one before the next choice.
  if (n_buffers == 0 && GST_CACHE_FORMAT_REFCOUNT_VALUE (format) == 1)
    gst_cache_steal_format_unlocked (format->cache, format, &state->removed);
}

// Calls visit on every format of the table with the format's lock held.
// Called with the cache lock held.
template <typename Visit>
void
each_format_locked (GstCache *self, Visit visit)
{
  if (self->formats == NULL)
    return;
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, self->formats);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    GstCacheFormat *format = (GstCacheFormat *) value;
    MutexLock guard (&format->lock);
    visit (format);
  }
}

// Bytes of stored buffers that readers hold. Called with the cache lock.
guint
held_by_readers (GstCache *self)
{
  guint held = 0;
  each_format_locked (self, [&held] (GstCacheFormat *format) {
    held += gstcache::atomic_get (&format->held_bytes);
  });
  return held;
}

// Whether the calling thread allocates for a live writer: 0 nobody said,
// 1 live, 2 a writer that may wait.
thread_local gint thread_writer = 0;

GstCacheWarningLimit forced_warning;
GstCacheWarningLimit over_limit_warning;
GstCacheWarningLimit refused_warning;
GstCacheWarningLimit behind_warning;

} // namespace

// Keeps the format in the record when it is the one to prune next; TRUE
// for an unused format without buffers, which is to leave the table.
//
// Without the format's lock, which its writer and readers take for every
// buffer: the choice reads figures that each change atomically, and
// prune_format, under the lock, removes only what may go then. The figures
// of an unused format are stable while the cache lock is held (nobody
// stores or hands out without a reference, and a first reference can only
// be taken through the table, under that lock); those of a used format may
// be a store or a hand-out behind, as if the choice had come a moment
// earlier.
static gboolean
consider_format (GstCacheFormat *format, UnusedMax *unused_max)
{
  // Acquire: what the last holder of a reference stored is seen.
  const gboolean is_unused = GST_CACHE_FORMAT_REFCOUNT_VALUE (format) == 1;
  const guint n_buffers = gstcache::atomic_get (&format->n_buffers,
      gstcache::Order::relaxed);
  const guint size = gstcache::atomic_get (&format->size,
      gstcache::Order::relaxed);
  // Returns of hand-outs change it without the format lock; read apart
  // from size, it may be the larger of the two for a moment.
  const guint held = gstcache::atomic_get (&format->held_bytes);
  const guint unused = size > held ? size - held : 0;
  GST_CAT_LOG_OBJECT (gst_cache_debug, format->cache,
      "key %lu, refcount %d, %u buffers, %u of %u bytes unused", format->key,
      GST_CACHE_FORMAT_REFCOUNT_VALUE (format), n_buffers, unused, size);

  if (is_unused) {
    if (n_buffers == 0)
      return TRUE;
    if (unused_max->format == NULL || !unused_max->format_is_unused ||
        unused > unused_max->unused_bytes) {
      unused_max->format = format;
      unused_max->unused_bytes = unused;
      unused_max->format_is_unused = TRUE;
    }
    return FALSE;
  }

  // A used format keeps its newest stretch, so one with a single buffer has
  // nothing to give outside forced removal, and it never comes before an
  // unused format. Forced removal takes even a writer's newest buffer once
  // nobody uses it: that is what keeps the memory of frames larger than
  // the cache bounded.
  if (unused_max->format_is_unused ||
      n_buffers < (unused_max->forced && !unused_max->keeps_newest ? 1u : 2u))
    return FALSE;
  if (unused > unused_max->unused_bytes) {
    unused_max->format = format;
    unused_max->unused_bytes = unused;
    unused_max->format_is_unused = FALSE;
  }
  return FALSE;
}

namespace {

// Formats that may be chosen, looked at per selection at most; and the
// entries of the pruning order read for them, which may include formats
// without buffers that leave the table on the way.
constexpr guint kMaxConsidered = 8;
constexpr guint kMaxCandidates = 32;

gboolean
is_excluded (GstCacheFormat *format, gpointer excluded)
{
  return g_hash_table_contains ((GHashTable *) excluded,
      GSIZE_TO_POINTER (format->key));
}

// Whether a format further down the pruning order may still have more
// unused bytes than the record's choice, or be taken out of the table:
// stored bytes bound unused bytes from above.
gboolean
may_beat (const UnusedMax &unused_max, const GstCachePruneCandidate &c)
{
  if (c.cls == 2 || unused_max.format == NULL)
    return TRUE;
  if (unused_max.format_is_unused)
    return c.cls == 1 && c.size > unused_max.unused_bytes;
  return c.cls == 1 || c.size > unused_max.unused_bytes;
}

} // namespace

// Chooses the format to prune next: the unused one with the most unused
// bytes, else the used one with the most (see consider_format), looking at
// the formats in pruning order until none further down can beat the
// choice. Takes unused formats without buffers met on the way out of the
// table. Called with the cache lock held.
static void
select_format (GstCache *self, UnusedMax *unused_max, GHashTable *excluded,
    PruneState *state)
{
  *unused_max = { NULL, 0, FALSE, excluded, &state->removed,
    state->forced_removal (), state->live_writer };
  GstCachePruneCandidate top[kMaxCandidates];
  const guint n = gst_cache_prune_index_top (self, top, kMaxCandidates,
      excluded ? is_excluded : NULL, excluded);
  guint considered = 0;
  for (guint i = 0; i < n && considered < kMaxConsidered; i++) {
    if (!may_beat (*unused_max, top[i]))
      break;
    if (consider_format (top[i].format, unused_max))
      gst_cache_steal_format_unlocked (self, top[i].format, &state->removed);
    else
      considered++;
  }
}

// Takes the buffer at victim out of the format. Called with the cache lock
// and the format's lock held.
static void
remove_node (GstCacheFormat *format, GstCachePos victim, PruneState *state)
{
  GST_LOG_OBJECT (format->cache, "pruning format with key %lu", format->key);

  if (!state->forced_removal ()) {
    // The next walk resumes right before the removed buffer, so a stretch
    // goes from its end back to its key unit without walking it again.
    GST_LOG_OBJECT (format->cache, "saving last position");
    // At the first buffer this is victim itself, which is cleared below.
    format->last_position = gst_cache_format_prev (format, victim);
  }

  GstBuffer *buf = gst_cache_format_unlink_unlocked (format, victim);
  GST_LOG_OBJECT (format->cache, "prune %" GST_TIME_FORMAT " (%s unit)",
      GST_TIME_ARGS (GST_BUFFER_PTS (buf)), unit_name (buf));
  // Once per removed buffer would let a flood spend its time on stderr;
  // the debug log still tells every one.
  if (state->forced_removal ()) {
    GST_WARNING_OBJECT (format->cache,
        "forcing removal of %" GST_TIME_FORMAT " (%s unit) of key %lu",
        GST_TIME_ARGS (GST_BUFFER_PTS (buf)), unit_name (buf), format->key);
    gst_cache_warn_limited (&forced_warning,
        "Cache has run out of memory and is forcing removal of data");
  }

  // Freed once the format's lock is released (prune_format): its readers
  // need not wait while the blocks go back to the allocator.
  if (state->n_dropped == G_N_ELEMENTS (state->dropped)) {
    gst_cache_format_remove_unlocked (format, buf);
    return;
  }
  gst_cache_format_count_removal_unlocked (format, buf);
  state->dropped[state->n_dropped++] = buf;
}

/* ----- readers' marks ----- */

struct _GstCacheReaderMark
{
  GstCacheFormat *format;   // attached to, with a reference; NULL: none
  GstCacheReaderMark *next; // in format->reader_marks, with its lock
  // The first stored number the reader has yet to read, and whether a pass
  // gave up waiting for it (until it reads again). Written by the reader
  // without a lock, read by passes under the format's lock (atomic).
  guint64 next_seq = 0;
  gboolean stalled = FALSE;
  // Set by the reader's element while it is paused: no claim meanwhile.
  gboolean paused = FALSE;
};

// Wakes the passes that wait for readers; without one it costs an atomic
// increment and a read.
static void
notify_behind (GstCache *self)
{
  gstcache::atomic_inc (&self->behind_seq);
  if (gstcache::atomic_get (&self->behind_waiters) > 0) {
    MutexLock guard (&self->return_lock, MutexLock::Sleep ());
    g_cond_broadcast (&self->return_cond);
  }
}

GstCacheReaderMark *
gst_cache_reader_mark_new (void)
{
  return new GstCacheReaderMark ();
}

static void
detach_mark (GstCacheReaderMark *mark)
{
  GstCacheFormat *format = mark->format;
  if (format == NULL)
    return;
  {
    MutexLock guard (&format->lock);
    for (GstCacheReaderMark **link = &format->reader_marks; *link;
         link = &(*link)->next) {
      if (*link == mark) {
        *link = mark->next;
        break;
      }
    }
  }
  mark->format = NULL;
  mark->next = NULL;
  // A pass may wait for this reader: it need not any more.
  notify_behind (format->cache);
  gst_cache_format_unref (format);
}

void
gst_cache_reader_mark_free (GstCacheReaderMark *mark)
{
  if (mark == NULL)
    return;
  detach_mark (mark);
  delete mark;
}

void
gst_cache_reader_mark_read (GstCacheReaderMark *mark, GstCacheFormat *format,
    guint64 seq)
{
  g_return_if_fail (mark != NULL && format != NULL);
  if (seq == 0)
    return;
  const guint64 before = gstcache::atomic_exchange (&mark->next_seq, seq + 1);
  // Relaxed: a pass reads it only beside next_seq, which orders it.
  gstcache::atomic_set (&mark->stalled, FALSE, gstcache::Order::relaxed);
  if (mark->format != format) {
    detach_mark (mark);
    mark->format = gst_cache_format_ref (format);
    {
      MutexLock guard (&format->lock);
      mark->next = format->reader_marks;
      format->reader_marks = mark;
    }
    notify_behind (format->cache);
    return;
  }
  // A waiting pass asks to be woken once a reader gets past a point, not
  // at every buffer of every reader: one wake-up lets it store a batch.
  // Pairs with the release store of the pass that waits (readers_behind).
  const guint64 wake_at = gstcache::atomic_get (&format->behind_wake_seq,
      gstcache::Order::acquire);
  if (before < wake_at && seq + 1 >= wake_at)
    notify_behind (format->cache);
}

void
gst_cache_reader_mark_set_paused (GstCacheReaderMark *mark, GstCache *cache,
    gboolean paused)
{
  g_return_if_fail (mark != NULL && cache != NULL);
  gstcache::atomic_set (&mark->paused, paused);
  if (paused)
    notify_behind (cache);
}

void
gst_cache_set_thread_writer_live (gboolean live)
{
  thread_writer = live ? 1 : 2;
}

void
gst_cache_format_set_writer_live (GstCacheFormat *format, gboolean live)
{
  g_return_if_fail (format != NULL);
  gstcache::atomic_set (&format->writer_live, live ? 1 : 0);
  if (!live)
    gst_cache_format_set_writer_clock (format, NULL, 0);
}

void
gst_cache_format_set_writer_clock (GstCacheFormat *format, GstClock *clock,
    GstClockTimeDiff offset)
{
  g_return_if_fail (format != NULL);
  // A reader may see the new clock with the old offset for a moment: only
  // one start of a reader's segment, not its stream, depends on them.
  if (gstcache::atomic_get (&format->writer_clock_offset,
          gstcache::Order::relaxed) != offset)
    gstcache::atomic_set (&format->writer_clock_offset, offset,
        gstcache::Order::relaxed);
  if (gstcache::atomic_get (&format->writer_clock) != clock)
    gstcache::atomic_set (&format->writer_clock, clock);
}

GstClockTime
gst_cache_format_capture_time (GstCacheFormat *format, GstClock *clock,
    GstClockTime ts)
{
  if (clock == NULL || !GST_CLOCK_TIME_IS_VALID (ts) ||
      gstcache::atomic_get (&format->writer_clock) != clock)
    return GST_CLOCK_TIME_NONE;
  const gint64 offset = gstcache::atomic_get (&format->writer_clock_offset,
      gstcache::Order::relaxed);
  if (ts > (GstClockTime) G_MAXINT64 || (gint64) ts < -offset)
    return GST_CLOCK_TIME_NONE;
  return (GstClockTime) ((gint64) ts + offset);
}

// The first stored number that a reader still wants kept; G_MAXUINT64 when
// none does. Called with the format's lock held.
static guint64
wanted_from (GstCacheFormat *format, const PruneState *state,
    gboolean honour_marks)
{
  guint64 from = G_MAXUINT64;
  // Forced removal comes after waiting for readers has timed out; a live
  // writer cannot wait for anybody.
  if (!honour_marks || state->forced_removal () || state->live_writer ||
      gstcache::atomic_get (&format->writer_live))
    return from;
  for (GstCacheReaderMark *mark = format->reader_marks; mark;
       mark = mark->next) {
    // Acquire pairs with the reader's exchange in gst_cache_reader_mark_read.
    if (!gstcache::atomic_get (&mark->stalled, gstcache::Order::relaxed) &&
        !gstcache::atomic_get (&mark->paused, gstcache::Order::relaxed))
      from = MIN (from,
          gstcache::atomic_get (&mark->next_seq, gstcache::Order::acquire));
  }
  return from;
}

static gboolean
is_wanted (GstCacheFormat *format, GstCachePos pos, guint64 wanted)
{
  if (wanted == G_MAXUINT64)
    return FALSE;
  const guint64 seq =
      gst_cache_buffer_stored_seq (gst_cache_format_at (format, pos));
  return seq != 0 && seq >= wanted;
}

// Marks every reader that has stored buffers yet to read as stalled: the
// pass waited for them long enough. Each one's claim comes back when it
// reads again. Called with the cache lock held.
static void
stall_readers_behind (GstCache *self)
{
  each_format_locked (self, [self] (GstCacheFormat *format) {
    for (GstCacheReaderMark *mark = format->reader_marks; mark;
         mark = mark->next) {
      if (gstcache::atomic_get (&mark->next_seq) > format->n_stored ||
          gstcache::atomic_exchange (&mark->stalled, TRUE))
        continue;
      GST_WARNING_OBJECT (self,
          "a reader of key %lu read nothing for %" G_GINT64_FORMAT
          " ms: pruning the buffers from %" G_GUINT64_FORMAT
          " on that it has yet to read",
          format->key, self->full_wait / 1000,
          gstcache::atomic_get (&mark->next_seq));
      gst_cache_warn_limited (&behind_warning,
          "A cache reader does not keep up: dropping buffers it has yet "
          "to read");
    }
  });
}

/* ----- the walk over one format ----- */

// What a walk over a format's buffers, oldest first, found.
struct Walk
{
  GstCachePos victim = 0;
  // The unused buffer met last since the last one in use: the end of the
  // stretch being walked, which may go once the walk meets a key unit.
  GstCachePos stretch_end = 0;
  GstCachePos last_in_use = 0;
  // The first stored number a reader still wants (G_MAXUINT64: none), and
  // whether the walk stopped there: that buffer and every later one stay.
  guint64 wanted = G_MAXUINT64;
  gboolean reached_wanted = FALSE;
};

// Where the walk starts: a buffer that was in use right before a key unit
// and is free now goes first; otherwise the walk resumes right before the
// last removal.
static GstCachePos
walk_start (GstCacheFormat *format, const PruneState *state, guint64 wanted,
    Walk *walk)
{
  const GstCachePos begin = gst_cache_format_first (format);
  const GstCachePos most_wanted = format->most_wanted_position;
  if (most_wanted && node_unused (format, most_wanted) &&
      !is_wanted (format, most_wanted, wanted)) {
    GST_LOG_OBJECT (format->cache, "restoring most wanted position");
    walk->stretch_end = most_wanted;
    return begin;
  }
  if (most_wanted)
    GST_LOG_OBJECT (format->cache, "most wanted position is still in use");
  if (format->last_position && !state->forced_removal ()) {
    GST_LOG_OBJECT (format->cache, "restoring last position");
    return format->last_position;
  }
  return begin;
}

// The walk met a key unit: the unused stretch before it, if any, may go
// (TRUE, its end the victim). Called with the format's lock.
static gboolean
stretch_ends_here (GstCacheFormat *format, Walk *walk)
{
  GstCache *self = format->cache;
  if (walk->stretch_end && !node_unused (format, walk->stretch_end)) {
    // Taken in use since it was remembered: it now stands in use right
    // before this key unit.
    GST_INFO_OBJECT (self, "selected buffer in use, skipping");
    walk->last_in_use = walk->stretch_end;
    walk->stretch_end = 0;
  }
  if (walk->stretch_end) {
    GST_LOG_OBJECT (self, "found an unused node");
    walk->victim = walk->stretch_end;
    return TRUE;
  }
  if (walk->last_in_use && format->most_wanted_position == 0) {
    GST_LOG_OBJECT (self, "saving most wanted position");
    format->most_wanted_position = walk->last_in_use;
  }
  return FALSE;
}

// Finds the buffer to remove: the end of the oldest stretch that nobody
// uses, taken once the walk meets the key unit after it (or the first
// unused buffer at all, in forced removal). Called with the format's lock.
static Walk
find_victim (GstCacheFormat *format, const PruneState *state,
    gboolean honour_marks = TRUE)
{
  GstCache *self = format->cache;
  Walk walk;
  walk.wanted = wanted_from (format, state, honour_marks);
  const guint64 wanted = walk.wanted;

  if (wanted != G_MAXUINT64) {
    // A reader that reads every buffer is on: what it has read goes oldest
    // first, as from a queue. The walk to the end of a stretch would pass
    // over everything the reader has read yet, with the format's lock held
    // against that reader, and it mostly ends at the reader's position.
    const GstCachePos first = gst_cache_format_first (format);
    if (format->ring_len > 0 && !is_wanted (format, first, wanted) &&
        node_unused (format, first)) {
      walk.victim = first;
      return walk;
    }
  }

  for (GstCachePos p = walk_start (format, state, wanted, &walk);
       !gst_cache_format_is_end (format, p); p++) {
    GstBuffer *buf = gst_cache_format_at (format, p);
    g_assert (buf);
    g_assert (GST_MINI_OBJECT_REFCOUNT_VALUE (buf));
    GST_LOG_OBJECT (self, "check %" GST_TIME_FORMAT " (%s unit)",
        GST_TIME_ARGS (GST_BUFFER_PTS (buf)), unit_name (buf));

    if (!gstcache::is_delta_unit (buf) && stretch_ends_here (format, &walk))
      return walk;
    if (is_wanted (format, p, wanted)) {
      GST_LOG_OBJECT (self, "a reader has yet to read this buffer");
      walk.reached_wanted = TRUE;
      return walk;
    }
    if (all_memories_unused (buf)) {
      GST_LOG_OBJECT (self, "remembering node");
      walk.stretch_end = p;
      // A live writer's newest buffer is what its readers read next: it
      // goes over the limit rather than lose it.
      if (state->forced_removal () &&
          !(state->live_writer && p == gst_cache_format_last (format))) {
        walk.victim = p;
        return walk;
      }
    } else {
      GST_INFO_OBJECT (self, "selected buffer in use, skipping");
      walk.last_in_use = p;
      walk.stretch_end = 0;
    }
  }
  return walk;
}

// A walk that met no key unit after an unused stretch may still take one
// buffer. Called with the format's lock.
static GstCachePos
victim_after_walk (GstCacheFormat *format, const Walk &walk)
{
  // What readers that read everything have read went first already (see
  // find_victim); the rest stays for them.
  if (walk.reached_wanted)
    return 0;
  // End of the sequence: only a format nobody holds gives up its newest
  // buffer; a used one keeps its newest stretch.
  const gboolean format_unused = GST_CACHE_FORMAT_REFCOUNT_VALUE (format) == 1;
  if (walk.stretch_end && format_unused &&
      node_unused (format, walk.stretch_end))
    return walk.stretch_end;
  return 0;
}

// Nothing of the format may go in this round. Called with its lock.
static void
give_up_format (GstCacheFormat *format, const Walk &walk, PruneState *state)
{
  format->last_position = walk.reached_wanted ? 0 : walk.stretch_end;
  GST_DEBUG_OBJECT (format->cache, "not pruning format with key %lu",
      format->key);
  if (state->excluded == NULL)
    state->excluded = g_hash_table_new (g_direct_hash, g_direct_equal);
  g_hash_table_add (state->excluded, GSIZE_TO_POINTER (format->key));
  if (walk.reached_wanted) {
    // Wake the pass once the slowest reader has read a part of what is
    // stored, so that the writer then stores that much without waiting.
    const guint64 batch = MAX (1u, format->n_buffers / 16);
    // Pairs with the acquire load in gst_cache_reader_mark_read.
    gstcache::atomic_set (&format->behind_wake_seq, walk.wanted + batch,
        gstcache::Order::release);
    state->readers_behind = TRUE;
  }
}

// Removes one buffer of the chosen format, and goes on removing from it
// while it is unused, still has unused bytes and the target is not reached.
// Called with the cache lock and the format's lock held.
static PruneResult
remove_from_format (GstCacheFormat *format, const UnusedMax &unused_max,
    PruneState *state)
{
  for (;;) {
    GST_CACHE_FORMAT_LOG_STATUS (format);
    const Walk walk = find_victim (format, state);
    const GstCachePos victim = walk.victim ? walk.victim
                                           : victim_after_walk (format, walk);
    if (victim == 0) {
      if (walk.reached_wanted) {
        // Would the format give something without its readers' marks? Then
        // the marks, not the lack of room, stop it: other formats keep what
        // they would keep without them.
        const Walk free_walk = find_victim (format, state, FALSE);
        if (free_walk.victim || victim_after_walk (format, free_walk))
          state->claim_blocks = TRUE;
      }
      give_up_format (format, walk, state);
      return PruneResult::kGaveUp;
    }
    remove_node (format, victim, state);
    state->removed_in_round = TRUE;

    if (cache_size (format->cache) <= state->target)
      return PruneResult::kDone;
    if (!unused_max.format_is_unused ||
        gst_cache_format_unused_bytes (format) == 0)
      return PruneResult::kRemoved;
    // The same format again, without a new scan.
  }
}

// Prunes the chosen format under its lock, then takes it out of the table
// when it is left empty and unused. Called with the cache lock held.
static PruneResult
prune_format (GstCacheFormat *format, const UnusedMax &unused_max,
    PruneState *state)
{
  PruneResult result;
  guint n_buffers;
  {
    MutexLock guard (&format->lock);
    result = remove_from_format (format, unused_max, state);
    n_buffers = format->n_buffers;
  }
  for (guint i = 0; i < state->n_dropped; i++)
    gst_buffer_unref (state->dropped[i]);
  state->n_dropped = 0;
  g_assert (result != PruneResult::kGaveUp || n_buffers > 0 ||
      unused_max.format_is_unused);
  remove_if_empty (format, n_buffers, state);
  return result;
}

namespace {

guint
read_max_size (GstCache *self)
{
  return gstcache::atomic_get (&self->max_size);
}

// The size the cache must come down to before add bytes are counted: 0 for
// an amount that does not fit at all, which is then counted over the limit.
guint
target_for (guint add, guint max_size)
{
  return add > max_size ? 0 : max_size - add;
}

// Counts add when the size is at most target, atomically: allocations that
// fit count themselves without the cache lock, so a pass that made room must
// not count on the size it read before it adds.
gboolean
count_within (GstCache *self, guint add, guint target)
{
  guint size = cache_size (self);
  while (size <= target) {
    if (gstcache::atomic_swap_if_seen (&self->size, &size, size + add)) {
      gst_cache_log_size (self, size + add);
      return TRUE;
    }
  }
  return FALSE;
}

// What a pass does next.
enum class Step
{
  kNext,      // look again
  kFits,      // the amount fits now
  kOverLimit, // nothing that could be released would make room: count it
  kStop,      // the setter: leave the rest to later passes
  kRefuse,    // waited long enough, or interrupted: fail the allocation
  kGone,      // the cache was disposed meanwhile
  kForce,     // go on with a forced round
  kWait,      // readers may give room back: wait, then look again
};

enum class WaitBound
{
  kWaiting,     // within the time an allocation may wait
  kInterrupted, // the writer flushes or stops
  kTimedOut,    // the allocation has waited the cache's full_wait
};

// How long this allocation may still wait, for readers to read or to give
// buffers back. The bound covers both kinds of waiting together.
WaitBound
wait_bound (GstCache *self, guint add, PruneState *state)
{
  gboolean interrupted;
  {
    MutexLock guard (&self->return_lock, MutexLock::Sleep ());
    interrupted = self->interrupts > 0 ||
        self->interrupt_seq != state->interrupt_seq;
  }
  if (interrupted) {
    GST_DEBUG_OBJECT (self, "allocation of %u bytes interrupted", add);
    return WaitBound::kInterrupted;
  }
  const gint64 now = g_get_monotonic_time ();
  if (state->wait_start == 0)
    state->wait_start = now;
  return now - state->wait_start >= self->full_wait ? WaitBound::kTimedOut
                                                    : WaitBound::kWaiting;
}

// Everything that may go has gone and the amount still does not fit.
// Called with the cache lock held.
Step
decide_when_stalled (GstCache *self, guint add, PruneState *state)
{
  if (!state->can_wait)
    return Step::kStop;
  const guint size = cache_size (self);
  const guint held = held_by_readers (self);
  // What would be left if every reader gave everything back; a live writer
  // goes on past what readers hold rather than wait for it.
  if (size - MIN (held, size) > state->target || state->live_writer)
    return Step::kOverLimit;

  switch (wait_bound (self, add, state)) {
    case WaitBound::kWaiting:
      return Step::kWait;
    case WaitBound::kInterrupted:
      return Step::kRefuse;
    case WaitBound::kTimedOut:
      break;
  }
  GST_WARNING_OBJECT (self,
      "readers hold %u of %u bytes: refusing %u "
      "bytes after waiting %" G_GINT64_FORMAT " ms",
      held, size, add, (g_get_monotonic_time () - state->wait_start) / 1000);
  gst_cache_warn_limited (&refused_warning,
      "Cache is full of data that readers hold (%u of %u bytes, max-size "
      "%u): dropping a new buffer of %u bytes",
      held, size, read_max_size (self), add);
  return Step::kRefuse;
}

// What a stalled pass sleeps on: hand-outs coming back (or memory freed),
// or readers that read every buffer reading on.
enum class Awaited
{
  kReturns,
  kReaders,
};

// Sleeps without the cache lock until what it awaits happens after the
// round began, the writer interrupts, or a short timeout; emits the
// "entry-removed" of formats taken out meanwhile. FALSE when the cache was
// disposed.
gboolean
sleep_unlocked (GstCache *self, MutexLock &guard, PruneState *state,
    Awaited what)
{
  {
    gstcache::MutexUnlock unlocked (guard);
    gst_cache_emit_removed (&state->removed);
    if (what == Awaited::kReaders)
      wait_for_change (self, &self->behind_seq, &state->behind_seq,
          &self->behind_waiters);
    else
      wait_for_change (self, &self->return_seq, &state->round_seq,
          &self->return_waiters);
  }
  return self->formats != NULL;
}

// Emits "full" without the cache lock, so that its handlers may call the
// cache. FALSE when a handler disposed of it.
gboolean
emit_full_unlocked (GstCache *self, MutexLock &guard, PruneState *state)
{
  {
    gstcache::MutexUnlock unlocked (guard);
    gst_cache_emit_removed (&state->removed);
    GST_INFO_OBJECT (self, "emitting full signal");
    gstcache::atomic_inc (&self->emitting_full);
    g_signal_emit_by_name (self, "full");
    gstcache::atomic_add (&self->emitting_full, -1);
    GST_INFO_OBJECT (self, "full signal done");
  }
  return self->formats != NULL;
}

// Counts the amount the pass let in. Called with the cache lock held.
void
count_added (GstCache *self, guint add, gboolean over_limit, guint max_size)
{
  const guint before = cache_size (self);
  gst_cache_count_size (self, (gint) add);
  if (over_limit && self->formats != NULL) {
    const guint held = held_by_readers (self);
    gst_cache_warn_limited (&over_limit_warning,
        "Cache goes over its limit: %u bytes are needed with %u bytes in "
        "use (%u of them held by readers), max-size is %u",
        add, before, held, max_size);
  }
}

// A round removed nothing because readers that read every buffer have yet
// to read what would have to go: wait for them, like tee waits for its
// slowest queue, but only within the bound; then give up on those readers
// and go on as if they had no claim.
Step
wait_for_readers (GstCache *self, MutexLock &guard, guint add,
    PruneState *state)
{
  switch (wait_bound (self, add, state)) {
    case WaitBound::kInterrupted:
      return Step::kRefuse;
    case WaitBound::kTimedOut:
      stall_readers_behind (self);
      break;
    case WaitBound::kWaiting:
      if (!sleep_unlocked (self, guard, state, Awaited::kReaders))
        return Step::kGone;
      break;
  }
  start_round (self, state);
  return Step::kNext;
}

// A whole forced round removed nothing: everything that may go has gone.
Step
after_forced_round (GstCache *self, MutexLock &guard, guint add,
    PruneState *state)
{
  const Step decided = decide_when_stalled (self, add, state);
  if (decided != Step::kWait)
    return decided;
  // Until a hand-out comes back or memory is freed another scan finds the
  // same. Wait for that without the cache lock, so other writers and
  // readers go on.
  if (!sleep_unlocked (self, guard, state, Awaited::kReturns))
    return Step::kGone;
  // Room came back, or a handler raised "max-size" meanwhile.
  if (cache_size (self) <= target_for (add, read_max_size (self)))
    return Step::kNext;
  return Step::kForce;
}

// After "full", what nothing in order can give: a new round that removes
// regardless of key units. FALSE, with the step to take, when a forced
// round already removed nothing and the pass ends or waits instead.
bool
select_by_force (GstCache *self, MutexLock &guard, guint add, PruneState *state,
    UnusedMax *unused_max, Step *step)
{
  if (state->forced_removal () && !state->removed_in_round) {
    *step = after_forced_round (self, guard, add, state);
    if (*step != Step::kForce)
      return false;
  }
  GST_LOG_OBJECT (self, "force pruning");
  start_round (self, state);
  state->advance (Phase::kForcedRemoval);
  select_format (self, unused_max, NULL, state);
  return true;
}

// One selection over the formats and what follows from it.
Step
pass_step (GstCache *self, MutexLock &guard, guint add, PruneState *state)
{
  if (state->claim_blocks) {
    state->claim_blocks = FALSE;
    if (state->can_wait && !state->after_full ())
      return wait_for_readers (self, guard, add, state);
  }
  UnusedMax unused_max;
  select_format (self, &unused_max, state->excluded, state);
  if (unused_max.format == NULL && !state->after_full () &&
      state->readers_behind && state->can_wait)
    return wait_for_readers (self, guard, add, state);

  if (state->after_full () && unused_max.format == NULL) {
    Step step;
    if (!select_by_force (self, guard, add, state, &unused_max, &step))
      return step;
  }

  if (unused_max.format == NULL) {
    // On a reader's return path no handler runs: go on by force.
    if (state->emits_full && !emit_full_unlocked (self, guard, state))
      return Step::kGone;
    start_round (self, state);
    state->advance (Phase::kAfterFull);
    return Step::kNext;
  }
  prune_format (unused_max.format, unused_max, state);
  return Step::kNext;
}

// The pass. Returns FALSE when the amount was refused and not added.
gboolean
run_pass (GstCache *self, guint add, gboolean can_wait, gboolean emits_full,
    guint limit = G_MAXUINT)
{
  PruneState state;
  state.can_wait = can_wait;
  state.emits_full = emits_full;
  state.live_writer = thread_writer == 1;
  Step step = Step::kNext;
  {
    // A pass that holds the lock takes what a reader gave back itself: the
    // reader never queues up behind it just to drop a buffer.
    MutexLock guard = emits_full
        ? MutexLock (&self->lock, MutexLock::Sleep ())
        : MutexLock (&self->lock, MutexLock::TryLock ());
    if (!guard.owns ())
      return TRUE;
    if (self->formats == NULL) {
      // Disposed: no formats are left to prune.
      gst_cache_count_size (self, (gint) add);
      return TRUE;
    }
    state.interrupt_seq = gstcache::atomic_get (&self->interrupt_seq);
    guint max_size = 0;
    gboolean said_too_small = FALSE, counted = FALSE;
    while (step == Step::kNext) {
      // Read anew in every round: a handler of "full" may raise it.
      max_size = MIN (read_max_size (self), limit);
      if (add > max_size && !said_too_small) {
        // Nothing can make room for it: everything that may go goes, and
        // the amount is counted over the limit below.
        GST_ERROR_OBJECT (self,
            "cache is too small: %u bytes wanted, "
            "max-size %u",
            add, max_size);
        said_too_small = TRUE;
      }
      state.target = target_for (add, max_size);
      if (add <= max_size && count_within (self, add, state.target)) {
        counted = TRUE;
        step = Step::kFits;
        break;
      }
      if (add > max_size && cache_size (self) <= state.target) {
        step = Step::kOverLimit;
        break;
      }
      GST_LOG_OBJECT (self,
          "contains %u formats, %u bytes, target size %u, searching for "
          "most unused format",
          g_hash_table_size (self->formats), cache_size (self), state.target);
      step = pass_step (self, guard, add, &state);
    }
    if (step != Step::kRefuse && !counted)
      count_added (self, add, step == Step::kOverLimit, max_size);
    // Within the limit, the usual case, the readers' returns need not read
    // the size that the writers change for every buffer.
    const gint over = cache_size (self) > read_max_size (self);
    if (gstcache::atomic_get (&self->over_limit) != over)
      gstcache::atomic_set (&self->over_limit, over);
  }
  gst_cache_emit_removed (&state.removed);
  return step != Step::kRefuse;
}

} // namespace

// Counts the amount at once, without the cache lock, when it fits within
// "max-size" as it is: what most allocations of a cache with room find.
static gboolean
add_if_fits (GstCache *self, guint add)
{
  const guint max_size = read_max_size (self);
  return add <= max_size && count_within (self, add, max_size - add);
}

gboolean
prune_and_add_size (GstCache *self, guint add)
{
  return add_if_fits (self, add) || run_pass (self, add, TRUE, TRUE);
}

void
gst_cache_prune_now (GstCache *self)
{
  run_pass (self, 0, FALSE, TRUE);
  gst_cache_notify_returned (self);
  notify_behind (self);
}

gboolean
gst_cache_prune_for_space (GstCache *self, guint bytes)
{
  const guint before = cache_size (self);
  run_pass (self, 0, FALSE, TRUE, before > bytes ? before - bytes : 0);
  return cache_size (self) < before;
}

void
gst_cache_prune_released (GstCache *self)
{
  // The common case, a cache within its limit, costs one atomic read of a
  // line that nothing writes meanwhile. Over the limit only by what the
  // last pass left (or a lowered limit: its setter's pass tells).
  if (!gstcache::atomic_get (&self->over_limit) ||
      cache_size (self) <= read_max_size (self))
    return;
  // A handler of "full" that gives hand-outs back makes room for the pass
  // that emitted it, which goes on choosing formats as usual once the
  // handler returns; pruning here meanwhile would remove by force what
  // that pass removes in order.
  if (gstcache::atomic_get (&self->emitting_full) > 0)
    return;
  run_pass (self, 0, FALSE, FALSE);
}
