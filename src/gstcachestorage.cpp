// SPDX-License-Identifier: LicenseRef-Proprietary
// Buffer storage: put_buffer, which trims, copies and appends the writer's
// buffers, and the removal of stored buffers.
//
// Every stored memory is a root block of the "CacheMemory" allocator that is
// stored exactly once, in one buffer of one format. That is what makes the
// byte counts add up: a stored root block leaves the cache's size exactly
// once, through gst_cache_format_remove_unlocked, and its hand-out clones
// are counted per block.
#include "gstcache-private.h"
#include "gstcachememory.h"
#include "gstcacheutils.h"

#include <string.h>

#define GST_CAT_DEFAULT gst_cache_debug

using gstcache::MutexLock;

namespace {

// Discarded buffers past this many are counted silently.
constexpr guint kMaxDiscardMessages = 30;
// The most memories a GstBuffer holds (gst_buffer_get_max_memory).
constexpr guint kMaxMemories = 16;

// A root block carries this mark from the moment a put_buffer claims it for
// storing. A block that carries it is never stored as it is again: freeing
// it no longer deducts its bytes (or soon will not), they belong to the
// format that stores it, so storing it once more (the same buffer rendered
// twice, a frame duplicated by a rate converter, a tee feeding two sinks)
// would count it twice and deduct it twice. Such a block is copied instead.
//
// claim_lock makes the check-and-mark atomic across writers of different
// formats, and keeps the trim of a claimed block apart from a concurrent
// writer that copies it. Its place in the lock order: see gstcache.h.
GMutex claim_lock;

// The mark is a memory flag of the allocator's own range rather than
// qdata: qdata goes through one lock for all mini objects of the process,
// which every reader's hand-out and map takes too. Only put_buffer reads or
// writes it, under claim_lock.
constexpr guint kClaimedFlag = GST_MEMORY_FLAG_LAST << 4;

gboolean
already_claimed (GstMemory *mem)
{
  return GST_MEMORY_FLAG_IS_SET (mem, kClaimedFlag);
}

void
mark_claimed (GstMemory *mem)
{
  GST_MINI_OBJECT_FLAG_SET (mem, kClaimedFlag);
}

void
release_claims (GstMemory **claimed, guint n_claimed)
{
  MutexLock guard (&claim_lock);
  for (guint i = 0; i < n_claimed; i++)
    GST_MINI_OBJECT_FLAG_UNSET (claimed[i], kClaimedFlag);
}

GstAllocator *
cache_allocator (GstCache *self)
{
  // Set once, and read for every copied memory: without the cache lock,
  // which every writer's pruning pass takes.
  GstAllocator *allocator =
      (GstAllocator *) gstcache::atomic_get (&self->allocator);
  if (G_LIKELY (allocator != NULL))
    return allocator;
  MutexLock guard (&self->lock, MutexLock::Sleep ());
  if (self->allocator == NULL)
    gstcache::atomic_set (&self->allocator,
        gst_allocator_find (GST_CACHE_MEMORY_ALLOCATOR_NAME));
  g_assert (self->allocator != NULL);
  return (GstAllocator *) gstcache::atomic_get (&self->allocator);
}

// The blocks of cache memory a copy of mem takes: one per slot's worth.
guint
pieces_of (GstMemory *mem)
{
  const gsize size = gst_memory_get_sizes (mem, NULL, NULL);
  return size == 0 ? 1 : (guint) ((size - 1) / CACHE_MAX_FILE_SIZE + 1);
}

// Copies the bytes of mem into as many new blocks of cache memory as they
// need (a block holds at most one slot), appended to copy in order. FALSE
// on failure, with the reason logged; blocks appended so far stay in copy.
gboolean
copy_to_cache_memory (GstCache *self, GstCacheFormat *format, GstMemory *mem,
    guint index, GstBuffer *copy)
{
  // The allocator must be registered; the blocks come from it, but never
  // fall back to system memory as its alloc does for producers.
  cache_allocator (self);

  GstMapInfo src;
  if (!gst_memory_map (mem, &src, GST_MAP_READ)) {
    GST_ERROR_OBJECT (self, "failed to map buffer");
    return FALSE;
  }
  gsize done = 0;
  gboolean ok = TRUE;
  do {
    const gsize piece = MIN (src.size - done, (gsize) CACHE_MAX_FILE_SIZE);
    GstMemory *block = gst_cache_memory_alloc (piece);
    if (block == NULL) {
      GST_ERROR_OBJECT (self,
          "failed to copy memory %u of a buffer for key %lu: could not "
          "allocate %" G_GSIZE_FORMAT " bytes of cache memory (no room, no "
          "free slot, no space in the backing file's file system or no "
          "usable backing file, see the cachememory log)",
          index, format->key, piece);
      ok = FALSE;
      break;
    }
    // Into the block's resident pages, or with one positioned write: never
    // a fault per page of a fresh slot.
    if (!gst_cache_memory_write (block, 0, src.data + done, piece)) {
      GST_ERROR_OBJECT (self, "failed to write cache buffer");
      gst_memory_unref (block);
      ok = FALSE;
      break;
    }
    // A fresh block nobody else has seen: marked like a claimed one.
    mark_claimed (block);
    gst_buffer_append_memory (copy, block);
    done += piece;
  } while (done < src.size);
  gst_memory_unmap (mem, &src);
  return ok;
}

// Appends buf, whose memories are all claimed root blocks, to the format,
// which takes a reference of its own. The format lock is held. TRUE when
// readers sleep on the format: the caller wakes them once the lock is
// released (gst_cache_format_wake_sleepers), so that they do not wake only
// to wait for the lock that the writer still holds.
gboolean
gst_cache_format_add_unlocked (GstCacheFormat *format, GstBuffer *buf)
{
  gst_buffer_ref (buf);

  // From now on the removal from the format deducts these bytes, not the
  // block's end.
  guint n = gst_buffer_n_memory (buf);
  for (guint i = 0; i < n; i++)
    gst_cache_memory_stop_counting (gst_buffer_peek_memory (buf, i));

  // The number goes on the first memory, which every hand-out clones.
  if (n > 0)
    gst_cache_memory_set_stored_seq (gst_buffer_peek_memory (buf, 0),
        ++format->n_stored);
  if (!gstcache::is_delta_unit (buf))
    gstcache::atomic_set (&format->had_key_unit, TRUE);

  GST_LOG ("adding %p", buf);
  gst_cache_format_append_unlocked (format, buf);
  guint sum = gst_cache_buffer_maxsize_sum (buf);
  // Read without the format's lock by the pruning order (key_of) and the
  // pass's choice of a format, as figures on their own: relaxed.
  gstcache::atomic_set (&format->size, format->size + sum,
      gstcache::Order::relaxed);
  gstcache::atomic_set (&format->n_buffers, format->n_buffers + 1,
      gstcache::Order::relaxed);
  if (sum > 0)
    gst_cache_prune_index_update (format);
  GST_CACHE_FORMAT_LOG_STATUS (format);

  // The sequence moves for readers that poll it too; only readers that
  // sleep need a wake-up, so a format that nobody sleeps on costs no
  // system call per stored buffer.
  if (!gst_cache_format_move_wake_seq_unlocked (format))
    return FALSE;
  GST_LOG ("waking %u waiting readers", format->n_waiters);
  return TRUE;
}

void
log_discard (GstCache *self, GstCacheFormat *format, GstClockTime last,
    GstClockTime time)
{
  const gchar *how = last > time ? "greater" : "equal";
  GstClockTime diff = last - time;

  if (format->discarded == 0) {
    g_autofree gchar *caps = format->caps ? gst_caps_to_string (format->caps)
                                          : g_strdup ("NULL");
    GST_WARNING_OBJECT (self,
        "format with caps '%s' already contains a buffer with %s pts, start "
        "discarding buffers, diff %" GST_TIME_FORMAT,
        caps, how, GST_TIME_ARGS (diff));
    // For the application, whatever the debug settings.
    g_log (NULL, G_LOG_LEVEL_WARNING,
        "Cache format with caps '%s' already contains a buffer with %s pts, "
        "start discarding buffers, diff %" GST_TIME_FORMAT,
        caps, how, GST_TIME_ARGS (diff));
  } else if (format->discarded < kMaxDiscardMessages) {
    GST_WARNING_OBJECT (self,
        "format with caps '%" GST_PTR_FORMAT "' already contains buffer with "
        "%s pts, discard buffer, diff %" GST_TIME_FORMAT,
        format->caps, how, GST_TIME_ARGS (diff));
  }
}

// A buffer dropped before anything is trimmed or copied for it, because of
// what it is (why says it, after "a buffer").
void
log_dropped (GstCache *self, GstCacheFormat *format, GstBuffer *buf,
    const char *why)
{
  if (format->discarded == 0) {
    g_autofree gchar *caps = format->caps ? gst_caps_to_string (format->caps)
                                          : g_strdup ("NULL");
    g_log (NULL, G_LOG_LEVEL_WARNING,
        "Cache format with caps '%s' got a buffer %s, dropping it", caps, why);
  }
  if (format->discarded < kMaxDiscardMessages)
    GST_WARNING_OBJECT (self,
        "dropping buffer %" GST_PTR_FORMAT " %s for key %lu", buf, why,
        format->key);
}

// A buffer without any timestamp has no place in a stream ordered by time:
// storing it would end the stream for every reader (it compares as the
// greatest time, so nothing after it could be stored or read).
const char *const kUntimed = "without timestamp";

// The allocator hands a producer system memory when the cache has no room
// for a block; copying it would only wait for that room once more.
const char *const kFallback = "in system memory, allocated while the cache "
                              "had no room for it";

// A buffer whose copy into cache memory failed (see the log for why).
const char *const kUncopied = "that could not be copied into cache memory";
// A buffer too large for the blocks one buffer can hold.
const char *const kTooLarge = "too large for the blocks of cache memory one "
                              "buffer holds";

gboolean
holds_fallback_memory (GstBuffer *buf)
{
  const guint n = gst_buffer_n_memory (buf);
  for (guint i = 0; i < n; i++) {
    if (gst_cache_memory_is_fallback (gst_buffer_peek_memory (buf, i)))
      return TRUE;
  }
  return FALSE;
}

// A buffer of the stream that was lost on its way into the store (no room
// for it, or its copy failed) leaves a hole that readers must see: the next
// stored buffer's number then does not follow the last one's, and a reader
// goes on from a key unit instead of handing out a delta unit without its
// predecessor. Untimed and out-of-order buffers are no part of the stream
// and leave none.
void
mark_lost_unlocked (GstCacheFormat *format)
{
  format->n_stored++;
  format->refused++;
}

// A buffer of the stream that could not be stored: counted with the
// discarded ones, reported like them, and a hole for readers.
void
refuse (GstCache *self, GstCacheFormat *format, GstBuffer *buf, const char *why)
{
  MutexLock guard (&format->lock);
  log_dropped (self, format, buf, why);
  format->discarded++;
  mark_lost_unlocked (format);
}

// A root block of cache memory that nobody stored yet may be stored as it
// is.
gboolean
may_be_claimed (GstMemory *mem)
{
  return gst_is_cache_memory (mem) && gst_cache_memory_is_root (mem);
}

// Every memory of buf is to be copied: the number of blocks the copies
// take.
guint
count_copied (GstBuffer *buf, gboolean *storable, gboolean *needs_copy)
{
  const guint n = gst_buffer_n_memory (buf);
  guint n_blocks = 0;
  for (guint i = 0; i < n; i++) {
    storable[i] = FALSE;
    n_blocks += pieces_of (gst_buffer_peek_memory (buf, i));
  }
  *needs_copy = n > 0;
  return n_blocks;
}

// Claims and trims the memories of buf that can be stored as they are
// (storable[i]); the others are to be copied (*needs_copy). Returns the
// number of blocks the stored buffer will hold.
guint
claim_blocks (GstCache *self, GstBuffer *buf, GstMemory **claimed,
    guint *n_claimed, gboolean *storable, gboolean *needs_copy)
{
  const guint n = gst_buffer_n_memory (buf);
  gboolean any = FALSE;
  for (guint i = 0; i < n; i++) {
    storable[i] = may_be_claimed (gst_buffer_peek_memory (buf, i));
    any |= storable[i];
  }
  // Memory of another allocator, the common case of a camera's encoder,
  // needs no claim and so not the lock all writers share.
  if (!any)
    return count_copied (buf, storable, needs_copy);
  MutexLock guard (&claim_lock);
  guint n_blocks = 0;
  for (guint i = 0; i < n; i++) {
    GstMemory *mem = gst_buffer_peek_memory (buf, i);
    storable[i] = storable[i] && !already_claimed (mem);
    if (!storable[i]) {
      *needs_copy = TRUE;
      n_blocks += pieces_of (mem);
      continue;
    }
    n_blocks++;
    // Marking it at once also sends a second occurrence of the same
    // block in this buffer to the copy.
    mark_claimed (mem);
    claimed[(*n_claimed)++] = mem;
    if (gst_cache_memory_resize (mem))
      GST_LOG_OBJECT (self, "resized memory %u", i);
  }
  return n_blocks;
}

// A buffer with buf's metadata that shares its storable blocks and holds
// copies of its other memories in fresh cache memory; NULL when a copy
// failed (what it had copied is dropped then, with no lock held, which
// returns its fresh blocks to the cache's size).
GstBuffer *
copy_unstorable (GstCache *self, GstCacheFormat *format, GstBuffer *buf,
    const gboolean *storable)
{
  // Encoders and most producers ignore the proposed allocator: copying
  // their output is the normal case, worth a note once per format.
  if (gstcache::atomic_swap_if (&format->copied_foreign, 0, 1))
    GST_INFO_OBJECT (self,
        "copying non-cache memory to cache memory for key %lu (said once "
        "per stream)",
        format->key);
  else
    GST_DEBUG_OBJECT (self, "copying non-cache memory to cache memory");
  g_autoptr (GstBuffer) copy = gst_buffer_copy_region (buf,
      GST_BUFFER_COPY_METADATA, 0, -1);
  if (copy == NULL) {
    GST_ERROR_OBJECT (self, "failed to copy buffer");
    return NULL;
  }
  const guint n = gst_buffer_n_memory (buf);
  for (guint i = 0; i < n; i++) {
    GstMemory *mem = gst_buffer_peek_memory (buf, i);
    if (storable[i]) {
      // The writer's buffer and the stored one share this very block.
      gst_buffer_append_memory (copy, gst_memory_ref (mem));
      continue;
    }
    if (!copy_to_cache_memory (self, format, mem, i, copy))
      return NULL;
  }
  return (GstBuffer *) g_steal_pointer (&copy);
}

} // namespace

