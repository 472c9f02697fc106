// SPDX-License-Identifier: LicenseRef-Proprietary
// What the cache holds of one stored stream, as its cachesink's "stats"
// tell it.
#include "recorder-depth.h"

namespace recorder {

// Without a sink, its stats or a valid "oldest-time", the result is the default Depth, for which
// known() is false.
Depth
stream_depth (GstElement *sink)
{
  Depth d;
  if (sink == nullptr)
    return d;
  GstStructure *stats = nullptr;
  g_object_get (sink, "stats", &stats, nullptr);
  if (stats == nullptr)
    return d;
  guint64 oldest = GST_CLOCK_TIME_NONE, oldest_pts = GST_CLOCK_TIME_NONE;
  guint64 newest = GST_CLOCK_TIME_NONE, bytes = 0;
  guint buffers = 0;
  // A field the structure lacks leaves its variable at the value set above.
  gst_structure_get_uint64 (stats, "oldest-time", &oldest);
  gst_structure_get_uint64 (stats, "oldest-pts", &oldest_pts);
  gst_structure_get_uint64 (stats, "cached-newest-time", &newest);
  gst_structure_get_uint64 (stats, "cached-bytes", &bytes);
  gst_structure_get_uint (stats, "cached-buffers", &buffers);
  gst_structure_free (stats);
  if (!GST_CLOCK_TIME_IS_VALID (oldest))
    return d;
  d.oldest = oldest;
  d.oldest_pts = oldest_pts;
  // span() subtracts unsigned times, so newest must not lie below oldest: with oldest at 5 s and
  // newest unknown, newest becomes 5 s and the span 0.
  d.newest = GST_CLOCK_TIME_IS_VALID (newest) && newest > oldest ? newest
                                                                 : oldest;
  d.bytes = bytes;
  d.buffers = buffers;
  return d;
}

} // namespace recorder
