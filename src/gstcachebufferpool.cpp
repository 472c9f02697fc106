// GstCacheBufferPool (placeholder until the pool lands).
#include "gstcachebufferpool.h"

G_DEFINE_TYPE (GstCacheBufferPool, gst_cache_buffer_pool, GST_TYPE_BUFFER_POOL)

static void
gst_cache_buffer_pool_class_init (GstCacheBufferPoolClass *)
{
}

static void
gst_cache_buffer_pool_init (GstCacheBufferPool *)
{
}

GstBufferPool *
gst_cache_buffer_pool_new (GstCaps *, guint)
{
  return NULL;
}