gboolean
gst_cache_put_buffer (GstCache *self, GstCacheFormat *format, GstBuffer *buf)
{
  g_assert (self);
  g_assert (format);
  g_assert (buf);

  // Dropped before anything is trimmed or copied for it: its copy could
  // otherwise wait for room in a full cache, only to be dropped.
  const char *drop = NULL;
  if (!GST_CLOCK_TIME_IS_VALID (gstcache::buffer_time (buf)))
    drop = kUntimed;
  else if (holds_fallback_memory (buf))
    drop = kFallback;
  if (drop) {
    MutexLock guard (&format->lock);
    log_dropped (self, format, buf, drop);
    format->discarded++;
    if (drop == kFallback)
      mark_lost_unlocked (format);
    return FALSE;
  }

  const guint n = gst_buffer_n_memory (buf);
  // GstBuffer merges memories beyond its limit, so this always holds.
  g_assert (n <= kMaxMemories);

  // Claim and trim the root blocks that can be stored as they are; every
  // other memory (foreign memory, shares and clones of cache memory, blocks
  // stored before) is copied into fresh cache memory below. A buffer
  // holds at most a handful of memories.
  GstMemory *claimed[kMaxMemories];
  guint n_claimed = 0;
  gboolean storable[kMaxMemories];
  gboolean needs_copy = FALSE;
  const guint n_blocks = claim_blocks (self, buf, claimed, &n_claimed, storable,
      &needs_copy);

  // A buffer holds a limited number of memories (more are merged into one
  // of system memory).
  if (n_blocks > kMaxMemories) {
    release_claims (claimed, n_claimed);
    refuse (self, format, buf, kTooLarge);
    return FALSE;
  }

  // What is stored: the writer's buffer itself, or a copy that shares its
  // claimed blocks. The format takes a reference of its own of either.
  g_autoptr (GstBuffer) copy = NULL;
  if (needs_copy) {
    copy = copy_unstorable (self, format, buf, storable);
    if (copy == NULL) {
      release_claims (claimed, n_claimed);
      refuse (self, format, buf, kUncopied);
      return FALSE;
    }
  }
  GstBuffer *store = copy ? copy : buf;

  gboolean stored = FALSE, wake = FALSE;
  {
    MutexLock guard (&format->lock);
    // Streams in decode order (B-frames) are ordered by their DTS; the PTS
    // of such a stream goes back and forth.
    const GstClockTime time = gstcache::buffer_time (store);
    GST_CACHE_LOG_BUFFER (self, "put", format, store);

    GstBuffer *newest = gst_cache_format_newest (format);
    if (newest == NULL || time > gstcache::buffer_time (newest)) {
      wake = gst_cache_format_add_unlocked (format, store);
      stored = TRUE;
    } else {
      const GstClockTime last = gstcache::buffer_time (newest);
      log_discard (self, format, last, time);
      format->discarded++;
    }
  }
  if (wake)
    gst_cache_format_wake_sleepers (format);
  if (stored)
    return TRUE;

  // The copy, dropped on return, may hold the last references of fresh
  // blocks; dropping them takes no format lock, but it happens outside all
  // the same.
  release_claims (claimed, n_claimed);
  return FALSE;
}

