// SPDX-License-Identifier: LicenseRef-Proprietary
// What the cache holds of one stored stream.
//
// The library exports nothing beyond its registration, so the stored
// stream is reached through the cache's class, as the elements do, and read
// under its own lock without handing anything out.
#include "recorder-depth.h"

#include "gstcache.h"

namespace recorder {

namespace {

GstClockTime
stored_time (const GstBuffer *buffer)
{
  return GST_BUFFER_DTS_IS_VALID (buffer) ? GST_BUFFER_DTS (buffer)
                                          : GST_BUFFER_PTS (buffer);
}

// Gives back the reference get_format took. The table of formats holds one
// of its own while the key is stored; should the format have left the table
// meanwhile, the last reference is kept rather than freed outside the
// library.
void
release (GstCacheFormat *format)
{
  for (;;) {
    gint n = g_atomic_int_get (&format->refcount);
    if (n <= 1)
      return;
    if (g_atomic_int_compare_and_exchange (&format->refcount, n, n - 1))
      return;
  }
}

} // namespace

Depth
stream_depth (GObject *cache, gulong key)
{
  Depth d;
  if (cache == nullptr || !g_str_equal (G_OBJECT_TYPE_NAME (cache), "GstCache"))
    return d;
  auto *c = reinterpret_cast<GstCache *> (cache);
  auto *klass = reinterpret_cast<GstCacheClass *> (G_OBJECT_GET_CLASS (cache));
  GstCacheFormat *format = klass->get_format (c, key, nullptr);
  if (format == nullptr)
    return d;
  g_mutex_lock (&format->lock);
  if (format->buffers != nullptr && !g_sequence_is_empty (format->buffers)) {
    auto *first = static_cast<GstBuffer *> (
        g_sequence_get (g_sequence_get_begin_iter (format->buffers)));
    auto *last = static_cast<GstBuffer *> (g_sequence_get (
        g_sequence_iter_prev (g_sequence_get_end_iter (format->buffers))));
    d.oldest = stored_time (first);
    d.oldest_pts = GST_BUFFER_PTS (first);
    d.newest = stored_time (last);
    if (GST_CLOCK_TIME_IS_VALID (d.oldest) &&
        GST_CLOCK_TIME_IS_VALID (d.newest) && d.newest < d.oldest)
      d.newest = d.oldest;
    d.bytes = format->size;
    d.buffers = format->n_buffers;
  }
  g_mutex_unlock (&format->lock);
  release (format);
  return d;
}

} // namespace recorder
