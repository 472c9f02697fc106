// SPDX-License-Identifier: LicenseRef-Proprietary
// A reader's share of the store: the bytes of the hand-outs it gave out and
// that have not come back yet. A live writer never waits for what readers
// hold, so each reader bounds it itself: past its share, what it hands out
// is a copy in memory of its own, which pins nothing in the store.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

typedef struct _GstCacheReaderShare GstCacheReaderShare;

GstCacheReaderShare *gst_cache_reader_share_new (void);
void gst_cache_reader_share_unref (GstCacheReaderShare *share);

/* Counts the bytes of hand_out, a buffer a lookup returned, against share
 * until its memories are freed. Call it once per hand-out, before anybody
 * else sees it. */
void gst_cache_reader_share_charge (GstCacheReaderShare *share,
    GstBuffer *hand_out);

/* The allocator frees a charged clone: gives bytes back and drops the
 * clone's reference of share. Any thread, no lock held. */
void gst_cache_reader_share_returned (GstCacheReaderShare *share, guint bytes);

/* The bytes and the number of hand-outs charged and not back yet. */
guint gst_cache_reader_share_bytes (GstCacheReaderShare *share);
guint gst_cache_reader_share_hand_outs (GstCacheReaderShare *share);

/* Whether share holds more than limit bytes in two hand-outs or more: one
 * hand-out, as a sink keeping its last frame holds, is always allowed. */
gboolean gst_cache_reader_share_over (GstCacheReaderShare *share, guint limit);

G_END_DECLS
