// Buffer storage: put_buffer and the removal of stored buffers.
// (placeholder until the storage module lands)
#include "gstcache-private.h"

gboolean
gst_cache_put_buffer (GstCache *, GstCacheFormat *, GstBuffer *)
{
  return FALSE;
}

void
gst_cache_format_remove_unlocked (GstCacheFormat *format, GstBuffer *buf)
{
  guint sum = gst_cache_buffer_maxsize_sum (buf);
  format->n_buffers--;
  format->size -= sum;
  format->unused_bytes -= sum;
  gst_buffer_unref (buf);
  g_atomic_int_add ((gint *) &format->cache->size, -(gint) sum);
}

guint
gst_cache_buffer_maxsize_sum (GstBuffer *buf)
{
  guint sum = 0;
  for (guint i = 0; i < gst_buffer_n_memory (buf); i++) {
    gsize maxsize = 0;
    gst_memory_get_sizes (gst_buffer_peek_memory (buf, i), NULL, &maxsize);
    sum += (guint) maxsize;
  }
  return sum;
}

gint
buffer_timestamp_compare (gconstpointer a, gconstpointer, gpointer data)
{
  GstClockTime pts = GST_BUFFER_PTS ((GstBuffer *) a);
  GstClockTime ts = *(GstClockTime *) data;
  return pts == ts ? 0 : (pts < ts ? -1 : 1);
}
