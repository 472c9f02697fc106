// SPDX-License-Identifier: LicenseRef-Proprietary
#include "recorder-triggers.h"

#include "recorder-timeline.h"

namespace recorder {

namespace {

// A trigger may name a moment a little ahead of this host's clock (the
// sender's clock runs ahead); further ahead is a mistake.
constexpr gint64 MAX_FUTURE_US = 5 * G_USEC_PER_SEC;

} // namespace

bool
event_of_request (const TriggerRequest &request, GstClockTime pre,
    GstClockTime post, gint64 now_us, Event *event, std::string *error)
{
  if (request.has_at && request.at_us > now_us + MAX_FUTURE_US) {
    *error = "\"at\" lies " +
        format_seconds ((request.at_us - now_us) * GST_USECOND) +
        " ahead of this host's clock";
    return false;
  }
  event->id = request.id;
  event->format = request.format;
  event->pre = request.has_pre ? request.pre : pre;
  event->post = request.has_post ? request.post : post;
  event->has_at = request.has_at;
  event->at_us = request.has_at ? request.at_us : now_us;
  return true;
}

bool
can_record (const Source &source, const Event &event, std::string *error)
{
  const Writer &w = source.writer;
  const char *name = source.given.name.c_str ();
  if (!GST_CLOCK_TIME_IS_VALID (w.now ()) || !w.negotiated () || w.done ()) {
    *error = std::string ("the source ") + name + " holds no frames now";
    return false;
  }
  if (!event.has_at)
    return true;
  const GstClockTime at = Timeline (w).stream_time (event.at_us);
  const Depth d = w.lead ().depth ();
  if (!GST_CLOCK_TIME_IS_VALID (at) ||
      (d.known () && at + event.post < d.oldest_pts)) {
    *error = std::string ("the event is older than what the cache holds of ") +
        name + " (" + format_seconds (d.span ()) + ")";
    return false;
  }
  return true;
}

GstClockTime
event_stream_time (const Writer &writer, const Event &event)
{
  return event.has_at ? Timeline (writer).stream_time (event.at_us)
                      : writer.now ();
}

namespace {

// The end of the stream of that key, for an end at stop on the lead's
// time line.
GstClockTime
stream_stop (const Writer &w, gulong key, GstClockTime stop)
{
  const GstClockTime run_stop = w.lead ().to_running_time (stop);
  GstClockTime s_stop = stop;
  for (auto &st : w.streams ())
    if (st->key () == key && st.get () != &w.lead ()) {
      s_stop = st->from_running_time (run_stop);
      if (!GST_CLOCK_TIME_IS_VALID (s_stop))
        s_stop = stop;
    }
  return s_stop;
}

} // namespace

void
move_end (Recording &rec, const Writer &w, GstClockTime stop)
{
  rec.end_moved ();
  // A seek without a start leaves each reader reading where it is.
  g_autoptr (GstIterator) it =
      gst_bin_iterate_sources (GST_BIN (rec.element ()));
  g_auto (GValue) item = G_VALUE_INIT;
  while (gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
    auto *src = GST_ELEMENT (g_value_get_object (&item));
    gulong key = 0;
    g_object_get (src, "key", &key, nullptr);
    const GstClockTime s_stop = stream_stop (w, key, stop);
    gst_element_send_event (src,
        gst_event_new_seek (1.0, GST_FORMAT_TIME, (GstSeekFlags) 0,
            GST_SEEK_TYPE_NONE, -1, GST_SEEK_TYPE_SET, (gint64) s_stop));
    g_value_reset (&item);
  }
}

} // namespace recorder