void
gst_cache_format_remove_unlocked (GstCacheFormat *format, GstBuffer *buf)
{
  gst_cache_format_count_removal_unlocked (format, buf);
  gst_buffer_unref (buf);
}

void
gst_cache_format_count_removal_unlocked (GstCacheFormat *format, GstBuffer *buf)
{
  guint sum = gst_cache_buffer_maxsize_sum (buf);
  g_assert (format);

  GST_LOG ("removing %p", buf);
  gstcache::atomic_set (&format->n_buffers, format->n_buffers - 1,
      gstcache::Order::relaxed);
  gstcache::atomic_set (&format->size, format->size - sum,
      gstcache::Order::relaxed);
  if (sum > 0)
    gst_cache_prune_index_update (format);

  gst_cache_count_size (format->cache, -(gint) sum);
  GST_CACHE_FORMAT_LOG_STATUS (format);
}

namespace {

// Doubles the ring (16 records at first), the oldest record moving to slot
// 0. Only a store that grows past every earlier size reallocates.
void
grow_ring (GstCacheFormat *format)
{
  const guint capacity = format->ring_mask + 1;
  const guint new_capacity = format->ring ? capacity * 2 : 16;
  g_assert (new_capacity > capacity);
  GstCacheRecord *ring = g_new (GstCacheRecord, new_capacity);
  for (guint i = 0; i < format->ring_len; i++)
    ring[i] = format->ring[(format->ring_head + i) & format->ring_mask];
  g_free (format->ring);
  format->ring = ring;
  format->ring_mask = new_capacity - 1;
  format->ring_head = 0;
}

GstCacheRecord *
slot (GstCacheFormat *format, guint index)
{
  return &format->ring[(format->ring_head + index) & format->ring_mask];
}

// A kept position on the removed buffer goes; one on a record that the
// removal moved follows it.
void
fix_position (GstCacheFormat *format, GstCachePos *kept, GstCachePos removed,
    gint older_shift, gint newer_shift, const char *what)
{
  if (*kept == 0)
    return;
  if (*kept == removed) {
    if (what)
      GST_LOG_OBJECT (format->cache, "clearing %s", what);
    *kept = 0;
  } else if (*kept < removed) {
    *kept += older_shift;
  } else {
    *kept += newer_shift;
  }
}

} // namespace

