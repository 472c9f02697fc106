// SPDX-License-Identifier: LicenseRef-Proprietary
// The recordings of a run: each one still held with the source it reads and
// the event it was made for. A finished one leaves only its result, so that
// a long interactive run does not keep a pipeline (and its bus's file
// descriptors) per recording.
#pragma once

#include "recorder-pipelines.h"
#include "recorder-source.h"
#include "recorder-summary.h"
#include "recorder-triggers.h"

#include <memory>
#include <string>
#include <vector>

namespace recorder {

class Recordings
{
public:
  struct Held
  {
    std::unique_ptr<Recording> recording;
    Source *source;
    Event event; // filled in by the one who starts the recording
  };

  // Holds the recording of the source; the entry stays where it is until
  // it is released.
  Held &add (std::unique_ptr<Recording> recording, Source &source);
  // The entry of a held recording; nullptr if it is not held.
  const Held *find (const Recording &recording) const;
  Held *find (const Recording &recording);
  // Keeps the result of the recording and lets its pipeline go.
  void release (const Recording &recording);
  // Releases every finished recording, or every one.
  void release_done ();
  void release_all ();
  // Lets every pipeline go, keeping nothing.
  void clear () { held_.clear (); }

  const std::vector<std::unique_ptr<Held>> &held () const { return held_; }
  bool any_running () const;
  // The running recordings of the source.
  int readers_of (const Source &source) const;
  // Ends the running recordings of the source where they are.
  void end_of (const Source &source);
  // The running recording of the source made for the event id and not yet
  // past its end (finalising, it gets no more); nullptr if none.
  Held *extendable (const Source &source, const std::string &id);

  // What is left of the released ones, oldest trigger first.
  std::vector<RecordingResult> &results ();

private:
  std::vector<std::unique_ptr<Held>> held_;
  std::vector<RecordingResult> results_;
};

} // namespace recorder
