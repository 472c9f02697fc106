// SPDX-License-Identifier: LicenseRef-Proprietary
// The pipelines of cache-recorder: one writer per source that feeds the
// cache with each of its elementary streams, one reader per recording and
// source, and an optional live viewer.
#pragma once

#include <gst/gst.h>

#include "recorder-depth.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace recorder {

// What went through a pad, as seen by a buffer probe.
struct FlowStats
{
  guint64 frames = 0;
  guint64 bytes = 0;
  guint64 key_frames = 0;
  GstClockTime first_pts = GST_CLOCK_TIME_NONE;
  bool first_is_key = false;
  GstClockTime first_duration = GST_CLOCK_TIME_NONE;
  GstClockTime last_pts = GST_CLOCK_TIME_NONE;
  GstClockTime last_end = GST_CLOCK_TIME_NONE; // latest pts + duration
  GstClockTime max_step = 0; // largest step between two buffers
  GstClockTime step_at = GST_CLOCK_TIME_NONE;  // pts after that step
  GstClockTime min_step = GST_CLOCK_TIME_NONE; // smallest step above 0
  guint64 gaps = 0;        // buffers flagged DISCONT after the first, and steps
                           // far above the stream's own pace
  gint64 last_seen_us = 0; // monotonic time of the last buffer
  // Decode order where buffers carry a dts (B-frames), else pts: the time
  // line in which steps are measured.
  GstClockTime last_order = GST_CLOCK_TIME_NONE;
};

// A step counts as a gap when it is both far above the smallest step seen
// (the stream's own frame or packet period) and long enough to be seen.
bool is_gap (GstClockTime step, GstClockTime min_step);

// Counts buffers on a pad. The probe runs on the streaming thread, the
// snapshot on the main thread. The pad's pipeline must be stopped before the
// probe goes away.
class FlowProbe
{
public:
  FlowProbe () = default;
  FlowProbe (const FlowProbe &) = delete;
  FlowProbe &operator= (const FlowProbe &) = delete;

  // With keep_keys, the probe remembers the timestamps of the recent key
  // units, so that a reader can be sent straight to one.
  void attach (GstPad *pad, bool keep_keys = false);
  FlowStats snapshot () const;
  // The reader was sent a seek that moves only its end: the DISCONT its
  // next buffer carries for that seek leaves nothing out.
  void seek_sent ();
  // The newest remembered key unit whose pts is at or before t; its pts
  // and, in *stored, the time the cache stores and seeks it by (its dts
  // where it has one). NONE if there is none.
  GstClockTime key_at_or_before (GstClockTime t,
      GstClockTime *stored = nullptr) const;
  // The oldest remembered key unit whose pts is at or after t, as
  // key_at_or_before tells it.
  GstClockTime key_at_or_after (GstClockTime t,
      GstClockTime *stored = nullptr) const;
  // The pts of the remembered key unit stored by that time; NONE if none.
  GstClockTime key_pts_stored_at (GstClockTime stored) const;
  // The oldest remembered key unit, as key_at_or_before tells it.
  GstClockTime oldest_key (GstClockTime *stored) const;

private:
  static GstPadProbeReturn on_probe (GstPad *pad, GstPadProbeInfo *info,
      gpointer user_data);
  void add (GstBuffer *buffer);
  // With mutex_ held: a step after the first buffer, and a key unit.
  void add_step (GstClockTime order, GstClockTime pts, bool discont);
  void add_key (GstClockTime pts, GstClockTime order);

  bool keep_keys_ = false;
  mutable std::mutex mutex_;
  FlowStats stats_;
  bool seek_sent_ = false; // with mutex_
  struct Key
  {
    GstClockTime pts;
    GstClockTime stored; // dts where there is one, else pts
  };
  std::deque<Key> keys_; // with mutex_, oldest first
};

enum class Media
{
  VIDEO,
  AUDIO,
  OTHER,
};

// The kind of stream that caps describe; OTHER for NULL or ANY.
Media media_of (const GstCaps *caps);
const char *media_name (Media media);

// A pipeline with a bus watch on the default main context.
class Pipeline
{
public:
  virtual ~Pipeline ();
  Pipeline (const Pipeline &) = delete;
  Pipeline &operator= (const Pipeline &) = delete;

  bool running () const { return pipeline_ != nullptr && !done_; }
  bool done () const { return done_; }
  bool failed () const { return !error_.empty (); }
  const std::string &error () const { return error_; }
  // The pipeline itself (its clock, base time and elements); nullptr
  // before it is built.
  GstElement *element () const { return pipeline_; }

