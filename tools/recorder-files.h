// SPDX-License-Identifier: LicenseRef-Proprietary
// How cache-recorder writes a recording safely: under a temporary name in
// the output folder until it is finalised, then synced to the disk and
// renamed, so that a name without ".part" always holds a whole recording.
#pragma once

#include <string>

namespace recorder {

// The temporary name of a recording: "cam1-...-1.mkv" is written as
// "cam1-...-1.part.mkv", in the same folder (a rename does not cross file
// systems) and with the same extension (players still open it).
std::string partial_path (const std::string &final_path);

// Syncs the finished file at partial to the disk, renames it to final and
// syncs the folder, so that the new name survives a crash too. False with
// a message naming the failed step and the system's error; the partial file
// is then removed.
bool finalise_file (const std::string &partial, const std::string &final,
    std::string *error);

// Removes what a failed recording left at partial; a missing file is fine.
void discard_file (const std::string &partial);

} // namespace recorder
