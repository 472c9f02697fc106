// SPDX-License-Identifier: LicenseRef-Proprietary
// A reader's share of the store: see gstcachereadershare.h.
#include "gstcachereadershare.h"

#include "gstcache-private.h"
#include "gstcachememory.h"
#include "gstcacheutils.h"

/* Every field atomic (sequentially consistent): each is a figure of its
 * own, read without any pairing. */
struct _GstCacheReaderShare
{
  gint refcount;   /* the reader's, and one per charged clone */
  guint bytes;     /* charged and not back yet */
  guint hand_outs; /* the same in hand-outs */
};

GstCacheReaderShare *
gst_cache_reader_share_new (void)
{
  GstCacheReaderShare *share = g_new0 (GstCacheReaderShare, 1);
  share->refcount = 1;
  return share;
}

void
gst_cache_reader_share_unref (GstCacheReaderShare *share)
{
  if (share == NULL || gstcache::atomic_add (&share->refcount, -1) != 1)
    return;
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
  // Only a lookup's own clone, charged once; the first memory carries the
  // whole buffer, so a hand-out counts as one however many blocks it has.
  const guint bytes = gst_cache_buffer_maxsize_sum (hand_out);
  if (!gst_cache_memory_charge (first, share, bytes))
    return;
  gstcache::atomic_inc (&share->refcount);
  gstcache::atomic_add (&share->bytes, (gint) bytes);
  gstcache::atomic_inc (&share->hand_outs);
}

void
gst_cache_reader_share_returned (GstCacheReaderShare *share, guint bytes)
{
  gstcache::atomic_add (&share->bytes, -(gint) bytes);
  gstcache::atomic_add (&share->hand_outs, -1);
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

gboolean
gst_cache_reader_share_over (GstCacheReaderShare *share, guint limit)
{
  g_return_val_if_fail (share != NULL, FALSE);
  return gstcache::atomic_get (&share->hand_outs) >= 2 &&
      gstcache::atomic_get (&share->bytes) > limit;
}
