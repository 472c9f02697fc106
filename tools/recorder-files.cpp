// SPDX-License-Identifier: LicenseRef-Proprietary
// Writing a recording safely: temporary name, sync, rename, sync.
#include "recorder-files.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace recorder {

std::string
partial_path (const std::string &final_path)
{
  const size_t slash = final_path.rfind ('/');
  const size_t dot = final_path.rfind ('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return final_path + ".part";
  return final_path.substr (0, dot) + ".part" + final_path.substr (dot);
}

namespace {

// fsync of the file or folder at path; false with errno set.
bool
sync_path (const std::string &path, int flags)
{
  int fd = open (path.c_str (), flags | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool ok = fsync (fd) == 0;
  const int saved = errno;
  close (fd);
  errno = saved;
  return ok;
}

std::string
folder_of (const std::string &path)
{
  g_autofree gchar *dir = g_path_get_dirname (path.c_str ());
  return dir;
}

} // namespace

bool
finalise_file (const std::string &partial, const std::string &final,
    std::string *error)
{
  std::string step;
  if (!sync_path (partial, O_RDONLY))
    step = "syncing " + partial;
  else if (rename (partial.c_str (), final.c_str ()) != 0)
    step = "renaming " + partial + " to " + final;
  else if (!sync_path (folder_of (final), O_RDONLY | O_DIRECTORY)) {
    // The name may not be on the disk: a crash could leave anything under
    // it, so it goes back to the temporary one.
    step = "syncing the folder of " + final;
    const int saved = errno;
    rename (final.c_str (), partial.c_str ());
    errno = saved;
  }
  if (step.empty ())
    return true;
  *error = step + " failed: " + g_strerror (errno);
  discard_file (partial);
  return false;
}

void
discard_file (const std::string &partial)
{
  unlink (partial.c_str ());
}

} // namespace recorder
