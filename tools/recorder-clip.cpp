// SPDX-License-Identifier: LicenseRef-Proprietary
// What a recording's file holds of its lead stream.
#include "recorder-clip.h"

namespace recorder {

// The pad keeps a bare pointer to this object with no destroy notify, so the ClipProbe must
// outlive the pad it watches. The walk ends at the first match, or at the first iterator result
// other than OK.
bool
ClipProbe::attach (GstElement *pipeline, gulong key)
{
  if (pipeline == nullptr)
    return false;
  g_autoptr (GstIterator) it = gst_bin_iterate_sources (GST_BIN (pipeline));
  g_auto (GValue) item = G_VALUE_INIT;
  bool found = false;
  while (!found && gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
    auto *src = GST_ELEMENT (g_value_get_object (&item));
    // Reset for each source, so one without a "key" property compares as 0 and matches no other
    // key.
    gulong k = 0;
    if (g_object_class_find_property (G_OBJECT_GET_CLASS (src), "key"))
      g_object_get (src, "key", &k, nullptr);
    if (k == key) {
      g_autoptr (GstPad) pad = gst_element_get_static_pad (src, "src");
      gst_pad_add_probe (pad,
          (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER |
              GST_PAD_PROBE_TYPE_BUFFER_LIST |
              GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
          on_probe, this, nullptr);
      found = true;
    }
    g_value_reset (&item);
  }
  return found;
}

GstPadProbeReturn
ClipProbe::on_probe (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *self = static_cast<ClipProbe *> (data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    self->add (GST_PAD_PROBE_INFO_BUFFER (info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST (info);
    for (guint i = 0; i < gst_buffer_list_length (list); i++)
      self->add (gst_buffer_list_get (list, i));
  } else if (GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)) ==
      GST_EVENT_SEGMENT) {
    const GstSegment *segment = nullptr;
    gst_event_parse_segment (GST_PAD_PROBE_INFO_EVENT (info), &segment);
    std::lock_guard<std::mutex> guard (self->mutex_);
    gst_segment_copy_into (segment, &self->segment_);
    self->have_segment_ = true;
  }
  return GST_PAD_PROBE_OK;
}

// Keeps the largest end, not the latest, since buffers arrive in decode order: ends of 40, 160 and
// 80 ms leave last_end at 160 ms. With a segment stop of 10 s, a pts of 10.04 s counts as clipped
// and leaves last_end alone.
void
ClipProbe::add (GstBuffer *buffer)
{
  const GstClockTime pts = GST_BUFFER_PTS (buffer);
  // Without a pts the buffer cannot be placed in the segment, so it counts neither as clipped nor
  // as kept.
  if (!GST_CLOCK_TIME_IS_VALID (pts))
    return;
  GstClockTime end = pts +
      (GST_BUFFER_DURATION_IS_VALID (buffer) ? GST_BUFFER_DURATION (buffer)
                                             : 0);
  std::lock_guard<std::mutex> guard (mutex_);
  // As a muxer clips: outside the segment there is no running time.
  if (have_segment_ && segment_.format == GST_FORMAT_TIME &&
      !GST_CLOCK_TIME_IS_VALID (gst_segment_to_running_time (&segment_,
          GST_FORMAT_TIME, pts))) {
    facts_.clipped++;
    return;
  }
  if (!GST_CLOCK_TIME_IS_VALID (facts_.last_end) || end > facts_.last_end)
    facts_.last_end = end;
}

ClipProbe::Facts
ClipProbe::facts () const
{
  // The copy is made under the mutex, so both fields belong to the same moment even while buffers
  // flow.
  std::lock_guard<std::mutex> guard (mutex_);
  return facts_;
}

} // namespace recorder
