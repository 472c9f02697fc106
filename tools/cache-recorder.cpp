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
//
// This file holds the run itself: its sources, triggers, recordings and
// stopping. What it writes, reads, serves and sums up has a file of its
// own each (recorder-console, -input, -services, -summary...).
#include "gstcacheplugin.h"
#include "recorder-cache-size.h"
#include "recorder-clip.h"
#include "recorder-console.h"
#include "recorder-depth.h"
#include "recorder-events.h"
#include "recorder-input.h"
#include "recorder-notices.h"
#include "recorder-options.h"
#include "recorder-pipelines.h"
#include "recorder-progress.h"
#include "recorder-recordings.h"
#include "recorder-services.h"
#include "recorder-source.h"
#include "recorder-summary.h"
#include "recorder-timeline.h"
#include "recorder-triggers.h"

#include <gst/pbutils/pbutils.h>

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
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
// This tick also paces check_caps() and, on each fourth tick, the sizing of the cache, so a change
// here shifts those too.
constexpr guint PROGRESS_MS = 500;

// Holds one run, driven by the main loop. Keys, input lines, timers, signals and network requests
// lead through record() to start_recording(), and pipelines report their end through on_done
// callbacks. An orderly end goes through begin_stop(), which sends the ends of stream, and
// maybe_finish(), which quits the loop once nothing runs; force_stop() is the short cut that waits
// for nothing.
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
    out_.complain ("%s", line.c_str ());
  }

private:
  // Starting: each step tells what failed, and run() returns its status.
  int build_sources ();
  void announce ();
  bool start_writers ();
  void start_viewer ();
  void watch_events ();
  void say_running ();
  int finish ();

  void schedule_next_trigger ();
  // Records the source of that index, or every source for -1.
  void trigger (int source, const char *why);
  Recording *record (Source &source, const char *why,
      const Event *event = nullptr);
  Recording *start_recording (Source &source, const char *why,
      const Event *event);
  // The network's trigger for one source: extends the running recording
  // of its id, else starts one.
  bool trigger_source (Source &source, const TriggerRequest &request,
      const Event &event, std::vector<RecordingNotice> *records,
      std::string *error);
  bool request_targets (const std::string &name, std::vector<Source *> *targets,
      std::string *error);
  void extend (Recording &rec, const Source &source, Event &event,
      GstClockTime stop);
  std::string next_path (const Source &source, int index,
      const Container &container);
  void recording_done (Recording &recording);
  // Keeps and publishes the notice of a finalised recording.
  void notify (const Recording &recording);
  static gboolean on_release (gpointer data);
  std::string stream_time (const Source &source, GstClockTime t) const;
  int find_source (const std::string &name) const;
  bool check_caps ();
  void writer_done (Source &source);
  void source_failed (Source &source);
  // Drops the timed triggers not yet due; returns how many.
  size_t drop_timed_triggers ();
  void viewer_done ();
  bool writing () const;
  bool all_writers_done () const;
  int deferred () const;
  void maybe_finish ();
  void begin_stop (const char *reason);
  void force_stop ();
  void progress ();
  int summary ();
  GstClockTime elapsed () const;
  // The cache is reached through the first source's writer, so this may be called only after
  // build_sources() has stored a source and before sources_ is cleared.
  GObject *cache () const { return sources_.front ()->writer.cache (); }
  // True when an option keeps the program open for further requests. Then neither the last timed
  // trigger nor the end of the sources stops the run; a failed source still does.
  bool keeps_running () const
  {
    return opt_.interactive || opt_.rtsp_port != 0 || opt_.http_port != 0 ||
        !opt_.mqtt_url.empty ();
  }

  void on_key (char key);
  void input_line (const std::string &line);

  static gboolean on_trigger_timeout (gpointer data);
  static gboolean on_deferred_trigger (gpointer data);
  static gboolean on_run_time (gpointer data);
  static gboolean on_grace (gpointer data);
  static gboolean on_force (gpointer data);
  static gboolean on_progress (gpointer data);
  static gboolean on_sigint (gpointer data);
  static gboolean on_sigusr1 (gpointer data);
  static void on_full (GObject *cache, gpointer data);

  Options opt_;
  Console out_;
  Input input_;
  CacheSizer sizer_;
  const Container *container_ = nullptr;
  GMainLoop *loop_ = nullptr;
  Sources sources_;
  Recordings recordings_;
  // The notices of the finalised recordings, oldest first.
  std::vector<RecordingNotice> notices_;
  std::unique_ptr<Viewer> viewer_;
  Services services_ { out_ };

  gint64 start_us_ = 0;
  size_t next_timed_ = 0; // index into opt_.triggers
  int triggered_ = 0;     // recordings started, the number of the last
  guint trigger_source_ = 0;
  guint deferred_source_ = 0;
  // While this is set, finished recordings wait for their release and maybe_finish() does not quit
  // the loop.
  guint release_source_ = 0;
  int skipped_ = 0;           // triggers that never became recordings
  int exit_status_ = EXIT_OK; // a usage problem found while running
  guint run_time_source_ = 0;
  guint grace_source_ = 0;
  guint force_source_ = 0;
  guint progress_source_ = 0;
  guint sigint_source_ = 0, sigterm_source_ = 0, sigusr1_source_ = 0;
  gulong full_handler_ = 0;
  // Atomic because on_full() counts on a streaming thread while the main thread reads it for the
  // progress line and the summary.
  std::atomic<guint> full_count_ { 0 };

  // Set once by begin_stop() and not cleared again. From then on triggers are refused, and
  // maybe_finish() looks for pipelines still running instead of triggers still to come.
  bool stopping_ = false;
  // Set by force_stop(); finish() then reports a runtime failure whatever the summary found.
  bool forced_ = false;
  guint ticks_ = 0;
};

