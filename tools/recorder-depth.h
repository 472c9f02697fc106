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

// From the "stats" of the stream's cachesink; nothing known while it has no
// stream.
Depth stream_depth (GstElement *sink);

} // namespace recorder
