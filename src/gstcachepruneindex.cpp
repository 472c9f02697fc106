// SPDX-License-Identifier: LicenseRef-Proprietary
// The formats of the table in the order the pruning pass looks at them:
// formats nobody holds first, then by stored bytes, largest first.
//
// The pass wants the format with the most unused bytes. Stored bytes bound
// the unused ones from above, so the pass looks at the formats in this
// order and stops as soon as no later one can beat what it has found: with
// a thousand streams it looks at a few instead of locking every one of
// them for every allocation. The order is a binary heap kept up to date by
// every change of a format's stored bytes and by a format's reference
// count reaching or leaving 1; reading a few of its best entries costs no
// more than a walk down a few of its levels.
#include <algorithm>
#include <vector>

#include "gstcache-private.h"
#include "gstcacheutils.h"

namespace {

// Innermost: taken with a format's lock or the cache lock held, and no
// other lock is ever taken while holding it. A single lock for the
// process: a format dropping its last reference but one may outlive its
// cache, and tells from its position alone (0) that it has left the heap.
GMutex index_lock;

// Stored bytes in the low half; the class above them: 2 for an unused
// format without stored bytes (the pass takes it out of the table), 1 for
// an unused format with some, 0 for a used one.
constexpr int kClassShift = 32;

struct Entry
{
  guint64 key;
  GstCacheFormat *format;
};

} // namespace

struct _GstCachePruneIndex
{
  std::vector<Entry> heap; // with index_lock; format->prune_pos is 1-based
};

namespace {

guint64
key_of (GstCacheFormat *format, gint refcount)
{
  // Relaxed: the storing thread's store (gstcachestorage.cpp) publishes
  // nothing beside the figure.
  const guint size = gstcache::atomic_get (&format->size,
      gstcache::Order::relaxed);
  guint64 cls = 0;
  if (refcount == 1)
    cls = size == 0 ? 2 : 1;
  return (cls << kClassShift) | size;
}

void
place (std::vector<Entry> &heap, gsize i)
{
  heap[i].format->prune_pos = (guint) i + 1;
}

void
sift_up (std::vector<Entry> &heap, gsize i)
{
  while (i > 0) {
    const gsize parent = (i - 1) / 2;
    if (heap[parent].key >= heap[i].key)
      break;
    std::swap (heap[parent], heap[i]);
    place (heap, i);
    i = parent;
  }
  place (heap, i);
}

void
sift_down (std::vector<Entry> &heap, gsize i)
{
  const gsize n = heap.size ();
  for (;;) {
    gsize largest = i;
    for (gsize child = 2 * i + 1; child <= 2 * i + 2 && child < n; child++) {
      if (heap[child].key > heap[largest].key)
        largest = child;
    }
    if (largest == i)
      break;
    std::swap (heap[largest], heap[i]);
    place (heap, i);
    i = largest;
  }
  place (heap, i);
}

void
rekey (std::vector<Entry> &heap, gsize i, guint64 key)
{
  const guint64 before = heap[i].key;
  heap[i].key = key;
  if (key > before)
    sift_up (heap, i);
  else
    sift_down (heap, i);
}

void
update (GstCacheFormat *format, gint refcount)
{
  gstcache::MutexLock guard (&index_lock, gstcache::MutexLock::Sleep ());
  if (format->prune_pos == 0)
    return;
  std::vector<Entry> &heap = format->cache->prune_index->heap;
  rekey (heap, format->prune_pos - 1, key_of (format, refcount));
}

GstCachePruneCandidate
candidate (const Entry &e)
{
  return { e.format, (guint) (e.key >> kClassShift),
    (guint) (e.key & G_MAXUINT32) };
}

// The best max entries that are not skipped, by a look at every entry.
guint
top_of_all_locked (const std::vector<Entry> &heap, GstCachePruneCandidate *out,
    guint max, gboolean (*skip) (GstCacheFormat *format, gpointer data),
    gpointer data)
{
  std::vector<Entry> kept;
  for (const Entry &e : heap) {
    if (skip == NULL || !skip (e.format, data))
      kept.push_back (e);
  }
  const gsize n = MIN ((gsize) max, kept.size ());
  std::partial_sort (kept.begin (), kept.begin () + n, kept.end (),
      [] (const Entry &a, const Entry &b) { return a.key > b.key; });
  for (gsize i = 0; i < n; i++)
    out[i] = candidate (kept[i]);
  return (guint) n;
}

} // namespace