// Also runs after a start that failed half way, so each step copes with parts that were never set
// up.
App::~App ()
{
  // The timers and signal watches carry this object as their data, so they go before the members
  // their callbacks use.
  for (guint *id : { &trigger_source_, &deferred_source_, &run_time_source_,
           &release_source_, &grace_source_, &force_source_, &progress_source_,
           &sigint_source_, &sigterm_source_, &sigusr1_source_ })
    if (*id != 0)
      g_source_remove (*id);
  input_.restore ();
  services_.close ();
  recordings_.clear ();
  viewer_.reset ();
  // The handler holds a pointer to this object, and cache() needs the first source, so it is
  // disconnected before the sources are cleared.
  if (full_handler_ != 0)
    g_signal_handler_disconnect (cache (), full_handler_);
  sources_.clear ();
  if (loop_ != nullptr)
    g_main_loop_unref (loop_);
}

// Time since the writers started, in nanoseconds. The monotonic clock keeps timed triggers in
// place when the wall clock is set.
GstClockTime
App::elapsed () const
{
  return (GstClockTime) (g_get_monotonic_time () - start_us_) * GST_USECOND;
}

// Returns -1 for an unknown name. To trigger() a -1 means every source, so a caller has to test
// the result before passing it on.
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
  // Without a first frame there is no origin to count from, so the time is told as it stands.
  if (!GST_CLOCK_TIME_IS_VALID (t) || !GST_CLOCK_TIME_IS_VALID (origin))
    return format_seconds (t);
  // The difference is signed because a recording may be asked to start before the first frame:
  // with an origin of 1000 s, a time of 995 s is told as -5 s.
  return format_signed_seconds (GST_CLOCK_DIFF (origin, t));
}

/* ----- triggers ----- */

void
App::schedule_next_trigger ()
{
  // One timer is armed at a time, and on_trigger_timeout() arms the next. The list is taken in its
  // own order, so an entry earlier than the one before it fires right after that one.
  trigger_source_ = 0;
  if (stopping_ || next_timed_ >= opt_.triggers.size ())
    return;
  GstClockTime at = opt_.triggers[next_timed_].at;
  GstClockTime now = elapsed ();
  // Rounded up so that the timer does not fire early: 1.5 ms to go become 2 ms. A time already
  // past gives 0, where the unsigned difference would wrap to a huge delay.
  guint ms = at > now ? (guint) ((at - now + GST_MSECOND - 1) / GST_MSECOND)
                      : 0;
  trigger_source_ = g_timeout_add (ms, on_trigger_timeout, this);
}

gboolean
App::on_trigger_timeout (gpointer data)
{
  auto *self = static_cast<App *> (data);
  // This source ends with the callback. With the id cleared, a stop begun inside trigger() does
  // not try to remove it in drop_timed_triggers().
  self->trigger_source_ = 0;
  int source = self->opt_.triggers[self->next_timed_].source;
  // Moved on before the trigger runs: a stop begun in there counts the entries from next_timed_ on
  // as skipped, and this one must not be among them.
  self->next_timed_++;
  self->trigger (source, "timed");
  self->schedule_next_trigger ();
  return G_SOURCE_REMOVE;
}

// Runs every 20 ms while a source has triggers from before its first frames. Each source is
// settled by itself: recorded once it has a time and caps, counted as skipped if the run is
// stopping or its writer is done, else left for the next round.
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
  // Cleared only when no source waits any more, so that record() does not add a second timer
  // beside this one. The triggers just settled may have been the last thing the run waited for,
  // hence the call that follows.
  self->deferred_source_ = 0;
  self->maybe_finish ();
  return G_SOURCE_REMOVE;
}

std::string
App::next_path (const Source &source, int index, const Container &container)
{
  g_autoptr (GDateTime) now = g_date_time_new_now_local ();
  g_autofree gchar *stamp = g_date_time_format (now, "%Y%m%d-%H%M%S");
  // Within a run the index keeps names apart. A file from another run can still have the same
  // name, and then -2, -3 and so on are put before the extension until one is free.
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
  // A trigger ignored here is not added to skipped_, which would turn the exit status into a
  // failure.
  if (stopping_) {
    out_.say ("ignoring the %s trigger: stopping", why);
    return;
  }
  for (size_t i = 0; i < sources_.size (); i++)
    if (source < 0 || (size_t) source == i)
      record (*sources_[i], why);
}

