// SPDX-License-Identifier: LicenseRef-Proprietary
// cache-recorder: pre-event recording from live sources kept in the cache.
//
// A writer pipeline per source feeds each of its elementary streams (video,
// audio) into a cachesink of its own key. Each trigger (a time given on the
// command line, a key press, a line on the input, SIGUSR1) starts one
// reader per source it names: a cachesrc per stream into one muxer and
// file, that seeks back to the video key frame at or before "trigger - pre"
// and records through "trigger + post". An optional viewer follows the
// first source live, and an optional RTSP server serves every source live
// or time-shifted. The terminal shows the cache's fill and each
// recording's progress; a summary checks every file at the end.
#include "gstcacheplugin.h"
#include "recorder-clip.h"
#include "recorder-depth.h"
#include "recorder-events.h"
#include "recorder-http.h"
#include "recorder-mqtt.h"
#include "recorder-options.h"
#include "recorder-pipelines.h"
#include "recorder-rtsp.h"
#include "recorder-timeline.h"
#include "recorder-web.h"

#include <gst/pbutils/pbutils.h>

#include <glib-unix.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace recorder;

namespace {

// How long a stop waits for the writers' end of stream to finalise the
// recordings, and then for the recordings' own end of stream, before it
// cuts everything off.
constexpr guint GRACE_MS = 3000;
constexpr guint FORCE_MS = 5000;
constexpr guint PROGRESS_MS = 500;

constexpr const char *RAM_DIRECTORY = "/dev/shm";
// "max-size" follows what --keep needs of the sources, between these
// (the upper one unless --max-size sets it), with a margin for the
// memory's block granularity and key frames.
constexpr guint MIN_MAX_SIZE = 20 << 20;
constexpr guint DEFAULT_CEILING = 1u << 30;
constexpr double KEEP_MARGIN = 1.25;

// One --source: its writer and what the summary tells of it.
struct Source
{
  SourceOption given;
  Writer writer;
  int deferred = 0;     // triggers waiting for its first stored frames
  bool checked = false; // its caps were checked against the container
};

// A trigger from the network: the event it names, and the window asked
// for it.
struct Event
{
  std::string id;     // empty: none given
  std::string format; // empty: --format
  bool has_at = false;
  gint64 at_us = 0; // the event's wall-clock time
  GstClockTime pre = 0, post = 0;
  // Filled in when the recording starts: the event on the stream's time
  // line, and where the recording ends (moved on by an extension).
  GstClockTime stream_at = GST_CLOCK_TIME_NONE;
  GstClockTime stop = GST_CLOCK_TIME_NONE;
  // The cache no longer held the start asked for when it started.
  bool partial = false;
  bool stopped = false; // ended early by a stop request
  // What the file holds of the lead stream.
  std::shared_ptr<ClipProbe> clip;
};

// What is left of a recording once its pipeline is gone.
struct RecordingResult
{
  int index = 0;
  std::string source;
  std::string path;
  GstClockTime trigger = GST_CLOCK_TIME_NONE;
  GstClockTime seek_stop = GST_CLOCK_TIME_NONE;
  GstClockTime pre = 0, post = 0;
  bool partial_allowed = false; // a late event older than the cache
  bool stopped = false;
  std::vector<Recording::StreamStats> streams; // lead first
  // Per stream, on the source's running time: its first and last moment
  // against the lead's.
  std::vector<GstClockTimeDiff> start_offset, end_offset;
  bool done = false;
  std::string error; // empty: no failure
};

class App : public RecorderControl
{
public:
  explicit App (Options options) : opt_ (std::move (options)) {}
  ~App () override;
  int run ();

  // What the network services see and ask for (main thread).
  std::vector<SourceStatus> source_status () const override;
  std::vector<RecordingNotice> recording_notices () const override;
  CacheStatus cache_status () const override;
  const std::string &output_directory () const override { return opt_.output; }
  bool request_trigger (const TriggerRequest &request,
      std::vector<RecordingNotice> *records, std::string *error) override;
  bool request_stop (const TriggerRequest &request,
      std::vector<RecordingNotice> *records, std::string *error) override;
  void report (const std::string &line) override
  {
    complain ("%s", line.c_str ());
  }

private:
  // Output: events and the summary go to stdout, problems to stderr; on a
  // terminal the progress line is redrawn in place and cleared first.
  void say (const char *format, ...) G_GNUC_PRINTF (2, 3);
  void complain (const char *format, ...) G_GNUC_PRINTF (2, 3);
  void clear_progress ();

  void schedule_next_trigger ();
  // Records the source of that index, or every source for -1.
  void trigger (int source, const char *why);
  Recording *record (Source &source, const char *why,
      const Event *event = nullptr);
  // The record of a running or finalised recording.
  RecordingNotice make_notice (const Recording &rec, const Source &source,
      const Event &event) const;
  Source *source_of (const Recording &rec) const;
  Event event_of (const Recording &rec) const;
  void extend (Recording &rec, const Source &source, Event &event,
      GstClockTime stop);
  std::string next_path (const Source &source, int index,
      const Container &container);
  void recording_done (Recording &recording);
  // Keeps and publishes the notice of a finalised recording.
  void notify (const Recording &recording);
  void keep_result (const Recording &recording);
  static gboolean on_release (gpointer data);
  std::string stream_time (const Source &source, GstClockTime t) const;
  int find_source (const std::string &name) const;
  bool check_caps ();
  void writer_done (Source &source);
  void viewer_done ();
  void maybe_finish ();
  void begin_stop (const char *reason);
  void force_stop ();
  void progress ();
  // Sets "max-size" so that every source keeps --keep seconds.
  void size_cache ();
  int summary ();
  void summarize (const RecordingResult &rec, GstDiscoverer *discoverer,
      int *status);
  guint cache_size () const;
  guint usage_bytes () const;
  guint max_size () const;
  GstClockTime elapsed () const;
  GObject *cache () const { return sources_.front ()->writer.cache (); }
  bool keeps_running () const
  {
    return opt_.interactive || opt_.rtsp_port != 0 || opt_.http_port != 0 ||
        !opt_.mqtt_url.empty ();
  }

  bool start_mqtt ();
  void watch_input ();
  void restore_terminal ();
  void input_line (const std::string &line);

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

  Options opt_;
  const Container *container_ = nullptr;
  GMainLoop *loop_ = nullptr;
  std::vector<std::unique_ptr<Source>> sources_;
  // Running recordings; a finished one leaves only its result, so that a
  // long interactive run does not keep a pipeline (and its bus's file
  // descriptors) per recording.
  std::vector<std::unique_ptr<Recording>> recordings_;
  std::vector<Source *> recording_sources_; // beside recordings_
  std::vector<RecordingResult> results_;
  // Triggers of the network, by recording; and the notices of the
  // finalised recordings, oldest first.
  std::map<const Recording *, Event> events_;
  std::vector<RecordingNotice> notices_;
  std::unique_ptr<Viewer> viewer_;
  std::unique_ptr<RtspService> rtsp_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<WebService> web_;
  std::unique_ptr<MqttService> mqtt_;

  gint64 start_us_ = 0;
  size_t next_timed_ = 0; // index into opt_.triggers
  int triggered_ = 0;     // recordings started, the number of the last
  guint trigger_source_ = 0;
  guint deferred_source_ = 0;
  guint release_source_ = 0;
  int skipped_ = 0;           // triggers that never became recordings
  int exit_status_ = EXIT_OK; // a usage problem found while running
  guint run_time_source_ = 0;
  guint grace_source_ = 0;
  guint force_source_ = 0;
  guint progress_source_ = 0;
  guint sigint_source_ = 0, sigterm_source_ = 0, sigusr1_source_ = 0;
  guint input_source_ = 0;
  std::string input_; // a partial line from a pipe
  gulong full_handler_ = 0;
  std::atomic<guint> full_count_ { 0 };

