// Buffer lookup and hand-out.
// (placeholder until the lookup module lands)
#include "gstcache-private.h"

GstBuffer *
gst_cache_get_prev_buffer (GstCache *, GstCacheFormat *, GstClockTime)
{
  return NULL;
}

GstBuffer *
gst_cache_get_next_buffer (GstCache *, GstCacheFormat *, GstClockTime)
{
  return NULL;
}

GstBuffer *
gst_cache_get_next_buffer_wait (GstCache *, GstCacheFormat *, GstClockTime,
    gboolean *)
{
  return NULL;
}

GstBuffer *
gst_cache_get_latest_buffer (GstCache *, GstCacheFormat *, GstClockTime,
    gboolean *)
{
  return NULL;
}

GstBuffer *
gst_cache_format_use_unlocked (GstCacheFormat *, GstBuffer *)
{
  return NULL;
}
