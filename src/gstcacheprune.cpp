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
#include "gstcache-private.h"
#include "gstcacheutils.h"

#define GST_CAT_DEFAULT gst_cache_debug

using gstcache::MutexLock;

namespace {

// How long a pass that can remove nothing sleeps before it looks again,
// unless a hand-out comes back or cache memory is freed sooner.
constexpr gint64 kStalledWaitUs = 20 * G_TIME_SPAN_MILLISECOND;

// State of one pass, local to one call of prune_and_add_size.
struct PruneState
{
  gboolean can_wait = TRUE;   // an allocation; not the setter of max-size
  gboolean emits_full = TRUE; // not on a reader's return path
  guint target = 0;
  gboolean force = FALSE;          // "full" was emitted once in this pass
  gboolean forced_removal = FALSE; // removing regardless of key units
  GHashTable *excluded = NULL;     // keys with nothing removable, or NULL
  // Whether anything was removed since excluded was last emptied, and the
  // return sequence number seen then: together they tell a pass that has
  // gone round every format in vain from one that is making headway.
  gboolean removed_in_round = FALSE;
  guint round_seq = 0;
  // Formats taken out of the table; their "entry-removed" is emitted
  // whenever the pass lets go of the cache lock.
  GPtrArray *removed = NULL;
  // When the pass started waiting for readers (0: it has not), and the
  // interruption count it started with.
  gint64 wait_start = 0;
  guint interrupt_seq = 0;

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
  GHashTable *excluded; // skipped keys for this scan, or NULL
  GPtrArray **removed;  // where formats leaving the table go
  gboolean forced;      // removing regardless of key units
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
node_unused (GSequenceIter *it)
{
  return all_memories_unused (GST_BUFFER_CAST (g_sequence_get (it)));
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

// Sleeps, without the cache lock, until a hand-out comes back or cache
// memory is freed after *seen was read, or until the wait times out.
void
wait_for_return (GstCache *self, guint *seen)
{
  const gint64 end_time = g_get_monotonic_time () + kStalledWaitUs;
  MutexLock guard (&self->return_lock);
  gstcache::atomic_inc (&self->return_waiters);
  while (return_seq (self) == *seen) {
    if (!g_cond_wait_until (&self->return_cond, &self->return_lock, end_time))
      break;
  }
  gstcache::atomic_add (&self->return_waiters, -1);
  *seen = return_seq (self);
}

void
start_round (GstCache *self, PruneState *state)
{
  if (state->excluded)
    g_hash_table_remove_all (state->excluded);
  state->removed_in_round = FALSE;
  state->round_seq = return_seq (self);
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

// Bytes of stored buffers that readers hold. Called with the cache lock.
guint
held_by_readers (GstCache *self)
{
  guint held = 0;
  if (self->formats == NULL)
    return 0;
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, self->formats);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    GstCacheFormat *format = (GstCacheFormat *) value;
    MutexLock guard (&format->lock);
    held += format->size - format->unused_bytes;
  }
  return held;
}

GstCacheWarningLimit forced_warning;
GstCacheWarningLimit over_limit_warning;
GstCacheWarningLimit refused_warning;

} // namespace

// Visitor of g_hash_table_foreach_steal over the formats: keeps the format
// to prune next in the record and takes unused formats without buffers out
// of the table, into the record's list of removed formats.
static gboolean
unused_max_func (gpointer key, gpointer value, gpointer user_data)
{
  GstCacheFormat *format = (GstCacheFormat *) value;
  UnusedMax *unused_max = (UnusedMax *) user_data;

  if (unused_max->excluded && g_hash_table_contains (unused_max->excluded, key))
    return FALSE;

  MutexLock guard (&format->lock);
  // Stable while the cache lock is held: a first reference can only be
  // taken through the table, under that lock.
  const gboolean is_unused = GST_CACHE_FORMAT_REFCOUNT_VALUE (format) == 1;
  GST_CACHE_FORMAT_LOG_STATUS (format);

  if (is_unused) {
    if (format->n_buffers == 0) {
      // Leaves the table once its lock is released here; "entry-removed"
      // follows once the pass lets go of the cache lock.
      if (*unused_max->removed == NULL)
        *unused_max->removed = g_ptr_array_new ();
      g_ptr_array_add (*unused_max->removed, format);
      return TRUE;
    }
    if (unused_max->format == NULL || !unused_max->format_is_unused ||
        format->unused_bytes > unused_max->unused_bytes) {
      unused_max->format = format;
      unused_max->unused_bytes = format->unused_bytes;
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
      format->n_buffers < (unused_max->forced ? 1u : 2u))
    return FALSE;
  if (format->unused_bytes > unused_max->unused_bytes) {
    unused_max->format = format;
    unused_max->unused_bytes = format->unused_bytes;
    unused_max->format_is_unused = FALSE;
  }
  return FALSE;
}

static void
select_format (GstCache *self, UnusedMax *unused_max, GHashTable *excluded,
    PruneState *state)
{
  *unused_max = { NULL, 0, FALSE, excluded, &state->removed,
    state->forced_removal };
  g_hash_table_foreach_steal (self->formats, unused_max_func, unused_max);
}

// Takes the buffer at r out of the format. Called with the cache lock and
// the format's lock held.
static void
remove_node (GstCacheFormat *format, GSequenceIter *r, const PruneState *state)
{
  GST_LOG_OBJECT (format->cache, "pruning format with key %lu", format->key);

  if (!state->forced_removal) {
    // The next walk resumes right before the removed buffer, so a stretch
    // goes from its end back to its key unit without walking it again.
    GST_LOG_OBJECT (format->cache, "saving last position");
    // At the first buffer this is r itself, which is cleared just below.
    format->last_position = g_sequence_iter_prev (r);
  }
  if (format->most_wanted_position == r) {
    GST_LOG_OBJECT (format->cache, "clearing most wanted position");
    format->most_wanted_position = NULL;
  }
  if (format->last_position == r) {
    GST_LOG_OBJECT (format->cache, "clearing last position");
    format->last_position = NULL;
  }

  GstBuffer *buf = GST_BUFFER_CAST (g_sequence_get (r));
  GST_LOG_OBJECT (format->cache, "prune %" GST_TIME_FORMAT " (%s unit)",
      GST_TIME_ARGS (GST_BUFFER_PTS (buf)), unit_name (buf));
  // Once per removed buffer would let a flood spend its time on stderr;
  // the debug log still tells every one.
  if (state->forced_removal) {
    GST_WARNING_OBJECT (format->cache,
        "forcing removal of %" GST_TIME_FORMAT " (%s unit) of key %lu",
        GST_TIME_ARGS (GST_BUFFER_PTS (buf)), unit_name (buf), format->key);
    gst_cache_warn_limited (&forced_warning,
        "Cache has run out of memory and is forcing removal of data");
  }

  g_sequence_remove (r);
  gst_cache_format_remove_unlocked (format, buf);
}

// Removes one buffer of the chosen format, and goes on removing from it
// while it is unused, still has unused bytes and the target is not reached.
// Called with the cache lock and the format's lock held; returns with the
// format's lock released.
static PruneResult
gst_cache_format_prune_unlocked (GstCacheFormat *format,
    const UnusedMax &unused_max, PruneState *state)
{
  GstCache *self = format->cache;

  for (;;) {
    GST_CACHE_FORMAT_LOG_STATUS (format);
    const gboolean format_unused = GST_CACHE_FORMAT_REFCOUNT_VALUE (format) ==
        1;

    GSequenceIter *start;
    GSequenceIter *r = NULL; // remembered unused node
    GSequenceIter *u = NULL; // last buffer found in use
    GSequenceIter *mwp = format->most_wanted_position;
    if (mwp && node_unused (mwp)) {
      // A buffer that was in use right before a key unit is free now: it
      // goes first, as soon as the walk meets a key unit.
      GST_LOG_OBJECT (self, "restoring most wanted position");
      start = g_sequence_get_begin_iter (format->buffers);
      r = mwp;
    } else {
      if (mwp)
        GST_LOG_OBJECT (self, "most wanted position is still in use");
      if (format->last_position && !state->forced_removal) {
        GST_LOG_OBJECT (self, "restoring last position");
        start = format->last_position;
      } else {
        start = g_sequence_get_begin_iter (format->buffers);
      }
    }

    GSequenceIter *victim = NULL;
    for (GSequenceIter *p = start; !g_sequence_iter_is_end (p);
         p = g_sequence_iter_next (p)) {
      GstBuffer *buf = GST_BUFFER_CAST (g_sequence_get (p));
      g_assert (buf);
      g_assert (GST_MINI_OBJECT_REFCOUNT_VALUE (buf));
      GST_LOG_OBJECT (self, "check %" GST_TIME_FORMAT " (%s unit)",
          GST_TIME_ARGS (GST_BUFFER_PTS (buf)), unit_name (buf));

      if (!gstcache::is_delta_unit (buf)) {
        if (r && !node_unused (r)) {
          // Taken in use since it was remembered: it now stands in use
          // right before this key unit.
          GST_INFO_OBJECT (self, "selected buffer in use, skipping");
          u = r;
          r = NULL;
        }
        if (r) {
          GST_LOG_OBJECT (self, "found an unused node");
          victim = r;
          break;
        }
        if (u && format->most_wanted_position == NULL) {
          GST_LOG_OBJECT (self, "saving most wanted position");
          format->most_wanted_position = u;
        }
      }
      if (all_memories_unused (buf)) {
        GST_LOG_OBJECT (self, "remembering node");
        r = p;
        if (state->forced_removal) {
          victim = r;
          break;
        }
      } else {
        GST_INFO_OBJECT (self, "selected buffer in use, skipping");
        u = p;
        r = NULL;
      }
    }

    if (victim == NULL) {
      // End of the sequence: only a format nobody holds gives up its
      // newest buffer; a used one keeps its newest stretch.
      if (r && format_unused && node_unused (r)) {
        victim = r;
      } else {
        format->last_position = r;
        GST_DEBUG_OBJECT (self, "not pruning format with key %lu", format->key);
        if (state->excluded == NULL)
          state->excluded = g_hash_table_new (g_direct_hash, g_direct_equal);
        g_hash_table_add (state->excluded, GSIZE_TO_POINTER (format->key));
        const guint n_buffers = format->n_buffers;
        g_mutex_unlock (&format->lock);
        if (n_buffers == 0) {
          g_assert (unused_max.format_is_unused);
          remove_if_empty (format, n_buffers, state);
        }
        return PruneResult::kGaveUp;
      }
    }

    remove_node (format, victim, state);
    state->removed_in_round = TRUE;

    if (cache_size (self) <= state->target) {
      const guint n_buffers = format->n_buffers;
      g_mutex_unlock (&format->lock);
      remove_if_empty (format, n_buffers, state);
      return PruneResult::kDone;
    }
    if (unused_max.format_is_unused && format->unused_bytes != 0)
      continue; // same format again, without a new scan
    const guint n_buffers = format->n_buffers;
    g_mutex_unlock (&format->lock);
    remove_if_empty (format, n_buffers, state);
    return PruneResult::kRemoved;
  }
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

enum class Stalled
{
  kWait,      // readers may give room back: wait, then look again
  kOverLimit, // nothing that could be released would make room: count it
  kStop,      // the setter: leave the rest to later passes
  kRefuse,    // waited long enough, or interrupted: fail the allocation
};

// Everything that may go has gone and the amount still does not fit.
// Called with the cache lock held.
Stalled
decide_when_stalled (GstCache *self, guint add, PruneState *state)
{
  if (!state->can_wait)
    return Stalled::kStop;
  const guint size = cache_size (self);
  const guint held = held_by_readers (self);
  // What would be left if every reader gave everything back.
  if (size - MIN (held, size) > state->target)
    return Stalled::kOverLimit;

  gboolean interrupted;
  {
    MutexLock guard (&self->return_lock);
    interrupted = self->interrupts > 0 ||
        self->interrupt_seq != state->interrupt_seq;
  }
  if (interrupted) {
    GST_DEBUG_OBJECT (self, "allocation of %u bytes interrupted", add);
    return Stalled::kRefuse;
  }
  const gint64 now = g_get_monotonic_time ();
  if (state->wait_start == 0)
    state->wait_start = now;
  if (now - state->wait_start >= self->full_wait) {
    GST_WARNING_OBJECT (self,
        "readers hold %u of %u bytes: refusing %u "
        "bytes after waiting %" G_GINT64_FORMAT " ms",
        held, size, add, (now - state->wait_start) / 1000);
    gst_cache_warn_limited (&refused_warning,
        "Cache is full of data that readers hold (%u of %u bytes, max-size "
        "%u): dropping a new buffer of %u bytes",
        held, size, read_max_size (self), add);
    return Stalled::kRefuse;
  }
  return Stalled::kWait;
}

// The pass. Returns FALSE when the amount was refused and not added.
gboolean
run_pass (GstCache *self, guint add, gboolean can_wait, gboolean emits_full)
{
  MutexLock guard (&self->lock);

  if (self->formats == NULL) {
    // Disposed: no formats are left to prune.
    gst_cache_count_size (self, (gint) add);
    return TRUE;
  }

  PruneState state;
  state.can_wait = can_wait;
  state.emits_full = emits_full;
  {
    MutexLock return_guard (&self->return_lock);
    state.interrupt_seq = self->interrupt_seq;
  }
  gboolean accepted = TRUE;
  gboolean said_too_small = FALSE;
  gboolean over_limit = FALSE;
  guint max_size = 0;

  for (;;) {
    // Read anew in every round: a handler of "full" may raise it.
    max_size = read_max_size (self);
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
    if (cache_size (self) <= state.target) {
      over_limit = add > max_size;
      break;
    }
    GST_LOG_OBJECT (self,
        "contains %u formats, %u bytes, target size %u, searching for most "
        "unused format",
        g_hash_table_size (self->formats), cache_size (self), state.target);

    UnusedMax unused_max;
    select_format (self, &unused_max, state.excluded, &state);

    if (state.force && unused_max.format == NULL) {
      if (state.forced_removal && !state.removed_in_round) {
        // A whole forced round removed nothing: everything that may go
        // has gone.
        const Stalled what = decide_when_stalled (self, add, &state);
        over_limit = what == Stalled::kOverLimit;
        if (what == Stalled::kOverLimit || what == Stalled::kStop)
          break;
        if (what == Stalled::kRefuse) {
          accepted = FALSE;
          break;
        }
        // Until a hand-out comes back or memory is freed another scan
        // finds the same. Wait for that without the cache lock, so other
        // writers and readers go on.
        guard.unlock ();
        gst_cache_emit_removed (&state.removed);
        wait_for_return (self, &state.round_seq);
        guard.lock ();
        if (self->formats == NULL)
          break;
        // Room came back, or a handler raised "max-size" meanwhile.
        if (cache_size (self) <= target_for (add, read_max_size (self)))
          continue;
      }
      GST_LOG_OBJECT (self, "force pruning");
      start_round (self, &state);
      state.forced_removal = TRUE;
      select_format (self, &unused_max, NULL, &state);
    }

    if (unused_max.format == NULL && !state.emits_full) {
      // A reader's return path: no handler runs on it; go on by force.
      start_round (self, &state);
      state.force = TRUE;
      continue;
    }
    if (unused_max.format == NULL) {
      guard.unlock ();
      gst_cache_emit_removed (&state.removed);
      GST_INFO_OBJECT (self, "emitting full signal");
      g_signal_emit_by_name (self, "full");
      GST_INFO_OBJECT (self, "full signal done");
      guard.lock ();
      // Disposed meanwhile (a handler may do it): nothing is left to prune.
      if (self->formats == NULL)
        break;
      start_round (self, &state);
      state.force = TRUE;
      continue;
    }

    gstcache::lock_mutex (&unused_max.format->lock);
    gst_cache_format_prune_unlocked (unused_max.format, unused_max, &state);
  }

  if (accepted) {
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
  guard.unlock ();
  gst_cache_emit_removed (&state.removed);
  return accepted;
}

} // namespace

gboolean
prune_and_add_size (GstCache *self, guint add)
{
  return run_pass (self, add, TRUE, TRUE);
}

void
gst_cache_prune_now (GstCache *self)
{
  run_pass (self, 0, FALSE, TRUE);
}

void
gst_cache_prune_released (GstCache *self)
{
  // The common case, a cache within its limit, costs one atomic read.
  if (cache_size (self) <= read_max_size (self))
    return;
  // A pass that holds the lock takes what was given back itself; a
  // reader never queues up behind it just to drop a buffer.
  if (!g_mutex_trylock (&self->lock))
    return;
  g_mutex_unlock (&self->lock);
  run_pass (self, 0, FALSE, FALSE);
}
