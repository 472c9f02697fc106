// SPDX-License-Identifier: LicenseRef-Proprietary
// What a recording's file holds of its lead stream. A muxer drops a buffer
// whose pts lies past its segment's stop, which in decode order (B-frames)
// can be a frame read before the stop; the recording's own counts include
// it. The probe comes once the recording plays, so it may miss its first
// buffers but never its end, where such buffers are.
#pragma once

#include <gst/gst.h>

#include <mutex>

namespace recorder {

class ClipProbe
{
public:
  struct Facts
  {
    guint64 clipped = 0;                         // buffers the muxer drops
    GstClockTime last_end = GST_CLOCK_TIME_NONE; // of the buffers it keeps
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
