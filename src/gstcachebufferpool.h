// SPDX-License-Identifier: LicenseRef-Proprietary
// A buffer pool that never recycles: the cache keeps its buffers as long as
// it likes, so every buffer a producer acquires is fresh memory.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_CACHE_BUFFER_POOL (gst_cache_buffer_pool_get_type ())
G_DECLARE_FINAL_TYPE (GstCacheBufferPool, gst_cache_buffer_pool, GST,
    CACHE_BUFFER_POOL, GstBufferPool)

GstBufferPool *gst_cache_buffer_pool_new (GstCaps *caps, guint size);

G_END_DECLS
