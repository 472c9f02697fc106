// SPDX-License-Identifier: LicenseRef-Proprietary
// The summary at the end of a run: what is left of each recording once its
// pipeline is gone, each file read back and checked against what went into
// it, and what the cache held of each source.
#pragma once

#include "recorder-console.h"
#include "recorder-source.h"
#include "recorder-triggers.h"

#include <gst/pbutils/pbutils.h>

#include <string>
#include <vector>

namespace recorder {

struct RecordingResult
{
  int index = 0;
  std::string source;
  std::string path;
  GstClockTime trigger = GST_CLOCK_TIME_NONE;
  GstClockTime seek_stop = GST_CLOCK_TIME_NONE;
  GstClockTime pre = 0, post = 0;
  bool partial_allowed = false; // a late event older than the cache
  bool stopped = false;
  std::vector<Recording::StreamStats> streams; // lead first
  // Per stream, on the source's running time: its first and last moment
  // against the lead's.
  std::vector<GstClockTimeDiff> start_offset, end_offset;
  bool done = false;
  std::string error; // empty: no failure
};

// What is kept of a recording of the source (nullptr: unknown) made for
// the event (nullptr: a trigger of the command line, with its pre and
// post).
RecordingResult make_result (const Recording &recording, const Source *source,
    const Event *event, GstClockTime pre, GstClockTime post);

// Tells what the file holds, read back with the discoverer; false where
// the recording failed or is incomplete. source: the one it was made of,
// nullptr if unknown.
bool summarize_recording (Console &out, const RecordingResult &recording,
    GstDiscoverer *discoverer, const Source *source);

// Tells what the cache held of the source and stored of each stream; false
// if the source failed.
bool summarize_source (Console &out, const Source &source, GstClockTime keep);

} // namespace recorder
