// SPDX-License-Identifier: LicenseRef-Proprietary
// The pipelines of cache-recorder.
//
// Timestamps: the cache stores the writer's buffers with their own pts (for
// a live source, the writer pipeline's running time at capture). A reader
// seeks in that same time line: its seek lands on a stored buffer B, and
// cachesrc then starts its segment at B's pts, so the reader's running time
// — which the muxer writes — starts at 0 with B. The reader pipelines need
// no common clock or base time with the writer. The streams of one source
// need not share timestamps (each element may have its own segment), but
// they share the writer's running time: that is where a recording lines
// its streams up.
#include "recorder-pipelines.h"
#include "recorder-files.h"

#include <utility>

namespace recorder {

/* ----- FlowProbe ----- */

bool
is_gap (GstClockTime step, GstClockTime min_step)
{
  return GST_CLOCK_TIME_IS_VALID (min_step) && step > 3 * min_step &&
      step > 100 * GST_MSECOND;
}

void
FlowProbe::attach (GstPad *pad, bool keep_keys)
{
  keep_keys_ = keep_keys;
  gst_pad_add_probe (pad,
      (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER |
          GST_PAD_PROBE_TYPE_BUFFER_LIST),
      on_probe, this, nullptr);
}

void
FlowProbe::seek_sent ()
{
  std::lock_guard<std::mutex> guard (mutex_);
  seek_sent_ = true;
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

namespace {

// The valid one of a and t that comes first (earliest) or last (latest).
GstClockTime
earliest (GstClockTime a, GstClockTime t)
{
  return GST_CLOCK_TIME_IS_VALID (t) && (!GST_CLOCK_TIME_IS_VALID (a) || t < a)
      ? t
      : a;
}

GstClockTime
latest (GstClockTime a, GstClockTime t)
{
  return GST_CLOCK_TIME_IS_VALID (t) && (!GST_CLOCK_TIME_IS_VALID (a) || t > a)
      ? t
      : a;
}

} // namespace

void
FlowProbe::add_step (GstClockTime order, GstClockTime pts, bool discont)
{
  if (!GST_CLOCK_TIME_IS_VALID (order) ||
      !GST_CLOCK_TIME_IS_VALID (stats_.last_order) ||
      order <= stats_.last_order)
    return;
  const GstClockTime step = order - stats_.last_order;
  if (step > stats_.max_step) {
    stats_.max_step = step;
    stats_.step_at = pts;
  }
  if (!GST_CLOCK_TIME_IS_VALID (stats_.min_step) || step < stats_.min_step)
    stats_.min_step = step;
  // A hole in the stream as the source made it, which no element
  // flagged: far above its own pace.
  if (!discont && is_gap (step, stats_.min_step))
    stats_.gaps++;
}

void
FlowProbe::add_key (GstClockTime pts, GstClockTime order)
{
  stats_.key_frames++;
  if (!keep_keys_ || !GST_CLOCK_TIME_IS_VALID (pts))
    return;
  // Enough for minutes of one key frame a second; older ones are long
  // pruned from any cache of sensible size.
  if (keys_.size () >= 4096)
    keys_.pop_front ();
  keys_.push_back (Key { pts, order });
}

void
FlowProbe::add (GstBuffer *buffer)
{
  const GstClockTime pts = GST_BUFFER_PTS (buffer);
  const GstClockTime order = GST_BUFFER_DTS_IS_VALID (buffer)
      ? GST_BUFFER_DTS (buffer)
      : pts;
  const bool key = !GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  // cachesrc marks the buffer after every stretch it left out.
  const bool discont = GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DISCONT);
  std::lock_guard<std::mutex> guard (mutex_);
  if (stats_.frames > 0 && discont && !seek_sent_)
    stats_.gaps++;
  if (discont)
    seek_sent_ = false;
  if (stats_.frames == 0) {
    stats_.first_pts = pts;
    stats_.first_is_key = key;
    stats_.first_duration = GST_BUFFER_DURATION (buffer);
  } else {
    add_step (order, pts, discont);
  }
  stats_.frames++;
  if (key)
    add_key (pts, order);
  if (GST_CLOCK_TIME_IS_VALID (pts)) {
    GstClockTime end = pts +
        (GST_BUFFER_DURATION_IS_VALID (buffer) ? GST_BUFFER_DURATION (buffer)
                                               : 0);
    stats_.last_end = latest (stats_.last_end, end);
  }
  stats_.bytes += gst_buffer_get_size (buffer);
  stats_.first_pts = earliest (stats_.first_pts, pts);
  stats_.last_pts = latest (stats_.last_pts, pts);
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

GstClockTime
FlowProbe::key_at_or_before (GstClockTime t, GstClockTime *stored) const
{
  std::lock_guard<std::mutex> guard (mutex_);
  for (auto it = keys_.rbegin (); it != keys_.rend (); ++it)
    if (it->pts <= t) {
      if (stored != nullptr)
        *stored = it->stored;
      return it->pts;
    }
  if (stored != nullptr)
    *stored = GST_CLOCK_TIME_NONE;
  return GST_CLOCK_TIME_NONE;
}

GstClockTime
FlowProbe::key_at_or_after (GstClockTime t, GstClockTime *stored) const
{
  std::lock_guard<std::mutex> guard (mutex_);
  for (const Key &key : keys_)
    if (key.pts >= t) {
      if (stored != nullptr)
        *stored = key.stored;
      return key.pts;
    }
  if (stored != nullptr)
    *stored = GST_CLOCK_TIME_NONE;
  return GST_CLOCK_TIME_NONE;
}

GstClockTime
FlowProbe::key_pts_stored_at (GstClockTime stored) const
{
  std::lock_guard<std::mutex> guard (mutex_);
  for (auto it = keys_.rbegin (); it != keys_.rend (); ++it)
    if (it->stored == stored)
      return it->pts;
  return GST_CLOCK_TIME_NONE;
}

GstClockTime
FlowProbe::oldest_key (GstClockTime *stored) const
{
  std::lock_guard<std::mutex> guard (mutex_);
  *stored = keys_.empty () ? GST_CLOCK_TIME_NONE : keys_.front ().stored;
  return keys_.empty () ? GST_CLOCK_TIME_NONE : keys_.front ().pts;
}

Media
media_of (const GstCaps *caps)
{
  if (caps == nullptr || gst_caps_is_any (caps) || gst_caps_is_empty (caps))
    return Media::OTHER;
  const char *name = gst_structure_get_name (gst_caps_get_structure (caps, 0));
  if (g_str_has_prefix (name, "video/") || g_str_has_prefix (name, "image/"))
    return Media::VIDEO;
  if (g_str_has_prefix (name, "audio/"))
    return Media::AUDIO;
  return Media::OTHER;
}

const char *
media_name (Media media)
{
  switch (media) {
    case Media::VIDEO:
      return "video";
    case Media::AUDIO:
      return "audio";
    default:
      return "stream";
  }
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
  // Takes over the new pipeline's floating reference.
  pipeline_ = GST_ELEMENT (gst_object_ref_sink (pipeline));
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline_);
  bus_watch_ = gst_bus_add_watch (bus, on_bus_message, this);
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

namespace {

// An error message's text, with its debug details in parentheses.
std::string
error_text (GstMessage *message)
{
  g_autoptr (GError) err = nullptr;
  g_autofree gchar *debug = nullptr;
  gst_message_parse_error (message, &err, &debug);
  std::string text = err->message;
  if (debug != nullptr && debug[0] != '\0')
    text += std::string (" (") + debug + ")";
  return text;
}

} // namespace

std::string
Pipeline::pop_error ()
{
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline_);
  g_autoptr (GstMessage) message = gst_bus_pop_filtered (bus,
      GST_MESSAGE_ERROR);
  return message != nullptr ? error_text (message) : std::string ();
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
    text = std::string ("could not change to ") +
        gst_element_state_get_name (state);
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
  on_finished ();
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
    case GST_MESSAGE_ERROR:
      self->finish (error_text (message));
      break;
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

/* ----- Stream ----- */

Stream::~Stream ()
{
  if (sink_ != nullptr)
    gst_object_unref (sink_);
}

GstCaps *
Stream::caps () const
{
  g_autoptr (GstPad) pad = gst_element_get_static_pad (sink_, "sink");
  return gst_pad_get_current_caps (pad);
}

Media
Stream::media () const
{
  g_autoptr (GstCaps) current = caps ();
  return current != nullptr ? media_of (current) : early_media_;
}

std::string
Stream::label () const
{
  return std::string (media_name (media ())) + " " + std::to_string (index_);
}

std::string
Stream::caps_text () const
{
  std::lock_guard<std::mutex> guard (mutex_);
  return caps_text_;
}

GstClockTime
Stream::to_running_time (GstClockTime pts) const
{
  std::lock_guard<std::mutex> guard (mutex_);
  if (!have_segment_ || segment_.format != GST_FORMAT_TIME)
    return pts;
  return gst_segment_to_running_time (&segment_, GST_FORMAT_TIME, pts);
}

GstClockTime
Stream::from_running_time (GstClockTime running_time) const
{
  std::lock_guard<std::mutex> guard (mutex_);
  if (!have_segment_ || segment_.format != GST_FORMAT_TIME)
    return running_time;
  return gst_segment_position_from_running_time (&segment_, GST_FORMAT_TIME,
      running_time);
}

GstPadProbeReturn
Stream::on_event (GstPad *, GstPadProbeInfo *info, gpointer user_data)
{
  auto *self = static_cast<Stream *> (user_data);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  if (GST_EVENT_TYPE (event) == GST_EVENT_SEGMENT) {
    const GstSegment *segment = nullptr;
    gst_event_parse_segment (event, &segment);
    std::lock_guard<std::mutex> guard (self->mutex_);
    gst_segment_copy_into (segment, &self->segment_);
    self->have_segment_ = true;
  } else if (GST_EVENT_TYPE (event) == GST_EVENT_CAPS) {
    GstCaps *caps = nullptr;
    gst_event_parse_caps (event, &caps);
    g_autofree gchar *text = gst_caps_to_string (caps);
    std::lock_guard<std::mutex> guard (self->mutex_);
    self->caps_text_ = text;
  }
  return GST_PAD_PROBE_OK;
}

guint64
Stream::discarded () const
{
  if (sink_ == nullptr)
    return 0;
  GstStructure *stats = nullptr;
  g_object_get (sink_, "stats", &stats, nullptr);
  guint64 discarded = 0, refused = 0;
  if (stats != nullptr) {
    gst_structure_get_uint64 (stats, "discarded", &discarded);
    gst_structure_get_uint64 (stats, "refused", &refused);
    gst_structure_free (stats);
  }
  return discarded + refused;
}

bool
Stream::link (GstElement *pipeline, GstPad *out, GError **error)
{
  {
    g_autoptr (GstCaps) possible = gst_pad_query_caps (out, nullptr);
    early_media_ = media_of (possible);
  }

  sink_ = gst_element_factory_make ("cachesink", nullptr);
  if (sink_ == nullptr) {
    g_set_error (error, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN,
        "the element cachesink is missing: the cache plugin did not "
        "register");
    return false;
  }
  gst_object_ref_sink (sink_);
  g_object_set (sink_, "key", key_, nullptr);
  gst_bin_add (GST_BIN (pipeline), sink_);

  g_autoptr (GstPad) sinkpad = gst_element_get_static_pad (sink_, "sink");
  // The output may sit inside a bin of the description: ghost it out.
  if (!gst_pad_link_maybe_ghosting (out, sinkpad)) {
    g_autofree gchar *name = gst_object_get_path_string (GST_OBJECT (out));
    g_set_error (error, GST_PARSE_ERROR, GST_PARSE_ERROR_LINK,
        "its output %s cannot be linked to the cache", name);
    return false;
  }
  probe_.attach (sinkpad, true);
  gst_pad_add_probe (sinkpad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_event,
      this, nullptr);
  return true;
}

/* ----- Writer ----- */

Writer::~Writer ()
{
  stop ();
  // The pipeline goes first (in the base class), while the streams' probes
  // still exist; it is stopped, so no probe runs any more.
  if (cache_ != nullptr)
    g_object_unref (cache_);
}

std::string
Writer::default_source (bool audio)
{
  std::string desc = "videotestsrc is-live=true pattern=smpte "
                     "! video/x-raw,width=640,height=360,framerate=30/1 ";
  // The overlay shows each frame's timestamp in the recordings; it is only
  // decoration, so go without it where the plugin is missing.
  g_autoptr (GstElementFactory) overlay =
      gst_element_factory_find ("timeoverlay");
  if (overlay != nullptr)
    desc += "! timeoverlay font-desc=\"Sans 24\" ";
  desc += "! vp8enc deadline=1 cpu-used=8 keyframe-max-dist=15 "
          "target-bitrate=1000000";
  if (audio)
    desc += "  audiotestsrc is-live=true wave=ticks "
            "! audio/x-raw,rate=48000,channels=2 ! opusenc";
  return desc;
}

namespace {

// The outputs of a parsed description that nothing links to, in the order
// of the description (references); and whether any input is left unlinked.
GPtrArray *
free_pads (GstBin *bin, bool *free_input)
{
  GPtrArray *pads = g_ptr_array_new_with_free_func (gst_object_unref);
  *free_input = false;
  // The bin holds its children while the caller holds the bin.
  std::vector<GstElement *> elements;
  {
    g_autoptr (GstIterator) it = gst_bin_iterate_recurse (bin);
    g_auto (GValue) item = G_VALUE_INIT;
    while (gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
      elements.push_back (GST_ELEMENT (g_value_get_object (&item)));
      g_value_reset (&item);
    }
  }
  // Outputs that appear later (rtspsrc's, decodebin's) are linked when they
  // do: their downstream inputs are free until then.
  bool dynamic = false;
  for (GstElement *e : elements) {
    const GList *l =
        gst_element_class_get_pad_template_list (GST_ELEMENT_GET_CLASS (e));
    for (; l != nullptr; l = l->next) {
      auto *templ = GST_PAD_TEMPLATE (l->data);
      if (GST_PAD_TEMPLATE_DIRECTION (templ) == GST_PAD_SRC &&
          GST_PAD_TEMPLATE_PRESENCE (templ) == GST_PAD_SOMETIMES)
        dynamic = true;
    }
  }
  // A bin lists its children newest first.
  for (auto e = elements.rbegin (); e != elements.rend (); ++e) {
    GST_OBJECT_LOCK (*e);
    for (GList *l = GST_ELEMENT_PADS (*e); l != nullptr; l = l->next) {
      GstPad *pad = GST_PAD (l->data);
      if (GST_PAD_PEER (pad) != nullptr)
        continue;
      if (GST_PAD_IS_SRC (pad))
        g_ptr_array_add (pads, gst_object_ref (pad));
      else if (!dynamic)
        *free_input = true;
    }
    GST_OBJECT_UNLOCK (*e);
  }
  return pads;
}

} // namespace

bool
Writer::build (const std::string &description, gulong first_key, GError **error)
{
  const char *desc = description.c_str ();
  g_autoptr (GError) err = nullptr;
  g_autoptr (GstElement) bin = gst_parse_bin_from_description_full (desc, FALSE,
      nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &err);
  if (bin == nullptr) {
    g_set_error (error, GST_PARSE_ERROR, err ? err->code : 0,
        "cannot use the source description \"%s\": %s", desc,
        err ? err->message : "unknown error");
    return false;
  }
  gst_object_ref_sink (bin);

  bool free_input = false;
  g_autoptr (GPtrArray) outs = free_pads (GST_BIN (bin), &free_input);
  const char *problem = nullptr;
  if (free_input)
    problem = "it has an element whose input is not linked";
  else if (outs->len == 0)
    problem = "it has no free output to link to the cache (it must end in "
              "elements with an output, such as encoders or parsers; outputs "
              "that appear later, as decodebin's, must be linked to a "
              "parser in the description)";
  if (problem != nullptr) {
    g_set_error (error, GST_PARSE_ERROR, GST_PARSE_ERROR_LINK,
        "cannot use the source description \"%s\": %s", desc, problem);
    return false;
  }

  GstElement *pipeline = gst_pipeline_new (nullptr);
  watch (pipeline);
  // The pipeline takes a reference of its own.
  gst_bin_add (GST_BIN (pipeline), bin);

  for (guint i = 0; i < outs->len; i++) {
    auto stream = std::make_unique<Stream> ((int) i + 1, first_key + i);
    g_autoptr (GError) link_err = nullptr;
    if (!stream->link (pipeline, GST_PAD (g_ptr_array_index (outs, i)),
            &link_err)) {
      g_set_error (error, GST_PARSE_ERROR, GST_PARSE_ERROR_LINK,
          "cannot use the source description \"%s\": %s", desc,
          link_err->message);
      return false;
    }
    streams_.push_back (std::move (stream));
  }
  // Every sink reaches the same cache object.
  {
    g_autoptr (GstIterator) it = gst_bin_iterate_sinks (GST_BIN (pipeline));
    g_auto (GValue) item = G_VALUE_INIT;
    if (gst_iterator_next (it, &item) == GST_ITERATOR_OK)
      g_object_get (g_value_get_object (&item), "cache", &cache_, nullptr);
  }
  if (cache_ == nullptr) {
    g_set_error (error, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN,
        "cachesink has no cache: the cache plugin is not usable");
    return false;
  }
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

const Stream &
Writer::lead () const
{
  for (auto &s : streams_)
    if (s->media () == Media::VIDEO)
      return *s;
  return *streams_.front ();
}

GstClockTime
Writer::now () const
{
  FlowStats s = lead ().stats ();
  if (s.frames == 0 || !GST_CLOCK_TIME_IS_VALID (s.last_pts))
    return GST_CLOCK_TIME_NONE;
  if (done ())
    return s.last_pts;
  gint64 since = g_get_monotonic_time () - s.last_seen_us;
  return s.last_pts + (since > 0 ? (GstClockTime) since * GST_USECOND : 0);
}

bool
Writer::negotiated () const
{
  for (auto &s : streams_) {
    g_autoptr (GstCaps) caps = s->caps ();
    if (caps == nullptr)
      return false;
  }
  return true;
}

/* ----- containers ----- */

namespace {

const Container CONTAINERS[] = {
  { "matroskamux", "Matroska", ".mkv" },
  { "mp4mux", "MP4", ".mp4" },
};

std::string
missing_muxer (const Container &container)
{
  return std::string ("the element ") + container.factory +
      " is missing (it is in gstreamer1.0-plugins-good)";
}

// The muxer's request pad template that takes caps, or nullptr.
GstStaticPadTemplate *
mux_template (GstElementFactory *factory, const GstCaps *caps)
{
  const GList *l = gst_element_factory_get_static_pad_templates (factory);
  for (; l != nullptr; l = l->next) {
    auto *templ = static_cast<GstStaticPadTemplate *> (l->data);
    if (templ->direction != GST_PAD_SINK || templ->presence != GST_PAD_REQUEST)
      continue;
    g_autoptr (GstCaps) tcaps = gst_static_caps_get (&templ->static_caps);
    if (gst_caps_can_intersect (tcaps, caps))
      return templ;
  }
  return nullptr;
}

} // namespace

const Container *
find_container (const std::string &format)
{
  if (format == "mkv" || format == "matroska")
    return &CONTAINERS[0];
  if (format == "mp4")
    return &CONTAINERS[1];
  return nullptr;
}

GstPad *
request_mux_pad (GstElement *mux, const GstCaps *caps)
{
  GstElementFactory *factory = gst_element_get_factory (mux);
  GstStaticPadTemplate *templ = mux_template (factory, caps);
  if (templ == nullptr)
    return nullptr;
  GstPadTemplate *pad_templ = gst_element_get_pad_template (mux,
      templ->name_template);
  return pad_templ != nullptr
      ? gst_element_request_pad (mux, pad_templ, nullptr, caps)
      : nullptr;
}

std::string
check_container (const Container &container, const Writer &writer)
{
  g_autoptr (GstElementFactory) factory =
      gst_element_factory_find (container.factory);
  if (factory == nullptr)
    return missing_muxer (container);
  for (auto &s : writer.streams ()) {
    g_autoptr (GstCaps) caps = s->caps ();
    // The media type names the codec; the rest of the caps (codec data,
    // sizes) says nothing to the user.
    if (caps != nullptr && mux_template (factory, caps) == nullptr)
      return s->label () + " (" +
          gst_structure_get_name (gst_caps_get_structure (caps, 0)) +
          ") cannot go into " + container.name;
  }
  return std::string ();
}

/* ----- Recording ----- */

Recording::Recording (int index, std::string path, GstClockTime trigger,
    GstClockTime pre, GstClockTime post)
    : index_ (index), path_ (std::move (path)), trigger_ (trigger)
{
  partial_ = partial_path (path_);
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

void
Recording::on_finished ()
{
  if (!error_.empty ()) {
    discard_file (partial_);
    error_ += "; nothing is kept of it";
    return;
  }
  std::string problem;
  if (!finalise_file (partial_, path_, &problem))
    error_ = problem + "; nothing is kept of it";
}

namespace {

// A new element of the factory with a reference of its own (no floating
// one), or nullptr when the factory is missing.
GstElement *
make_element (const char *factory)
{
  GstElement *e = gst_element_factory_make (factory, nullptr);
  return e != nullptr ? GST_ELEMENT (gst_object_ref_sink (e)) : nullptr;
}

bool
send_seek (GstElement *src, GstSeekFlags flags, GstClockTime start,
    GstClockTime stop)
{
  GstEvent *seek = gst_event_new_seek (1.0, GST_FORMAT_TIME,
      (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | flags), GST_SEEK_TYPE_SET,
      // A seek to 0 would mean "the newest key frame".
      MAX (start, (GstClockTime) 1), GST_SEEK_TYPE_SET, stop);
  return gst_element_send_event (src, seek);
}

// Where the reader's seek landed: the start of its segment.
GstClockTime
segment_start (GstElement *src)
{
  GstClockTime start = GST_CLOCK_TIME_NONE;
  g_autoptr (GstQuery) query = gst_query_new_segment (GST_FORMAT_TIME);
  if (gst_element_query (src, query)) {
    GstFormat format;
    gint64 value = -1;
    gst_query_parse_segment (query, nullptr, &format, &value, nullptr);
    if (format == GST_FORMAT_TIME && value >= 0)
      start = (GstClockTime) value;
  }
  return start;
}

} // namespace

GstElement *
Recording::add_output (GstElement *pipeline, const Container &container)
{
  // Owned here until the pipeline holds them.
  g_autoptr (GstElement) mux = make_element (container.factory);
  g_autoptr (GstElement) sink = make_element ("filesink");
  if (mux == nullptr || sink == nullptr) {
    finish (mux == nullptr ? missing_muxer (container)
                           : "the element filesink is missing");
    return nullptr;
  }
  // The pipeline takes references of its own.
  gst_bin_add_many (GST_BIN (pipeline), mux, sink, nullptr);
  g_object_set (sink, "location", partial_.c_str (), nullptr);
  // An index first, then fragments of a second, each with its own: a
  // recording cut off (killed, or the machine went down) still plays up to
  // its last fragment. Finalising makes it a plain MP4 with edit lists,
  // which keep the streams' distances (a fragmented file would start each
  // stream at 0). Matroska needs nothing of the kind.
  if (g_object_class_find_property (G_OBJECT_GET_CLASS (mux),
          "fragment-mode") != nullptr) {
    g_object_set (mux, "fragment-duration", 1000u, nullptr);
    gst_util_set_object_arg (G_OBJECT (mux), "fragment-mode",
        "first-moov-then-finalise");
  }
  if (!gst_element_link (mux, sink)) {
    finish (std::string ("cannot link ") + container.factory + " ! filesink");
    return nullptr;
  }
  return mux;
}

GstElement *
Recording::add_reader (GstElement *pipeline, GstElement *mux, const Stream &s,
    const Container &container)
{
  GstElement *src = gst_element_factory_make ("cachesrc", nullptr);
  if (src == nullptr) {
    finish ("the element cachesrc is missing");
    return nullptr;
  }
  gst_bin_add (GST_BIN (pipeline), src);
  // A recording must not skip: wait for every buffer instead of jumping
  // to the newest key frame when behind.
  g_object_set (src, "key", s.key (), nullptr);
  gst_util_set_object_arg (G_OBJECT (src), "drop-method", "none");

  // cachesrc cannot tell its caps before it runs: pick the muxer's pad
  // from the writer's caps.
  g_autoptr (GstCaps) caps = s.caps ();
  g_autoptr (GstPad) muxpad = caps != nullptr ? request_mux_pad (mux, caps)
                                              : nullptr;
  g_autoptr (GstPad) srcpad = gst_element_get_static_pad (src, "src");
  if (muxpad == nullptr || gst_pad_link (srcpad, muxpad) != GST_PAD_LINK_OK) {
    finish ("cannot link the " + s.label () + " to " + container.factory);
    return nullptr;
  }
  auto probe = std::make_unique<FlowProbe> ();
  probe->attach (srcpad);
  probes_.push_back (std::move (probe));
  labels_.push_back (s.label ());
  media_.push_back (s.media ());
  return src;
}

bool
Recording::seek_lead (const Stream &lead, GstElement *src)
{
  // The cache seeks in decode order where buffers carry a dts: a key frame
  // found by its dts could show after start_. Its own stored time finds
  // the key frame at or before start_ as it is shown.
  GstClockTime key_stored = GST_CLOCK_TIME_NONE;
  lead.key_at_or_before (start_, &key_stored);
  const GstClockTime seek_to = GST_CLOCK_TIME_IS_VALID (key_stored) ? key_stored
                                                                    : start_;
  if (!send_seek (src, GST_SEEK_FLAG_KEY_UNIT, seek_to, stop_)) {
    finish ("cachesrc refused the seek to the trigger's window");
    return false;
  }
  lead_start_ = segment_start (src);
  seek_starts_.push_back (GST_CLOCK_TIME_IS_VALID (lead_start_) ? lead_start_
                                                                : start_);
  return true;
}

bool
Recording::seek_follower (size_t i, const Stream &s, GstElement *src,
    const LeadWindow &lead)
{
  GstClockTime s_from = s.from_running_time (lead.run_from);
  GstClockTime s_stop = s.from_running_time (lead.run_stop);
  if (!GST_CLOCK_TIME_IS_VALID (s_from))
    s_from = lead.from;
  if (!GST_CLOCK_TIME_IS_VALID (s_stop))
    s_stop = stop_;
  GstSeekFlags flags = media_[i] == Media::VIDEO ? GST_SEEK_FLAG_KEY_UNIT
                                                 : GST_SEEK_FLAG_ACCURATE;
  if (!send_seek (src, flags, s_from, s_stop)) {
    finish ("cachesrc refused the seek to the trigger's window");
    return false;
  }
  const GstClockTime landed = segment_start (src);
  if (GST_CLOCK_TIME_IS_VALID (landed) &&
      GST_CLOCK_TIME_IS_VALID (lead.run_stored)) {
    const GstClockTimeDiff offset = GST_CLOCK_DIFF (lead.run_stored,
        s.to_running_time (landed));
    g_autoptr (GstPad) out = gst_element_get_static_pad (src, "src");
    if (offset > 0)
      gst_pad_set_offset (out, offset);
  }
  seek_starts_.push_back (s_from);
  return true;
}

bool
Recording::start (const Writer &writer, const Container &container)
{
  GstElement *pipeline = gst_pipeline_new (nullptr);
  watch (pipeline);
  GstElement *mux = add_output (pipeline, container);
  if (mux == nullptr)
    return false;

  // The lead first: the others follow where its seek lands.
  const Stream &lead = writer.lead ();
  std::vector<const Stream *> order { &lead };
  for (auto &s : writer.streams ())
    if (s.get () != &lead)
      order.push_back (s.get ());

  std::vector<GstElement *> srcs;
  for (const Stream *s : order) {
    GstElement *src = add_reader (pipeline, mux, *s, container);
    if (src == nullptr)
      return false;
    srcs.push_back (src);
  }

  // A live source only seeks once started: PAUSED starts it (it waits for
  // PLAYING before it produces). The seek must flush, because the paused
  // streaming thread holds the stream lock that a seek needs.
  if (!change_state (GST_STATE_PAUSED) || !seek_lead (lead, srcs[0]))
    return false;

  // The other streams start at the presentation time of the lead's key
  // frame and stop with it, on the running time line they share; audio
  // seeks accurately, so that its first buffer is the one at or after that
  // moment. The lead's file time 0 is its key frame's stored time (its
  // decoding time, before its pts in a stream with B-frames): the others
  // are offset by their distance from that moment.
  LeadWindow window;
  window.from = seek_starts_.front ();
  GstClockTime key_pts = lead.key_pts_stored_at (window.from);
  if (!GST_CLOCK_TIME_IS_VALID (key_pts))
    key_pts = window.from;
  window.run_stored = lead.to_running_time (window.from);
  window.run_from = lead.to_running_time (key_pts);
  window.run_stop = lead.to_running_time (stop_);
  for (size_t i = 1; i < order.size (); i++)
    if (!seek_follower (i, *order[i], srcs[i], window))
      return false;
  return change_state (GST_STATE_PLAYING);
}

void
Recording::end_moved ()
{
  for (auto &probe : probes_)
    probe->seek_sent ();
}

std::vector<Recording::StreamStats>
Recording::stats () const
{
  std::vector<StreamStats> out;
  for (size_t i = 0; i < probes_.size (); i++)
    out.push_back ({ labels_[i], media_[i],
        seek_starts_.size () > i ? seek_starts_[i] : GST_CLOCK_TIME_NONE,
        probes_[i]->snapshot () });
  return out;
}

/* ----- Viewer ----- */

Viewer::~Viewer ()
{
  stop ();
}

bool
Viewer::start (gulong key, GstClockTime max_lag)
{
  g_autoptr (GstElementFactory) display =
      gst_element_factory_find ("autovideosink");
  on_display_ = display != nullptr &&
      (g_getenv ("DISPLAY") != nullptr ||
          g_getenv ("WAYLAND_DISPLAY") != nullptr);

  const char *desc = on_display_
      ? "cachesrc name=src ! decodebin ! videoconvert "
        "! autovideosink sync=false"
      : "cachesrc name=src ! fakesink sync=false";
  g_autoptr (GError) err = nullptr;
  GstElement *pipeline = gst_parse_launch_full (desc, nullptr,
      GST_PARSE_FLAG_FATAL_ERRORS, &err);
  if (pipeline == nullptr) {
    error_ = err ? err->message : "cannot build the viewer";
    return false;
  }
  watch (pipeline);

  g_autoptr (GstElement) src = gst_bin_get_by_name (GST_BIN (pipeline), "src");
  g_object_set (src, "key", key, "max-lag-time", (guint64) max_lag, nullptr);
  g_autoptr (GstPad) pad = gst_element_get_static_pad (src, "src");
  probe_.attach (pad);
  return change_state (GST_STATE_PLAYING);
}

} // namespace recorder