  // Ends the stream gracefully: the sources push end of stream, so that the
  // sinks finalise what they have.
  void send_eos ();
  // Stops at once (NULL state); what is not finalised stays so.
  void stop ();

  // Called on the main thread once the pipeline has ended (end of stream
  // or error).
  std::function<void ()> on_done;

protected:
  Pipeline () = default;
  void watch (GstElement *pipeline);
  // Sets the pipeline to state; on failure returns false with the
  // pipeline's own error text in error_.
  bool change_state (GstState state, GstStateChangeReturn *result = nullptr);
  void finish (const std::string &error);
  virtual void on_eos () { finish (""); }
  // Runs in finish, once the pipeline is stopped and before on_done: what
  // the pipeline made may be kept or thrown away now; a failure goes into
  // error_.
  virtual void on_finished () {}

  GstElement *pipeline_ = nullptr;
  std::string error_;

private:
  static gboolean on_bus_message (GstBus *bus, GstMessage *message,
      gpointer user_data);
  std::string pop_error ();

  guint bus_watch_ = 0;
  bool done_ = false;
};

// One elementary stream of a source: a free output of its description,
// linked to a cachesink of its own key.
class Stream
{
public:
  Stream (int index, gulong key) : index_ (index), key_ (key) {}
  ~Stream ();
  Stream (const Stream &) = delete;
  Stream &operator= (const Stream &) = delete;

  int index () const { return index_; }
  gulong key () const { return key_; }
  // Caps of the stored stream, or nullptr before negotiation.
  GstCaps *caps () const;
  // From the caps once negotiated, else from what the output can produce.
  Media media () const;
  // "video 1", "audio 2": the stream's kind and its number in the source.
  std::string label () const;
  // The caps as text, as the sink reports them; empty before negotiation.
  std::string caps_text () const;
  FlowStats stats () const { return probe_.snapshot (); }
  // Buffers of this stream that its cachesink could not store (out of
  // order, untimed, or no room for them), as its "stats" count them.
  guint64 discarded () const;
  // What the cache holds of the stream now, from the sink's "stats".
  Depth depth () const { return stream_depth (sink_); }
  GstClockTime key_at_or_before (GstClockTime t,
      GstClockTime *stored = nullptr) const
  {
    return probe_.key_at_or_before (t, stored);
  }
  GstClockTime key_at_or_after (GstClockTime t,
      GstClockTime *stored = nullptr) const
  {
    return probe_.key_at_or_after (t, stored);
  }
  GstClockTime key_pts_stored_at (GstClockTime stored) const
  {
    return probe_.key_pts_stored_at (stored);
  }
  GstClockTime oldest_key (GstClockTime *stored) const
  {
    return probe_.oldest_key (stored);
  }

  // The writer's segment converts its timestamps to the writer pipeline's
  // running time, the one time line that the streams of a source share.
  GstClockTime to_running_time (GstClockTime pts) const;
  GstClockTime from_running_time (GstClockTime running_time) const;

  // Links out to a new cachesink in pipeline. False with a message.
  bool link (GstElement *pipeline, GstPad *out, GError **error);

private:
  static GstPadProbeReturn on_event (GstPad *pad, GstPadProbeInfo *info,
      gpointer user_data);

  int index_;
  gulong key_;
  Media early_media_ = Media::OTHER;
  GstElement *sink_ = nullptr;
  FlowProbe probe_;
  mutable std::mutex mutex_;
  GstSegment segment_; // with mutex_
  bool have_segment_ = false;
  std::string caps_text_; // with mutex_
};

// A source: "DESCRIPTION", each free output into its own cachesink.
class Writer : public Pipeline
{
public:
  ~Writer () override;

  // The default description: a live test pattern encoded to VP8 with a key
  // frame every 0.5 s; with audio, also a live tone encoded to Opus.
  static std::string default_source (bool audio);

  // Parses the description and links each of its free outputs to a
  // cachesink, with the keys first_key, first_key + 1, ... False with a
  // message for a description that cannot be used.
  bool build (const std::string &description, gulong first_key, GError **error);
  // The cache object, reached through a sink's "cache" property.
  GObject *cache () const { return cache_; }
  // Starts the stream. False with the pipeline's error if it cannot start.
  bool start ();
  bool live () const { return live_; }

