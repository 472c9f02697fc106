// A buffer pool that never recycles: the cache keeps its buffers as long as
// it likes, so every buffer a producer acquires is fresh memory.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_CACHE_BUFFER_POOL (gst_cache_buffer_pool_get_type ())
#define GST_CACHE_BUFFER_POOL(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_CACHE_BUFFER_POOL, \
      GstCacheBufferPool))
#define GST_IS_CACHE_BUFFER_POOL(obj) \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_CACHE_BUFFER_POOL))

typedef struct _GstCacheBufferPool GstCacheBufferPool;
typedef struct _GstCacheBufferPoolClass GstCacheBufferPoolClass;

struct _GstCacheBufferPool
{
  GstBufferPool parent;
};

struct _GstCacheBufferPoolClass
{
  GstBufferPoolClass parent_class;
};

GType gst_cache_buffer_pool_get_type (void);
GstBufferPool *gst_cache_buffer_pool_new (GstCaps *caps, guint size);

G_END_DECLS
