// SPDX-License-Identifier: LicenseRef-Proprietary
// cache-recorder's standard input: single keys from a terminal (put in raw
// mode while the program runs), or whole lines from a pipe or a file.
#pragma once

#include <glib.h>
#include <termios.h>

#include <functional>
#include <string>

namespace recorder {

class Input
{
public:
  ~Input ();

  // Keys are read from a terminal in every mode; lines from a pipe or a
  // file only when lines is set.
  void watch (bool lines, std::function<void (char)> on_key,
      std::function<void (const std::string &)> on_line);
  bool from_terminal () const { return tty_; }
  // Gives the terminal its own mode back.
  void restore ();

private:
  static gboolean on_input (GIOChannel *channel, GIOCondition condition,
      gpointer data);
  void take_bytes (const char *buf, size_t n);

  std::function<void (char)> on_key_;
  std::function<void (const std::string &)> on_line_;
  guint source_ = 0;
  std::string partial_; // a line from a pipe, not yet ended
  bool tty_ = false;
  bool changed_ = false;
  struct termios saved_ = {};
};

} // namespace recorder
