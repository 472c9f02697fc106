// The pipelines of cache-recorder.
//
// Timestamps: the cache stores the writer's buffers with their own pts (for
// a live source, the writer pipeline's running time at capture). A reader
// seeks in that same time line: its seek lands on a stored buffer B, and
// cachesrc then starts its segment at B's pts, so the reader's running time
// — which the muxer writes — starts at 0 with B. The reader pipelines need
// no common clock or base time with the writer.
#include "recorder-pipelines.h"

#include <utility>

namespace recorder {

/* ----- FlowProbe ----- */

bool
is_gap (GstClockTime step, GstClockTime min_step)
{
  return GST_CLOCK_TIME_IS_VALID (min_step) && step > 3 * min_step
      && step > 100 * GST_MSECOND;
}

void
FlowProbe::attach (GstPad *pad)
{
  gst_pad_add_probe (pad,
      (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER
          | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      on_probe, this, nullptr);
}

GstPadProbeReturn
FlowProbe::on_probe (GstPad *, GstPadProbeInfo *info, gpointer user_data)
{
  auto *self = static_cast<FlowProbe *> (user_data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    self->add (GST_PAD_PROBE_INFO_BUFFER (info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST (info);
    for (guint i = 0; i < gst_buffer_list_length (list); i++)
      self->add (gst_buffer_list_get (list, i));
  }
  return GST_PAD_PROBE_OK;
}

void
FlowProbe::add (GstBuffer *buffer)
{
  const GstClockTime pts = GST_BUFFER_PTS (buffer);
  const GstClockTime order = GST_BUFFER_DTS_IS_VALID (buffer)
      ? GST_BUFFER_DTS (buffer) : pts;
  const bool key = !GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  std::lock_guard<std::mutex> guard (mutex_);
  if (stats_.frames == 0) {
    stats_.first_pts = pts;
    stats_.first_is_key = key;
  } else if (GST_CLOCK_TIME_IS_VALID (order)
      && GST_CLOCK_TIME_IS_VALID (stats_.last_order)
      && order > stats_.last_order) {
    const GstClockTime step = order - stats_.last_order;
    if (step > stats_.max_step) {
      stats_.max_step = step;
      stats_.step_at = pts;
    }
    if (!GST_CLOCK_TIME_IS_VALID (stats_.min_step) || step < stats_.min_step)
      stats_.min_step = step;
    if (is_gap (step, stats_.min_step))
      stats_.gaps++;
  }
  stats_.frames++;
  if (key)
    stats_.key_frames++;
  stats_.bytes += gst_buffer_get_size (buffer);
  if (GST_CLOCK_TIME_IS_VALID (pts)
      && (!GST_CLOCK_TIME_IS_VALID (stats_.first_pts)
          || pts < stats_.first_pts))
    stats_.first_pts = pts;
  if (GST_CLOCK_TIME_IS_VALID (pts)
      && (!GST_CLOCK_TIME_IS_VALID (stats_.last_pts)
          || pts > stats_.last_pts))
    stats_.last_pts = pts;
  if (GST_CLOCK_TIME_IS_VALID (order))
    stats_.last_order = order;
  stats_.last_seen_us = g_get_monotonic_time ();
}

FlowStats
FlowProbe::snapshot () const
{
  std::lock_guard<std::mutex> guard (mutex_);
  return stats_;
}

/* ----- Pipeline ----- */

Pipeline::~Pipeline ()
{
  stop ();
  if (bus_watch_ != 0)
    g_source_remove (bus_watch_);
  if (pipeline_ != nullptr)
    gst_object_unref (pipeline_);
}

void
Pipeline::watch (GstElement *pipeline)
{
  pipeline_ = pipeline;
  GstBus *bus = gst_element_get_bus (pipeline_);
  bus_watch_ = gst_bus_add_watch (bus, on_bus_message, this);
  gst_object_unref (bus);
}

void
Pipeline::send_eos ()
{
  if (running ())
    gst_element_send_event (pipeline_, gst_event_new_eos ());
}

void
Pipeline::stop ()
{
  if (pipeline_ != nullptr)
    gst_element_set_state (pipeline_, GST_STATE_NULL);
}

std::string
Pipeline::pop_error ()
{
  std::string text;
  GstBus *bus = gst_element_get_bus (pipeline_);
  GstMessage *message = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
  if (message != nullptr) {
    GError *err = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error (message, &err, &debug);
    text = err->message;
    if (debug != nullptr && debug[0] != '\0') {
      text += " (";
      text += debug;
      text += ")";
    }
    g_clear_error (&err);
    g_free (debug);
    gst_message_unref (message);
  }
  gst_object_unref (bus);
  return text;
}

bool
Pipeline::change_state (GstState state, GstStateChangeReturn *result)
{
  GstStateChangeReturn ret = gst_element_set_state (pipeline_, state);
  if (result != nullptr)
    *result = ret;
  if (ret != GST_STATE_CHANGE_FAILURE)
    return true;
  std::string text = pop_error ();
  if (text.empty ())
    text = std::string ("could not change to ")
        + gst_element_state_get_name (state);
  gst_element_set_state (pipeline_, GST_STATE_NULL);
  finish (text);
  return false;
}

void
Pipeline::finish (const std::string &error)
{
  if (done_)
    return;
  done_ = true;
  error_ = error;
  // Everything that could be finalised has been; NULL releases the
  // elements' hold on the cache.
  gst_element_set_state (pipeline_, GST_STATE_NULL);
  if (on_done)
    on_done ();
}

gboolean
Pipeline::on_bus_message (GstBus *, GstMessage *message, gpointer user_data)
{
  auto *self = static_cast<Pipeline *> (user_data);
  switch (GST_MESSAGE_TYPE (message)) {
    case GST_MESSAGE_EOS:
      self->on_eos ();
      break;
    case GST_MESSAGE_ERROR: {
      GError *err = nullptr;
      gchar *debug = nullptr;
      gst_message_parse_error (message, &err, &debug);
      std::string text = err->message;
      if (debug != nullptr && debug[0] != '\0')
        text += std::string (" (") + debug + ")";
      g_clear_error (&err);
      g_free (debug);
      self->finish (text);
      break;
    }
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

/* ----- Writer ----- */

Writer::~Writer ()
{
  stop ();
  if (sink_ != nullptr)
    gst_object_unref (sink_);
  if (cache_ != nullptr)
    g_object_unref (cache_);
}

std::string
Writer::default_source ()
{
  std::string desc =
      "videotestsrc is-live=true pattern=smpte "
      "! video/x-raw,width=640,height=360,framerate=30/1 ";
  // The overlay shows each frame's timestamp in the recordings; it is only
  // decoration, so go without it where the plugin is missing.
  GstElementFactory *overlay = gst_element_factory_find ("timeoverlay");
  if (overlay != nullptr) {
    desc += "! timeoverlay font-desc=\"Sans 24\" ";
    gst_object_unref (overlay);
  }
  desc += "! vp8enc deadline=1 cpu-used=8 keyframe-max-dist=15 "
          "target-bitrate=1000000";
  return desc;
}

bool
Writer::build (const std::string &description, gulong key, GError **error)
{
  GError *err = nullptr;
  GstElement *bin = gst_parse_bin_from_description_full (description.c_str (),
      TRUE, nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &err);
  if (bin == nullptr) {
    g_set_error (error, GST_PARSE_ERROR, err ? err->code : 0,
        "cannot use the source description \"%s\": %s", description.c_str (),
        err ? err->message : "unknown error");
    g_clear_error (&err);
    return false;
  }
  g_clear_error (&err);
  gst_object_ref_sink (bin);

  GstPad *out = gst_element_get_static_pad (bin, "src");
  GstPad *in = gst_element_get_static_pad (bin, "sink");
  if (out == nullptr || in != nullptr) {
    g_set_error (error, GST_PARSE_ERROR, GST_PARSE_ERROR_LINK,
        "cannot use the source description \"%s\": %s", description.c_str (),
        in != nullptr
            ? "it has an element whose input is not linked"
            : "it has no free output to link to the cache (it must end in "
              "an element with an output, such as an encoder; outputs that "
              "appear later, as decodebin's, cannot be linked)");
    if (out)
      gst_object_unref (out);
    if (in)
      gst_object_unref (in);
    gst_object_unref (bin);
    return false;
  }

  sink_ = gst_element_factory_make ("cachesink", "cache-writer");
  if (sink_ == nullptr) {
    g_set_error (error, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN,
        "the element cachesink is missing: the cache plugin did not "
        "register");
    gst_object_unref (out);
    gst_object_unref (bin);
    return false;
  }
  gst_object_ref_sink (sink_);
  g_object_set (sink_, "key", key, nullptr);
  g_object_get (sink_, "cache", &cache_, nullptr);
  if (cache_ == nullptr) {
    g_set_error (error, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN,
        "cachesink has no cache: the cache plugin is not usable");
    gst_object_unref (out);
    gst_object_unref (bin);
    return false;
  }

  GstElement *pipeline = gst_pipeline_new ("writer");
  gst_bin_add_many (GST_BIN (pipeline), bin, sink_, nullptr);
  gst_object_unref (bin); // the pipeline holds it now
  watch (pipeline);

  GstPad *sinkpad = gst_element_get_static_pad (sink_, "sink");
  GstPadLinkReturn link = gst_pad_link (out, sinkpad);
  gst_object_unref (out);
  if (link != GST_PAD_LINK_OK) {
    gst_object_unref (sinkpad);
    g_set_error (error, GST_PARSE_ERROR, GST_PARSE_ERROR_LINK,
        "cannot use the source description \"%s\": its output cannot be "
        "linked to the cache (%s)", description.c_str (),
        gst_pad_link_get_name (link));
    return false;
  }
  probe_.attach (sinkpad);
  gst_object_unref (sinkpad);
  return true;
}

bool
Writer::start ()
{
  GstStateChangeReturn ret;
  if (!change_state (GST_STATE_PAUSED, &ret))
    return false;
  live_ = ret == GST_STATE_CHANGE_NO_PREROLL;
  return change_state (GST_STATE_PLAYING);
}

GstClockTime
Writer::now () const
{
  FlowStats s = probe_.snapshot ();
  if (s.frames == 0 || !GST_CLOCK_TIME_IS_VALID (s.last_pts))
    return GST_CLOCK_TIME_NONE;
  if (done ())
    return s.last_pts;
  gint64 since = g_get_monotonic_time () - s.last_seen_us;
  return s.last_pts + (since > 0 ? (GstClockTime) since * GST_USECOND : 0);
}

GstCaps *
Writer::caps () const
{
  GstPad *pad = gst_element_get_static_pad (sink_, "sink");
  GstCaps *caps = gst_pad_get_current_caps (pad);
  gst_object_unref (pad);
  return caps;
}

/* ----- Recording ----- */

Recording::Recording (int index, std::string path, GstClockTime trigger,
    GstClockTime pre, GstClockTime post)
    : index_ (index), path_ (std::move (path)), trigger_ (trigger)
{
  // cachesrc reads a seek to 0 as "the newest key frame"; a window that
  // reaches back to the stream's start asks for 1 ns instead, which finds
  // the stream's first buffer.
  start_ = trigger > pre ? trigger - pre : 1;
  stop_ = trigger + post;
}

Recording::~Recording ()
{
  stop ();
}

bool
Recording::start (gulong key, const GstCaps *caps)
{
  GstElement *pipeline = gst_pipeline_new (nullptr);
  watch (pipeline);
  GstElement *src = gst_element_factory_make ("cachesrc", nullptr);
  GstElement *mux = gst_element_factory_make ("matroskamux", nullptr);
  GstElement *sink = gst_element_factory_make ("filesink", nullptr);
  if (src == nullptr || mux == nullptr || sink == nullptr) {
    for (GstElement *e : { src, mux, sink })
      if (e != nullptr)
        gst_object_unref (gst_object_ref_sink (e));
    finish (src == nullptr ? "the element cachesrc is missing"
            : mux == nullptr
                ? "the element matroskamux is missing (it is in "
                  "gstreamer1.0-plugins-good)"
                : "the element filesink is missing");
    return false;
  }
  gst_bin_add_many (GST_BIN (pipeline), src, mux, sink, nullptr);

  // A recording must not skip: wait for every buffer instead of jumping to
  // the newest key frame when behind.
  g_object_set (src, "key", key, nullptr);
  gst_util_set_object_arg (G_OBJECT (src), "drop-method", "none");
  g_object_set (sink, "location", path_.c_str (), nullptr);

  // matroskamux has request pads per kind of stream; cachesrc cannot tell
  // its caps before it runs, so pick the pad from the writer's caps.
  const char *templ = "video_%u";
  if (caps != nullptr && gst_caps_get_size (caps) > 0) {
    const char *media = gst_structure_get_name (gst_caps_get_structure (caps, 0));
    if (g_str_has_prefix (media, "audio/"))
      templ = "audio_%u";
    else if (g_str_has_prefix (media, "text/")
        || g_str_has_prefix (media, "subtitle/")
        || g_str_has_prefix (media, "application/x-ssa")
        || g_str_has_prefix (media, "application/x-ass"))
      templ = "subtitle_%u";
  }
  GstPad *muxpad = gst_element_request_pad_simple (mux, templ);
  GstPad *srcpad = gst_element_get_static_pad (src, "src");
  bool linked = muxpad != nullptr
      && gst_pad_link (srcpad, muxpad) == GST_PAD_LINK_OK
      && gst_element_link (mux, sink);
  if (muxpad != nullptr)
    gst_object_unref (muxpad);
  if (!linked) {
    gst_object_unref (srcpad);
    finish ("cannot link cachesrc ! matroskamux ! filesink");
    return false;
  }
  probe_.attach (srcpad);
  gst_object_unref (srcpad);

  // A live source only seeks once started: PAUSED starts it (it waits for
  // PLAYING before it produces). The seek must flush, because the paused
  // streaming thread holds the stream lock that a seek needs.
  if (!change_state (GST_STATE_PAUSED))
    return false;
  GstEvent *seek = gst_event_new_seek (1.0, GST_FORMAT_TIME,
      (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
      GST_SEEK_TYPE_SET, start_, GST_SEEK_TYPE_SET, stop_);
  if (!gst_element_send_event (src, seek)) {
    finish ("cachesrc refused the seek to the trigger's window");
    return false;
  }
  return change_state (GST_STATE_PLAYING);
}

/* ----- Viewer ----- */

Viewer::~Viewer ()
{
  stop ();
}

bool
Viewer::start (gulong key, GstClockTime max_lag)
{
  GstElementFactory *display = gst_element_factory_find ("autovideosink");
  on_display_ = display != nullptr
      && (g_getenv ("DISPLAY") != nullptr
          || g_getenv ("WAYLAND_DISPLAY") != nullptr);
  if (display != nullptr)
    gst_object_unref (display);

  const char *desc = on_display_
      ? "cachesrc name=src ! decodebin ! videoconvert "
        "! autovideosink sync=false"
      : "cachesrc name=src ! fakesink sync=false";
  GError *err = nullptr;
  GstElement *pipeline = gst_parse_launch_full (desc, nullptr,
      GST_PARSE_FLAG_FATAL_ERRORS, &err);
  if (pipeline == nullptr) {
    error_ = err ? err->message : "cannot build the viewer";
    g_clear_error (&err);
    return false;
  }
  g_clear_error (&err);
  watch (pipeline);

  GstElement *src = gst_bin_get_by_name (GST_BIN (pipeline), "src");
  g_object_set (src, "key", key, "max-lag-time", (guint64) max_lag, nullptr);
  GstPad *pad = gst_element_get_static_pad (src, "src");
  probe_.attach (pad);
  gst_object_unref (pad);
  gst_object_unref (src);
  return change_state (GST_STATE_PLAYING);
}

} // namespace recorder
