// SPDX-License-Identifier: LicenseRef-Proprietary
// Triggers from the network: the event a request names, whether a source
// can record it now, and moving the end of a recording that a trigger of
// the same id extends.
#pragma once

#include "recorder-clip.h"
#include "recorder-events.h"
#include "recorder-source.h"

#include <memory>
#include <string>

namespace recorder {

// The event a trigger names, and the window asked for it.
struct Event
{
  std::string id;     // empty: none given
  std::string format; // empty: --format
  bool has_at = false;
  gint64 at_us = 0; // the event's wall-clock time
  GstClockTime pre = 0, post = 0;
  // Filled in when the recording starts: the event on the stream's time
  // line, and where the recording ends (moved on by an extension).
  GstClockTime stream_at = GST_CLOCK_TIME_NONE;
  GstClockTime stop = GST_CLOCK_TIME_NONE;
  // The cache no longer held the start asked for when it started.
  bool partial = false;
  bool stopped = false; // ended early by a stop request
  // What the file holds of the lead stream.
  std::shared_ptr<ClipProbe> clip;
};

// The event of a request, with the command line's pre and post where it
// gives none. False with a message for an event too far in the future of
// now_us (this host's clock).
bool event_of_request (const TriggerRequest &request, GstClockTime pre,
    GstClockTime post, gint64 now_us, Event *event, std::string *error);

// Whether the source can record the event now: it holds frames, and, for
// an event of a given time, still holds some of its window. False with a
// message for the client otherwise.
bool can_record (const Source &source, const Event &event, std::string *error);

// The event's moment on the source's stream time line: its own time, else
// the source's present.
GstClockTime event_stream_time (const Writer &writer, const Event &event);

// Sends every reader of the recording its new end, stop on the lead's time
// line, each on its own time line; the readers read on where they are.
void move_end (Recording &recording, const Writer &writer, GstClockTime stop);

} // namespace recorder
