// The pipelines of cache-recorder: one writer that feeds the cache, one
// reader per recording, and an optional live viewer.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <mutex>
#include <string>

namespace recorder {

// What went through a pad, as seen by a buffer probe.
struct FlowStats
{
  guint64 frames = 0;
  guint64 bytes = 0;
  guint64 key_frames = 0;
  GstClockTime first_pts = GST_CLOCK_TIME_NONE;
  bool first_is_key = false;
  GstClockTime last_pts = GST_CLOCK_TIME_NONE;
  GstClockTime max_step = 0;   // largest step between two buffers
  GstClockTime step_at = GST_CLOCK_TIME_NONE; // pts after that step
  GstClockTime min_step = GST_CLOCK_TIME_NONE; // smallest step above 0
  guint64 gaps = 0;            // steps far above the stream's own pace
  gint64 last_seen_us = 0;     // monotonic time of the last buffer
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

  void attach (GstPad *pad);
  FlowStats snapshot () const;

private:
  static GstPadProbeReturn on_probe (GstPad *pad, GstPadProbeInfo *info,
      gpointer user_data);
  void add (GstBuffer *buffer);

  mutable std::mutex mutex_;
  FlowStats stats_;
};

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

  GstElement *pipeline_ = nullptr;
  std::string error_;

private:
  static gboolean on_bus_message (GstBus *bus, GstMessage *message,
      gpointer user_data);
  std::string pop_error ();

  guint bus_watch_ = 0;
  bool done_ = false;
};

// "DESCRIPTION ! cachesink key=KEY": the live stream that fills the cache.
class Writer : public Pipeline
{
public:
  ~Writer () override;

  // The default description: a live test pattern encoded to VP8 with a key
  // frame every 0.5 s.
  static std::string default_source ();

  // Parses the description and links its free output to a cachesink. False
  // with a message for a description that cannot be used.
  bool build (const std::string &description, gulong key, GError **error);
  // The cache object, reached through the sink's "cache" property.
  GObject *cache () const { return cache_; }
  // Starts the stream. False with the pipeline's error if it cannot start.
  bool start ();
  bool live () const { return live_; }

  // The stored stream's timestamp of this moment: the newest stored pts,
  // moved on by the time since it was stored while the stream runs. NONE
  // before the first buffer.
  GstClockTime now () const;
  FlowStats stats () const { return probe_.snapshot (); }
  // Caps of the stored stream, or nullptr before negotiation.
  GstCaps *caps () const;

private:
  GstElement *sink_ = nullptr;
  GObject *cache_ = nullptr;
  FlowProbe probe_;
  bool live_ = false;
};

// One recording: "cachesrc ! matroskamux ! filesink" that seeks to the key
// frame at or before trigger - pre and stops at trigger + post.
class Recording : public Pipeline
{
public:
  Recording (int index, std::string path, GstClockTime trigger,
      GstClockTime pre, GstClockTime post);
  ~Recording () override;

  bool start (gulong key, const GstCaps *caps);

  int index () const { return index_; }
  const std::string &path () const { return path_; }
  GstClockTime trigger () const { return trigger_; }
  GstClockTime seek_start () const { return start_; }
  GstClockTime seek_stop () const { return stop_; }
  FlowStats stats () const { return probe_.snapshot (); }

private:
  int index_;
  std::string path_;
  GstClockTime trigger_, start_, stop_;
  FlowProbe probe_;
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

private:
  FlowProbe probe_;
  bool on_display_ = false;
};

} // namespace recorder
