// SPDX-License-Identifier: LicenseRef-Proprietary
#include "recorder-recordings.h"

#include <algorithm>
#include <utility>

namespace recorder {

// Each entry has its own allocation, so the returned reference survives growth of the vector and
// the release of other entries.
Recordings::Held &
Recordings::add (std::unique_ptr<Recording> recording, Source &source)
{
  auto held = std::make_unique<Held> ();
  held->recording = std::move (recording);
  held->source = &source;
  held_.push_back (std::move (held));
  return *held_.back ();
}

const Recordings::Held *
Recordings::find (const Recording &rec) const
{
  for (auto &h : held_)
    if (h->recording.get () == &rec)
      return h.get ();
  return nullptr;
}

Recordings::Held *
Recordings::find (const Recording &rec)
{
  return const_cast<Held *> (std::as_const (*this).find (rec));
}

void
Recordings::release (const Recording &rec)
{
  for (size_t i = 0; i < held_.size (); i++) {
    Held &h = *held_[i];
    if (h.recording.get () != &rec)
      continue;
    // The result must be made before the erase, which destroys the recording that rec refers to;
    // callers must not use rec afterwards.
    results_.push_back (make_result (rec, h.source, &h.event, h.event.pre,
        h.event.post));
    held_.erase (held_.begin () + i);
    return;
  }
}

void
Recordings::release_done ()
{
  // A release moves the next entry down to i, so i stays put then: if 1 of 0, 1, 2 goes, the old 2
  // is checked at 1.
  for (size_t i = 0; i < held_.size ();) {
    if (held_[i]->recording->done ())
      release (*held_[i]->recording);
    else
      i++;
  }
}

void
Recordings::release_all ()
{
  while (!held_.empty ())
    release (*held_.back ()->recording);
}

bool
Recordings::any_running () const
{
  for (auto &h : held_)
    if (h->recording->running ())
      return true;
  return false;
}

int
Recordings::readers_of (const Source &source) const
{
  int n = 0;
  for (auto &h : held_)
    if (h->source == &source && h->recording->running ())
      n++;
  return n;
}

void
Recordings::end_of (const Source &source)
{
  for (auto &h : held_)
    if (h->source == &source)
      h->recording->send_eos ();
}

Recordings::Held *
Recordings::extendable (const Source &source, const std::string &id)
{
  Held *found = nullptr;
  // Without this, events with no id would match each other.
  if (id.empty ())
    return nullptr;
  for (auto &h : held_) {
    if (h->source != &source || !h->recording->running () || h->event.id != id)
      continue;
    auto stats = h->recording->stats ();
    // The lead's last pts decides: with a stop at 12 s, 11.9 s still qualifies and 12 s does not.
    // The loop runs on, so the latest added match wins.
    if (stats.empty () || stats.front ().stats.last_pts < h->event.stop)
      found = h.get ();
  }
  return found;
}

std::vector<RecordingResult> &
Recordings::results ()
{
  // Results are appended in order of release, and release_all () works from the back, so they are
  // sorted on each call.
  std::sort (results_.begin (), results_.end (),
      [] (const RecordingResult &a, const RecordingResult &b) {
        return a.index < b.index;
      });
  return results_;
}

} // namespace recorder
