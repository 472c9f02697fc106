// SPDX-License-Identifier: LicenseRef-Proprietary
// The parts of cache-recorder's progress line: what each source has
// stored and the cache holds of it, how far each recording got, and how
// far the viewer lags.
#pragma once

#include "recorder-pipelines.h"
#include "recorder-source.h"

#include <string>

namespace recorder {

// " | NAME: video 120 audio 250, depth 4.0 s"
std::string source_progress (const Source &source);
// " | rec 2: 3.5 s, video 105 audio 160"
std::string recording_progress (const Recording &recording);
// " | viewer: 118 frames, lag 0.1 s", against the writer it follows.
std::string viewer_progress (const Viewer &viewer, const Writer &writer);

} // namespace recorder
