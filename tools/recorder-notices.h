// SPDX-License-Identifier: LicenseRef-Proprietary
// What the network services are told of recordings and sources: the
// notice of a running or finalised recording, and a source's status.
#pragma once

#include "recorder-events.h"
#include "recorder-source.h"
#include "recorder-triggers.h"

#include <vector>

namespace recorder {

// The record of a running or finalised recording of the source, made for
// the event.
RecordingNotice make_notice (const Recording &recording, const Source &source,
    const Event &event);

// What the source's writer holds and has stored, stream by stream; the
// readers and recordings are counted by the caller.
SourceStatus writer_status (const Source &source);

// Counts the notices of the status's source into it.
void count_recordings (const std::vector<RecordingNotice> &notices,
    SourceStatus *status);

} // namespace recorder