  const std::vector<std::unique_ptr<Stream>> &streams () const
  {
    return streams_;
  }
  // The stream that recordings start with: the first video stream (its key
  // frames set where a recording may start), else the first stream.
  const Stream &lead () const;
  // The lead's timestamp of this moment: its newest stored pts, moved on
  // by the time since it was stored while the stream runs. NONE before
  // the first buffer.
  GstClockTime now () const;
  // Every stream has negotiated caps.
  bool negotiated () const;

private:
  GObject *cache_ = nullptr;
  std::vector<std::unique_ptr<Stream>> streams_;
  bool live_ = false;
};

// The Matroska or MP4 muxer that a recording writes with.
struct Container
{
  const char *factory;   // "matroskamux"
  const char *name;      // "Matroska"
  const char *extension; // ".mkv"
};
const Container *find_container (const std::string &format);
// Requests the muxer's pad for caps; nullptr if it takes no such stream.
GstPad *request_mux_pad (GstElement *mux, const GstCaps *caps);
// Empty if the container can hold every stream of the writer, else a
// message that names the first stream it cannot.
std::string check_container (const Container &container, const Writer &writer);

// One recording of a source: "cachesrc ! MUX" for each of its streams,
// "MUX ! filesink". The lead stream seeks to the key frame at or before
// trigger - pre; every other stream seeks to that frame's time on the
// shared running time line (accurately, so that audio starts within one
// buffer of it), and all stop at trigger + post.
class Recording : public Pipeline
{
public:
  Recording (int index, std::string path, GstClockTime trigger,
      GstClockTime pre, GstClockTime post);
  ~Recording () override;

  bool start (const Writer &writer, const Container &container);

  int index () const { return index_; }
  const std::string &path () const { return path_; }
  // Where the file is written until it is finalised.
  const std::string &partial () const { return partial_; }
  GstClockTime trigger () const { return trigger_; }
  GstClockTime seek_start () const { return start_; }
  GstClockTime seek_stop () const { return stop_; }
  // The lead's first frame as the seek found it; NONE if unknown.
  GstClockTime lead_start () const { return lead_start_; }

  struct StreamStats
  {
    std::string label;
    Media media;
    // Where this stream's reader was sent, in its own timestamps.
    GstClockTime seek_start;
    FlowStats stats;
  };
  std::vector<StreamStats> stats () const;
  // Lead first; the same order as stats().
  size_t n_streams () const { return probes_.size (); }
  // Every reader of the recording was sent a seek that moves only its end.
  void end_moved ();

protected:
  // A finished file is synced and renamed to its path; what a failed one
  // left is removed.
  void on_finished () override;

private:
  // Where the lead's seek landed, and its window on the running time line
  // the streams share.
  struct LeadWindow
  {
    GstClockTime from = GST_CLOCK_TIME_NONE;       // the lead's segment start
    GstClockTime run_stored = GST_CLOCK_TIME_NONE; // of from
    GstClockTime run_from = GST_CLOCK_TIME_NONE;   // of its key frame's pts
    GstClockTime run_stop = GST_CLOCK_TIME_NONE;
  };
  // The steps of start (); each tells what failed through finish ().
  // The muxer, linked to the file; borrowed from the pipeline.
  GstElement *add_output (GstElement *pipeline, const Container &container);
  // A reader of the stream, linked to the muxer and counted.
  GstElement *add_reader (GstElement *pipeline, GstElement *mux,
      const Stream &stream, const Container &container);
  bool seek_lead (const Stream &lead, GstElement *src);
  // The stream at i of stats () other than the lead.
  bool seek_follower (size_t i, const Stream &stream, GstElement *src,
      const LeadWindow &lead);

  int index_;
  std::string path_;
  std::string partial_;
  GstClockTime trigger_, start_, stop_;
  GstClockTime lead_start_ = GST_CLOCK_TIME_NONE;
  std::vector<std::unique_ptr<FlowProbe>> probes_;
  std::vector<std::string> labels_;
  std::vector<Media> media_;
  std::vector<GstClockTime> seek_starts_;
};

// Follows the stream live with a bounded lag: into a display sink where
// there is a display, else into a sink that only counts frames.
class Viewer : public Pipeline
{
public:
  ~Viewer () override;
  bool start (gulong key, GstClockTime max_lag);
  bool on_display () const { return on_display_; }
  FlowStats stats () const { return probe_.snapshot (); }
  // Buffers of this stream that its cachesink could not store (out of
  // order, untimed, or no room for them), as its "stats" count them.
  guint64 discarded () const;

private:
  FlowProbe probe_;
  bool on_display_ = false;
};

} // namespace recorder