GstCachePos
gst_cache_format_append_unlocked (GstCacheFormat *format, GstBuffer *buf)
{
  if (format->ring == NULL || format->ring_len == format->ring_mask + 1)
    grow_ring (format);
  GstCacheRecord *rec = slot (format, format->ring_len);
  rec->buf = buf;
  rec->time = gstcache::buffer_time (buf);
  format->ring_len++;
  return gst_cache_format_last (format);
}

GstBuffer *
gst_cache_format_unlink_unlocked (GstCacheFormat *format, GstCachePos pos)
{
  g_assert (format->ring_len > 0 && !gst_cache_format_is_end (format, pos));
  const guint index = (guint) (pos - format->first_pos);
  const guint last = format->ring_len - 1;
  GstBuffer *buf = slot (format, index)->buf;

  // Pruning takes the oldest buffer, or the end of an unused stretch near
  // it; the records on the shorter side of the gap close it, so that the
  // common removals move nothing and the rare ones few records.
  gint older_shift = 0, newer_shift = 0;
  if (index <= last - index) {
    for (guint i = index; i > 0; i--)
      *slot (format, i) = *slot (format, i - 1);
    format->ring_head = (format->ring_head + 1) & format->ring_mask;
    format->first_pos++;
    older_shift = 1;
  } else {
    for (guint i = index; i < last; i++)
      *slot (format, i) = *slot (format, i + 1);
    newer_shift = -1;
  }
  format->ring_len--;

  fix_position (format, &format->most_wanted_position, pos, older_shift,
      newer_shift, "most wanted position");
  fix_position (format, &format->last_position, pos, older_shift, newer_shift,
      "last position");
  fix_position (format, &format->search_hint, pos, older_shift, newer_shift,
      NULL);
  return buf;
}

