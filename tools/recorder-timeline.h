// SPDX-License-Identifier: LicenseRef-Proprietary
// Wall-clock time and a source's stream time: where in the stored stream
// an event of a given moment lies, and when a stored frame was captured.
#pragma once

#include "recorder-pipelines.h"

namespace recorder {

// How a source's stream time and the wall clock line up at this moment.
// A live writer stamps each buffer with its pipeline's running time at
// capture, so the pipeline clock read together with the wall clock maps
// the two; a writer that is not live (or whose stamps stray far from
// that clock) is mapped through its newest stored frame instead, as if it
// had just been captured.
class Timeline
{
public:
  explicit Timeline (const Writer &writer);

  bool valid () const { return valid_; }
  // Unix microseconds -> the lead stream's timestamp (NONE before 0).
  GstClockTime stream_time (gint64 wall_us) const;
  // The lead stream's timestamp -> Unix microseconds.
  gint64 wall_time (GstClockTime pts) const;
  bool from_clock () const { return from_clock_; }

private:
  const Writer &writer_;
  bool valid_ = false;
  bool from_clock_ = false;
  // wall (ns) - running time (ns), or, without the clock, wall (ns) - pts
  gint64 offset_ = 0;
};

} // namespace recorder
