// SPDX-License-Identifier: LicenseRef-Proprietary
// Wall-clock time and a source's stream time.
#include "recorder-timeline.h"

namespace recorder {

namespace {

// Stamps further than this from the newest frame's own time are not taken
// to be capture times (a source that stamps from its own origin).
constexpr GstClockTime MAX_STRAY = 5 * GST_SECOND;

} // namespace

Timeline::Timeline (const Writer &writer) : writer_ (writer)
{
  const GstClockTime now = writer.now ();
  const gint64 wall_ns = g_get_real_time () * 1000;
  if (!GST_CLOCK_TIME_IS_VALID (now))
    return;
  valid_ = true;
  offset_ = wall_ns - (gint64) now;
  GstElement *pipeline = writer.element ();
  if (!writer.live () || writer.done () || pipeline == nullptr)
    return;
  g_autoptr (GstClock) clock = gst_element_get_clock (pipeline);
  if (clock == nullptr)
    return;
  const GstClockTime base = gst_element_get_base_time (pipeline);
  // Read as close together as possible: the offset is the difference.
  const gint64 before = g_get_real_time ();
  const GstClockTime clock_now = gst_clock_get_time (clock);
  const gint64 after = g_get_real_time ();
  if (!GST_CLOCK_TIME_IS_VALID (clock_now) || clock_now < base)
    return;
  const GstClockTime running = clock_now - base;
  const gint64 offset = (before + after) / 2 * 1000 - (gint64) running;
  // The newest frame was captured a little before now (by the encoder's
  // latency), never long after.
  const GstClockTime lead_running = writer.lead ().to_running_time (now);
  if (!GST_CLOCK_TIME_IS_VALID (lead_running) ||
      lead_running > running + MAX_STRAY || lead_running + MAX_STRAY < running)
    return;
  offset_ = offset;
  from_clock_ = true;
}

GstClockTime
Timeline::stream_time (gint64 wall_us) const
{
  if (!valid_)
    return GST_CLOCK_TIME_NONE;
  const gint64 t = wall_us * 1000 - offset_;
  if (t < 0)
    return GST_CLOCK_TIME_NONE;
  if (!from_clock_)
    return (GstClockTime) t;
  return writer_.lead ().from_running_time ((GstClockTime) t);
}

gint64
Timeline::wall_time (GstClockTime pts) const
{
  if (!valid_ || !GST_CLOCK_TIME_IS_VALID (pts))
    return 0;
  GstClockTime t = from_clock_ ? writer_.lead ().to_running_time (pts) : pts;
  if (!GST_CLOCK_TIME_IS_VALID (t))
    return 0;
  return ((gint64) t + offset_) / 1000;
}

} // namespace recorder