void
gst_cache_format_ring_free (GstCacheFormat *format)
{
  g_assert (format->ring_len == 0);
  g_clear_pointer (&format->ring, g_free);
  format->ring_mask = 0;
}

GstCachePos
gst_cache_format_search_later (const GstCacheFormat *format,
    GstClockTime timestamp)
{
  // Plain unsigned comparison on the time the stream is ordered by; no
  // stored buffer is untimed, and a timestamp of GST_CLOCK_TIME_NONE is
  // later than all of them.
  guint lo = 0, hi = format->ring_len;
  while (lo < hi) {
    const guint mid = lo + (hi - lo) / 2;
    const GstCacheRecord *rec =
        &format->ring[(format->ring_head + mid) & format->ring_mask];
    if (rec->time <= timestamp)
      lo = mid + 1;
    else
      hi = mid;
  }
  return format->first_pos + lo;
}

guint64
gst_cache_buffer_stored_seq (GstBuffer *buf)
{
  if (gst_buffer_n_memory (buf) == 0)
    return 0;
  GstMemory *mem = gst_buffer_peek_memory (buf, 0);
  if (!gst_is_cache_memory (mem))
    return 0;
  return ((GstCacheMemory *) mem)->stored_seq;
}

guint
gst_cache_buffer_maxsize_sum (GstBuffer *buf)
{
  guint sum = 0;
  const guint n = gst_buffer_n_memory (buf);
  for (guint i = 0; i < n; i++) {
    gsize maxsize = 0;
    gst_memory_get_sizes (gst_buffer_peek_memory (buf, i), NULL, &maxsize);
    sum += (guint) maxsize;
  }
  return sum;
}