// Returns null when no recording runs as a result: the trigger was deferred, a source does not fit
// the container, or the pipeline did not start. A deferred trigger is kept as a mere count, so it
// is recorded later with the default pre and post, at the time of that moment.
Recording *
App::record (Source &source, const char *why, const Event *event)
{
  const Writer &writer = source.writer;
  if (!GST_CLOCK_TIME_IS_VALID (writer.now ()) || !writer.negotiated ()) {
    // Nothing is stored yet: the recording starts with the first frames.
    // (Requests from the network are refused before they get here.)
    out_.say ("trigger (%s) of %s before its first frames: waiting for them",
        why, source.given.name.c_str ());
    source.deferred++;
    if (deferred_source_ == 0)
      deferred_source_ = g_timeout_add (20, on_deferred_trigger, this);
    return nullptr;
  }
  if (!check_caps ())
    return nullptr;
  return start_recording (source, why, event);
}

// Registers a recording, fills in its event and starts it. Without an event it is placed at the
// writer's present time with the configured pre, post and container; an event brings its own pre
// and post, and may bring a time and a format.
Recording *
App::start_recording (Source &source, const char *why, const Event *event)
{
  const Writer &writer = source.writer;
  const Container *container = container_;
  GstClockTime at = writer.now (), pre = opt_.pre, post = opt_.post;
  if (event != nullptr) {
    // The result is dereferenced below, so an event has to carry a format that find_container()
    // knows.
    if (!event->format.empty ())
      container = find_container (event->format);
    if (event->has_at)
      at = Timeline (writer).stream_time (event->at_us);
    pre = event->pre;
    post = event->post;
  }
  // Counted before the start, so a recording that fails to start uses up its number too, and
  // maybe_finish() can tell that a trigger came.
  const int index = ++triggered_;
  auto recording = std::make_unique<Recording> (index,
      next_path (source, index, *container), at, pre, post);
  Recording &rec = *recording;
  // The list takes over the recording, while rec goes on referring to the same object. The event
  // is a reference into the held entry, so the lines below fill in what notices are later made
  // from.
  Event &e = recordings_.add (std::move (recording), source).event;
  if (event != nullptr)
    e = *event;
  e.pre = pre;
  e.post = post;
  e.stream_at = at;
  // Kept as the end asked for so far; extend() compares later requests with it.
  e.stop = rec.seek_stop ();
  const Depth depth = writer.lead ().depth ();
  // Partial means that the start asked for lies before the oldest stored frame. The first test
  // guards the unsigned subtraction: 3 s minus a pre of 10 s would wrap to a huge time and look
  // stored. An invalid time is the largest value and slips through both tests, so it has a test of
  // its own.
  e.partial = depth.known () &&
      (at < pre || at - pre < depth.oldest_pts ||
          !GST_CLOCK_TIME_IS_VALID (at));
  out_.say ("trigger %d (%s) at %s of %s: recording %s to %s into %s", index,
      why, stream_time (source, at).c_str (), source.given.name.c_str (),
      stream_time (source, rec.seek_start ()).c_str (),
      stream_time (source, rec.seek_stop ()).c_str (), rec.path ().c_str ());

  if (!rec.start (writer, *container)) {
    out_.complain ("recording %d failed to start: %s", index,
        rec.error ().c_str ());
    // The notice needs the held entry, so it is made before the release; rec must not be used
    // after that.
    notify (rec);
    recordings_.release (rec);
    maybe_finish ();
    return nullptr;
  }
  // Connected only after a start that worked, so a failed start is dealt with once, in the branch
  // above.
  rec.on_done = [this, &rec] () { recording_done (rec); };
  // The probe is an extra: if it cannot attach, the pointer is dropped and the recording goes on
  // without it.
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
    // Marked before the check so that a source is judged once, though each progress tick and each
    // trigger come through here.
    source->checked = true;
    std::string problem = check_container (*container_, source->writer);
    if (!problem.empty ()) {
      out_.complain ("source %s: %s; choose another --format or encoder",
          source->given.name.c_str (), problem.c_str ());
      // finish() returns this status in place of the summary's.
      exit_status_ = EXIT_USAGE;
      begin_stop ("a source cannot be recorded");
      return false;
    }
  }
  return true;
}

gboolean
App::on_release (gpointer data)
{
  auto *self = static_cast<App *> (data);
  // Cleared first, because maybe_finish() does not quit the loop while a release is pending.
  self->release_source_ = 0;
  self->recordings_.release_done ();
  self->maybe_finish ();
  return G_SOURCE_REMOVE;
}

// Tells the outcome, keeps the notice and leaves the release to an idle callback. One callback
// releases whatever is done by then, so a second recording that ends before it has run queues no
// other.
void
App::recording_done (Recording &rec)
{
  auto stats = rec.stats ();
  if (rec.failed ())
    out_.complain ("recording %d failed: %s", rec.index (),
        rec.error ().c_str ());
  else
    out_.say ("recording %d finished: %s, %" G_GUINT64_FORMAT " frames",
        rec.index (), rec.path ().c_str (),
        stats.empty () ? 0 : stats.front ().stats.frames);
  notify (rec);
  // The pipeline is released from the main loop, not from inside its own
  // bus handler.
  if (release_source_ == 0)
    release_source_ = g_idle_add (on_release, this);
}

