// SPDX-License-Identifier: LicenseRef-Proprietary
#include "recorder-notices.h"

#include "recorder-timeline.h"

#include <algorithm>
#include <cstring>

namespace recorder {

namespace {

double
seconds_of (GstClockTimeDiff t)
{
  return (double) t / GST_SECOND;
}

// The event's moment on the stream's time line.
GstClockTime
event_time (const Recording &rec, const Event &event)
{
  return GST_CLOCK_TIME_IS_VALID (event.stream_at) ? event.stream_at
                                                   : rec.trigger ();
}

// The event's wall-clock time, the start asked for and the end.
void
set_times (RecordingNotice *n, const Recording &rec, const Source &source,
    const Event &event)
{
  const Timeline timeline (source.writer);
  const GstClockTime at = event_time (rec, event);
  // A wall-clock time given with the event, in microseconds, goes before one worked out from the
  // stream. With neither, n->at keeps its default and the times below are relative to that.
  if (event.has_at)
    n->at = event.at_us / 1e6;
  else if (timeline.valid ())
    n->at = timeline.wall_time (at) / 1e6;
  n->requested_start = n->at - seconds_of ((GstClockTimeDiff) event.pre);
  const GstClockTime stop = GST_CLOCK_TIME_IS_VALID (event.stop)
      ? event.stop
      : rec.seek_stop ();
  // Only the distance between the two stream moments is carried over to the wall clock: at 12 s,
  // stop 15 s and a wall time of 1000.0 give an end of 1003.0.
  if (GST_CLOCK_TIME_IS_VALID (at) && GST_CLOCK_TIME_IS_VALID (stop))
    n->end = n->at + seconds_of (GST_CLOCK_DIFF (at, stop));
}

// What the file holds of the lead stream: what its reader passed, less
// what the muxer clipped.
FlowStats
lead_in_file (const std::vector<Recording::StreamStats> &stats,
    const Event &event)
{
  FlowStats lead;
  if (!stats.empty ())
    lead = stats.front ().stats;
  if (event.clip) {
    const ClipProbe::Facts clip = event.clip->facts ();
    // Subtracts no more than is there, so the count stops at zero: 5 frames passed and 7 clipped
    // leave 0.
    lead.frames -= std::min (lead.frames, clip.clipped);
    if (GST_CLOCK_TIME_IS_VALID (clip.last_end))
      lead.last_end = clip.last_end;
  }
  return lead;
}

// The order of the tests decides. A running recording may have no frames yet, so it is told apart
// first; the recording's own error goes before the general one about frames; and a partial
// recording with gaps is told as partial.
void
set_status (RecordingNotice *n, const Recording &rec, const Event &event)
{
  if (!rec.done ())
    n->status = "recording";
  else if (rec.failed ())
    n->status = "failed", n->error = rec.error ();
  else if (n->frames == 0)
    n->status = "failed", n->error = "no frame was recorded";
  else if (event.partial)
    n->status = "partial";
  else if (n->gaps > 0)
    n->status = "incomplete";
  else
    n->status = "ok";
}

} // namespace

RecordingNotice
make_notice (const Recording &rec, const Source &source, const Event &event)
{
  RecordingNotice n;
  n.index = rec.index ();
  n.source = source.given.name;
  g_autofree gchar *base = g_path_get_basename (rec.path ().c_str ());
  n.file = base;
  // The last dot counts: a.b.mkv gives mkv, and a name without a dot an empty format.
  const char *dot = strrchr (base, '.');
  n.format = dot != nullptr ? dot + 1 : "";
  n.id = event.id;
  set_times (&n, rec, source, event);

  auto stats = rec.stats ();
  const FlowStats lead = lead_in_file (stats, event);
  if (lead.frames > 0) {
    // On the stream's own time line, where it is exact: the first frame
    // against the start asked for.
    const GstClockTimeDiff error =
        GST_CLOCK_DIFF ((GstClockTimeDiff) event_time (rec, event),
            (GstClockTimeDiff) lead.first_pts) +
        (GstClockTimeDiff) event.pre;
    // Negative when the file begins early: an event at 10 s, pre 3 s and a first frame at 6.5 s
    // give (6.5 - 10) + 3 = -0.5 s.
    n.preroll_error = seconds_of (error);
    n.first_frame = n.requested_start + n.preroll_error;
    n.duration = seconds_of (GST_CLOCK_DIFF (lead.first_pts, lead.last_end));
    n.frames = lead.frames;
  }
  for (auto &st : stats)
    n.gaps += st.stats.gaps;
  for (const auto &st : source.writer.streams ())
    n.discarded += st->discarded ();
  // Comes last, as it reads the frames and gaps filled in above.
  set_status (&n, rec, event);
  return n;
}

namespace {

StreamStatus
stream_status (const Stream &st, const FlowStats &f)
{
  const Depth d = st.depth ();
  StreamStatus ss;
  ss.label = st.label ();
  ss.media = media_name (st.media ());
  ss.caps = st.caps_text ();
  ss.key = st.key ();
  ss.discarded = st.discarded ();
  // f was read before the discard count, which may have moved on since; the test keeps the
  // difference from going below zero.
  ss.stored = f.frames > ss.discarded ? f.frames - ss.discarded : 0;
  ss.cached_bytes = d.bytes;
  ss.cached_seconds = seconds_of ((GstClockTimeDiff) d.span ());
  return ss;
}

// Bits per second over what the stream has passed; 0 before two frames.
double
bitrate (const FlowStats &f)
{
  // 250000 bytes over 2 s give 1000000 bit/s. Equal or reversed timestamps also give 0, which
  // avoids a division by zero.
  if (f.frames > 1 && GST_CLOCK_TIME_IS_VALID (f.first_pts) &&
      f.last_pts > f.first_pts)
    return f.bytes * 8.0 / seconds_of (f.last_pts - f.first_pts);
  return 0;
}

} // namespace

SourceStatus
writer_status (const Source &source)
{
  const Writer &w = source.writer;
  SourceStatus s;
  s.name = source.given.name;
  s.running = w.running ();
  for (const auto &stream : w.streams ()) {
    const Stream &st = *stream;
    const FlowStats f = st.stats ();
    StreamStatus ss = stream_status (st, f);
    // Seconds come from the lead stream alone, while bytes, frames and bitrates are summed over
    // the streams.
    if (&st == &w.lead ())
      s.depth_seconds = ss.cached_seconds;
    s.depth_bytes += ss.cached_bytes;
    s.stored += ss.stored;
    s.discarded += ss.discarded;
    s.bitrate += bitrate (f);
    s.streams.push_back (ss);
  }
  return s;
}

void
count_recordings (const std::vector<RecordingNotice> &notices, SourceStatus *s)
{
  for (auto &n : notices) {
    if (n.source != s->name)
      continue;
    // Whatever has not failed counts as a recording, a running or partial one too. The counts are
    // added to what the status holds, so a second call would double them.
    if (n.status == "failed")
      s->failed++;
    else
      s->recordings++;
  }
}

} // namespace recorder
