// SPDX-License-Identifier: LicenseRef-Proprietary
// GstCacheBufferPool: a buffer pool whose buffers are never recycled.
//
// Buffers that a producer acquires end up stored in the cache, which keeps
// them as long as it likes and hands out only new buffers with clones of
// their memories. A buffer that comes back to the pool is therefore
// destroyed, and every acquire gets fresh memory from the configured
// allocator.
#include "gstcachebufferpool.h"

GST_DEBUG_CATEGORY_STATIC (gst_cache_buffer_pool_debug);
#define GST_CAT_DEFAULT gst_cache_buffer_pool_debug

struct _GstCacheBufferPool
{
  GstBufferPool parent;
};

G_DEFINE_TYPE_WITH_CODE (GstCacheBufferPool, gst_cache_buffer_pool,
    GST_TYPE_BUFFER_POOL,
    GST_DEBUG_CATEGORY_INIT (gst_cache_buffer_pool_debug, "cachebufferpool",
        0, "cache buffer pool"));

static void
gst_cache_buffer_pool_release_buffer (GstBufferPool *pool, GstBuffer *buffer)
{
  GST_DEBUG_OBJECT (pool, "unreffing buffer %p", buffer);
  // GstBufferPool discards, rather than queues, a returning buffer whose
  // memory is tagged as changed: it frees the buffer, memory and all, and
  // counts it out of the pool. Dropping the reference here directly would
  // free it too, but the pool would go on counting it as alive, refuse to
  // deactivate and, with a maximum set, stop handing out buffers.
  GST_BUFFER_FLAG_SET (buffer, GST_BUFFER_FLAG_TAG_MEMORY);
  GST_BUFFER_POOL_CLASS (gst_cache_buffer_pool_parent_class)
      ->release_buffer (pool, buffer);
}

static void
gst_cache_buffer_pool_class_init (GstCacheBufferPoolClass *klass)
{
  GstBufferPoolClass *pool_class = GST_BUFFER_POOL_CLASS (klass);

  pool_class->release_buffer =
      GST_DEBUG_FUNCPTR (gst_cache_buffer_pool_release_buffer);
}

static void
gst_cache_buffer_pool_init (GstCacheBufferPool *)
{
}

GstBufferPool *
gst_cache_buffer_pool_new (GstCaps *caps, guint size)
{
  GstBufferPool *pool =
      GST_BUFFER_POOL_CAST (g_object_new (GST_TYPE_CACHE_BUFFER_POOL, NULL));
  // Owned by the caller, as gst_buffer_pool_new () does it.
  gst_object_ref_sink (pool);

  GstStructure *config = gst_buffer_pool_get_config (pool);
  gst_buffer_pool_config_set_params (config, caps, size, 1, 0);
  gst_buffer_pool_set_config (pool, config);
  return pool;
}