  bool stopping_ = false;
  bool forced_ = false;
  bool progress_shown_ = false;
  bool stdout_tty_ = false;
  bool stdin_tty_ = false;
  bool terminal_changed_ = false;
  struct termios saved_terminal_ = {};
  guint ticks_ = 0;
  guint ceiling_ = 0; // of "max-size"
  bool ceiling_told_ = false;
};

App::~App ()
{
  for (guint *id :
      { &trigger_source_, &deferred_source_, &run_time_source_,
          &release_source_, &grace_source_, &force_source_, &progress_source_,
          &sigint_source_, &sigterm_source_, &sigusr1_source_, &input_source_ })
    if (*id != 0)
      g_source_remove (*id);
  restore_terminal ();
  mqtt_.reset ();
  web_.reset ();
  http_.reset ();
  rtsp_.reset ();
  recordings_.clear ();
  viewer_.reset ();
  if (full_handler_ != 0)
    g_signal_handler_disconnect (cache (), full_handler_);
  sources_.clear ();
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
  guint size = 0;
  g_object_get (cache (), "size", &size, nullptr);
  return size;
}

guint
App::usage_bytes () const
{
  guint bytes = 0;
  g_signal_emit_by_name (cache (), "get-usage-bytes", &bytes);
  return bytes;
}

guint
App::max_size () const
{
  guint bytes = 0;
  g_object_get (cache (), "max-size", &bytes, nullptr);
  return bytes;
}

int
App::find_source (const std::string &name) const
{
  for (size_t i = 0; i < sources_.size (); i++)
    if (sources_[i]->given.name == name)
      return (int) i;
  return -1;
}

std::string
App::stream_time (const Source &source, GstClockTime t) const
{
  // Streams need not start at 0 (x264enc's start at 1000 h): times are
  // told from the first stored frame on.
  GstClockTime origin = source.writer.lead ().stats ().first_pts;
  if (!GST_CLOCK_TIME_IS_VALID (t) || !GST_CLOCK_TIME_IS_VALID (origin))
    return format_seconds (t);
  return format_signed_seconds (GST_CLOCK_DIFF (origin, t));
}

/* ----- triggers ----- */

void
App::schedule_next_trigger ()
{
  trigger_source_ = 0;
  if (stopping_ || next_timed_ >= opt_.triggers.size ())
    return;
  GstClockTime at = opt_.triggers[next_timed_].at;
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
  int source = self->opt_.triggers[self->next_timed_].source;
  self->next_timed_++;
  self->trigger (source, "timed");
  self->schedule_next_trigger ();
  return G_SOURCE_REMOVE;
}

gboolean
App::on_deferred_trigger (gpointer data)
{
  auto *self = static_cast<App *> (data);
  bool waiting = false;
  for (auto &source : self->sources_) {
    if (source->deferred == 0)
      continue;
    if (self->stopping_ || source->writer.done ()) {
      self->skipped_ += source->deferred;
      source->deferred = 0;
      continue;
    }
    if (!GST_CLOCK_TIME_IS_VALID (source->writer.now ()) ||
        !source->writer.negotiated ()) {
      waiting = true;
      continue;
    }
    int n = source->deferred;
    source->deferred = 0;
    for (int i = 0; i < n; i++)
      self->record (*source, "deferred");
  }
  if (waiting)
    return G_SOURCE_CONTINUE;
  self->deferred_source_ = 0;
  self->maybe_finish ();
  return G_SOURCE_REMOVE;
}

std::string
App::next_path (const Source &source, int index, const Container &container)
{
  g_autoptr (GDateTime) now = g_date_time_new_now_local ();
  g_autofree gchar *stamp = g_date_time_format (now, "%Y%m%d-%H%M%S");
  std::string base = opt_.output + "/" + source.given.name + "-" + stamp + "-" +
      std::to_string (index);
  std::string path = base + container.extension;
  for (int n = 2; g_file_test (path.c_str (), G_FILE_TEST_EXISTS); n++)
    path = base + "-" + std::to_string (n) + container.extension;
  return path;
}

void
App::trigger (int source, const char *why)
{
  if (stopping_) {
    say ("ignoring the %s trigger: stopping", why);
    return;
  }
  for (size_t i = 0; i < sources_.size (); i++)
    if (source < 0 || (size_t) source == i)
      record (*sources_[i], why);
}

Recording *
App::record (Source &source, const char *why, const Event *event)
{
  const Writer &writer = source.writer;
  GstClockTime now = writer.now ();
  if (!GST_CLOCK_TIME_IS_VALID (now) || !writer.negotiated ()) {
    // Nothing is stored yet: the recording starts with the first frames.
    // (Requests from the network are refused before they get here.)
    say ("trigger (%s) of %s before its first frames: waiting for them", why,
        source.given.name.c_str ());
    source.deferred++;
    if (deferred_source_ == 0)
      deferred_source_ = g_timeout_add (20, on_deferred_trigger, this);
    return nullptr;
  }
  if (!check_caps ())
    return nullptr;

  const Container *container = container_;
  GstClockTime at = now, pre = opt_.pre, post = opt_.post;
  if (event != nullptr) {
    if (!event->format.empty ())
      container = find_container (event->format);
    if (event->has_at)
      at = Timeline (writer).stream_time (event->at_us);
    pre = event->pre;
    post = event->post;
  }
  const int index = ++triggered_;
  auto recording = std::make_unique<Recording> (index,
      next_path (source, index, *container), at, pre, post);
  Recording &rec = *recording;
  recordings_.push_back (std::move (recording));
  recording_sources_.push_back (&source);
  Event &e = events_[&rec];
  if (event != nullptr)
    e = *event;
  e.pre = pre;
  e.post = post;
  e.stream_at = at;
  e.stop = rec.seek_stop ();
  const Depth depth = writer.lead ().depth ();
  e.partial = depth.known () &&
      (at < pre || at - pre < depth.oldest_pts ||
          !GST_CLOCK_TIME_IS_VALID (at));
  say ("trigger %d (%s) at %s of %s: recording %s to %s into %s", index, why,
      stream_time (source, at).c_str (), source.given.name.c_str (),
      stream_time (source, rec.seek_start ()).c_str (),
      stream_time (source, rec.seek_stop ()).c_str (), rec.path ().c_str ());

  if (!rec.start (writer, *container)) {
    complain ("recording %d failed to start: %s", index, rec.error ().c_str ());
    notify (rec);
    keep_result (rec);
    recordings_.pop_back ();
    recording_sources_.pop_back ();
    events_.erase (&rec);
    maybe_finish ();
    return nullptr;
  }
  rec.on_done = [this, &rec] () { recording_done (rec); };
  e.clip = std::make_shared<ClipProbe> ();
  if (!e.clip->attach (rec.element (), writer.lead ().key ()))
    e.clip.reset ();
  return &rec;
}

bool
App::check_caps ()
{
  // The streams' caps are known once they flow; a stream that the
  // container cannot hold is a usage problem, found as early as possible.
  for (auto &source : sources_) {
    if (source->checked || !source->writer.negotiated ())
      continue;
    source->checked = true;
    std::string problem = check_container (*container_, source->writer);
    if (!problem.empty ()) {
      complain ("source %s: %s; choose another --format or encoder",
          source->given.name.c_str (), problem.c_str ());
      exit_status_ = EXIT_USAGE;
      begin_stop ("a source cannot be recorded");
      return false;
    }
  }
  return true;
}

void
App::keep_result (const Recording &rec)
{
  RecordingResult r;
  r.index = rec.index ();
  r.path = rec.path ();
  r.trigger = rec.trigger ();
  r.seek_stop = rec.seek_stop ();
  r.streams = rec.stats ();
  r.done = rec.done ();
  r.error = rec.failed () ? rec.error () : "";
  r.pre = opt_.pre;
  r.post = opt_.post;
  auto event = events_.find (&rec);
  if (event != events_.end ()) {
    r.pre = event->second.pre;
    r.post = event->second.post;
    r.seek_stop = event->second.stop;
    // An event older than what the cache holds is recorded from the
    // oldest frame on; its notice says so.
    r.partial_allowed = event->second.has_at && event->second.partial;
    r.stopped = event->second.stopped;
  }
  // The streams line up on their source's running time.
  const Source *source = nullptr;
  for (size_t i = 0; i < recordings_.size (); i++)
    if (recordings_[i].get () == &rec)
      source = recording_sources_[i];
  if (source != nullptr) {
    r.source = source->given.name;
    const Writer &w = source->writer;
    std::vector<const Stream *> order { &w.lead () };
    for (auto &s : w.streams ())
      if (s.get () != &w.lead ())
        order.push_back (s.get ());
    const FlowStats &lead = r.streams.front ().stats;
    const GstClockTime lead_start = w.lead ().to_running_time (lead.first_pts);
    const GstClockTime lead_end = w.lead ().to_running_time (lead.last_end);
    for (size_t i = 0; i < r.streams.size () && i < order.size (); i++) {
      const FlowStats &s = r.streams[i].stats;
      r.start_offset.push_back (GST_CLOCK_DIFF (lead_start,
          order[i]->to_running_time (s.first_pts)));
      r.end_offset.push_back (GST_CLOCK_DIFF (lead_end,
          order[i]->to_running_time (s.last_end)));
    }
  }
  results_.push_back (std::move (r));
}

gboolean
App::on_release (gpointer data)
{
  auto *self = static_cast<App *> (data);
  self->release_source_ = 0;
  for (size_t i = 0; i < self->recordings_.size ();) {
    if (self->recordings_[i]->done ()) {
      self->keep_result (*self->recordings_[i]);
      self->events_.erase (self->recordings_[i].get ());
      self->recordings_.erase (self->recordings_.begin () + i);
      self->recording_sources_.erase (self->recording_sources_.begin () + i);
    } else {
      i++;
    }
  }
  self->maybe_finish ();
  return G_SOURCE_REMOVE;
}

void
App::recording_done (Recording &rec)
{
  auto stats = rec.stats ();
  if (rec.failed ())
    complain ("recording %d failed: %s", rec.index (), rec.error ().c_str ());
  else
    say ("recording %d finished: %s, %" G_GUINT64_FORMAT " frames",
        rec.index (), rec.path ().c_str (),
        stats.empty () ? 0 : stats.front ().stats.frames);
  notify (rec);
  // The pipeline is released from the main loop, not from inside its own
  // bus handler.
  if (release_source_ == 0)
    release_source_ = g_idle_add (on_release, this);
}

void
App::writer_done (Source &source)
{
  Writer &writer = source.writer;
  const char *name = source.given.name.c_str ();
  if (writer.failed ()) {
    complain ("the source %s failed: %s", name, writer.error ().c_str ());
    // Nothing more will be stored, and the stored streams are not marked
    // as ended: end the source's recordings where they are so that their
    // files are finalised.
    for (size_t i = 0; i < recordings_.size (); i++)
      if (recording_sources_[i] == &source)
        recordings_[i]->send_eos ();
    if (viewer_ && &source == sources_.front ().get ())
      viewer_->send_eos ();
  } else if (!stopping_) {
    say ("the source %s ended at %s of the stream", name,
        stream_time (source, writer.now ()).c_str ());
  }
  bool all_done = true;
  for (auto &s : sources_)
    all_done = all_done && s->writer.done ();
  if (!stopping_ && all_done) {
    // A timed trigger that comes after the streams' end would not record
    // the moment it names; skip it rather than pretend.
    size_t pending = opt_.triggers.size () - next_timed_;
    if (pending > 0)
      say ("%zu timed trigger(s) skipped: the sources ended before their "
           "time",
          pending);
    skipped_ += (int) pending;
    next_timed_ = opt_.triggers.size ();
    if (trigger_source_ != 0) {
      g_source_remove (trigger_source_);
      trigger_source_ = 0;
    }
  }
  if (!stopping_ && (writer.failed () || (all_done && !keeps_running ())))
    begin_stop (writer.failed () ? "a source failed" : "the sources ended");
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
  int deferred = 0;
  for (auto &s : sources_)
    deferred += s->deferred;

  if (!stopping_) {
    bool more_timed = next_timed_ < opt_.triggers.size () || deferred > 0;
    if (!keeps_running () && !more_timed && !recording)
      begin_stop (triggered_ == 0 ? "no trigger left"
                                  : "every recording is finalised");
    return;
  }
  bool writing = false;
  for (auto &s : sources_)
    writing = writing || s->writer.running ();
  bool viewing = viewer_ && viewer_->running ();
  if (!recording && !viewing && !writing && release_source_ == 0)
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
  // Clients of the RTSP server go first: they only follow live.
  if (rtsp_)
    rtsp_->stop ();
  // The writers' end of stream marks the stored streams as ended: readers
  // take what is stored and then end too, finalising their files.
  for (auto &s : sources_)
    s->writer.send_eos ();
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
  // A writer did not end in time, or a reader waits for a stream that
  // never came: end the readers themselves.
  for (auto &rec : self->recordings_)
    if (rec->running ()) {
      self->say ("ending recording %d now", rec->index ());
      rec->send_eos ();
    }
  for (auto &s : self->sources_)
    if (s->writer.running ())
      s->writer.stop ();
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
      complain ("recording %d did not finish: cut off, %s is not finalised "
                "(what was written is in %s)",
          rec->index (), rec->path ().c_str (), rec->partial ().c_str ());
      rec->stop ();
    }
  if (viewer_)
    viewer_->stop ();
  if (rtsp_)
    rtsp_->stop ();
  for (auto &s : sources_)
    s->writer.stop ();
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
  static_cast<App *> (data)->trigger (-1, "SIGUSR1");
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
  g_autoptr (GIOChannel) channel = g_io_channel_unix_new (STDIN_FILENO);
  input_source_ = g_io_add_watch (channel,
      (GIOCondition) (G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, this);
}

void
App::restore_terminal ()
{
  if (terminal_changed_) {
    tcsetattr (STDIN_FILENO, TCSANOW, &saved_terminal_);
    terminal_changed_ = false;
  }
}

void
App::input_line (const std::string &text)
{
  g_autofree gchar *copy = g_strstrip (g_strdup (text.c_str ()));
  const std::string line = copy;
  if (line == "q" || line == "Q") {
    begin_stop ("q on the input");
  } else if (line.empty () || line == "all") {
    trigger (-1, "input line");
  } else {
    int source = find_source (line);
    if (source >= 0)
      trigger (source, "input line");
    else
      complain ("no source named '%s' (a line names a source, or is empty "
                "for all; q stops)",
          line.c_str ());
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
        self->trigger (-1, "key press");
    }
    return G_SOURCE_CONTINUE;
  }
  // From a pipe: one trigger per line.
  for (ssize_t i = 0; i < n; i++) {
    if (buf[i] != '\n') {
      if (self->input_.size () < 1024)
        self->input_ += buf[i];
      continue;
    }
    std::string line;
    line.swap (self->input_);
    self->input_line (line);
  }
  return G_SOURCE_CONTINUE;
}

