// cache-recorder: pre-event recording from a live stream kept in the cache.
//
// A writer pipeline feeds a live stream into cachesink. Each trigger (a time
// given on the command line, a key press, SIGUSR1) starts its own reader,
// cachesrc ! matroskamux ! filesink, that seeks back to the key frame at or
// before "trigger - pre" and records through "trigger + post". An optional
// viewer follows the stream live. The terminal shows the cache's fill and
// each recording's progress; a summary checks every file at the end.
#include "gstcache.h"
#include "gstcacheplugin.h"
#include "recorder-options.h"
#include "recorder-pipelines.h"

#include <gst/pbutils/pbutils.h>

#include <glib-unix.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace recorder;

namespace {

// How long a stop waits for the writer's end of stream to finalise the
// recordings, and then for the recordings' own end of stream, before it
// cuts everything off.
constexpr guint GRACE_MS = 3000;
constexpr guint FORCE_MS = 5000;
constexpr guint PROGRESS_MS = 500;

// What is left of a recording once its pipeline is gone.
struct RecordingResult
{
  int index = 0;
  std::string path;
  GstClockTime trigger = GST_CLOCK_TIME_NONE;
  GstClockTime seek_stop = GST_CLOCK_TIME_NONE;
  FlowStats stats;
  bool done = false;
  std::string error; // empty: no failure
};

class App
{
public:
  explicit App (Options options) : opt_ (std::move (options)) {}
  ~App ();
  int run ();

private:
  // Output: events and the summary go to stdout, problems to stderr; on a
  // terminal the progress line is redrawn in place and cleared first.
  void say (const char *format, ...) G_GNUC_PRINTF (2, 3);
  void complain (const char *format, ...) G_GNUC_PRINTF (2, 3);
  void clear_progress ();

  void schedule_next_trigger ();
  void trigger (const char *why);
  std::string next_path (int index);
  void recording_done (Recording &recording);
  void keep_result (const Recording &recording);
  static gboolean on_release (gpointer data);
  std::string stream_time (GstClockTime t) const;
  void writer_done ();
  void viewer_done ();
  void maybe_finish ();
  void begin_stop (const char *reason);
  void force_stop ();
  void progress ();
  int summary ();
  guint cache_size () const;
  guint usage_bytes () const;
  guint max_size () const;
  GstClockTime elapsed () const;

  void watch_input ();
  void restore_terminal ();

  static gboolean on_trigger_timeout (gpointer data);
  static gboolean on_deferred_trigger (gpointer data);
  static gboolean on_run_time (gpointer data);
  static gboolean on_grace (gpointer data);
  static gboolean on_force (gpointer data);
  static gboolean on_progress (gpointer data);
  static gboolean on_sigint (gpointer data);
  static gboolean on_sigusr1 (gpointer data);
  static gboolean on_input (GIOChannel *channel, GIOCondition condition,
      gpointer data);
  static void on_full (GObject *cache, gpointer data);
  static void on_log (const gchar *domain, GLogLevelFlags level,
      const gchar *message, gpointer data);

  Options opt_;
  GMainLoop *loop_ = nullptr;
  Writer writer_;
  // Running recordings; a finished one leaves only its result, so that a
  // long interactive run does not keep a pipeline (and its bus's file
  // descriptors) per recording.
  std::vector<std::unique_ptr<Recording>> recordings_;
  std::vector<RecordingResult> results_;
  int triggered_ = 0;
  guint release_source_ = 0;
  std::unique_ptr<Viewer> viewer_;

  gint64 start_us_ = 0;
  size_t next_timed_ = 0;   // index into opt_.triggers
  guint trigger_source_ = 0;
  guint deferred_source_ = 0;
  int deferred_ = 0;        // triggers waiting for the first stored frame
  int skipped_ = 0;         // triggers that never became recordings
  guint run_time_source_ = 0;
  guint grace_source_ = 0;
  guint force_source_ = 0;
  guint progress_source_ = 0;
  guint sigint_source_ = 0, sigterm_source_ = 0, sigusr1_source_ = 0;
  guint input_source_ = 0;
  gulong full_handler_ = 0;
  std::atomic<guint> full_count_{ 0 };
  // Buffers that the cache refused, as its sinks report when they stop.
  std::atomic<guint64> discarded_{ 0 };
  guint log_handler_ = 0;

