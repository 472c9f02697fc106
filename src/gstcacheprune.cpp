// The pruning pass that keeps the cache within "max-size".
//
// Every non-negative addition to the cache's size (every allocation of cache
// memory, and the setter of "max-size" with 0) first runs a pass that
// removes stored buffers nobody holds until the addition fits. Formats that
// nobody holds go first, then the format with the most unused bytes. Inside
// a format the pass removes one buffer per walk, emptying the oldest stretch
// from its end back to its key unit, so that what remains of a stream still
// starts at a key unit. When nothing may be removed it emits "full" and then
// removes unused buffers regardless of key units, with a warning for each.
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
  guint target = 0;
  gboolean force = FALSE;          // "full" was emitted once in this pass
  gboolean forced_removal = FALSE; // removing regardless of key units
  GHashTable *excluded = NULL;     // keys with nothing removable, or NULL
  // Whether anything was removed since excluded was last emptied, and the
  // return sequence number seen then: together they tell a pass that has
  // gone round every format in vain from one that is making headway.
  gboolean removed_in_round = FALSE;
  guint round_seq = 0;

  ~PruneState ()
  {
    if (excluded)
      g_hash_table_destroy (excluded);
  }
};

// The selection record of one scan over the formats.
struct UnusedMax
{
  GstCacheFormat *format;
  guint unused_bytes;
  gboolean format_is_unused;
  GHashTable *excluded; // skipped keys for this scan, or NULL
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
  return GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT) ? "delta"
                                                                  : "key";
}

gboolean
is_key_unit (GstBuffer *buf)
{
  return !GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
}

guint
cache_size (GstCache *self)
{
  return (guint) g_atomic_int_get ((gint *) &self->size);
}

guint
return_seq (GstCache *self)
{
  MutexLock guard (&self->return_lock);
  return self->return_seq;
}

// Sleeps, without the cache lock, until a hand-out comes back or cache
// memory is freed after *seen was read, or until the wait times out.
void
wait_for_return (GstCache *self, guint *seen)
{
  const gint64 end_time = g_get_monotonic_time () + kStalledWaitUs;
  MutexLock guard (&self->return_lock);
  self->return_waiters++;
  while (self->return_seq == *seen) {
    if (!g_cond_wait_until (&self->return_cond, &self->return_lock, end_time))
      break;
  }
  self->return_waiters--;
  *seen = self->return_seq;
}

void
start_round (GstCache *self, PruneState *state)
{
  if (state->excluded)
    g_hash_table_remove_all (state->excluded);
  state->removed_in_round = FALSE;
  state->round_seq = return_seq (self);
}

// Drops a format that has lost its last buffer from the table, which emits
// "entry-removed" with the cache lock held. Called with the cache lock held
// and the format's lock released.
void
remove_if_empty (GstCacheFormat *format, guint n_buffers)
{
  // Only a format nobody holds may leave the table. A used one is never
  // emptied anyway: it is chosen only with two buffers or more, and loses
  // at most one before the next choice.
  if (n_buffers == 0 && GST_CACHE_FORMAT_REFCOUNT_VALUE (format) == 1)
    g_hash_table_remove (format->cache->formats,
        GSIZE_TO_POINTER (format->key));
}

} // namespace