void
gst_cache_prune_index_init (GstCache *self)
{
  self->prune_index = new GstCachePruneIndex ();
}

void
gst_cache_prune_index_free (GstCache *self)
{
  gst_cache_prune_index_remove_all (self);
  delete self->prune_index;
  self->prune_index = NULL;
}

void
gst_cache_prune_index_add (GstCacheFormat *format)
{
  gstcache::MutexLock guard (&index_lock, gstcache::MutexLock::Sleep ());
  g_assert (format->prune_pos == 0);
  std::vector<Entry> &heap = format->cache->prune_index->heap;
  heap.push_back ({ key_of (format, GST_CACHE_FORMAT_REFCOUNT_VALUE (format)),
      format });
  sift_up (heap, heap.size () - 1);
}

void
gst_cache_prune_index_remove (GstCacheFormat *format)
{
  gstcache::MutexLock guard (&index_lock, gstcache::MutexLock::Sleep ());
  if (format->prune_pos == 0)
    return;
  std::vector<Entry> &heap = format->cache->prune_index->heap;
  const gsize i = format->prune_pos - 1;
  format->prune_pos = 0;
  const Entry last = heap.back ();
  heap.pop_back ();
  if (i == heap.size ())
    return;
  const guint64 key = heap[i].key;
  heap[i] = last;
  heap[i].key = key;
  rekey (heap, i, last.key);
}

void
gst_cache_prune_index_remove_all (GstCache *self)
{
  gstcache::MutexLock guard (&index_lock, gstcache::MutexLock::Sleep ());
  for (Entry &e : self->prune_index->heap)
    e.format->prune_pos = 0;
  self->prune_index->heap.clear ();
}

void
gst_cache_prune_index_update (GstCacheFormat *format)
{
  update (format, GST_CACHE_FORMAT_REFCOUNT_VALUE (format));
}

void
gst_cache_prune_index_update_before_unref (GstCacheFormat *format)
{
  update (format, GST_CACHE_FORMAT_REFCOUNT_VALUE (format) - 1);
}

guint
gst_cache_prune_index_top (GstCache *self, GstCachePruneCandidate *out,
    guint max, gboolean (*skip) (GstCacheFormat *format, gpointer data),
    gpointer data)
{
  // Best first down the heap: a small heap of the positions whose parents
  // have been taken holds the next best entry on top.
  constexpr guint kMaxVisits = 128;
  gsize frontier[kMaxVisits + 2];
  guint n_frontier = 0;
  guint n = 0;
  gstcache::MutexLock guard (&index_lock, gstcache::MutexLock::Sleep ());
  const std::vector<Entry> &heap = self->prune_index->heap;
  auto higher = [&heap] (gsize a, gsize b) {
    return heap[a].key < heap[b].key;
  };
  if (!heap.empty ())
    frontier[n_frontier++] = 0;
  for (guint visits = 0; n_frontier > 0 && n < max; visits++) {
    if (visits == kMaxVisits) {
      // Skipped formats crowd the top: look at all of them instead.
      return top_of_all_locked (heap, out, max, skip, data);
    }
    std::pop_heap (frontier, frontier + n_frontier, higher);
    const gsize i = frontier[--n_frontier];
    if (skip == NULL || !skip (heap[i].format, data))
      out[n++] = candidate (heap[i]);
    for (gsize child = 2 * i + 1; child <= 2 * i + 2; child++) {
      if (child < heap.size ()) {
        frontier[n_frontier++] = child;
        std::push_heap (frontier, frontier + n_frontier, higher);
      }
    }
  }
  return n;
}