  bool stopping_ = false;
  bool forced_ = false;
  bool progress_shown_ = false;
  bool stdout_tty_ = false;
  bool stdin_tty_ = false;
  bool terminal_changed_ = false;
  struct termios saved_terminal_ = {};
  guint ticks_ = 0;
};

App::~App ()
{
  for (guint *id : { &trigger_source_, &deferred_source_, &run_time_source_,
           &release_source_,
           &grace_source_, &force_source_, &progress_source_,
           &sigint_source_, &sigterm_source_, &sigusr1_source_,
           &input_source_ })
    if (*id != 0)
      g_source_remove (*id);
  restore_terminal ();
  if (log_handler_ != 0)
    g_log_remove_handler (nullptr, log_handler_);
  if (full_handler_ != 0 && writer_.cache () != nullptr)
    g_signal_handler_disconnect (writer_.cache (), full_handler_);
  recordings_.clear ();
  viewer_.reset ();
  if (loop_ != nullptr)
    g_main_loop_unref (loop_);
}

void
App::clear_progress ()
{
  if (progress_shown_ && stdout_tty_) {
    fputs ("\r\033[K", stdout);
    progress_shown_ = false;
  }
}

void
App::say (const char *format, ...)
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
App::complain (const char *format, ...)
{
  clear_progress ();
  fflush (stdout);
  fputs ("cache-recorder: ", stderr);
  va_list args;
  va_start (args, format);
  vfprintf (stderr, format, args);
  va_end (args);
  fputc ('\n', stderr);
}

GstClockTime
App::elapsed () const
{
  return (GstClockTime) (g_get_monotonic_time () - start_us_) * GST_USECOND;
}

guint
App::cache_size () const
{
  // The cache's size is read through its class, as the elements do; the
  // library exports no functions beyond its registration.
  GObject *cache = writer_.cache ();
  if (!g_str_equal (G_OBJECT_TYPE_NAME (cache), "GstCache"))
    return 0;
  auto *klass = reinterpret_cast<GstCacheClass *> (G_OBJECT_GET_CLASS (cache));
  return klass->get_size (reinterpret_cast<GstCache *> (cache));
}

guint
App::usage_bytes () const
{
  guint bytes = 0;
  g_signal_emit_by_name (writer_.cache (), "get-usage-bytes", &bytes);
  return bytes;
}

guint
App::max_size () const
{
  guint bytes = 0;
  g_object_get (writer_.cache (), "max-size", &bytes, nullptr);
  return bytes;
}

/* ----- triggers ----- */

void
App::schedule_next_trigger ()
{
  trigger_source_ = 0;
  if (stopping_ || next_timed_ >= opt_.triggers.size ())
    return;
  GstClockTime at = opt_.triggers[next_timed_];
  GstClockTime now = elapsed ();
  guint ms = at > now ? (guint) ((at - now + GST_MSECOND - 1) / GST_MSECOND)
                      : 0;
  trigger_source_ = g_timeout_add (ms, on_trigger_timeout, this);
}

gboolean
App::on_trigger_timeout (gpointer data)
{
  auto *self = static_cast<App *> (data);
  self->trigger_source_ = 0;
  self->next_timed_++;
  self->trigger ("timed");
  self->schedule_next_trigger ();
  return G_SOURCE_REMOVE;
}

gboolean
App::on_deferred_trigger (gpointer data)
{
  auto *self = static_cast<App *> (data);
  if (self->stopping_ || self->writer_.done ()) {
    self->skipped_ += self->deferred_;
    self->deferred_ = 0;
  }
  if (self->deferred_ == 0) {
    self->deferred_source_ = 0;
    self->maybe_finish ();
    return G_SOURCE_REMOVE;
  }
  if (!GST_CLOCK_TIME_IS_VALID (self->writer_.now ()))
    return G_SOURCE_CONTINUE;
  self->deferred_source_ = 0;
  int n = self->deferred_;
  self->deferred_ = 0;
  for (int i = 0; i < n; i++)
    self->trigger ("deferred");
  return G_SOURCE_REMOVE;
}

std::string
App::next_path (int index)
{
  GDateTime *now = g_date_time_new_now_local ();
  gchar *stamp = g_date_time_format (now, "%Y%m%d-%H%M%S");
  g_date_time_unref (now);
  std::string base = opt_.output + "/recording-" + stamp + "-"
      + std::to_string (index);
  g_free (stamp);
  std::string path = base + ".mkv";
  for (int n = 2; g_file_test (path.c_str (), G_FILE_TEST_EXISTS); n++)
    path = base + "-" + std::to_string (n) + ".mkv";
  return path;
}

void
App::trigger (const char *why)
{
  if (stopping_) {
    say ("ignoring the %s trigger: stopping", why);
    return;
  }
  GstClockTime now = writer_.now ();
  if (!GST_CLOCK_TIME_IS_VALID (now)) {
    // Nothing is stored yet: the recording starts with the first frame.
    say ("trigger (%s) before the first frame: waiting for it", why);
    deferred_++;
    if (deferred_source_ == 0)
      deferred_source_ = g_timeout_add (20, on_deferred_trigger, this);
    return;
  }

  const int index = ++triggered_;
  auto recording = std::make_unique<Recording> (index, next_path (index), now,
      opt_.pre, opt_.post);
  Recording &rec = *recording;
  recordings_.push_back (std::move (recording));
  say ("trigger %d (%s) at %s of the stream: recording %s to %s into %s",
      index, why, stream_time (now).c_str (),
      stream_time (rec.seek_start ()).c_str (),
      stream_time (rec.seek_stop ()).c_str (), rec.path ().c_str ());

  GstCaps *caps = writer_.caps ();
  bool started = rec.start (opt_.key, caps);
  if (caps != nullptr)
    gst_caps_unref (caps);
  if (!started) {
    complain ("recording %d failed to start: %s", index, rec.error ().c_str ());
    keep_result (rec);
    recordings_.pop_back ();
    maybe_finish ();
    return;
  }
  rec.on_done = [this, &rec] () { recording_done (rec); };
}

std::string
App::stream_time (GstClockTime t) const
{
  // Streams need not start at 0 (x264enc's start at 1000 h): times are
  // told from the first stored frame on.
  GstClockTime origin = writer_.stats ().first_pts;
  if (!GST_CLOCK_TIME_IS_VALID (t) || !GST_CLOCK_TIME_IS_VALID (origin))
    return format_seconds (t);
  return format_signed_seconds (GST_CLOCK_DIFF (origin, t));
}

void
App::keep_result (const Recording &rec)
{
  RecordingResult r;
  r.index = rec.index ();
  r.path = rec.path ();
  r.trigger = rec.trigger ();
  r.seek_stop = rec.seek_stop ();
  r.stats = rec.stats ();
  r.done = rec.done ();
  r.error = rec.failed () ? rec.error () : "";
  results_.push_back (std::move (r));
}

gboolean
App::on_release (gpointer data)
{
  auto *self = static_cast<App *> (data);
  self->release_source_ = 0;
  auto &recs = self->recordings_;
  for (auto it = recs.begin (); it != recs.end ();) {
    if ((*it)->done ()) {
      self->keep_result (**it);
      it = recs.erase (it);
    } else {
      ++it;
    }
  }
  self->maybe_finish ();
  return G_SOURCE_REMOVE;
}

void
App::recording_done (Recording &rec)
{
  FlowStats s = rec.stats ();
  if (rec.failed ())
    complain ("recording %d failed: %s", rec.index (), rec.error ().c_str ());
  else
    say ("recording %d finished: %s, %" G_GUINT64_FORMAT " frames",
        rec.index (), rec.path ().c_str (), s.frames);
  // The pipeline is released from the main loop, not from inside its own
  // bus handler.
  if (release_source_ == 0)
    release_source_ = g_idle_add (on_release, this);
}

void
App::writer_done ()
{
  if (writer_.failed ()) {
    complain ("the source failed: %s", writer_.error ().c_str ());
    // Nothing more will be stored, and the stored stream is not marked as
    // ended: end the recordings where they are so that their files are
    // finalised.
    for (auto &rec : recordings_)
      rec->send_eos ();
    if (viewer_)
      viewer_->send_eos ();
  } else if (!stopping_) {
    say ("the source ended at %s of the stream",
        stream_time (writer_.now ()).c_str ());
  }
  if (!stopping_) {
    // A timed trigger that comes after the stream's end would not record
    // the moment it names; skip it rather than pretend.
    size_t pending = opt_.triggers.size () - next_timed_;
    if (pending > 0)
      say ("%zu timed trigger(s) skipped: the source ended before their "
           "time", pending);
    skipped_ += (int) pending;
    next_timed_ = opt_.triggers.size ();
    if (trigger_source_ != 0) {
      g_source_remove (trigger_source_);
      trigger_source_ = 0;
    }
    if (writer_.failed () || !opt_.interactive)
      begin_stop (writer_.failed () ? "the source failed"
                                    : "the source ended");
  }
  maybe_finish ();
}

void
App::viewer_done ()
{
  if (viewer_->failed ())
    complain ("the viewer failed: %s", viewer_->error ().c_str ());
  maybe_finish ();
}

/* ----- stopping ----- */

void
App::maybe_finish ()
{
  bool recording = false;
  for (auto &rec : recordings_)
    recording = recording || rec->running ();

  if (!stopping_) {
    bool more_timed = next_timed_ < opt_.triggers.size () || deferred_ > 0;
    if (!opt_.interactive && !more_timed && !recording)
      begin_stop (triggered_ == 0 ? "no trigger left"
                                  : "every recording is finalised");
    return;
  }
  bool viewing = viewer_ && viewer_->running ();
  if (!recording && !viewing && !writer_.running () && release_source_ == 0)
    g_main_loop_quit (loop_);
}

void
App::begin_stop (const char *reason)
{
  if (stopping_)
    return;
  stopping_ = true;
  say ("stopping: %s", reason);
  if (trigger_source_ != 0) {
    g_source_remove (trigger_source_);
    trigger_source_ = 0;
  }
  if (next_timed_ < opt_.triggers.size ()) {
    skipped_ += (int) (opt_.triggers.size () - next_timed_);
    next_timed_ = opt_.triggers.size ();
  }
  // The writer's end of stream marks the stored stream as ended: readers
  // take what is stored and then end too, finalising their files.
  writer_.send_eos ();
  if (viewer_)
    viewer_->send_eos ();
  grace_source_ = g_timeout_add (GRACE_MS, on_grace, this);
  maybe_finish ();
}

gboolean
App::on_grace (gpointer data)
{
  auto *self = static_cast<App *> (data);
  self->grace_source_ = 0;
  // The writer did not end in time, or a reader waits for a stream that
  // never came: end the readers themselves.
  for (auto &rec : self->recordings_)
    if (rec->running ()) {
      self->say ("ending recording %d now", rec->index ());
      rec->send_eos ();
    }
  if (self->writer_.running ())
    self->writer_.stop ();
  self->force_source_ = g_timeout_add (FORCE_MS, on_force, self);
  self->maybe_finish ();
  return G_SOURCE_REMOVE;
}

gboolean
App::on_force (gpointer data)
{
  auto *self = static_cast<App *> (data);
  self->force_source_ = 0;
  self->force_stop ();
  return G_SOURCE_REMOVE;
}

void
App::force_stop ()
{
  forced_ = true;
  for (auto &rec : recordings_)
    if (rec->running ()) {
      complain ("recording %d did not finish: cut off, %s is not finalised",
          rec->index (), rec->path ().c_str ());
      rec->stop ();
    }
  if (viewer_)
    viewer_->stop ();
  writer_.stop ();
  g_main_loop_quit (loop_);
}

gboolean
App::on_run_time (gpointer data)
{
  auto *self = static_cast<App *> (data);
  self->run_time_source_ = 0;
  self->begin_stop ("the run time is over");
  return G_SOURCE_REMOVE;
}

gboolean
App::on_sigint (gpointer data)
{
  auto *self = static_cast<App *> (data);
  if (self->stopping_) {
    self->say ("interrupted again: stopping at once");
    self->force_stop ();
  } else {
    self->begin_stop ("interrupted (interrupt again to stop at once)");
  }
  return G_SOURCE_CONTINUE;
}

gboolean
App::on_sigusr1 (gpointer data)
{
  static_cast<App *> (data)->trigger ("SIGUSR1");
  return G_SOURCE_CONTINUE;
}

/* ----- input ----- */

void
App::watch_input ()
{
  stdin_tty_ = isatty (STDIN_FILENO);
  // Keys are read from a terminal in every mode; lines from a pipe or file
  // only when asked to run interactively.
  if (!stdin_tty_ && !opt_.interactive)
    return;
  if (stdin_tty_ && tcgetattr (STDIN_FILENO, &saved_terminal_) == 0) {
    struct termios raw = saved_terminal_;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    terminal_changed_ = tcsetattr (STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  GIOChannel *channel = g_io_channel_unix_new (STDIN_FILENO);
  input_source_ = g_io_add_watch (channel,
      (GIOCondition) (G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, this);
  g_io_channel_unref (channel);
}

void
App::restore_terminal ()
{
  if (terminal_changed_) {
    tcsetattr (STDIN_FILENO, TCSANOW, &saved_terminal_);
    terminal_changed_ = false;
  }
}

gboolean
App::on_input (GIOChannel *, GIOCondition, gpointer data)
{
  auto *self = static_cast<App *> (data);
  char buf[256];
  ssize_t n = read (STDIN_FILENO, buf, sizeof buf);
  if (n <= 0) {
    // End of input: triggers still come from signals and times.
    self->input_source_ = 0;
    return G_SOURCE_REMOVE;
  }
  if (self->stdin_tty_) {
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] == 'q' || buf[i] == 'Q')
        self->begin_stop ("q pressed");
      else
        self->trigger ("key press");
    }
    return G_SOURCE_CONTINUE;
  }
  // From a pipe: one trigger per line, "q" quits.
  for (ssize_t i = 0; i < n; i++) {
    if (buf[i] != '\n')
      continue;
    bool quit = i > 0 && (buf[i - 1] == 'q' || buf[i - 1] == 'Q');
    if (quit)
      self->begin_stop ("q on the input");
    else
      self->trigger ("input line");
  }
  return G_SOURCE_CONTINUE;
}

/* ----- progress and summary ----- */

void
App::on_full (GObject *, gpointer data)
{
  // Runs on the writer's streaming thread.
  static_cast<App *> (data)->full_count_++;
}

void
App::on_log (const gchar *domain, GLogLevelFlags level, const gchar *message,
    gpointer data)
{
  // A stopping sink tells the application how many buffers the cache
  // refused; the summary must not call a file complete without them.
  guint n = 0;
  if (message != nullptr
      && sscanf (message, "%u buffers were discarded in cache format", &n) == 1)
    static_cast<App *> (data)->discarded_ += n;
  g_log_default_handler (domain, level, message, nullptr);
}

gboolean
App::on_progress (gpointer data)
{
  static_cast<App *> (data)->progress ();
  return G_SOURCE_CONTINUE;
}

void
App::progress ()
{
  ticks_++;
  // A terminal gets a line redrawn twice a second, a log one line a second.
  if (opt_.quiet || (!stdout_tty_ && ticks_ % 2 != 0))
    return;
  FlowStats w = writer_.stats ();
  std::string line = "[" + format_seconds (elapsed ()) + "] cache "
      + format_bytes (cache_size ()) + " / " + format_bytes (max_size ())
      + ", readers hold " + format_bytes (usage_bytes ()) + ", "
      + std::to_string (w.frames) + " frames stored";
  if (full_count_ > 0)
    line += ", full " + std::to_string (full_count_.load ()) + "x";
  for (auto &rec : recordings_) {
    if (!rec->running ())
      continue;
    FlowStats s = rec->stats ();
    GstClockTime pos = s.frames > 0 ? s.last_pts - s.first_pts : 0;
    line += " | rec " + std::to_string (rec->index ()) + ": "
        + format_seconds (pos) + ", " + std::to_string (s.frames)
        + " frames";
  }
  if (viewer_ && viewer_->running ()) {
    FlowStats v = viewer_->stats ();
    line += " | viewer: " + std::to_string (v.frames) + " frames";
    if (v.frames > 0 && w.last_pts >= v.last_pts)
      line += ", lag " + format_seconds (w.last_pts - v.last_pts);
  }
  clear_progress ();
  if (stdout_tty_) {
    // A line longer than the terminal would wrap, and only its last row
    // would be redrawn.
    struct winsize size = {};
    if (ioctl (STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1
        && g_utf8_strlen (line.c_str (), -1) >= size.ws_col) {
      const char *end = g_utf8_offset_to_pointer (line.c_str (),
          size.ws_col - 1);
      line.resize (end - line.c_str ());
    }
    fputs (line.c_str (), stdout);
    progress_shown_ = true;
  } else {
    fprintf (stdout, "%s\n", line.c_str ());
  }
  fflush (stdout);
}

int
App::summary ()
{
  int status = EXIT_OK;
  for (auto &rec : recordings_)
    keep_result (*rec);
  recordings_.clear ();
  say ("%s", "");
  say ("summary: %zu recording(s), %d trigger(s) skipped", results_.size (),
      skipped_);
  if (skipped_ > 0)
    status = EXIT_RUNTIME_FAILURE;
  FlowStats w = writer_.stats ();
  const guint64 discarded = discarded_.load ();
  say ("  stream          %" G_GUINT64_FORMAT " buffers stored, %"
       G_GUINT64_FORMAT " discarded by the cache", w.frames - discarded,
      discarded);
  if (full_count_ > 0)
    say ("  the cache was full %u time(s): stored data was removed by force; "
         "a larger --max-size keeps more", full_count_.load ());

  GstDiscoverer *discoverer = gst_discoverer_new (10 * GST_SECOND, nullptr);
  for (auto &rec : results_) {
    const FlowStats &s = rec.stats;
    say ("recording %d: %s", rec.index, rec.path.c_str ());
    if (!rec.error.empty () || !rec.done) {
      say ("  status          FAILED: %s",
          !rec.error.empty () ? rec.error.c_str () : "not finalised");
      status = EXIT_RUNTIME_FAILURE;
      continue;
    }
    std::string problem;
    GstClockTime duration = GST_CLOCK_TIME_NONE;
    gchar *uri = gst_filename_to_uri (rec.path.c_str (), nullptr);
    GError *err = nullptr;
    GstDiscovererInfo *info = discoverer && uri
        ? gst_discoverer_discover_uri (discoverer, uri, &err)
        : nullptr;
    if (info != nullptr
        && gst_discoverer_info_get_result (info) == GST_DISCOVERER_OK) {
      duration = gst_discoverer_info_get_duration (info);
      GList *streams = gst_discoverer_info_get_stream_list (info);
      if (streams == nullptr)
        problem = "the file holds no stream";
      gst_discoverer_stream_info_list_free (streams);
    } else {
      problem = std::string ("the file cannot be read back: ")
          + (err ? err->message : "discovery failed");
    }
    g_clear_error (&err);
    if (info)
      gst_discoverer_info_unref (info);
    g_free (uri);

    if (s.frames == 0)
      problem = "no frame was recorded";
    else if (!s.first_is_key)
      problem = "the first frame is not a key frame";
    else if (s.first_pts > rec.trigger)
      problem = "the first frame is after the trigger";

    say ("  duration        %s (pre %s + post %s asked)",
        format_seconds (duration).c_str (), format_seconds (opt_.pre).c_str (),
        format_seconds (opt_.post).c_str ());
    say ("  frames          %" G_GUINT64_FORMAT " (%" G_GUINT64_FORMAT
         " key frames), %s, %" G_GUINT64_FORMAT " gap(s)", s.frames,
        s.key_frames, format_bytes (s.bytes).c_str (), s.gaps);
    std::string incomplete;
    if (s.frames > 0) {
      say ("  first frame     %s, %s before the trigger",
          s.first_is_key ? "key frame" : "delta frame",
          format_signed_seconds (
              GST_CLOCK_DIFF (s.first_pts, rec.trigger)).c_str ());
      if (s.first_pts + opt_.pre > rec.trigger + GST_MSECOND)
        say ("  note            the cache held less than pre: the stream "
             "started later, or a larger --max-size keeps more");
      say ("  trigger         at %s into the file",
          format_signed_seconds (
              GST_CLOCK_DIFF (s.first_pts, rec.trigger)).c_str ());
      say ("  frame steps     largest %s, at %s into the file",
          format_seconds (s.max_step).c_str (),
          format_signed_seconds (
              GST_CLOCK_DIFF (s.first_pts, s.step_at)).c_str ());
      if (s.last_pts < rec.trigger)
        problem = "the recording ends before the trigger";
      // A step far above the stream's own pace is a hole in the recording:
      // data pruned from the cache before this reader got to it.
      if (s.gaps > 0)
        incomplete = std::to_string (s.gaps) + " gap(s), the largest "
            + format_seconds (s.max_step) + " at "
            + format_signed_seconds (GST_CLOCK_DIFF (s.first_pts, s.step_at))
            + " into the file (was the cache pruned ahead of the recording? "
              "a larger --max-size avoids that)";
    }
    if (discarded > 0) {
      if (!incomplete.empty ())
        incomplete += "; ";
      incomplete += "the cache discarded " + std::to_string (discarded)
          + " buffer(s) of the stream (out of order or without a timestamp), "
            "so frames may be missing";
    }
    if (!problem.empty ()) {
      say ("  status          FAILED: %s", problem.c_str ());
      status = EXIT_RUNTIME_FAILURE;
    } else if (!incomplete.empty ()) {
      say ("  status          INCOMPLETE: %s", incomplete.c_str ());
      status = EXIT_RUNTIME_FAILURE;
    } else if (s.last_pts + 2 * s.max_step < rec.seek_stop
        && writer_.done ()) {
      say ("  status          ok, ended early: the stream ended at %s after "
           "the trigger", format_signed_seconds (
               GST_CLOCK_DIFF (rec.trigger, s.last_pts)).c_str ());
    } else {
      say ("  status          ok");
    }
  }
  if (discoverer)
    g_object_unref (discoverer);
  if (writer_.failed ())
    status = EXIT_RUNTIME_FAILURE;
  if (viewer_) {
    FlowStats v = viewer_->stats ();
    say ("viewer: %" G_GUINT64_FORMAT " frames %s", v.frames,
        viewer_->on_display () ? "shown" : "counted (no display)");
  }
  return status;
}

/* ----- run ----- */

int
App::run ()
{
  loop_ = g_main_loop_new (nullptr, FALSE);
  stdout_tty_ = isatty (STDOUT_FILENO);

  std::string source = opt_.source.empty () ? Writer::default_source ()
                                             : opt_.source;
  GError *err = nullptr;
  if (!writer_.build (source, opt_.key, &err)) {
    complain ("%s", err->message);
    g_clear_error (&err);
    return EXIT_USAGE;
  }
  if (!prepare_output (opt_, &err)) {
    complain ("%s", err->message);
    g_clear_error (&err);
    return EXIT_USAGE;
  }

  GObject *cache = writer_.cache ();
  if (opt_.max_size_set)
    g_object_set (cache, "max-size", opt_.max_size, nullptr);
  if (!opt_.directory.empty ())
    g_object_set (cache, "directory", opt_.directory.c_str (), nullptr);
  full_handler_ = g_signal_connect (cache, "full", G_CALLBACK (on_full), this);
  log_handler_ = g_log_set_handler (nullptr,
      (GLogLevelFlags) (G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL
          | G_LOG_FLAG_RECURSION), on_log, this);

  gchar *directory = nullptr;
  g_object_get (cache, "directory", &directory, nullptr);
  say ("caching key %lu in %s (max-size %s), pre %s, post %s", opt_.key,
      directory ? directory : "(none)", format_bytes (max_size ()).c_str (),
      format_seconds (opt_.pre).c_str (), format_seconds (opt_.post).c_str ());
  g_free (directory);
  say ("source: %s", source.c_str ());

  if (!opt_.interactive && opt_.triggers.empty ())
    opt_.triggers.push_back (opt_.pre + 2 * GST_SECOND);

  if (!writer_.start ()) {
    complain ("the source cannot start: %s", writer_.error ().c_str ());
    return EXIT_RUNTIME_FAILURE;
  }
  // Bus messages are dispatched by the main loop, so nothing is missed by
  // connecting only now; a failed start is reported just above instead.
  writer_.on_done = [this] () { writer_done (); };
  start_us_ = g_get_monotonic_time ();
  if (!writer_.live ())
    complain ("warning: the source is not live, so it is stored as fast as "
              "it is produced and trigger times do not match its timeline "
              "(make it live, e.g. with is-live=true or identity sync=true)");

  if (opt_.viewer) {
    viewer_ = std::make_unique<Viewer> ();
    if (!viewer_->start (opt_.key, opt_.max_lag)) {
      complain ("the viewer cannot start: %s", viewer_->error ().c_str ());
      viewer_.reset ();
    } else {
      viewer_->on_done = [this] () { viewer_done (); };
      say ("viewer: %s, max-lag-time %s",
          viewer_->on_display () ? "on the display" : "counting frames",
          format_seconds (opt_.max_lag).c_str ());
    }
  }

  sigint_source_ = g_unix_signal_add (SIGINT, on_sigint, this);
  sigterm_source_ = g_unix_signal_add (SIGTERM, on_sigint, this);
  sigusr1_source_ = g_unix_signal_add (SIGUSR1, on_sigusr1, this);
  watch_input ();
  if (GST_CLOCK_TIME_IS_VALID (opt_.run_time))
    run_time_source_ = g_timeout_add ((guint) (opt_.run_time / GST_MSECOND),
        on_run_time, this);
  progress_source_ = g_timeout_add (PROGRESS_MS, on_progress, this);

  if (opt_.interactive)
    say ("running: %sSIGUSR1 (kill -USR1 %d) triggers a recording; %s",
        stdin_tty_ ? "any key or " : "a line on the input or ", (int) getpid (),
        stdin_tty_ ? "q or Ctrl-C stops" : "\"q\" or Ctrl-C stops");
  else if (stdin_tty_)
    say ("running: any key or SIGUSR1 also triggers a recording; q stops");
  schedule_next_trigger ();

  g_main_loop_run (loop_);

  g_source_remove (progress_source_);
  progress_source_ = 0;
  clear_progress ();
  restore_terminal ();
  int status = summary ();
  if (forced_)
    status = EXIT_RUNTIME_FAILURE;
  return status;
}

} // namespace

int
main (int argc, char **argv)
{
  Options options;
  GError *err = nullptr;
  if (!parse_options (&argc, &argv, options, &err)) {
    fprintf (stderr, "cache-recorder: %s\n", err->message);
    fprintf (stderr, "Try 'cache-recorder --help' for more information.\n");
    g_clear_error (&err);
    return EXIT_USAGE;
  }
  // parse_options ran gst_init through GStreamer's option group.
  gst_plugin_cache_register ();

  int status;
  {
    App app (std::move (options));
    status = app.run ();
  }
  gst_deinit ();
  return status;
}
