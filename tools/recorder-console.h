// SPDX-License-Identifier: LicenseRef-Proprietary
// What cache-recorder writes to its terminal or log: events and the summary
// on stdout, problems on stderr, and a progress line that a terminal
// redraws in place (and that is cleared before anything else is written).
#pragma once

#include <glib.h>

#include <string>

namespace recorder {

class Console
{
public:
  Console ();

  bool on_terminal () const { return tty_; }
  void say (const char *format, ...) G_GNUC_PRINTF (2, 3);
  void complain (const char *format, ...) G_GNUC_PRINTF (2, 3);
  // A terminal's line is redrawn in place, cut to its width; a log gets
  // one line each time.
  void show_progress (std::string line);
  void clear_progress ();

private:
  bool tty_ = false;
  bool shown_ = false;
};

} // namespace recorder