void
App::source_failed (Source &source)
{
  out_.complain ("the source %s failed: %s", source.given.name.c_str (),
      source.writer.error ().c_str ());
  // Nothing more will be stored, and the stored streams are not marked
  // as ended: end the source's recordings where they are so that their
  // files are finalised.
  recordings_.end_of (source);
  // The viewer reads the first source alone, so the failure of another one leaves it running.
  if (viewer_ && &source == sources_.front ().get ())
    viewer_->send_eos ();
}

size_t
App::drop_timed_triggers ()
{
  // Moving the index to the end of the list makes a second call find nothing, so writer_done() and
  // then begin_stop() do not count the same triggers twice. With 5 triggers and 2 fired, the first
  // call returns 3 and the next 0.
  const size_t pending = opt_.triggers.size () - next_timed_;
  skipped_ += (int) pending;
  next_timed_ = opt_.triggers.size ();
  if (trigger_source_ != 0) {
    g_source_remove (trigger_source_);
    trigger_source_ = 0;
  }
  return pending;
}

// Called when a writer has ended, by failure or at the end of its stream. A single failed source
// stops the run; sources that simply end stop it when the last one is done, unless an option keeps
// the program open.
void
App::writer_done (Source &source)
{
  Writer &writer = source.writer;
  if (writer.failed ())
    source_failed (source);
  else if (!stopping_)
    out_.say ("the source %s ended at %s of the stream",
        source.given.name.c_str (),
        stream_time (source, writer.now ()).c_str ());
  const bool all_done = all_writers_done ();
  if (!stopping_ && all_done) {
    // A timed trigger that comes after the streams' end would not record
    // the moment it names; skip it rather than pretend.
    const size_t pending = opt_.triggers.size () - next_timed_;
    if (pending > 0)
      out_.say ("%zu timed trigger(s) skipped: the sources ended before "
                "their time",
          pending);
    drop_timed_triggers ();
  }
  if (!stopping_ && (writer.failed () || (all_done && !keeps_running ())))
    begin_stop (writer.failed () ? "a source failed" : "the sources ended");
  // During a stop this writer may have been the last pipeline still running, in which case the
  // loop can quit now.
  maybe_finish ();
}

void
App::viewer_done ()
{
  // A failed viewer is reported and does not end the run. The call below matters during a stop,
  // which waits for the viewer as well.
  if (viewer_->failed ())
    out_.complain ("the viewer failed: %s", viewer_->error ().c_str ());
  maybe_finish ();
}

/* ----- stopping ----- */

bool
App::writing () const
{
  for (auto &s : sources_)
    if (s->writer.running ())
      return true;
  return false;
}

bool
App::all_writers_done () const
{
  for (auto &s : sources_)
    if (!s->writer.done ())
      return false;
  return true;
}

int
App::deferred () const
{
  int n = 0;
  for (auto &s : sources_)
    n += s->deferred;
  return n;
}

// To be called after whatever may leave the run with nothing to do. Before a stop it decides
// whether to begin one, during a stop whether the loop may quit. begin_stop() calls back into it
// with stopping_ already set, so the two do not recurse further.
void
App::maybe_finish ()
{
  const bool recording = recordings_.any_running ();
  if (!stopping_) {
    // Deferred triggers count as still to come; without them a trigger given before the first
    // frames could let the run end before it is recorded.
    bool more_timed = next_timed_ < opt_.triggers.size () || deferred () > 0;
    if (!keeps_running () && !more_timed && !recording)
      begin_stop (triggered_ == 0 ? "no trigger left"
                                  : "every recording is finalised");
    return;
  }
  bool viewing = viewer_ && viewer_->running ();
  // A pending release holds the loop too; on_release() comes back here once it is done.
  if (!recording && !viewing && !writing () && release_source_ == 0)
    g_main_loop_quit (loop_);
}

void
App::begin_stop (const char *reason)
{
  // The first reason stands, and later calls neither send a second end of stream nor restart the
  // grace timer.
  if (stopping_)
    return;
  // Set before the steps below, since what they set off can lead back to triggers and to
  // maybe_finish().
  stopping_ = true;
  out_.say ("stopping: %s", reason);
  drop_timed_triggers ();
  // Clients of the RTSP server go first: they only follow live.
  services_.stop_rtsp ();
  // The writers' end of stream marks the stored streams as ended: readers
  // take what is stored and then end too, finalising their files.
  for (auto &s : sources_)
    s->writer.send_eos ();
  if (viewer_)
    viewer_->send_eos ();
  // Nothing cancels this timer when the pipelines end sooner: the loop quits and the destructor
  // removes it.
  grace_source_ = g_timeout_add (GRACE_MS, on_grace, this);
  // With no pipeline running there will be no callback to end the loop, so it is checked here as
  // well.
  maybe_finish ();
}

