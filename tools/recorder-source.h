// SPDX-License-Identifier: LicenseRef-Proprietary
// One --source of cache-recorder: its writer and what is still owed to it.
#pragma once

#include "recorder-options.h"
#include "recorder-pipelines.h"

#include <memory>
#include <vector>

namespace recorder {

struct Source
{
  SourceOption given;
  Writer writer;
  int deferred = 0;     // triggers waiting for its first stored frames
  bool checked = false; // its caps were checked against the container
};

using Sources = std::vector<std::unique_ptr<Source>>;

} // namespace recorder