// Visitor of g_hash_table_foreach_remove over the formats: keeps the format
// to prune next in the record and removes unused formats without buffers.
static gboolean
unused_max_func (gpointer key, gpointer value, gpointer user_data)
{
  GstCacheFormat *format = (GstCacheFormat *) value;
  UnusedMax *unused_max = (UnusedMax *) user_data;

  if (unused_max->excluded &&
      g_hash_table_contains (unused_max->excluded, key))
    return FALSE;

  MutexLock guard (&format->lock);
  // Stable while the cache lock is held: a first reference can only be
  // taken through the table, under that lock.
  const gboolean is_unused = GST_CACHE_FORMAT_REFCOUNT_VALUE (format) == 1;
  GST_CACHE_FORMAT_LOG_STATUS (format);

  if (is_unused) {
    if (format->n_buffers == 0)
      // Leaves the table once its lock is released here; "entry-removed"
      // is emitted with the cache lock held.
      return TRUE;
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
  // unused format.
  if (unused_max->format_is_unused || format->n_buffers < 2)
    return FALSE;
  if (format->unused_bytes > unused_max->unused_bytes) {
    unused_max->format = format;
    unused_max->unused_bytes = format->unused_bytes;
    unused_max->format_is_unused = FALSE;
  }
  return FALSE;
}

static void
select_format (GstCache *self, UnusedMax *unused_max, GHashTable *excluded)
{
  *unused_max = { NULL, 0, FALSE, excluded };
  g_hash_table_foreach_remove (self->formats, unused_max_func, unused_max);
}

// Takes the buffer at r out of the format. Called with the cache lock and
// the format's lock held.
static void
remove_node (GstCacheFormat *format, GSequenceIter *r,
    const PruneState *state)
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
  if (state->forced_removal)
    g_log (NULL, G_LOG_LEVEL_WARNING,
        "Cache has run out of memory and is forcing removal of data");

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
    const gboolean format_unused =
        GST_CACHE_FORMAT_REFCOUNT_VALUE (format) == 1;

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

      if (is_key_unit (buf)) {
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
        GST_DEBUG_OBJECT (self, "not pruning format with key %lu",
            format->key);
        if (state->excluded == NULL)
          state->excluded = g_hash_table_new (g_direct_hash, g_direct_equal);
        g_hash_table_add (state->excluded, GSIZE_TO_POINTER (format->key));
        const guint n_buffers = format->n_buffers;
        g_mutex_unlock (&format->lock);
        if (n_buffers == 0) {
          g_assert (unused_max.format_is_unused);
          remove_if_empty (format, n_buffers);
        }
        return PruneResult::kGaveUp;
      }
    }

    remove_node (format, victim, state);
    state->removed_in_round = TRUE;

    if (cache_size (self) <= state->target) {
      const guint n_buffers = format->n_buffers;
      g_mutex_unlock (&format->lock);
      remove_if_empty (format, n_buffers);
      return PruneResult::kDone;
    }
    if (unused_max.format_is_unused && format->unused_bytes != 0)
      continue; // same format again, without a new scan
    const guint n_buffers = format->n_buffers;
    g_mutex_unlock (&format->lock);
    remove_if_empty (format, n_buffers);
    return PruneResult::kRemoved;
  }
}

gboolean
prune_and_add_size (GstCache *self, guint add)
{
  MutexLock guard (&self->lock);

  const guint max_size = (guint) g_atomic_int_get ((gint *) &self->max_size);
  if (add > max_size) {
    // Counted without making room, so that the deduction when the block
    // goes away balances it and the size never wraps below zero.
    GST_ERROR_OBJECT (self, "cache is too small");
    gst_cache_count_size (self, (gint) add);
    return TRUE;
  }
  if (self->formats == NULL) {
    // Disposed: no formats are left to prune.
    gst_cache_count_size (self, (gint) add);
    return TRUE;
  }

  PruneState state;
  state.target = max_size - add;
  GST_LOG_OBJECT (self, "contains %u formats, %u bytes, target size %u",
      g_hash_table_size (self->formats), cache_size (self), state.target);

  while (cache_size (self) > state.target) {
    GST_LOG_OBJECT (self,
        "contains %u formats, %u bytes, searching for most unused format",
        g_hash_table_size (self->formats), cache_size (self));

    UnusedMax unused_max;
    select_format (self, &unused_max, state.excluded);

    if (state.force && unused_max.format == NULL) {
      if (state.forced_removal && !state.removed_in_round) {
        // A whole forced round removed nothing: until a hand-out comes back
        // or memory is freed another scan finds the same. Wait for that
        // without the cache lock, so other writers and readers go on.
        guard.unlock ();
        wait_for_return (self, &state.round_seq);
        guard.lock ();
        if (self->formats == NULL || cache_size (self) <= state.target)
          break;
      }
      GST_LOG_OBJECT (self, "force pruning");
      start_round (self, &state);
      state.forced_removal = TRUE;
      select_format (self, &unused_max, NULL);
    }

    if (unused_max.format == NULL) {
      guard.unlock ();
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

    g_mutex_lock (&unused_max.format->lock);
    if (gst_cache_format_prune_unlocked (unused_max.format, unused_max,
            &state) == PruneResult::kDone)
      break;
  }

  gst_cache_count_size (self, (gint) add);
  return TRUE;
}