/* ----- progress and summary ----- */

void
App::on_full (GObject *, gpointer data)
{
  // Runs on a writer's streaming thread.
  static_cast<App *> (data)->full_count_++;
}

gboolean
App::on_progress (gpointer data)
{
  auto *self = static_cast<App *> (data);
  self->check_caps ();
  if (self->ticks_ % 4 == 0)
    self->size_cache ();
  self->progress ();
  return G_SOURCE_CONTINUE;
}

void
App::progress ()
{
  ticks_++;
  // A terminal gets a line redrawn twice a second, a log one line a second.
  if (opt_.quiet || (!stdout_tty_ && ticks_ % 2 != 0))
    return;
  std::string line = "[" + format_seconds (elapsed ()) + "] cache " +
      format_bytes (cache_size ()) + " / " + format_bytes (max_size ()) +
      ", readers hold " + format_bytes (usage_bytes ());
  if (full_count_ > 0)
    line += ", full " + std::to_string (full_count_.load ()) + "x";
  for (auto &source : sources_) {
    line += " | " + source->given.name + ":";
    for (auto &s : source->writer.streams ())
      line += " " + std::string (media_name (s->media ())) + " " +
          std::to_string (s->stats ().frames);
    const Stream &lead = source->writer.lead ();
    line += ", depth " + format_seconds (lead.depth ().span ());
  }
  for (auto &rec : recordings_) {
    if (!rec->running ())
      continue;
    auto stats = rec->stats ();
    const FlowStats &s = stats.front ().stats;
    GstClockTime pos = s.frames > 0 ? s.last_pts - s.first_pts : 0;
    line += " | rec " + std::to_string (rec->index ()) + ": " +
        format_seconds (pos) + ",";
    for (auto &st : stats)
      line += " " + std::string (media_name (st.media)) + " " +
          std::to_string (st.stats.frames);
  }
  if (viewer_ && viewer_->running ()) {
    FlowStats w = sources_.front ()->writer.lead ().stats ();
    FlowStats v = viewer_->stats ();
    line += " | viewer: " + std::to_string (v.frames) + " frames";
    if (v.frames > 0 && w.last_pts >= v.last_pts)
      line += ", lag " + format_seconds (w.last_pts - v.last_pts);
  }
  if (rtsp_)
    line += " | rtsp: " + std::to_string (rtsp_->clients ()) + " client(s), " +
        std::to_string (rtsp_->readers ()) + " reader(s)";
  clear_progress ();
  if (stdout_tty_) {
    // A line longer than the terminal would wrap, and only its last row
    // would be redrawn.
    struct winsize size = {};
    if (ioctl (STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
        g_utf8_strlen (line.c_str (), -1) >= size.ws_col) {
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

void
App::summarize (const RecordingResult &rec, GstDiscoverer *discoverer,
    int *status)
{
  say ("recording %d (%s): %s", rec.index, rec.source.c_str (),
      rec.path.c_str ());
  if (!rec.error.empty () || !rec.done) {
    say ("  status          FAILED: %s",
        !rec.error.empty () ? rec.error.c_str () : "not finalised");
    *status = EXIT_RUNTIME_FAILURE;
    return;
  }
  std::string problem;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  g_autofree gchar *uri = gst_filename_to_uri (rec.path.c_str (), nullptr);
  g_autoptr (GError) err = nullptr;
  g_autoptr (GstDiscovererInfo) info = discoverer && uri
      ? gst_discoverer_discover_uri (discoverer, uri, &err)
      : nullptr;
  guint n_in_file = 0;
  // Without a decoder for a stream (H.264 without gstreamer1.0-libav, say)
  // the file cannot be read back here; what went into it still counts.
  const bool missing = info != nullptr &&
      gst_discoverer_info_get_result (info) == GST_DISCOVERER_MISSING_PLUGINS;
  if (missing) {
    say ("  note            no decoder here for a stream of the file, so it "
         "was not read back");
  } else if (info != nullptr &&
      gst_discoverer_info_get_result (info) == GST_DISCOVERER_OK) {
    duration = gst_discoverer_info_get_duration (info);
    GList *streams = gst_discoverer_info_get_stream_list (info);
    for (GList *l = streams; l != nullptr; l = l->next)
      if (!GST_IS_DISCOVERER_CONTAINER_INFO (l->data))
        n_in_file++;
    if (streams == nullptr)
      problem = "the file holds no stream";
    gst_discoverer_stream_info_list_free (streams);
  } else {
    problem = std::string ("the file cannot be read back: ") +
        (err ? err->message : "discovery failed");
  }
  if (problem.empty () && !missing && n_in_file < rec.streams.size ())
    problem = "the file holds " + std::to_string (n_in_file) + " of " +
        std::to_string (rec.streams.size ()) + " streams";

  const FlowStats &s = rec.streams.front ().stats;
  if (s.frames == 0)
    problem = "no frame was recorded";
  else if (!s.first_is_key)
    problem = "the first frame is not a key frame";
  else if (s.first_pts > rec.trigger && !rec.partial_allowed)
    problem = "the first frame is after the trigger";

  say ("  duration        %s (pre %s + post %s asked)",
      format_seconds (duration).c_str (), format_seconds (rec.pre).c_str (),
      format_seconds (rec.post).c_str ());
  say ("  frames          %" G_GUINT64_FORMAT " (%" G_GUINT64_FORMAT
       " key frames), %s, %" G_GUINT64_FORMAT " gap(s)",
      s.frames, s.key_frames, format_bytes (s.bytes).c_str (), s.gaps);
  std::vector<std::string> incomplete;
  if (s.frames > 0) {
    say ("  first frame     %s, %s before the trigger",
        s.first_is_key ? "key frame" : "delta frame",
        format_signed_seconds (GST_CLOCK_DIFF (s.first_pts, rec.trigger))
            .c_str ());
    if (s.first_pts + rec.pre > rec.trigger + GST_MSECOND)
      say ("  note            the cache held less than pre: the stream "
           "started later, or a larger --max-size keeps more");
    say ("  trigger         at %s into the file",
        format_signed_seconds (GST_CLOCK_DIFF (s.first_pts, rec.trigger))
            .c_str ());
    say ("  frame steps     largest %s, at %s into the file",
        format_seconds (s.max_step).c_str (),
        format_signed_seconds (GST_CLOCK_DIFF (s.first_pts, s.step_at))
            .c_str ());
    if (s.last_pts < rec.trigger)
      problem = "the recording ends before the trigger";
  }
  // The other streams, against the lead on their source's running time:
  // they start within one of their buffers after its key frame and end
  // with it.
  for (size_t i = 1; i < rec.streams.size (); i++) {
    const FlowStats &o = rec.streams[i].stats;
    const char *label = rec.streams[i].label.c_str ();
    if (o.frames == 0) {
      say ("  %-15s no buffer recorded", label);
      incomplete.push_back (std::string ("the ") + label + " is missing");
      continue;
    }
    GstClockTimeDiff start = i < rec.start_offset.size () ? rec.start_offset[i]
                                                          : 0;
    GstClockTimeDiff end = i < rec.end_offset.size () ? rec.end_offset[i] : 0;
    say ("  %-15s %" G_GUINT64_FORMAT " buffers, %s, %" G_GUINT64_FORMAT
         " gap(s); starts %+.1f ms and ends %+.1f ms from the %s",
        label, o.frames, format_bytes (o.bytes).c_str (), o.gaps,
        (double) start / GST_MSECOND, (double) end / GST_MSECOND,
        rec.streams.front ().label.c_str ());
    // One buffer of the stream (its own duration, else its smallest step)
    // plus a millisecond of rounding at the start; the lead's frame period
    // plus 20 ms at the end.
    GstClockTime buffer = GST_CLOCK_TIME_IS_VALID (o.first_duration)
        ? o.first_duration
        : GST_CLOCK_TIME_IS_VALID (o.min_step) ? o.min_step
                                               : 0;
    GstClockTime frame = GST_CLOCK_TIME_IS_VALID (s.min_step) ? s.min_step : 0;
    if (start < 0 || start > (GstClockTimeDiff) (buffer + GST_MSECOND))
      incomplete.push_back (std::string ("the ") + label + " starts " +
          format_signed_seconds (start) + " from the key frame");
    if (std::llabs (end) > (long long) (frame + 20 * GST_MSECOND))
      incomplete.push_back (std::string ("the ") + label + " ends " +
          format_signed_seconds (end) + " from the " +
          rec.streams.front ().label);
  }
  for (size_t i = 0; i < rec.streams.size (); i++) {
    const FlowStats &o = rec.streams[i].stats;
    // A step far above the stream's own pace is a hole in the recording:
    // data pruned from the cache before this reader got to it.
    if (o.gaps > 0)
      incomplete.push_back (std::to_string (o.gaps) + " gap(s) in the " +
          rec.streams[i].label + ", the largest " +
          format_seconds (o.max_step) + " at " +
          format_signed_seconds (GST_CLOCK_DIFF (s.first_pts, o.step_at)) +
          " into the file (was the cache pruned ahead of the recording? "
          "a larger --max-size avoids that)");
  }
  int source = find_source (rec.source);
  if (source >= 0) {
    const Source &src = *sources_[source];
    for (const auto &stream : src.writer.streams ())
      if (guint64 discarded = stream->discarded ())
        incomplete.push_back ("the cache discarded " +
            std::to_string (discarded) + " buffer(s) of the " +
            stream->label () +
            " (out of order, without a timestamp or without room), so "
            "frames may be missing");
  }
  if (!problem.empty ()) {
    say ("  status          FAILED: %s", problem.c_str ());
    *status = EXIT_RUNTIME_FAILURE;
  } else if (!incomplete.empty ()) {
    std::string text;
    for (auto &t : incomplete)
      text += (text.empty () ? "" : "; ") + t;
    say ("  status          INCOMPLETE: %s", text.c_str ());
    *status = EXIT_RUNTIME_FAILURE;
  } else if (rec.stopped) {
    say ("  status          ok, stopped early by a request");
  } else if (s.last_pts + 2 * s.max_step < rec.seek_stop && source >= 0 &&
      sources_[source]->writer.done ()) {
    say ("  status          ok, ended early: the stream ended at %s after "
         "the trigger",
        format_signed_seconds (GST_CLOCK_DIFF (rec.trigger, s.last_pts))
            .c_str ());
  } else {
    say ("  status          ok");
  }
}

int
App::summary ()
{
  int status = EXIT_OK;
  while (!recordings_.empty ()) {
    keep_result (*recordings_.back ());
    events_.erase (recordings_.back ().get ());
    recordings_.pop_back ();
    recording_sources_.pop_back ();
  }
  say ("%s", "");
  say ("summary: %zu recording(s), %d trigger(s) skipped", results_.size (),
      skipped_);
  if (skipped_ > 0)
    status = EXIT_RUNTIME_FAILURE;
  for (auto &source : sources_) {
    const Depth depth = source->writer.lead ().depth ();
    say ("source %s: the cache held %s of it at the end (--keep %s)",
        source->given.name.c_str (), format_seconds (depth.span ()).c_str (),
        format_seconds (opt_.keep).c_str ());
    for (size_t i = 0; i < source->writer.streams ().size (); i++) {
      const Stream &st = *source->writer.streams ()[i];
      FlowStats w = st.stats ();
      guint64 discarded = st.discarded ();
      say ("  %-15s key %lu, %" G_GUINT64_FORMAT
           " buffers stored, %" G_GUINT64_FORMAT " discarded by the cache",
          st.label ().c_str (), st.key (),
          w.frames > discarded ? w.frames - discarded : 0, discarded);
    }
    if (source->writer.failed ())
      status = EXIT_RUNTIME_FAILURE;
  }
  if (full_count_ > 0)
    say ("  the cache was full %u time(s): stored data was removed by force; "
         "a larger --max-size keeps more",
        full_count_.load ());

  g_autoptr (GstDiscoverer) discoverer = gst_discoverer_new (10 * GST_SECOND,
      nullptr);
  std::sort (results_.begin (), results_.end (),
      [] (const RecordingResult &a, const RecordingResult &b) {
        return a.index < b.index;
      });
  for (auto &rec : results_)
    summarize (rec, discoverer, &status);
  if (viewer_) {
    FlowStats v = viewer_->stats ();
    say ("viewer: %" G_GUINT64_FORMAT " frames %s", v.frames,
        viewer_->on_display () ? "shown" : "counted (no display)");
  }
  return status;
}

void
App::size_cache ()
{
  // What a second of each stream costs in the cache, measured on what it
  // holds (overheads included), times the seconds to keep.
  double need = 0;
  for (auto &source : sources_)
    for (auto &st : source->writer.streams ()) {
      const Depth d = st->depth ();
      if (d.span () < GST_SECOND)
        return; // not measured yet
      need += d.bytes / ((double) d.span () / GST_SECOND) *
          ((double) opt_.keep / GST_SECOND);
    }
  need *= KEEP_MARGIN;
  const guint floor = std::min (ceiling_, MIN_MAX_SIZE);
  const guint target = need >= ceiling_ ? ceiling_
      : need <= floor                   ? floor
                                        : (guint) need;
  const guint current = max_size ();
  if (need > ceiling_ && !ceiling_told_) {
    ceiling_told_ = true;
    say ("cache max-size %s, the ceiling: %s would keep %s of every source "
         "(a larger --max-size allows it)",
        format_bytes (ceiling_).c_str (),
        format_bytes ((guint64) need).c_str (),
        format_seconds (opt_.keep).c_str ());
  }
  // Rates wander a little; only a real change resizes.
  if (target == current ||
      (target > floor && target < ceiling_ &&
          std::abs ((double) target - current) < current * 0.1))
    return;
  g_object_set (cache (), "max-size", target, nullptr);
  if (need <= ceiling_)
    say ("cache max-size %s: every source keeps %s at its measured rate",
        format_bytes (target).c_str (), format_seconds (opt_.keep).c_str ());
}

/* ----- network services ----- */

namespace {

// A trigger may name a moment a little ahead of this host's clock (the
// sender's clock runs ahead); further ahead is a mistake.
constexpr gint64 MAX_FUTURE_US = 5 * G_USEC_PER_SEC;

double
seconds_of (GstClockTimeDiff t)
{
  return (double) t / GST_SECOND;
}

} // namespace

Source *
App::source_of (const Recording &rec) const
{
  for (size_t i = 0; i < recordings_.size (); i++)
    if (recordings_[i].get () == &rec)
      return recording_sources_[i];
  return nullptr;
}

RecordingNotice
App::make_notice (const Recording &rec, const Source &source,
    const Event &event) const
{
  RecordingNotice n;
  const Timeline timeline (source.writer);
  n.index = rec.index ();
  n.source = source.given.name;
  g_autofree gchar *base = g_path_get_basename (rec.path ().c_str ());
  n.file = base;
  const char *dot = strrchr (base, '.');
  n.format = dot != nullptr ? dot + 1 : "";
  n.id = event.id;
  const GstClockTime at = GST_CLOCK_TIME_IS_VALID (event.stream_at)
      ? event.stream_at
      : rec.trigger ();
  if (event.has_at)
    n.at = event.at_us / 1e6;
  else if (timeline.valid ())
    n.at = timeline.wall_time (at) / 1e6;
  n.requested_start = n.at - seconds_of ((GstClockTimeDiff) event.pre);
  const GstClockTime stop = GST_CLOCK_TIME_IS_VALID (event.stop)
      ? event.stop
      : rec.seek_stop ();
  if (GST_CLOCK_TIME_IS_VALID (at) && GST_CLOCK_TIME_IS_VALID (stop))
    n.end = n.at + seconds_of (GST_CLOCK_DIFF (at, stop));

  auto stats = rec.stats ();
  FlowStats lead;
  if (!stats.empty ())
    lead = stats.front ().stats;
  if (event.clip) {
    const ClipProbe::Facts clip = event.clip->facts ();
    lead.frames -= std::min (lead.frames, clip.clipped);
    if (GST_CLOCK_TIME_IS_VALID (clip.last_end))
      lead.last_end = clip.last_end;
  }
  if (lead.frames > 0) {
    // On the stream's own time line, where it is exact: the first frame
    // against the start asked for.
    const GstClockTimeDiff error = GST_CLOCK_DIFF ((GstClockTimeDiff) at,
                                       (GstClockTimeDiff) lead.first_pts) +
        (GstClockTimeDiff) event.pre;
    n.preroll_error = seconds_of (error);
    n.first_frame = n.requested_start + n.preroll_error;
    n.duration = seconds_of (GST_CLOCK_DIFF (lead.first_pts, lead.last_end));
    n.frames = lead.frames;
  }
  for (auto &st : stats)
    n.gaps += st.stats.gaps;
  for (const auto &st : source.writer.streams ())
    n.discarded += st->discarded ();

  if (!rec.done ())
    n.status = "recording";
  else if (rec.failed ())
    n.status = "failed", n.error = rec.error ();
  else if (n.frames == 0)
    n.status = "failed", n.error = "no frame was recorded";
  else if (event.partial)
    n.status = "partial";
  else if (n.gaps > 0)
    n.status = "incomplete";
  else
    n.status = "ok";
  return n;
}

// The event a recording was made for; a recording of the command line's
// own triggers has the command line's pre and post.
Event
App::event_of (const Recording &rec) const
{
  auto it = events_.find (&rec);
  if (it != events_.end ())
    return it->second;
  Event event;
  event.pre = opt_.pre;
  event.post = opt_.post;
  return event;
}

void
App::notify (const Recording &rec)
{
  const Source *source = source_of (rec);
  if (source == nullptr)
    return;
  notices_.push_back (make_notice (rec, *source, event_of (rec)));
  if (mqtt_)
    mqtt_->publish_notice (notices_.back ());
}

std::vector<RecordingNotice>
App::recording_notices () const
{
  std::vector<RecordingNotice> out = notices_;
  for (size_t i = 0; i < recordings_.size (); i++) {
    const Recording &rec = *recordings_[i];
    if (rec.done ())
      continue;
    out.push_back (make_notice (rec, *recording_sources_[i], event_of (rec)));
  }
  return out;
}

std::vector<SourceStatus>
App::source_status () const
{
  std::vector<SourceStatus> out;
  for (auto &source : sources_) {
    const Writer &w = source->writer;
    SourceStatus s;
    s.name = source->given.name;
    s.running = w.running ();
    for (size_t i = 0; i < w.streams ().size (); i++) {
      const Stream &st = *w.streams ()[i];
      const FlowStats f = st.stats ();
      const Depth d = st.depth ();
      StreamStatus ss;
      ss.label = st.label ();
      ss.media = media_name (st.media ());
      ss.caps = st.caps_text ();
      ss.key = st.key ();
      ss.discarded = st.discarded ();
      ss.stored = f.frames > ss.discarded ? f.frames - ss.discarded : 0;
      ss.cached_bytes = d.bytes;
      ss.cached_seconds = seconds_of ((GstClockTimeDiff) d.span ());
      if (&st == &w.lead ())
        s.depth_seconds = ss.cached_seconds;
      s.depth_bytes += d.bytes;
      s.stored += ss.stored;
      s.discarded += ss.discarded;
      if (f.frames > 1 && GST_CLOCK_TIME_IS_VALID (f.first_pts) &&
          f.last_pts > f.first_pts)
        s.bitrate += f.bytes * 8.0 / seconds_of (f.last_pts - f.first_pts);
      s.streams.push_back (ss);
    }
    for (size_t i = 0; i < recordings_.size (); i++)
      if (recording_sources_[i] == source.get () && recordings_[i]->running ())
        s.readers++;
    if (viewer_ && viewer_->running () && source == sources_.front ())
      s.readers++;
    if (web_)
      s.readers += web_->readers (s.name);
    for (auto &n : notices_) {
      if (n.source != s.name)
        continue;
      if (n.status == "failed")
        s.failed++;
      else
        s.recordings++;
    }
    out.push_back (s);
  }
  return out;
}

CacheStatus
App::cache_status () const
{
  CacheStatus c;
  c.size = cache_size ();
  c.max_size = max_size ();
  g_autofree gchar *directory = nullptr;
  g_object_get (cache (), "directory", &directory, nullptr);
  c.directory = directory != nullptr ? directory : "";
  return c;
}

void
App::extend (Recording &rec, const Source &source, Event &event,
    GstClockTime stop)
{
  if (!GST_CLOCK_TIME_IS_VALID (stop) || stop <= event.stop)
    return;
  // Every reader of the recording gets the new end on its own time line;
  // a seek without a start leaves it reading where it is.
  const Writer &w = source.writer;
  const GstClockTime run_stop = w.lead ().to_running_time (stop);
  rec.end_moved ();
  g_autoptr (GstIterator) it =
      gst_bin_iterate_sources (GST_BIN (rec.element ()));
  g_auto (GValue) item = G_VALUE_INIT;
  while (gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
    auto *src = GST_ELEMENT (g_value_get_object (&item));
    gulong key = 0;
    g_object_get (src, "key", &key, nullptr);
    GstClockTime s_stop = stop;
    for (auto &st : w.streams ())
      if (st->key () == key && st.get () != &w.lead ()) {
        s_stop = st->from_running_time (run_stop);
        if (!GST_CLOCK_TIME_IS_VALID (s_stop))
          s_stop = stop;
      }
    gst_element_send_event (src,
        gst_event_new_seek (1.0, GST_FORMAT_TIME, (GstSeekFlags) 0,
            GST_SEEK_TYPE_NONE, -1, GST_SEEK_TYPE_SET, (gint64) s_stop));
    g_value_reset (&item);
  }
  say ("recording %d (%s) extended to %s", rec.index (), event.id.c_str (),
      stream_time (source, stop).c_str ());
  event.stop = stop;
}

bool
App::request_trigger (const TriggerRequest &request,
    std::vector<RecordingNotice> *records, std::string *error)
{
  if (stopping_) {
    *error = "the recorder is stopping";
    return false;
  }
  std::vector<Source *> targets;
  if (request.source == "all") {
    for (auto &s : sources_)
      targets.push_back (s.get ());
  } else {
    int i = find_source (request.source);
    if (i < 0) {
      *error = "no source named '" + request.source + "'";
      return false;
    }
    targets.push_back (sources_[i].get ());
  }
  Event event;
  event.id = request.id;
  event.format = request.format;
  event.pre = request.has_pre ? request.pre : opt_.pre;
  event.post = request.has_post ? request.post : opt_.post;
  event.has_at = request.has_at;
  const gint64 now_us = g_get_real_time ();
  if (request.has_at && request.at_us > now_us + MAX_FUTURE_US) {
    *error = "\"at\" lies " +
        format_seconds ((request.at_us - now_us) * GST_USECOND) +
        " ahead of this host's clock";
    return false;
  }
  event.at_us = request.has_at ? request.at_us : now_us;

  // Every source is checked before any recording starts: a refused
  // request changes nothing.
  for (Source *source : targets) {
    const Writer &w = source->writer;
    const char *name = source->given.name.c_str ();
    if (!GST_CLOCK_TIME_IS_VALID (w.now ()) || !w.negotiated () || w.done ()) {
      *error = std::string ("the source ") + name + " holds no frames now";
      return false;
    }
    if (!request.has_at)
      continue;
    const GstClockTime at = Timeline (w).stream_time (event.at_us);
    const Depth d = w.lead ().depth ();
    if (!GST_CLOCK_TIME_IS_VALID (at) ||
        (d.known () && at + event.post < d.oldest_pts)) {
      *error =
          std::string ("the event is older than what the cache holds of ") +
          name + " (" + format_seconds (d.span ()) + ")";
      return false;
    }
  }

  for (Source *source : targets) {
    const Writer &w = source->writer;
    Recording *running = nullptr;
    if (!event.id.empty ())
      for (size_t i = 0; i < recordings_.size (); i++) {
        auto it = events_.find (recordings_[i].get ());
        if (recording_sources_[i] == source && recordings_[i]->running () &&
            it != events_.end () && it->second.id == event.id) {
          // Past its end it is finalising: a new file then.
          auto stats = recordings_[i]->stats ();
          if (stats.empty () || stats.front ().stats.last_pts < it->second.stop)
            running = recordings_[i].get ();
        }
      }
    if (running != nullptr) {
      Event &e = events_[running];
      const GstClockTime at = event.has_at
          ? Timeline (w).stream_time (event.at_us)
          : w.now ();
      extend (*running, *source, e, at + event.post);
      records->push_back (make_notice (*running, *source, e));
      continue;
    }
    std::string why = request.origin +
        (event.id.empty () ? "" : " " + event.id);
    Recording *rec = record (*source, why.c_str (), &event);
    if (rec == nullptr) {
      *error = std::string ("the recording of ") + source->given.name +
          " did not start";
      return false;
    }
    records->push_back (make_notice (*rec, *source, events_[rec]));
  }
  return true;
}

bool
App::request_stop (const TriggerRequest &request,
    std::vector<RecordingNotice> *records, std::string *error)
{
  if (request.id.empty ()) {
    *error = "a stop names the recording by its \"id\"";
    return false;
  }
  for (size_t i = 0; i < recordings_.size (); i++) {
    Source *source = recording_sources_[i];
    auto it = events_.find (recordings_[i].get ());
    if (it == events_.end () || it->second.id != request.id ||
        !recordings_[i]->running () ||
        (request.source != "all" && source->given.name != request.source))
      continue;
    say ("recording %d (%s) stopped by %s", recordings_[i]->index (),
        request.id.c_str (), request.origin.c_str ());
    recordings_[i]->send_eos ();
    it->second.stopped = true;
    records->push_back (make_notice (*recordings_[i], *source, it->second));
  }
  if (records->empty ()) {
    *error = "no recording with the id '" + request.id + "' is running";
    return false;
  }
  return true;
}

bool
App::start_mqtt ()
{
  MqttOptions mqtt;
  mqtt.url = opt_.mqtt_url;
  mqtt.prefix = opt_.mqtt_prefix;
  mqtt.user = opt_.mqtt_user;
  mqtt.cafile = opt_.mqtt_cafile;
  mqtt.certfile = opt_.mqtt_certfile;
  mqtt.keyfile = opt_.mqtt_keyfile;
  if (!valid_topic_prefix (mqtt.prefix)) {
    complain ("invalid value '%s' for --mqtt-prefix: expected topic levels "
              "without + or #",
        mqtt.prefix.c_str ());
    return false;
  }
  if (!opt_.mqtt_password_file.empty ()) {
    g_autoptr (GError) err = nullptr;
    if (!read_token_file (opt_.mqtt_password_file, &mqtt.password, &err)) {
      complain ("invalid value '%s' for --mqtt-password-file: cannot read a "
                "password from it",
          opt_.mqtt_password_file.c_str ());
      return false;
    }
  } else if (g_getenv (MQTT_PASSWORD_ENV) != nullptr) {
    mqtt.password = g_getenv (MQTT_PASSWORD_ENV);
  }
  if (!mqtt.password.empty () && mqtt.user.empty ()) {
    complain ("a password for the broker needs --mqtt-user");
    return false;
  }
  std::vector<std::string> names;
  for (auto &s : sources_)
    names.push_back (s->given.name);
  mqtt_ = std::make_unique<MqttService> ();
  g_autoptr (GError) err = nullptr;
  if (!mqtt_->start (
          mqtt, this, names,
          [this] (const std::string &line) { say ("%s", line.c_str ()); },
          &err)) {
    complain ("%s", err->message);
    mqtt_.reset ();
    return false;
  }
  say ("mqtt: %s, topics %s/SOURCE/trigger and %s/all/trigger",
      opt_.mqtt_url.c_str (), mqtt.prefix.c_str (), mqtt.prefix.c_str ());
  return true;
}

/* ----- run ----- */

int
App::run ()
{
  loop_ = g_main_loop_new (nullptr, FALSE);
  stdout_tty_ = isatty (STDOUT_FILENO);
  container_ = find_container (opt_.format);

  gulong key = opt_.key;
  for (auto &option : opt_.sources) {
    auto source = std::make_unique<Source> ();
    source->given = option;
    if (source->given.description.empty ())
      source->given.description = Writer::default_source (opt_.audio);
    g_autoptr (GError) err = nullptr;
    if (G_MAXULONG - key < 64 ||
        !source->writer.build (source->given.description, key, &err)) {
      if (err != nullptr)
        complain ("source %s: %s", option.name.c_str (), err->message);
      else
        complain ("--key %lu leaves no room for the keys of every stream",
            opt_.key);
      return EXIT_USAGE;
    }
    key += source->writer.streams ().size ();
    sources_.push_back (std::move (source));
  }
  {
    g_autoptr (GError) err = nullptr;
    if (!prepare_output (opt_, &err)) {
      complain ("%s", err->message);
      return EXIT_USAGE;
    }
  }

  GObject *c = cache ();
  // The cache is rewritten all the time: in RAM it wears no SSD or SD
  // card, and it is gone after a crash as it should be.
  if (opt_.directory.empty () &&
      g_file_test (RAM_DIRECTORY, G_FILE_TEST_IS_DIR) &&
      access (RAM_DIRECTORY, W_OK | X_OK) == 0)
    opt_.directory = RAM_DIRECTORY;
  ceiling_ = opt_.max_size_set ? opt_.max_size : DEFAULT_CEILING;
  // Without --max-size, half of the free room where the cache lives (a
  // container's /dev/shm may be small).
  std::string where = opt_.directory;
  if (where.empty ()) {
    gchar *current = nullptr;
    g_object_get (c, "directory", &current, nullptr);
    where = current ? current : "/tmp";
    g_free (current);
  }
  struct statvfs room = {};
  if (!opt_.max_size_set && statvfs (where.c_str (), &room) == 0) {
    const guint64 half = (guint64) room.f_bavail * room.f_frsize / 2;
    if (half < ceiling_)
      ceiling_ = (guint) half;
  }
  g_object_set (c, "max-size", std::min (ceiling_, MIN_MAX_SIZE), nullptr);
  if (!opt_.directory.empty ())
    g_object_set (c, "directory", opt_.directory.c_str (), nullptr);
  full_handler_ = g_signal_connect (c, "full", G_CALLBACK (on_full), this);

  g_autofree gchar *directory = nullptr;
  g_object_get (c, "directory", &directory, nullptr);
  say ("caching in %s (max-size %s), pre %s, post %s, recording to %s",
      directory ? directory : "(none)", format_bytes (max_size ()).c_str (),
      format_seconds (opt_.pre).c_str (), format_seconds (opt_.post).c_str (),
      container_->name);
  for (auto &source : sources_) {
    std::string keys;
    for (auto &s : source->writer.streams ())
      keys += (keys.empty () ? "" : ", ") + s->label () + " key " +
          std::to_string (s->key ());
    say ("source %s (%s): %s", source->given.name.c_str (), keys.c_str (),
        source->given.description.c_str ());
  }

  // Serving RTSP keeps the program running, but the default trigger still
  // records as --help says; only --interactive waits for its triggers.
  if (!opt_.interactive && opt_.triggers.empty ())
    opt_.triggers.push_back ({ opt_.pre + 2 * GST_SECOND, -1 });

  for (auto &source : sources_) {
    Source *s = source.get ();
    if (!s->writer.start ()) {
      complain ("the source %s cannot start: %s", s->given.name.c_str (),
          s->writer.error ().c_str ());
      return EXIT_RUNTIME_FAILURE;
    }
    // Bus messages are dispatched by the main loop, so nothing is missed by
    // connecting only now; a failed start is reported just above instead.
    s->writer.on_done = [this, s] () { writer_done (*s); };
    if (!s->writer.live ())
      complain ("warning: the source %s is not live, so it is stored as fast "
                "as it is produced and trigger times do not match its "
                "timeline (make it live, e.g. with is-live=true or identity "
                "sync=true)",
          s->given.name.c_str ());
  }
  start_us_ = g_get_monotonic_time ();

  if (opt_.viewer) {
    viewer_ = std::make_unique<Viewer> ();
    if (!viewer_->start (sources_.front ()->writer.lead ().key (),
            opt_.max_lag)) {
      complain ("the viewer cannot start: %s", viewer_->error ().c_str ());
      viewer_.reset ();
    } else {
      viewer_->on_done = [this] () { viewer_done (); };
      say ("viewer: %s, max-lag-time %s",
          viewer_->on_display () ? "on the display" : "counting frames",
          format_seconds (opt_.max_lag).c_str ());
    }
  }

  if (opt_.rtsp_port != 0) {
    rtsp_ = std::make_unique<RtspService> ();
    std::vector<std::string> names;
    std::vector<const Writer *> writers;
    g_autoptr (GError) err = nullptr;
    for (auto &s : sources_) {
      names.push_back (s->given.name);
      writers.push_back (&s->writer);
    }
    if (!rtsp_->start (
            opt_.rtsp_port, names, writers,
            [this] (const std::string &line) {
              say ("%s (readers hold %s)", line.c_str (),
                  format_bytes (usage_bytes ()).c_str ());
            },
            &err)) {
      complain ("%s", err->message);
      rtsp_.reset ();
      for (auto &s : sources_)
        s->writer.stop ();
      return EXIT_USAGE;
    }
    for (auto &name : names)
      say ("rtsp: rtsp://127.0.0.1:%u/%s live, rtsp://127.0.0.1:%u/%s"
           "?start=-10 from 10 s ago",
          opt_.rtsp_port, name.c_str (), opt_.rtsp_port, name.c_str ());
  }

  if (opt_.http_port != 0) {
    http_ = std::make_unique<HttpServer> ();
    HttpOptions http;
    http.port = opt_.http_port;
    http.address = opt_.http_address;
    http.token_file = opt_.http_token_file;
    g_autoptr (GError) err = nullptr;
    if (!http_->start (http, this, &err)) {
      complain ("%s", err->message);
      http_.reset ();
      if (rtsp_)
        rtsp_->stop ();
      for (auto &s : sources_)
        s->writer.stop ();
      return EXIT_USAGE;
    }
    say ("http: %s/api/sources%s", http_->base_url ().c_str (),
        http_->needs_token () ? " (bearer token required)" : "");
    web_ = std::make_unique<WebService> ();
    std::vector<std::string> names;
    std::vector<const Writer *> writers;
    for (auto &s : sources_) {
      names.push_back (s->given.name);
      writers.push_back (&s->writer);
    }
    web_->start (http_.get (), names, writers,
        [this] (const std::string &line) { say ("%s", line.c_str ()); });
    say ("web: %s/ shows every source, %s/watch?source=%s plays one",
        http_->base_url ().c_str (), http_->base_url ().c_str (),
        names.front ().c_str ());
  }

  if (!opt_.mqtt_url.empty () && !start_mqtt ()) {
    web_.reset ();
    http_.reset ();
    if (rtsp_)
      rtsp_->stop ();
    for (auto &s : sources_)
      s->writer.stop ();
    return EXIT_USAGE;
  }

  sigint_source_ = g_unix_signal_add (SIGINT, on_sigint, this);
  sigterm_source_ = g_unix_signal_add (SIGTERM, on_sigint, this);
  sigusr1_source_ = g_unix_signal_add (SIGUSR1, on_sigusr1, this);
  watch_input ();
  if (GST_CLOCK_TIME_IS_VALID (opt_.run_time))
    run_time_source_ = g_timeout_add ((guint) (opt_.run_time / GST_MSECOND),
        on_run_time, this);
  progress_source_ = g_timeout_add (PROGRESS_MS, on_progress, this);

  if (keeps_running ())
    say ("running: %sSIGUSR1 (kill -USR1 %d) triggers a recording; %s",
        stdin_tty_             ? "any key or "
            : opt_.interactive ? "a line on the input (a source's "
                                 "name, or empty for all) or "
                               : "",
        (int) getpid (),
        stdin_tty_ ? "q or Ctrl-C stops" : "\"q\" or Ctrl-C stops");
  else if (stdin_tty_)
    say ("running: any key or SIGUSR1 also triggers a recording; q stops");
  schedule_next_trigger ();

  g_main_loop_run (loop_);
  if (mqtt_)
    mqtt_->stop ();
  if (web_)
    web_->stop ();

  g_source_remove (progress_source_);
  progress_source_ = 0;
  clear_progress ();
  restore_terminal ();
  if (exit_status_ != EXIT_OK)
    return exit_status_;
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
  g_autoptr (GError) err = nullptr;
  if (!parse_options (&argc, &argv, options, &err)) {
    fprintf (stderr, "cache-recorder: %s\n", err->message);
    fprintf (stderr, "Try 'cache-recorder --help' for more information.\n");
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
