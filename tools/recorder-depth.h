// SPDX-License-Identifier: LicenseRef-Proprietary
// What the cache holds of one stored stream: how far back it reaches and
// the bytes it takes.
#pragma once

#include <gst/gst.h>

namespace recorder {

struct Depth
{
  GstClockTime oldest = GST_CLOCK_TIME_NONE; // stored time (dts, else pts)
  GstClockTime newest = GST_CLOCK_TIME_NONE;
  GstClockTime oldest_pts = GST_CLOCK_TIME_NONE;
  guint64 bytes = 0; // cache memory the stored buffers take
  guint buffers = 0;
  bool known () const { return GST_CLOCK_TIME_IS_VALID (oldest); }
  GstClockTime span () const { return known () ? newest - oldest : 0; }
};

// The cache object as the sinks report it; key is the stream's key.
Depth stream_depth (GObject *cache, gulong key);

} // namespace recorder
