// SPDX-License-Identifier: LicenseRef-Proprietary
#include "recorder-progress.h"

namespace recorder {

std::string
source_progress (const Source &source)
{
  std::string line = " | " + source.given.name + ":";
  for (auto &s : source.writer.streams ())
    line += " " + std::string (media_name (s->media ())) + " " +
        std::to_string (s->stats ().frames);
  const Stream &lead = source.writer.lead ();
  return line + ", depth " + format_seconds (lead.depth ().span ());
}

std::string
recording_progress (const Recording &rec)
{
  auto stats = rec.stats ();
  // The lead is first in stats (); front () needs at least one entry.
  const FlowStats &s = stats.front ().stats;
  // Taken from first to last pts without the last frame's duration, so 105 frames at 30 fps count
  // as 104 steps, about 3.5 s.
  GstClockTime pos = s.frames > 0 ? s.last_pts - s.first_pts : 0;
  std::string line = " | rec " + std::to_string (rec.index ()) + ": " +
      format_seconds (pos) + ",";
  for (auto &st : stats)
    line += " " + std::string (media_name (st.media)) + " " +
        std::to_string (st.stats.frames);
  return line;
}

std::string
viewer_progress (const Viewer &viewer, const Writer &writer)
{
  FlowStats w = writer.lead ().stats ();
  FlowStats v = viewer.stats ();
  std::string line = " | viewer: " + std::to_string (v.frames) + " frames";
  // w was taken first, so the viewer may already be past it; the unsigned difference would then
  // wrap, so no lag is shown.
  if (v.frames > 0 && w.last_pts >= v.last_pts)
    line += ", lag " + format_seconds (w.last_pts - v.last_pts);
  return line;
}

} // namespace recorder
