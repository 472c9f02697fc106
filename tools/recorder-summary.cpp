// SPDX-License-Identifier: LicenseRef-Proprietary
#include "recorder-summary.h"

#include <cstdlib>

namespace recorder {

namespace {

// The streams line up on their source's running time.
void
set_offsets (RecordingResult *r, const Writer &w)
{
  // The lead goes first and the rest keep the writer's order, because RecordingResult::streams is
  // lead first and the loop below pairs the two lists by index alone. Another order here would
  // convert a stream's timestamps with the wrong stream's time line.
  std::vector<const Stream *> order { &w.lead () };
  for (auto &s : w.streams ())
    if (s.get () != &w.lead ())
      order.push_back (s.get ());
  const FlowStats &lead = r->streams.front ().stats;
  // Raw timestamps of two streams need not share an origin, so both sides are converted to running
  // time before they are subtracted.
  const GstClockTime lead_start = w.lead ().to_running_time (lead.first_pts);
  const GstClockTime lead_end = w.lead ().to_running_time (lead.last_end);
  // Stops at the shorter list, so the offset vectors can be shorter than streams; check_stream
  // takes 0 for an entry that is not there.
  for (size_t i = 0; i < r->streams.size () && i < order.size (); i++) {
    const FlowStats &s = r->streams[i].stats;
    // GST_CLOCK_DIFF (a, b) is b - a, so a positive offset means later than the lead: a lead
    // starting at 10.000 s and audio at 10.012 s give +12 ms. The lead's own entry is 0.
    r->start_offset.push_back (GST_CLOCK_DIFF (lead_start,
        order[i]->to_running_time (s.first_pts)));
    r->end_offset.push_back (GST_CLOCK_DIFF (lead_end,
        order[i]->to_running_time (s.last_end)));
  }
}

} // namespace

// Copies everything the summary needs out of the recording, so the result can outlive the
// pipeline. The event's values, where there is one, replace those set first from the recording and
// the arguments.
RecordingResult
make_result (const Recording &rec, const Source *source, const Event *event,
    GstClockTime pre, GstClockTime post)
{
  RecordingResult r;
  r.index = rec.index ();
  r.path = rec.path ();
  r.trigger = rec.trigger ();
  r.seek_stop = rec.seek_stop ();
  r.streams = rec.stats ();
  r.done = rec.done ();
  r.error = rec.failed () ? rec.error () : "";
  r.pre = pre;
  r.post = post;
  if (event != nullptr) {
    r.pre = event->pre;
    r.post = event->post;
    // An extension moves the event's stop on, and say_status measures an early end against this
    // value.
    r.seek_stop = event->stop;
    // An event older than what the cache holds is recorded from the
    // oldest frame on; its notice says so.
    r.partial_allowed = event->has_at && event->partial;
    r.stopped = event->stopped;
  }
  // Without a source there are no time lines to convert with: the offsets stay empty and the name
  // blank.
  if (source != nullptr) {
    r.source = source->given.name;
    // Has to come after r.streams is filled, as it reads the front entry and walks the list.
    set_offsets (&r, source->writer);
  }
  return r;
}

namespace {

// What reading the file back shows.
struct ReadBack
{
  // Stays NONE unless discovery succeeds; the summary prints it in that case too.
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  // No decoder here for a stream of it, so it was not read back.
  bool missing = false;
  std::string problem; // empty: none
};

// Tells three outcomes apart: missing (no verdict on the file), a problem, or a duration with the
// streams counted. A null discoverer or a path that makes no URI ends as a problem, not as a
// skipped check.
ReadBack
read_back (const RecordingResult &rec, GstDiscoverer *discoverer)
{
  ReadBack r;
  g_autofree gchar *uri = gst_filename_to_uri (rec.path.c_str (), nullptr);
  g_autoptr (GError) err = nullptr;
  g_autoptr (GstDiscovererInfo) info = discoverer && uri
      ? gst_discoverer_discover_uri (discoverer, uri, &err)
      : nullptr;
  const GstDiscovererResult result = info != nullptr
      ? gst_discoverer_info_get_result (info)
      : GST_DISCOVERER_ERROR;
  // Without a decoder for a stream (H.264 without gstreamer1.0-libav, say)
  // the file cannot be read back here; what went into it still counts.
  if (result == GST_DISCOVERER_MISSING_PLUGINS) {
    r.missing = true;
    return r;
  }
  // err may be unset although the result is not OK, hence the fallback text.
  if (result != GST_DISCOVERER_OK) {
    r.problem = std::string ("the file cannot be read back: ") +
        (err ? err->message : "discovery failed");
    return r;
  }
  r.duration = gst_discoverer_info_get_duration (info);
  // The list also names the container itself, which is left out of the count; otherwise a file
  // with one of two streams would count as two and pass.
  GList *streams = gst_discoverer_info_get_stream_list (info);
  guint n_in_file = 0;
  for (GList *l = streams; l != nullptr; l = l->next)
    if (!GST_IS_DISCOVERER_CONTAINER_INFO (l->data))
      n_in_file++;
  if (streams == nullptr)
    r.problem = "the file holds no stream";
  else if (n_in_file < rec.streams.size ())
    r.problem = "the file holds " + std::to_string (n_in_file) + " of " +
        std::to_string (rec.streams.size ()) + " streams";
  gst_discoverer_stream_info_list_free (streams);
  return r;
}

// A fault of the lead stream's start; empty if none.
std::string
lead_problem (const RecordingResult &rec, const FlowStats &s)
{
  // Comes first because the key flag and first_pts describe a first frame, and there is none here.
  if (s.frames == 0)
    return "no frame was recorded";
  if (!s.first_is_key)
    return "the first frame is not a key frame";
  // A first frame exactly at the trigger passes.
  if (s.first_pts > rec.trigger && !rec.partial_allowed)
    return "the first frame is after the trigger";
  return "";
}

// Where the lead's frames lie against the trigger.
void
say_lead_times (Console &out, const RecordingResult &rec, const FlowStats &s)
{
  // The trigger's distance from the first frame is also its position in the file: a first frame at
  // 8 s and a trigger at 10 s give 2 s.
  const std::string trigger_at =
      format_signed_seconds (GST_CLOCK_DIFF (s.first_pts, rec.trigger));
  out.say ("  first frame     %s, %s before the trigger",
      s.first_is_key ? "key frame" : "delta frame", trigger_at.c_str ());
  // Written as sums because GstClockTime is unsigned and trigger - pre could wrap below zero. With
  // a trigger at 10 s and pre 5 s, a first frame at 4.8 s gives 9.8 s and no note; one at 6 s
  // gives 11 s, past 10.001 s, and is noted.
  if (s.first_pts + rec.pre > rec.trigger + GST_MSECOND)
    out.say ("  note            the cache held less than pre: the stream "
             "started later, or a larger --max-size keeps more");
  out.say ("  trigger         at %s into the file", trigger_at.c_str ());
  out.say ("  frame steps     largest %s, at %s into the file",
      format_seconds (s.max_step).c_str (),
      format_signed_seconds (GST_CLOCK_DIFF (s.first_pts, s.step_at)).c_str ());
}

// One buffer of the stream: its own duration, else its smallest step.
GstClockTime
buffer_time (const FlowStats &o)
{
  if (GST_CLOCK_TIME_IS_VALID (o.first_duration))
    return o.first_duration;
  // With neither value known, 0 leaves check_stream just its millisecond of tolerance.
  return GST_CLOCK_TIME_IS_VALID (o.min_step) ? o.min_step : 0;
}

// Another stream, against the lead on their source's running time: it
// starts within one of its buffers after the lead's key frame (plus a
// millisecond of rounding) and ends within the lead's frame period plus
// 20 ms of it.
void
check_stream (Console &out, const RecordingResult &rec, size_t i,
    std::vector<std::string> *incomplete)
{
  const FlowStats &s = rec.streams.front ().stats;
  const FlowStats &o = rec.streams[i].stats;
  const std::string &label = rec.streams[i].label;
  const std::string &lead = rec.streams.front ().label;
  // Returns before the offsets are used, since they mean nothing for a stream without buffers.
  if (o.frames == 0) {
    out.say ("  %-15s no buffer recorded", label.c_str ());
    incomplete->push_back ("the " + label + " is missing");
    return;
  }
  GstClockTimeDiff start = i < rec.start_offset.size () ? rec.start_offset[i]
                                                        : 0;
  GstClockTimeDiff end = i < rec.end_offset.size () ? rec.end_offset[i] : 0;
  out.say ("  %-15s %" G_GUINT64_FORMAT " buffers, %s, %" G_GUINT64_FORMAT
           " gap(s); starts %+.1f ms and ends %+.1f ms from the %s",
      label.c_str (), o.frames, format_bytes (o.bytes).c_str (), o.gaps,
      (double) start / GST_MSECOND, (double) end / GST_MSECOND, lead.c_str ());
  // The lead's smallest step stands for its frame period; if unknown, the end tolerance is 20 ms
  // alone.
  GstClockTime frame = GST_CLOCK_TIME_IS_VALID (s.min_step) ? s.min_step : 0;
  // One-sided: starting before the key frame is reported however small the lead-in. With 20 ms
  // audio buffers, 0 to 21 ms passes.
  if (start < 0 || start > (GstClockTimeDiff) (buffer_time (o) + GST_MSECOND))
    incomplete->push_back ("the " + label + " starts " +
        format_signed_seconds (start) + " from the key frame");
  // Two-sided: with 40 ms lead frames, an end up to 60 ms before or after the lead's passes.
  if (std::llabs (end) > (long long) (frame + 20 * GST_MSECOND))
    incomplete->push_back ("the " + label + " ends " +
        format_signed_seconds (end) + " from the " + lead);
}

// A step far above a stream's own pace is a hole in the recording: data
// pruned from the cache before this reader got to it.
void
check_gaps (const RecordingResult &rec, std::vector<std::string> *incomplete)
{
  const FlowStats &s = rec.streams.front ().stats;
  // The lead is included here, unlike in the check_stream loop.
  for (const auto &stream : rec.streams) {
    const FlowStats &o = stream.stats;
    if (o.gaps > 0)
      incomplete->push_back (std::to_string (o.gaps) + " gap(s) in the " +
          stream.label + ", the largest " + format_seconds (o.max_step) +
          " at " +
          format_signed_seconds (GST_CLOCK_DIFF (s.first_pts, o.step_at)) +
          " into the file (was the cache pruned ahead of the recording? "
          "a larger --max-size avoids that)");
  }
}

// The counts belong to the source's streams, not to one recording, so a discard outside this
// recording's window marks it incomplete as well; hence the cautious wording.
void
check_discarded (const Source *source, std::vector<std::string> *incomplete)
{
  if (source == nullptr)
    return;
  for (const auto &stream : source->writer.streams ())
    if (guint64 discarded = stream->discarded ())
      incomplete->push_back ("the cache discarded " +
          std::to_string (discarded) + " buffer(s) of the " + stream->label () +
          " (out of order, without a timestamp or without room), so "
          "frames may be missing");
}

std::string
joined (const std::vector<std::string> &parts)
{
  std::string text;
  for (auto &t : parts)
    text += (text.empty () ? "" : "; ") + t;
  return text;
}

// A problem outranks incompleteness, and just one status line is printed. The result is true for
// the ok variants, including recordings that ended early.
bool
say_status (Console &out, const RecordingResult &rec, const Source *source,
    const std::string &problem, const std::vector<std::string> &incomplete)
{
  const FlowStats &s = rec.streams.front ().stats;
  if (!problem.empty ()) {
    out.say ("  status          FAILED: %s", problem.c_str ());
    return false;
  }
  if (!incomplete.empty ()) {
    out.say ("  status          INCOMPLETE: %s", joined (incomplete).c_str ());
    return false;
  }
  // A requested stop is tested before the early end, which it would often resemble. An early end
  // needs a finished writer and a last frame more than two of the largest steps short of the stop:
  // with 40 ms steps and a stop at 15 s, 14.90 s counts as early and 14.95 s does not.
  if (rec.stopped)
    out.say ("  status          ok, stopped early by a request");
  else if (s.last_pts + 2 * s.max_step < rec.seek_stop && source != nullptr &&
      source->writer.done ())
    out.say ("  status          ok, ended early: the stream ended at %s after "
             "the trigger",
        format_signed_seconds (GST_CLOCK_DIFF (rec.trigger, s.last_pts))
            .c_str ());
  else
    out.say ("  status          ok");
  return true;
}

} // namespace

bool
summarize_recording (Console &out, const RecordingResult &rec,
    GstDiscoverer *discoverer, const Source *source)
{
  out.say ("recording %d (%s): %s", rec.index, rec.source.c_str (),
      rec.path.c_str ());
  // Leaves before the file is opened or streams.front () is touched, so a failed recording may
  // come without any stream.
  if (!rec.error.empty () || !rec.done) {
    out.say ("  status          FAILED: %s",
        !rec.error.empty () ? rec.error.c_str () : "not finalised");
    return false;
  }
  const ReadBack back = read_back (rec, discoverer);
  if (back.missing)
    out.say ("  note            no decoder here for a stream of the file, so "
             "it was not read back");
  // Later findings overwrite earlier ones: a fault of the lead's start replaces a read-back
  // problem, and an end before the trigger replaces both.
  std::string problem = back.problem;
  const FlowStats &s = rec.streams.front ().stats;
  const std::string lead = lead_problem (rec, s);
  if (!lead.empty ())
    problem = lead;

  out.say ("  duration        %s (pre %s + post %s asked)",
      format_seconds (back.duration).c_str (),
      format_seconds (rec.pre).c_str (), format_seconds (rec.post).c_str ());
  out.say ("  frames          %" G_GUINT64_FORMAT " (%" G_GUINT64_FORMAT
           " key frames), %s, %" G_GUINT64_FORMAT " gap(s)",
      s.frames, s.key_frames, format_bytes (s.bytes).c_str (), s.gaps);
  // The positions below need a first and a last frame to be measured from.
  if (s.frames > 0) {
    say_lead_times (out, rec, s);
    if (s.last_pts < rec.trigger)
      problem = "the recording ends before the trigger";
  }
  // Collected in the order in which the status line lists them: other streams, gaps, then
  // discards. Index 0 is skipped because the lead is the reference.
  std::vector<std::string> incomplete;
  for (size_t i = 1; i < rec.streams.size (); i++)
    check_stream (out, rec, i, &incomplete);
  check_gaps (rec, &incomplete);
  check_discarded (source, &incomplete);
  return say_status (out, rec, source, problem, incomplete);
}

// Discards are printed but do not make the result false; a failed writer does.
bool
summarize_source (Console &out, const Source &source, GstClockTime keep)
{
  const Depth depth = source.writer.lead ().depth ();
  out.say ("source %s: the cache held %s of it at the end (--keep %s)",
      source.given.name.c_str (), format_seconds (depth.span ()).c_str (),
      format_seconds (keep).c_str ());
  for (const auto &stream : source.writer.streams ()) {
    const Stream &st = *stream;
    FlowStats w = st.stats ();
    // The stream's count includes what the cache discarded, so stored is the difference: 1000
    // counted and 3 discarded print 997. Both are unsigned, and the comparison below keeps a
    // larger discard count from wrapping.
    guint64 discarded = st.discarded ();
    out.say ("  %-15s key %lu, %" G_GUINT64_FORMAT
             " buffers stored, %" G_GUINT64_FORMAT " discarded by the cache",
        st.label ().c_str (), st.key (),
        w.frames > discarded ? w.frames - discarded : 0, discarded);
  }
  return !source.writer.failed ();
}

} // namespace recorder
