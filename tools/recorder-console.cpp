// SPDX-License-Identifier: LicenseRef-Proprietary
#include "recorder-console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace recorder {

Console::Console () : tty_ (isatty (STDOUT_FILENO)) {}

void
Console::clear_progress ()
{
  if (shown_ && tty_) {
    fputs ("\r\033[K", stdout);
    shown_ = false;
  }
}

void
Console::say (const char *format, ...)
{
  clear_progress ();
  va_list args;
  va_start (args, format);
  vfprintf (stdout, format, args);
  va_end (args);
  fputc ('\n', stdout);
  fflush (stdout);
}

void
Console::complain (const char *format, ...)
{
  clear_progress ();
  // stdout is flushed first, so that the erasing of the progress line reaches the terminal before
  // the message on stderr does.
  fflush (stdout);
  fputs ("cache-recorder: ", stderr);
  va_list args;
  va_start (args, format);
  vfprintf (stderr, format, args);
  va_end (args);
  fputc ('\n', stderr);
}

void
Console::show_progress (std::string line)
{
  clear_progress ();
  if (!tty_) {
    fprintf (stdout, "%s\n", line.c_str ());
    fflush (stdout);
    return;
  }
  // A line longer than the terminal would wrap, and only its last row
  // would be redrawn.
  struct winsize size = {};
  if (ioctl (STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
      g_utf8_strlen (line.c_str (), -1) >= size.ws_col) {
    // Counts characters, not bytes, so the cut never splits a UTF-8 sequence: at 80 columns a line
    // of 80 or more characters keeps 79, which leaves the last column free.
    const char *end = g_utf8_offset_to_pointer (line.c_str (), size.ws_col - 1);
    line.resize (end - line.c_str ());
  }
  fputs (line.c_str (), stdout);
  shown_ = true;
  // The line has no newline, so a line-buffered stdout would hold it back without this flush.
  fflush (stdout);
}

} // namespace recorder
