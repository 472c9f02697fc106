// SPDX-License-Identifier: LicenseRef-Proprietary
// What a recording's file holds of its lead stream: the buffers that
// reached the muxer inside their segment. A muxer drops a buffer whose pts
// lies past the segment's stop, which in decode order (B-frames) can be a
// frame read before the stop; the recording's own counts include it.
#pragma once

#include <gst/gst.h>

#include <mutex>

namespace recorder {

class ClipProbe
{
public:
  struct Facts
  {
    guint64 frames = 0;
    GstClockTime first_pts = GST_CLOCK_TIME_NONE;
    GstClockTime last_end = GST_CLOCK_TIME_NONE;
  };

  // Watches the output of the reader of key in a recording's pipeline.
  // False if there is no such reader.
  bool attach (GstElement *pipeline, gulong key);
  Facts facts () const;

private:
  static GstPadProbeReturn on_probe (GstPad *pad, GstPadProbeInfo *info,
      gpointer data);
  void add (GstBuffer *buffer);

  mutable std::mutex mutex_;
  GstSegment segment_; // with mutex_
  bool have_segment_ = false;
  Facts facts_; // with mutex_
};

} // namespace recorder
