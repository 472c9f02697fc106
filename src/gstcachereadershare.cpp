// SPDX-License-Identifier: LicenseRef-Proprietary
// A reader's share of the store: see gstcachereadershare.h.
#include "gstcachereadershare.h"

#include "gstcache-private.h"
#include "gstcachememory.h"
#include "gstcacheutils.h"

#define GST_CAT_DEFAULT gst_cache_debug

using gstcache::MutexLock;

namespace {

// How long a waiting reader sleeps before it looks at its stop flag again,
// unless a hand-out comes back sooner.
constexpr gint64 kShareWaitUs = 20 * G_TIME_SPAN_MILLISECOND;

} // namespace

struct _GstCacheReaderShare
{
  gint refcount;   /* atomic: the reader's, and one per charged clone */
  guint bytes;     /* atomic */
  guint hand_outs; /* atomic */
  GMutex lock;     /* innermost: with cond, for a waiting reader */
  GCond cond;
  guint waiters; /* atomic; changed under lock */
};

GstCacheReaderShare *
gst_cache_reader_share_new (void)
{
  GstCacheReaderShare *share = g_new0 (GstCacheReaderShare, 1);
  share->refcount = 1;
  g_mutex_init (&share->lock);
  g_cond_init (&share->cond);
  return share;
}

void
gst_cache_reader_share_unref (GstCacheReaderShare *share)
{
  if (share == NULL || !g_atomic_int_dec_and_test (&share->refcount))
    return;
  g_mutex_clear (&share->lock);
  g_cond_clear (&share->cond);
  g_free (share);
}

void
gst_cache_reader_share_charge (GstCacheReaderShare *share, GstBuffer *hand_out)
{
  g_return_if_fail (share != NULL && hand_out != NULL);
  if (gst_buffer_n_memory (hand_out) == 0)
    return;
  GstMemory *first = gst_buffer_peek_memory (hand_out, 0);
  if (!gst_is_cache_memory (first))
    return;
  GstCacheMemory *clone = (GstCacheMemory *) first;
  // Only a lookup's own clone, charged once; the first memory carries the
  // whole buffer, so a hand-out counts as one however many blocks it has.
  if (!clone->is_clone || clone->hand_out_share != NULL)
    return;
  const guint bytes = gst_cache_buffer_maxsize_sum (hand_out);
  g_atomic_int_inc (&share->refcount);
  clone->hand_out_share = share;
  clone->hand_out_charge = bytes;
  gstcache::atomic_add (&share->bytes, (gint) bytes);
  gstcache::atomic_inc (&share->hand_outs);
}

void
gst_cache_reader_share_returned (GstCacheReaderShare *share, guint bytes)
{
  gstcache::atomic_add (&share->bytes, -(gint) bytes);
  gstcache::atomic_add (&share->hand_outs, -1);
  if (gstcache::atomic_get (&share->waiters) > 0) {
    MutexLock guard (&share->lock);
    g_cond_broadcast (&share->cond);
  }
  gst_cache_reader_share_unref (share);
}

guint
gst_cache_reader_share_bytes (GstCacheReaderShare *share)
{
  return gstcache::atomic_get (&share->bytes);
}

guint
gst_cache_reader_share_hand_outs (GstCacheReaderShare *share)
{
  return gstcache::atomic_get (&share->hand_outs);
}

static gboolean
over_share (GstCacheReaderShare *share, guint limit)
{
  return gstcache::atomic_get (&share->hand_outs) >= 2 &&
      gstcache::atomic_get (&share->bytes) > limit;
}

gboolean
gst_cache_reader_share_wait (GstCacheReaderShare *share, guint limit,
    const gboolean *stop)
{
  g_return_val_if_fail (share != NULL && stop != NULL, FALSE);
  if (!over_share (share, limit))
    return FALSE;
  GST_DEBUG ("a reader holds %u bytes in %u hand-outs, more than its share "
             "of %u: waiting for them to come back",
      gst_cache_reader_share_bytes (share),
      gst_cache_reader_share_hand_outs (share), limit);
  MutexLock guard (&share->lock);
  gstcache::atomic_inc (&share->waiters);
  while (over_share (share, limit) && !g_atomic_int_get (stop)) {
    g_cond_wait_until (&share->cond, &share->lock,
        g_get_monotonic_time () + kShareWaitUs);
  }
  gstcache::atomic_add (&share->waiters, -1);
  return TRUE;
}
