// SPDX-License-Identifier: LicenseRef-Proprietary
#include "recorder-input.h"

#include <unistd.h>

namespace recorder {

namespace {

// Longer lines are cut: a line names a source.
constexpr size_t MAX_LINE = 1024;

} // namespace

Input::~Input ()
{
  // The watch passes this object to on_input, so it must be gone before the object is. source_ is
  // 0 when nothing was watched or the input has ended.
  if (source_ != 0)
    g_source_remove (source_);
  restore ();
}

void
Input::watch (bool lines, std::function<void (char)> on_key,
    std::function<void (const std::string &)> on_line)
{
  tty_ = isatty (STDIN_FILENO);
  if (!tty_ && !lines)
    return;
  on_key_ = std::move (on_key);
  on_line_ = std::move (on_line);
  if (tty_ && tcgetattr (STDIN_FILENO, &saved_) == 0) {
    struct termios raw = saved_;
    // Without ICANON a key arrives at once instead of after Enter, and without ECHO it is not
    // shown. ISIG stays as it was, so Ctrl-C can still raise its signal.
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    changed_ = tcsetattr (STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  g_autoptr (GIOChannel) channel = g_io_channel_unix_new (STDIN_FILENO);
  source_ = g_io_add_watch (channel,
      (GIOCondition) (G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, this);
}

void
Input::restore ()
{
  if (changed_) {
    tcsetattr (STDIN_FILENO, TCSANOW, &saved_);
    changed_ = false;
  }
}

void
Input::take_bytes (const char *buf, size_t n)
{
  for (size_t i = 0; i < n; i++) {
    if (tty_) {
      on_key_ (buf[i]);
    } else if (buf[i] != '\n') {
      // What exceeds the limit is dropped, but the next newline still ends the line.
      if (partial_.size () < MAX_LINE)
        partial_ += buf[i];
    } else {
      std::string line;
      line.swap (partial_);
      on_line_ (line);
    }
  }
}

gboolean
Input::on_input (GIOChannel *, GIOCondition, gpointer data)
{
  auto *self = static_cast<Input *> (data);
  char buf[256];
  ssize_t n = read (STDIN_FILENO, buf, sizeof buf);
  // Returning G_SOURCE_REMOVE destroys the source, so its id is cleared here; the destructor would
  // otherwise remove it a second time.
  if (n <= 0) {
    // End of input: triggers still come from signals and times.
    self->source_ = 0;
    return G_SOURCE_REMOVE;
  }
  self->take_bytes (buf, (size_t) n);
  return G_SOURCE_CONTINUE;
}

} // namespace recorder