// Second stage of a stop, for whatever is left after GRACE_MS: recordings get an end of stream of
// their own, so their files can still be finalised, while writers are stopped outright.
gboolean
App::on_grace (gpointer data)
{
  auto *self = static_cast<App *> (data);
  self->grace_source_ = 0;
  // A writer did not end in time, or a reader waits for a stream that
  // never came: end the readers themselves.
  for (auto &held : self->recordings_.held ()) {
    Recording &rec = *held->recording;
    if (rec.running ()) {
      self->out_.say ("ending recording %d now", rec.index ());
      rec.send_eos ();
    }
  }
  for (auto &s : self->sources_)
    if (s->writer.running ())
      s->writer.stop ();
  // The last stage comes 5 s from here, 8 s after the stop began, unless the loop has quit by
  // then.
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

// Stops the pipelines without waiting for their end of stream and quits the loop directly, past
// the checks of maybe_finish(). The recordings cut off here are named with the place of their
// partial file.
void
App::force_stop ()
{
  forced_ = true;
  for (auto &held : recordings_.held ()) {
    Recording &rec = *held->recording;
    if (rec.running ()) {
      out_.complain ("recording %d did not finish: cut off, %s is not "
                     "finalised (what was written is in %s)",
          rec.index (), rec.path ().c_str (), rec.partial ().c_str ());
      rec.stop ();
    }
  }
  if (viewer_)
    viewer_->stop ();
  services_.stop_rtsp ();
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

// Serves SIGINT and SIGTERM alike. GLib calls it from the main loop and not in signal context, so
// it may print and stop pipelines. The watch stays installed because a second signal means to stop
// at once.
gboolean
App::on_sigint (gpointer data)
{
  auto *self = static_cast<App *> (data);
  if (self->stopping_) {
    self->out_.say ("interrupted again: stopping at once");
    self->force_stop ();
  } else {
    self->begin_stop ("interrupted (interrupt again to stop at once)");
  }
  return G_SOURCE_CONTINUE;
}

// Signals of one kind are not queued, so several in quick succession can arrive as a single
// trigger.
gboolean
App::on_sigusr1 (gpointer data)
{
  static_cast<App *> (data)->trigger (-1, "SIGUSR1");
  return G_SOURCE_CONTINUE;
}

/* ----- input ----- */

void
App::on_key (char key)
{
  // Any other key triggers a recording of every source; to name a single source takes an input
  // line.
  if (key == 'q' || key == 'Q')
    begin_stop ("q pressed");
  else
    trigger (-1, "key press");
}

void
App::input_line (const std::string &text)
{
  // Works on a trimmed copy, so spaces around a name do not matter. g_strstrip() edits in place
  // and returns the same pointer, which is why its result can be freed.
  g_autofree gchar *copy = g_strstrip (g_strdup (text.c_str ()));
  const std::string line = copy;
  // These words are tested before the names, so a source called q or all would not be reached by
  // its name from here.
  if (line == "q" || line == "Q") {
    begin_stop ("q on the input");
  } else if (line.empty () || line == "all") {
    trigger (-1, "input line");
  } else {
    int source = find_source (line);
    if (source >= 0)
      trigger (source, "input line");
    else
      out_.complain ("no source named '%s' (a line names a source, or is "
                     "empty for all; q stops)",
          line.c_str ());
  }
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
  // Looks at the caps even if no trigger ever comes, so a source that does not fit the container
  // ends the run early.
  self->check_caps ();
  // progress() advances the count, also when it prints nothing, so with ticks of 500 ms the sizing
  // runs on ticks 0, 4, 8 and so on, every 2 s.
  if (self->ticks_ % 4 == 0)
    self->sizer_.resize (self->out_, self->cache (), self->sources_,
        self->opt_.keep);
  self->progress ();
  return G_SOURCE_CONTINUE;
}

void
App::progress ()
{
  // Counted before the early return, since on_progress() times the cache sizing by it.
  ticks_++;
  // A terminal gets a line redrawn twice a second, a log one line a second.
  if (opt_.quiet || (!out_.on_terminal () && ticks_ % 2 != 0))
    return;
  std::string line = "[" + format_seconds (elapsed ()) + "] cache " +
      format_bytes (cache_size (cache ())) + " / " +
      format_bytes (cache_max_size (cache ())) + ", readers hold " +
      format_bytes (cache_reader_bytes (cache ()));
  if (full_count_ > 0)
    line += ", full " + std::to_string (full_count_.load ()) + "x";
  for (auto &source : sources_)
    line += source_progress (*source);
  for (auto &held : recordings_.held ())
    if (held->recording->running ())
      line += recording_progress (*held->recording);
  if (viewer_ && viewer_->running ())
    line += viewer_progress (*viewer_, sources_.front ()->writer);
  if (const RtspService *rtsp = services_.rtsp ())
    line += " | rtsp: " + std::to_string (rtsp->clients ()) + " client(s), " +
        std::to_string (rtsp->readers ()) + " reader(s)";
  out_.show_progress (std::move (line));
}

int
App::summary ()
{
  int status = EXIT_OK;
  // Releases what is still held before the results are counted and checked.
  recordings_.release_all ();
  std::vector<RecordingResult> &results = recordings_.results ();
  out_.say ("%s", "");
  out_.say ("summary: %zu recording(s), %d trigger(s) skipped", results.size (),
      skipped_);
  // A skipped trigger is a moment that was asked for and not recorded, so it alone makes the run a
  // failure.
  if (skipped_ > 0)
    status = EXIT_RUNTIME_FAILURE;
  for (auto &source : sources_)
    if (!summarize_source (out_, *source, opt_.keep))
      status = EXIT_RUNTIME_FAILURE;
  if (full_count_ > 0)
    out_.say ("  the cache was full %u time(s): stored data was removed by "
              "force; a larger --max-size keeps more",
        full_count_.load ());

  // One discoverer with a timeout of 10 s serves the files in turn. Its creation error is not
  // asked for, so the pointer handed on may be null.
  g_autoptr (GstDiscoverer) discoverer = gst_discoverer_new (10 * GST_SECOND,
      nullptr);
  for (auto &rec : results) {
    // A result carries the name of its source, which is looked up again here; an unknown name
    // passes a null source.
    const int source = find_source (rec.source);
    if (!summarize_recording (out_, rec, discoverer,
            source >= 0 ? sources_[source].get () : nullptr))
      status = EXIT_RUNTIME_FAILURE;
  }
  if (viewer_) {
    FlowStats v = viewer_->stats ();
    out_.say ("viewer: %" G_GUINT64_FORMAT " frames %s", v.frames,
        viewer_->on_display () ? "shown" : "counted (no display)");
  }
  return status;
}

/* ----- network services ----- */

void
App::notify (const Recording &rec)
{
  // The event lives in the held entry, so a recording that was already released gives no notice.
  const Recordings::Held *held = recordings_.find (rec);
  if (held == nullptr)
    return;
  // Kept whether or not MQTT is in use, because recording_notices() and source_status() read the
  // list too.
  notices_.push_back (make_notice (rec, *held->source, held->event));
  if (MqttService *mqtt = services_.mqtt ())
    mqtt->publish_notice (notices_.back ());
}

std::vector<RecordingNotice>
App::recording_notices () const
{
  // Finalised recordings come from the kept notices. One that is done but not yet released is
  // passed over below, as its notice is already in that list and would show up twice.
  std::vector<RecordingNotice> out = notices_;
  for (auto &held : recordings_.held ())
    if (!held->recording->done ())
      out.push_back (make_notice (*held->recording, *held->source,
          held->event));
  return out;
}

std::vector<SourceStatus>
App::source_status () const
{
  std::vector<SourceStatus> out;
  for (auto &source : sources_) {
    SourceStatus s = writer_status (*source);
    // Readers are summed from where they are known: the recordings, the viewer, which follows the
    // first source alone, and the web service, which counts them by source name.
    s.readers += recordings_.readers_of (*source);
    if (viewer_ && viewer_->running () && source == sources_.front ())
      s.readers++;
    if (const WebService *web = services_.web ())
      s.readers += web->readers (s.name);
    count_recordings (notices_, &s);
    out.push_back (s);
  }
  return out;
}

CacheStatus
App::cache_status () const
{
  CacheStatus c;
  c.size = cache_size (cache ());
  c.max_size = cache_max_size (cache ());
  g_autofree gchar *directory = nullptr;
  // g_object_get() hands over a copy that has to be freed. A null directory becomes an empty
  // string, since a std::string cannot be made from null.
  g_object_get (cache (), "directory", &directory, nullptr);
  c.directory = directory != nullptr ? directory : "";
  return c;
}

// Moves the end of a recording later, not earlier: with the end at 30 s, a request for 25 s
// changes nothing and one for 40 s moves it. An invalid time is the largest value and would pass
// for a later end, so it is tested first. The new end is stored for the next comparison.
void
App::extend (Recording &rec, const Source &source, Event &event,
    GstClockTime stop)
{
  if (!GST_CLOCK_TIME_IS_VALID (stop) || stop <= event.stop)
    return;
  move_end (rec, source.writer, stop);
  out_.say ("recording %d (%s) extended to %s", rec.index (), event.id.c_str (),
      stream_time (source, stop).c_str ());
  event.stop = stop;
}

bool
App::request_targets (const std::string &name, std::vector<Source *> *targets,
    std::string *error)
{
  if (name == "all") {
    for (auto &s : sources_)
      targets->push_back (s.get ());
    return true;
  }
  int i = find_source (name);
  if (i < 0) {
    *error = "no source named '" + name + "'";
    return false;
  }
  targets->push_back (sources_[i].get ());
  return true;
}

bool
App::trigger_source (Source &source, const TriggerRequest &request,
    const Event &event, std::vector<RecordingNotice> *records,
    std::string *error)
{
  if (Recordings::Held *running = recordings_.extendable (source, event.id)) {
    // The new end is counted from the time of this event: at 40 s with a post of 10 s it is 50 s.
    // The request succeeds and returns a notice even if the recording already runs that far.
    const GstClockTime at = event_stream_time (source.writer, event);
    extend (*running->recording, source, running->event, at + event.post);
    records->push_back (make_notice (*running->recording, source,
        running->event));
    return true;
  }
  std::string why = request.origin + (event.id.empty () ? "" : " " + event.id);
  Recording *rec = record (source, why.c_str (), &event);
  if (rec == nullptr) {
    *error = std::string ("the recording of ") + source.given.name +
        " did not start";
    return false;
  }
  // The lookup finds an entry, because start_recording() returns only recordings it has registered
  // and their release waits for the main loop.
  records->push_back (make_notice (*rec, source,
      recordings_.find (*rec)->event));
  return true;
}

bool
App::request_trigger (const TriggerRequest &request,
    std::vector<RecordingNotice> *records, std::string *error)
{
  // Refused here with a text for the caller, where the same case in trigger() only prints a line.
  if (stopping_) {
    *error = "the recorder is stopping";
    return false;
  }
  std::vector<Source *> targets;
  Event event;
  if (!request_targets (request.source, &targets, error) ||
      !event_of_request (request, opt_.pre, opt_.post, g_get_real_time (),
          &event, error))
    return false;
  // Every source is checked before any recording starts: a refused
  // request changes nothing.
  for (Source *source : targets)
    if (!can_record (*source, event, error))
      return false;
  // A start can still fail after these checks. The request then fails too, but recordings begun
  // for earlier targets go on, and their notices are already in the list.
  for (Source *source : targets)
    if (!trigger_source (*source, request, event, records, error))
      return false;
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
  // One request for all sources gives the same id to several recordings, so the loop does not stop
  // at the first match.
  for (auto &held : recordings_.held ()) {
    Recording &rec = *held->recording;
    if (held->event.id != request.id || !rec.running () ||
        (request.source != "all" && held->source->given.name != request.source))
      continue;
    out_.say ("recording %d (%s) stopped by %s", rec.index (),
        request.id.c_str (), request.origin.c_str ());
    // An end of stream and not a stop, so that the file is finalised; the end is reported later
    // through recording_done().
    rec.send_eos ();
    // Set before the notice is made, so that the notice is built from the updated event.
    held->event.stopped = true;
    records->push_back (make_notice (rec, *held->source, held->event));
  }
  // An empty list stands for no match, so the caller has to pass in an empty one.
  if (records->empty ()) {
    *error = "no recording with the id '" + request.id + "' is running";
    return false;
  }
  return true;
}

/* ----- run ----- */

int
App::build_sources ()
{
  // Sources take their keys one after another, one for each stream: with a first key of 100 and a
  // first source of two streams, the second source starts at 102.
  gulong key = opt_.key;
  for (auto &option : opt_.sources) {
    auto source = std::make_unique<Source> ();
    source->given = option;
    if (source->given.description.empty ())
      source->given.description = Writer::default_source (opt_.audio);
    g_autoptr (GError) err = nullptr;
    // Leaves room for 64 keys below the largest number, so that adding the streams of a source
    // does not wrap. The build is not tried in that case and the error stays null, which is how
    // the branch below picks its message.
    if (G_MAXULONG - key < 64 ||
        !source->writer.build (source->given.description, key, &err)) {
      if (err != nullptr)
        out_.complain ("source %s: %s", option.name.c_str (), err->message);
      else
        out_.complain ("--key %lu leaves no room for the keys of every stream",
            opt_.key);
      return EXIT_USAGE;
    }
    key += source->writer.streams ().size ();
    sources_.push_back (std::move (source));
  }
  g_autoptr (GError) err = nullptr;
  if (!prepare_output (opt_, &err)) {
    out_.complain ("%s", err->message);
    return EXIT_USAGE;
  }
  return EXIT_OK;
}

void
App::announce ()
{
  g_autofree gchar *directory = nullptr;
  g_object_get (cache (), "directory", &directory, nullptr);
  out_.say ("caching in %s (max-size %s), pre %s, post %s, recording to %s",
      directory ? directory : "(none)",
      format_bytes (cache_max_size (cache ())).c_str (),
      format_seconds (opt_.pre).c_str (), format_seconds (opt_.post).c_str (),
      container_->name);
  for (auto &source : sources_) {
    std::string keys;
    for (auto &s : source->writer.streams ())
      keys += (keys.empty () ? "" : ", ") + s->label () + " key " +
          std::to_string (s->key ());
    out_.say ("source %s (%s): %s", source->given.name.c_str (), keys.c_str (),
        source->given.description.c_str ());
  }
}

bool
App::start_writers ()
{
  for (auto &source : sources_) {
    Source *s = source.get ();
    // The first writer that fails ends the start; those already running are taken down with
    // sources_ in the destructor.
    if (!s->writer.start ()) {
      out_.complain ("the source %s cannot start: %s", s->given.name.c_str (),
          s->writer.error ().c_str ());
      return false;
    }
    // Bus messages are dispatched by the main loop, so nothing is missed by
    // connecting only now; a failed start is reported just above instead.
    s->writer.on_done = [this, s] () { writer_done (*s); };
    if (!s->writer.live ())
      out_.complain ("warning: the source %s is not live, so it is stored as "
                     "fast as it is produced and trigger times do not match "
                     "its timeline (make it live, e.g. with is-live=true or "
                     "identity sync=true)",
          s->given.name.c_str ());
  }
  return true;
}

void
App::start_viewer ()
{
  if (!opt_.viewer)
    return;
  viewer_ = std::make_unique<Viewer> ();
  if (!viewer_->start (sources_.front ()->writer.lead ().key (),
          opt_.max_lag)) {
    out_.complain ("the viewer cannot start: %s", viewer_->error ().c_str ());
    // The viewer is optional, so a failure is reported and the run goes on; elsewhere a null
    // viewer_ means that there is none.
    viewer_.reset ();
    return;
  }
  viewer_->on_done = [this] () { viewer_done (); };
  out_.say ("viewer: %s, max-lag-time %s",
      viewer_->on_display () ? "on the display" : "counting frames",
      format_seconds (opt_.max_lag).c_str ());
}

// Called after everything that can fail has started, so the returns before it leave no timer or
// signal watch behind. SIGTERM shares the handler of SIGINT, and a second signal of either kind
// forces the stop.
void
App::watch_events ()
{
  sigint_source_ = g_unix_signal_add (SIGINT, on_sigint, this);
  sigterm_source_ = g_unix_signal_add (SIGTERM, on_sigint, this);
  sigusr1_source_ = g_unix_signal_add (SIGUSR1, on_sigusr1, this);
  input_.watch (
      opt_.interactive, [this] (char key) { on_key (key); },
      [this] (const std::string &line) { input_line (line); });
  // The run time counts from here. An invalid time means no limit, and no timer is set.
  if (GST_CLOCK_TIME_IS_VALID (opt_.run_time))
    run_time_source_ = g_timeout_add ((guint) (opt_.run_time / GST_MSECOND),
        on_run_time, this);
  progress_source_ = g_timeout_add (PROGRESS_MS, on_progress, this);
}

void
App::say_running ()
{
  const bool tty = input_.from_terminal ();
  // Without a terminal or an option that keeps the program open, nothing is printed.
  if (keeps_running ())
    out_.say ("running: %sSIGUSR1 (kill -USR1 %d) triggers a recording; %s",
        tty                    ? "any key or "
            : opt_.interactive ? "a line on the input (a source's "
                                 "name, or empty for all) or "
                               : "",
        (int) getpid (), tty ? "q or Ctrl-C stops" : "\"q\" or Ctrl-C stops");
  else if (tty)
    out_.say ("running: any key or SIGUSR1 also triggers a recording; q stops");
}

int
App::finish ()
{
  // The services go first, since they hold a pointer to this object and can ask for recordings,
  // which the summary is about to release.
  services_.stop ();
  // The id is set whenever the loop has run, because watch_events() adds this timer
  // unconditionally. It is cleared so that the destructor does not remove it a second time.
  g_source_remove (progress_source_);
  progress_source_ = 0;
  out_.clear_progress ();
  input_.restore ();
  // A usage problem found while running takes the place of the summary, which is then not printed.
  if (exit_status_ != EXIT_OK)
    return exit_status_;
  int status = summary ();
  // The summary is still made after a forced stop, so each file is accounted for; only the status
  // is overruled.
  if (forced_)
    status = EXIT_RUNTIME_FAILURE;
  return status;
}

// The order matters: the cache is reached through a source, so sizing, the signal handler and the
// announcement follow build_sources(); the viewer and the services read from writers already
// started; triggers are armed last.
int
App::run ()
{
  loop_ = g_main_loop_new (nullptr, FALSE);
  container_ = find_container (opt_.format);
  const int built = build_sources ();
  if (built != EXIT_OK)
    return built;
  sizer_.start (cache (), opt_);
  full_handler_ = g_signal_connect (cache (), "full", G_CALLBACK (on_full),
      this);
  announce ();

  // Serving RTSP keeps the program running, but the default trigger still
  // records as --help says; only --interactive waits for its triggers.
  if (!opt_.interactive && opt_.triggers.empty ())
    opt_.triggers.push_back ({ opt_.pre + 2 * GST_SECOND, -1 });
  if (!start_writers ())
    return EXIT_RUNTIME_FAILURE;
  // Time zero for the timed triggers. The default trigger comes 2 s after a full pre has passed:
  // with a pre of 10 s it is due at 12 s, when the cache can hold the whole lead-in.
  start_us_ = g_get_monotonic_time ();
  start_viewer ();
  // The loop has not run yet, so there is no orderly stop to go through: the writers are stopped
  // directly and no summary is made.
  if (!services_.start (opt_, sources_, this, cache ())) {
    for (auto &s : sources_)
      s->writer.stop ();
    return EXIT_USAGE;
  }
  watch_events ();
  say_running ();
  schedule_next_trigger ();

  g_main_loop_run (loop_);
  return finish ();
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
    // The inner block destroys the App, and with it the pipelines, before gst_deinit(), after
    // which GStreamer may not be used any more.
    App app (std::move (options));
    status = app.run ();
  }
  gst_deinit ();
  return status;
}
