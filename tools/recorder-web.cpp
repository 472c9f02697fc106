// SPDX-License-Identifier: LicenseRef-Proprietary
// The web page of cache-recorder and the stream to it.
#include "recorder-web.h"
#include "recorder-depth.h"
#include "recorder-events.h"
#include "recorder-options.h"
#include "recorder-timeline.h"
#include "recorder-web-fragments.h"

#include <gio/gio.h>
#include <gst/app/gstappsink.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>

namespace recorder {

namespace {

// What may be sent and not yet acknowledged by the page: a few seconds of
// a camera's stream, enough to read a time-shifted start at full speed.
constexpr size_t WINDOW_BYTES = 4 * 1024 * 1024;
constexpr size_t WINDOW_MESSAGES = 32;
// Muxer output waiting to be pulled; the muxer waits when it is full.
constexpr guint SINK_BUFFERS = 32;
constexpr guint POLL_MS = 15;
constexpr guint STATUS_MS = 250;
// A message from the page is a line of JSON.
constexpr guint64 MAX_INCOMING = 4096;
// A page that acknowledges nothing for this long has stopped reading: its
// connection is closed rather than kept with what waits for it.
constexpr gint64 STALL_US = 20 * G_USEC_PER_SEC;

double
seconds (GstClockTime t)
{
  return GST_CLOCK_TIME_IS_VALID (t) ? (double) t / GST_SECOND : NAN;
}

void
send_json (SoupWebsocketConnection *conn, JsonBuilder *b)
{
  g_autoptr (JsonNode) node = json_builder_get_root (b);
  std::string text = json_text (node);
  if (soup_websocket_connection_get_state (conn) == SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_send_text (conn, text.c_str ());
}

// The cache's span of a source on its lead stream's running time, and the
// wall-clock time of its newest frame.
struct Span
{
  GstClockTime oldest = GST_CLOCK_TIME_NONE;
  GstClockTime newest = GST_CLOCK_TIME_NONE;
  double newest_wall = NAN; // Unix seconds
};

Span
span_of (const Writer &writer)
{
  Span s;
  if (writer.streams ().empty ())
    return s;
  const Stream &lead = writer.lead ();
  const FlowStats f = lead.stats ();
  const Depth d = lead.depth ();
  if (!GST_CLOCK_TIME_IS_VALID (f.last_pts) || !d.known ())
    return s;
  GstClockTime oldest = GST_CLOCK_TIME_IS_VALID (d.oldest_pts) ? d.oldest_pts
                                                               : d.oldest;
  s.oldest = lead.to_running_time (oldest);
  s.newest = lead.to_running_time (f.last_pts);
  Timeline timeline (writer);
  if (timeline.valid ())
    s.newest_wall = timeline.wall_time (f.last_pts) / 1e6;
  return s;
}

} // namespace

bool
parse_start (const char *text, GstClockTime *shift)
{
  *shift = 0;
  if (text == nullptr || text[0] == '\0')
    return true;
  // Negative: so far before the newest stored frame.
  GstClockTime t = 0;
  if (text[0] != '-' || !parse_duration (text + 1, &t))
    return false;
  if (t > 24 * 3600 * GST_SECOND)
    return false;
  *shift = t;
  return true;
}

namespace {

// The codec string of a stream whose caps carry its configuration: H.264's
// avcC, H.265's hvcC, AAC's AudioSpecificConfig. Empty if too short.
std::string
codec_of_config (const char *name, const guint8 *d, gsize size)
{
  if (g_str_equal (name, "video/x-h264") && size >= 4) {
    // avcC: version, profile, compatibility, level.
    g_autofree gchar *text = g_strdup_printf ("avc1.%02X%02X%02X", d[1], d[2],
        d[3]);
    return text;
  }
  if (g_str_equal (name, "video/x-h265") && size >= 13) {
    // hvcC: profile space, tier and profile in byte 1, level in byte 12.
    g_autofree gchar *text = g_strdup_printf ("hvc1.%u.6.%c%u.B0", d[1] & 0x1f,
        (d[1] & 0x20) ? 'H' : 'L', d[12]);
    return text;
  }
  if (g_str_equal (name, "audio/mpeg") && size >= 1) {
    // AudioSpecificConfig: the object type in the first five bits.
    return "mp4a.40." + std::to_string (d[0] >> 3);
  }
  return "";
}

} // namespace

std::string
mse_codec (const GstCaps *caps)
{
  // Codecs named by their caps alone.
  static const struct
  {
    const char *caps, *codec;
  } plain[] = {
    { "video/x-vp8", "vp8" },
    { "video/x-vp9", "vp9" },
    { "audio/x-opus", "opus" },
  };
  if (caps == nullptr || gst_caps_is_empty (caps) || gst_caps_is_any (caps))
    return "";
  const GstStructure *s = gst_caps_get_structure (caps, 0);
  const char *name = gst_structure_get_name (s);
  for (const auto &p : plain)
    if (g_str_equal (name, p.caps))
      return p.codec;
  GstBuffer *data = nullptr;
  gst_structure_get (s, "codec_data", GST_TYPE_BUFFER, &data, nullptr);
  g_autoptr (GstBuffer) codec_data = data;
  GstMapInfo map = {};
  if (codec_data == nullptr || !gst_buffer_map (codec_data, &map, GST_MAP_READ))
    return "";
  std::string out = codec_of_config (name, map.data, map.size);
  gst_buffer_unmap (codec_data, &map);
  return out;
}

/* ----- one client's reader ----- */

namespace {

enum class Family
{
  NONE,
  MP4,
  WEBM,
};

// The container a stream of these caps goes to a browser in, and the
// parser that brings it to the form the muxer takes there.
Family
family_of (const GstCaps *caps, const char **parser, const char **format)
{
  *parser = nullptr;
  *format = nullptr;
  if (caps == nullptr || gst_caps_is_empty (caps) || gst_caps_is_any (caps))
    return Family::NONE;
  const char *name = gst_structure_get_name (gst_caps_get_structure (caps, 0));
  if (g_str_equal (name, "video/x-vp8") || g_str_equal (name, "video/x-vp9") ||
      g_str_equal (name, "audio/x-opus"))
    return Family::WEBM;
  if (g_str_equal (name, "video/x-h264")) {
    *parser = "h264parse";
    *format = "video/x-h264,stream-format=avc,alignment=au";
    return Family::MP4;
  }
  if (g_str_equal (name, "video/x-h265")) {
    *parser = "h265parse";
    *format = "video/x-h265,stream-format=hvc1,alignment=au";
    return Family::MP4;
  }
  gint version = 0;
  if (g_str_equal (name, "audio/mpeg") &&
      gst_structure_get_int (gst_caps_get_structure (caps, 0), "mpegversion",
          &version) &&
      (version == 2 || version == 4)) {
    *parser = "aacparse";
    *format = "audio/mpeg,stream-format=raw";
    return Family::MP4;
  }
  return Family::NONE;
}

class WebReader;

// One stream of a reader: its cachesrc's output is put on the writer's
// running time, the one time line of all streams of a source, so that the
// page sees the same times for every stream and across the reader's skips.
struct Lane
{
  WebReader *reader;
  const Stream *stream;
  bool lead;
};

class WebReader : public Pipeline
{
public:
  ~WebReader () override
  {
    // The probes use the lanes: stop the streaming threads first.
    stop ();
  }

  // Builds and starts "cachesrc [! parser] ! MUX ! appsink" for the
  // writer's streams of the lead's container, starting shift before the
  // newest stored frame (0: live). False with a message.
  bool start (const Writer &writer, GstClockTime shift, std::string *notes);

  GstElement *sink () const { return sink_; }
  FragmentSplitter::Format format () const { return format_; }
  // The lead's first frame as sent, on the running time; NONE before it.
  GstClockTime first () const { return first_.load (); }
  GstClockTime target () const { return target_; }
  // The browser's type of the muxer's streams, once negotiated.
  std::string mime () const;

private:
  static GstPadProbeReturn on_data (GstPad *pad, GstPadProbeInfo *info,
      gpointer data);
  // The steps of start (); false with a message in *notes.
  bool add_output (GstElement *pipeline, Family family, std::string *notes);
  // The stored time of the lead's key frame to start at (NONE: the
  // newest); sets target_.
  GstClockTime start_point (const Stream &lead, GstClockTime shift,
      std::string *notes);
  // "cachesrc [! parser] ! MUX" for the stream, first seeking to from.
  bool add_lane (GstElement *pipeline, const Stream &stream, bool is_lead,
      GstClockTime from, std::string *notes);

  GstElement *sink_ = nullptr; // owned by the pipeline
  GstElement *mux_ = nullptr;
  FragmentSplitter::Format format_ = FragmentSplitter::Format::WEBM;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<GstClockTime> first_ { GST_CLOCK_TIME_NONE };
  GstClockTime target_ = GST_CLOCK_TIME_NONE;
};

GstPadProbeReturn
WebReader::on_data (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *lane = static_cast<Lane *> (data);
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
    if (GST_EVENT_TYPE (event) != GST_EVENT_SEGMENT)
      return GST_PAD_PROBE_OK;
    // Timestamps are the running time from here on.
    GstSegment segment;
    gst_segment_init (&segment, GST_FORMAT_TIME);
    GstEvent *replaced = gst_event_new_segment (&segment);
    gst_event_set_seqnum (replaced, gst_event_get_seqnum (event));
    gst_event_unref (event);
    GST_PAD_PROBE_INFO_DATA (info) = replaced;
    return GST_PAD_PROBE_OK;
  }
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  const GstClockTime pts = GST_BUFFER_PTS (buffer);
  const GstClockTime rt = lane->stream->to_running_time (pts);
  if (!GST_CLOCK_TIME_IS_VALID (pts) || !GST_CLOCK_TIME_IS_VALID (rt))
    return GST_PAD_PROBE_OK;
  const GstClockTimeDiff moved = GST_CLOCK_DIFF (pts, rt);
  const GstClockTime dts = GST_BUFFER_DTS (buffer);
  buffer = gst_buffer_make_writable (buffer);
  GST_BUFFER_PTS (buffer) = rt;
  if (GST_CLOCK_TIME_IS_VALID (dts))
    GST_BUFFER_DTS (buffer) = (GstClockTimeDiff) dts + moved > 0
        ? (GstClockTime) ((GstClockTimeDiff) dts + moved)
        : 0;
  GST_PAD_PROBE_INFO_DATA (info) = buffer;
  if (lane->lead) {
    GstClockTime none = GST_CLOCK_TIME_NONE;
    lane->reader->first_.compare_exchange_strong (none, rt);
  }
  return GST_PAD_PROBE_OK;
}

bool
WebReader::add_output (GstElement *pipeline, Family family, std::string *notes)
{
  if (family == Family::MP4) {
    // A fragment per track every 200 ms: half the messages of 100 ms for
    // the page to append, for 100 ms more behind live.
    mux_ = gst_element_factory_make ("mp4mux", nullptr);
    if (mux_ != nullptr)
      g_object_set (mux_, "fragment-duration", 200, "streamable", TRUE,
          nullptr);
  } else {
    mux_ = gst_element_factory_make ("webmmux", nullptr);
    if (mux_ != nullptr)
      g_object_set (mux_, "streamable", TRUE, "min-cluster-duration",
          (gint64) 0, "max-cluster-duration", (gint64) (100 * GST_MSECOND),
          nullptr);
  }
  sink_ = gst_element_factory_make ("appsink", nullptr);
  if (mux_ == nullptr || sink_ == nullptr) {
    *notes = family == Family::MP4 ? "mp4mux is missing" : "webmmux is missing";
    return false;
  }
  g_object_set (sink_, "sync", FALSE, "max-buffers", SINK_BUFFERS, "drop",
      FALSE, "enable-last-sample", FALSE, nullptr);
  gst_bin_add_many (GST_BIN (pipeline), mux_, sink_, nullptr);
  gst_element_link (mux_, sink_);
  return true;
}

GstClockTime
WebReader::start_point (const Stream &lead, GstClockTime shift,
    std::string *notes)
{
  // The lead's key frame at or before the asked moment, named by the time
  // the cache stores it by.
  const GstClockTime newest = lead.stats ().last_pts;
  GstClockTime key_stored = GST_CLOCK_TIME_NONE;
  if (!GST_CLOCK_TIME_IS_VALID (newest))
    return key_stored;
  const GstClockTime at = newest > shift ? newest - shift : 0;
  target_ = lead.to_running_time (at);
  GstClockTime key = lead.key_at_or_before (at, &key_stored);
  if (!GST_CLOCK_TIME_IS_VALID (key)) {
    lead.oldest_key (&key_stored);
    if (shift > 0)
      *notes = "the cache holds less than that; playing from its oldest "
               "key frame";
  }
  return key_stored;
}

namespace {

// "PARSER ! capsfilter caps=WANT" after src; the filter, or nullptr if an
// element is missing.
GstElement *
add_parser (GstElement *pipeline, GstElement *src, const char *parser,
    GstCaps *want)
{
  GstElement *parse = gst_element_factory_make (parser, nullptr);
  GstElement *filter = gst_element_factory_make ("capsfilter", nullptr);
  if (parse == nullptr || filter == nullptr) {
    if (parse != nullptr)
      gst_object_unref (parse);
    if (filter != nullptr)
      gst_object_unref (filter);
    return nullptr;
  }
  g_object_set (filter, "caps", want, nullptr);
  gst_bin_add_many (GST_BIN (pipeline), parse, filter, nullptr);
  gst_element_link_many (src, parse, filter, nullptr);
  return filter;
}

// Kept by the source and performed as its first seek when it starts.
void
seek_first (GstElement *src, const Stream &stream, GstClockTime from)
{
  if (!GST_CLOCK_TIME_IS_VALID (from))
    return;
  const GstSeekFlags flags = stream.media () == Media::VIDEO
      ? GST_SEEK_FLAG_KEY_UNIT
      : GST_SEEK_FLAG_ACCURATE;
  gst_element_send_event (src,
      gst_event_new_seek (1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET,
          std::max (from, (GstClockTime) 1), GST_SEEK_TYPE_NONE,
          GST_CLOCK_TIME_NONE));
}

} // namespace

bool
WebReader::add_lane (GstElement *pipeline, const Stream &stream, bool is_lead,
    GstClockTime from, std::string *notes)
{
  g_autoptr (GstCaps) caps = stream.caps ();
  const char *p = nullptr, *f = nullptr;
  family_of (caps, &p, &f);
  GstElement *src = gst_element_factory_make ("cachesrc", nullptr);
  g_object_set (src, "key", stream.key (), nullptr);
  gst_bin_add (GST_BIN (pipeline), src);
  GstElement *last = src;
  g_autoptr (GstCaps) want = f != nullptr ? gst_caps_from_string (f) : nullptr;
  if (p != nullptr) {
    last = add_parser (pipeline, src, p, want);
    if (last == nullptr) {
      *notes = std::string (p) + " is missing";
      return false;
    }
  }
  // The pad by the stored caps: the reader knows none before it starts.
  GstPad *mux_pad = request_mux_pad (mux_, want != nullptr ? want : caps);
  g_autoptr (GstPad) out = gst_element_get_static_pad (last, "src");
  const bool linked = mux_pad != nullptr &&
      gst_pad_link (out, mux_pad) == GST_PAD_LINK_OK;
  if (mux_pad != nullptr)
    gst_object_unref (mux_pad);
  if (!linked) {
    *notes = "the muxer takes no " + stream.caps_text ();
    return false;
  }
  seek_first (src, stream, from);
  auto lane = std::make_unique<Lane> ();
  lane->reader = this;
  lane->stream = &stream;
  lane->lead = is_lead;
  g_autoptr (GstPad) pad = gst_element_get_static_pad (src, "src");
  gst_pad_add_probe (pad,
      (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER |
          GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      on_data, lane.get (), nullptr);
  lanes_.push_back (std::move (lane));
  return true;
}

bool
WebReader::start (const Writer &writer, GstClockTime shift, std::string *notes)
{
  if (writer.streams ().empty () || !writer.negotiated ()) {
    *notes = "the source has no stream yet";
    return false;
  }
  const Stream &lead = writer.lead ();
  const char *parser = nullptr, *format = nullptr;
  g_autoptr (GstCaps) lead_caps = lead.caps ();
  const Family family = family_of (lead_caps, &parser, &format);
  if (family == Family::NONE) {
    *notes = "a browser plays no " + lead.caps_text ();
    return false;
  }
  format_ = family == Family::MP4 ? FragmentSplitter::Format::MP4
                                  : FragmentSplitter::Format::WEBM;

  GstElement *pipeline = gst_pipeline_new (nullptr);
  watch (pipeline);
  // Without a clock the muxer waits for every stream's data instead of
  // timing out on a stream that is read from the past.
  gst_pipeline_use_clock (GST_PIPELINE (pipeline), nullptr);
  if (!add_output (pipeline, family, notes))
    return false;

  // Where the reader starts: the lead at its key frame, the other streams
  // at that frame's moment, so that all start together.
  const GstClockTime key_stored = start_point (lead, shift, notes);
  const GstClockTime run_from = GST_CLOCK_TIME_IS_VALID (key_stored)
      ? lead.to_running_time (key_stored)
      : GST_CLOCK_TIME_NONE;
  for (auto &stream : writer.streams ()) {
    g_autoptr (GstCaps) caps = stream->caps ();
    const char *p = nullptr, *f = nullptr;
    if (family_of (caps, &p, &f) != family)
      continue;
    const bool is_lead = stream.get () == &lead;
    const GstClockTime from = is_lead ? key_stored
        : GST_CLOCK_TIME_IS_VALID (run_from)
        ? stream->from_running_time (run_from)
        : GST_CLOCK_TIME_NONE;
    if (!add_lane (pipeline, *stream, is_lead, from, notes))
      return false;
  }
  if (!change_state (GST_STATE_PLAYING)) {
    *notes = error ();
    return false;
  }
  return true;
}

std::string
WebReader::mime () const
{
  std::string codecs;
  bool all = true;
  GstIterator *it = gst_element_iterate_sink_pads (mux_);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
    GstPad *pad = GST_PAD (g_value_get_object (&item));
    g_autoptr (GstCaps) caps = gst_pad_get_current_caps (pad);
    std::string codec = mse_codec (caps);
    all = all && !codec.empty ();
    codecs += (codecs.empty () ? "" : ",") + codec;
    g_value_reset (&item);
  }
  g_value_unset (&item);
  gst_iterator_free (it);
  if (!all || codecs.empty ())
    return "";
  const char *type = format_ == FragmentSplitter::Format::MP4 ? "video/mp4"
                                                              : "video/webm";
  return std::string (type) + "; codecs=\"" + codecs + "\"";
}

} // namespace

/* ----- one client ----- */

class WebClient
{
public:
  WebClient (WebService *service, int id, std::string source,
      SoupWebsocketConnection *connection);
  ~WebClient ();

  int id () const { return id_; }
  const std::string &source () const { return source_; }
  // (Re)starts the reader shift before the newest frame; 0: live.
  void play (GstClockTime shift);
  void send_status (const Span &span);

private:
  static void on_message (SoupWebsocketConnection *connection, gint type,
      GBytes *message, gpointer data);
  static void on_closed (SoupWebsocketConnection *connection, gpointer data);
  static gboolean on_poll (gpointer data);
  void poll ();
  // One step of poll (); false when nothing more can go now.
  bool send_piece ();  // the oldest piece ready
  bool pull_pieces (); // the muxer's next output, cut into pieces
  void fail (const std::string &text);
  void send_start ();

  WebService *service_;
  int id_;
  std::string source_;
  SoupWebsocketConnection *connection_;
  std::unique_ptr<WebReader> reader_;
  std::unique_ptr<FragmentSplitter> splitter_;
  std::deque<FragmentSplitter::Piece> ready_; // cut, not yet sent
  // Sent and not acknowledged, oldest first.
  struct Sent
  {
    guint64 seq;
    size_t bytes;
    gint64 when_us; // monotonic
  };
  std::deque<Sent> unacked_;
  size_t in_flight_ = 0;
  guint64 sent_ = 0; // messages of this generation sent
  int generation_ = 0;
  GstClockTime shift_ = 0;
  bool started_ = false; // the start message of this generation went out
  guint poll_source_ = 0;
  gulong message_handler_ = 0, closed_handler_ = 0;
};

WebClient::WebClient (WebService *service, int id, std::string source,
    SoupWebsocketConnection *connection)
    : service_ (service), id_ (id), source_ (std::move (source)),
      connection_ (SOUP_WEBSOCKET_CONNECTION (g_object_ref (connection)))
{
  soup_websocket_connection_set_max_incoming_payload_size (connection_,
      MAX_INCOMING);
  message_handler_ = g_signal_connect (connection_, "message",
      G_CALLBACK (on_message), this);
  closed_handler_ = g_signal_connect (connection_, "closed",
      G_CALLBACK (on_closed), this);
  poll_source_ = g_timeout_add (POLL_MS, on_poll, this);
}

WebClient::~WebClient ()
{
  if (poll_source_ != 0)
    g_source_remove (poll_source_);
  reader_.reset ();
  g_signal_handler_disconnect (connection_, message_handler_);
  g_signal_handler_disconnect (connection_, closed_handler_);
  if (soup_websocket_connection_get_state (connection_) ==
      SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_close (connection_,
        SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
  g_object_unref (connection_);
}

void
WebClient::fail (const std::string &text)
{
  g_autoptr (JsonBuilder) b = json_builder_new ();
  json_builder_begin_object (b);
  json_builder_set_member_name (b, "type");
  json_builder_add_string_value (b, "error");
  json_builder_set_member_name (b, "error");
  json_builder_add_string_value (b, text.c_str ());
  json_builder_end_object (b);
  send_json (connection_, b);
}

void
WebClient::play (GstClockTime shift)
{
  const Writer *writer = service_->writer (source_);
  reader_.reset ();
  ready_.clear ();
  unacked_.clear ();
  in_flight_ = 0;
  sent_ = 0;
  started_ = false;
  generation_++;
  shift_ = shift;
  auto reader = std::make_unique<WebReader> ();
  std::string notes;
  if (writer == nullptr || !reader->start (*writer, shift, &notes)) {
    service_->tell ("web: client " + std::to_string (id_) + " on " + source_ +
        ": cannot play: " + notes);
    fail ("cannot play " + source_ + ": " + notes);
    return;
  }
  if (!notes.empty ())
    service_->tell ("web: client " + std::to_string (id_) + " on " + source_ +
        ": " + notes);
  splitter_ = std::make_unique<FragmentSplitter> (reader->format ());
  reader->on_done = [this] () {
    if (!reader_ || !reader_->failed ())
      return;
    service_->tell ("web: client " + std::to_string (id_) + " on " + source_ +
        ": " + reader_->error ());
    fail (reader_->error ());
  };
  reader_ = std::move (reader);
  service_->tell ("web: client " + std::to_string (id_) + " on " + source_ +
      (shift == 0 ? std::string (": live")
                  : ": from " + format_seconds (shift) + " ago"));
}

void
WebClient::send_start ()
{
  g_autoptr (JsonBuilder) b = json_builder_new ();
  json_builder_begin_object (b);
  json_builder_set_member_name (b, "type");
  json_builder_add_string_value (b, "start");
  json_builder_set_member_name (b, "generation");
  json_builder_add_int_value (b, generation_);
  json_builder_set_member_name (b, "mime");
  json_builder_add_string_value (b, reader_->mime ().c_str ());
  json_builder_set_member_name (b, "live");
  json_builder_add_boolean_value (b, shift_ == 0);
  add_number (b, "shift", seconds (shift_));
  add_number (b, "first", seconds (reader_->first ()));
  add_number (b, "target", seconds (reader_->target ()));
  json_builder_end_object (b);
  send_json (connection_, b);
  started_ = true;
}

void
WebClient::send_status (const Span &span)
{
  if (!unacked_.empty () &&
      g_get_monotonic_time () - unacked_.front ().when_us > STALL_US) {
    service_->tell ("web: client " + std::to_string (id_) + " on " + source_ +
        " acknowledged nothing for 20 s; closing it");
    soup_websocket_connection_close (connection_,
        SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "no acknowledgement");
    return;
  }
  // A page that reads nothing gets nothing more to read.
  if (in_flight_ >= WINDOW_BYTES || unacked_.size () >= WINDOW_MESSAGES)
    return;
  g_autoptr (JsonBuilder) b = json_builder_new ();
  json_builder_begin_object (b);
  json_builder_set_member_name (b, "type");
  json_builder_add_string_value (b, "status");
  add_number (b, "oldest", seconds (span.oldest));
  add_number (b, "newest", seconds (span.newest));
  add_number (b, "newest_wall", span.newest_wall);
  json_builder_end_object (b);
  send_json (connection_, b);
}

gboolean
WebClient::on_poll (gpointer data)
{
  static_cast<WebClient *> (data)->poll ();
  return G_SOURCE_CONTINUE;
}

bool
WebClient::send_piece ()
{
  FragmentSplitter::Piece &piece = ready_.front ();
  // The page needs the type and the first frame's time before the init
  // segment.
  if (piece.init && !GST_CLOCK_TIME_IS_VALID (reader_->first ()))
    return false;
  if (piece.init)
    send_start ();
  else if (!started_)
    return false;
  soup_websocket_connection_send_binary (connection_, piece.data.data (),
      piece.data.size ());
  sent_++;
  unacked_.push_back ({ sent_, piece.data.size (), g_get_monotonic_time () });
  in_flight_ += piece.data.size ();
  ready_.pop_front ();
  return true;
}

bool
WebClient::pull_pieces ()
{
  g_autoptr (GstSample) sample =
      gst_app_sink_try_pull_sample (GST_APP_SINK (reader_->sink ()), 0);
  if (sample == nullptr)
    return false;
  GstBuffer *buffer = gst_sample_get_buffer (sample);
  GstMapInfo map = {};
  if (buffer == nullptr || !gst_buffer_map (buffer, &map, GST_MAP_READ))
    return true;
  std::vector<FragmentSplitter::Piece> pieces;
  bool ok = splitter_->push (map.data, map.size, &pieces);
  gst_buffer_unmap (buffer, &map);
  for (auto &p : pieces)
    ready_.push_back (std::move (p));
  if (!ok) {
    service_->tell ("web: client " + std::to_string (id_) + ": " +
        splitter_->error ());
    fail (splitter_->error ());
    reader_->stop ();
    return false;
  }
  return true;
}

void
WebClient::poll ()
{
  if (!reader_ || !reader_->running () ||
      soup_websocket_connection_get_state (connection_) !=
          SOUP_WEBSOCKET_STATE_OPEN)
    return;
  while (in_flight_ < WINDOW_BYTES && unacked_.size () < WINDOW_MESSAGES) {
    const bool more = !ready_.empty () ? send_piece () : pull_pieces ();
    if (!more)
      return;
  }
}

void
WebClient::on_message (SoupWebsocketConnection *, gint type, GBytes *message,
    gpointer data)
{
  auto *self = static_cast<WebClient *> (data);
  if (type != SOUP_WEBSOCKET_DATA_TEXT)
    return;
  gsize length = 0;
  const char *text =
      static_cast<const char *> (g_bytes_get_data (message, &length));
  g_autoptr (JsonParser) parser = json_parser_new ();
  if (!json_parser_load_from_data (parser, text, (gssize) length, nullptr))
    return;
  JsonNode *root = json_parser_get_root (parser);
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT (root))
    return;
  JsonObject *o = json_node_get_object (root);
  const char *kind = json_object_get_string_member_with_default (o, "type", "");
  if (g_str_equal (kind, "ack")) {
    // The page appended every message up to this one of its generation.
    if (json_object_get_int_member_with_default (o, "generation", -1) !=
        self->generation_)
      return;
    const gint64 upto = json_object_get_int_member_with_default (o, "seq", 0);
    while (!self->unacked_.empty () &&
        (gint64) self->unacked_.front ().seq <= upto) {
      self->in_flight_ -= self->unacked_.front ().bytes;
      self->unacked_.pop_front ();
    }
  } else if (g_str_equal (kind, "seek")) {
    const double back = json_object_get_double_member_with_default (o, "back",
        -1);
    if (!(back >= 0 && back <= 24 * 3600))
      return;
    self->play ((GstClockTime) llround (back * GST_SECOND));
  } else if (g_str_equal (kind, "live")) {
    self->play (0);
  }
}

void
WebClient::on_closed (SoupWebsocketConnection *, gpointer data)
{
  auto *self = static_cast<WebClient *> (data);
  self->service_->client_closed (self);
}

/* ----- the service ----- */

WebService::WebService () = default;

WebService::~WebService ()
{
  stop ();
}

void
WebService::start (HttpServer *http, const std::vector<std::string> &names,
    const std::vector<const Writer *> &writers,
    std::function<void (const std::string &)> say)
{
  http_ = http;
  names_ = names;
  writers_ = writers;
  say_ = std::move (say);
  http->add_handler ("/", on_page, this);
  http->add_handler ("/watch", on_page, this);
  http->add_handler ("/web", on_page, this);
  http->add_websocket ("/api/stream", nullptr, nullptr, on_websocket, this);
  status_source_ = g_timeout_add (STATUS_MS, on_status, this);
}

void
WebService::stop ()
{
  if (status_source_ != 0)
    g_source_remove (status_source_);
  status_source_ = 0;
  if (reap_source_ != 0)
    g_source_remove (reap_source_);
  reap_source_ = 0;
  closing_.clear ();
  clients_.clear ();
}

int
WebService::readers (const std::string &source) const
{
  int n = 0;
  for (auto &c : clients_)
    if (c.second->source () == source)
      n++;
  return n;
}

void
WebService::tell (const std::string &line)
{
  if (say_)
    say_ (line);
}

const Writer *
WebService::writer (const std::string &name) const
{
  for (size_t i = 0; i < names_.size (); i++)
    if (names_[i] == name)
      return writers_[i];
  return nullptr;
}

void
WebService::client_closed (WebClient *client)
{
  auto it = clients_.find (client);
  if (it == clients_.end ())
    return;
  tell ("web: client " + std::to_string (client->id ()) + " on " +
      client->source () + " left; its reader is released");
  // The connection emits this signal: free the client once it returns.
  closing_.push_back (std::move (it->second));
  clients_.erase (it);
  if (reap_source_ == 0)
    reap_source_ = g_idle_add (on_reap, this);
}

gboolean
WebService::on_reap (gpointer data)
{
  auto *self = static_cast<WebService *> (data);
  self->reap_source_ = 0;
  self->closing_.clear ();
  return G_SOURCE_REMOVE;
}

gboolean
WebService::on_status (gpointer data)
{
  auto *self = static_cast<WebService *> (data);
  if (self->clients_.empty ())
    return G_SOURCE_CONTINUE;
  std::map<std::string, Span> spans;
  for (size_t i = 0; i < self->names_.size (); i++)
    spans[self->names_[i]] = span_of (*self->writers_[i]);
  for (auto &c : self->clients_)
    c.second->send_status (spans[c.second->source ()]);
  return G_SOURCE_CONTINUE;
}

namespace {

// The page's files, bundled into the program.
struct PageFile
{
  const char *path;
  const char *resource;
  const char *type;
};

const PageFile page_files[] = {
  { "/", "/cache-recorder/web/index.html", "text/html; charset=utf-8" },
  { "/watch", "/cache-recorder/web/index.html", "text/html; charset=utf-8" },
  { "/web/app.js", "/cache-recorder/web/app.js",
      "text/javascript; charset=utf-8" },
  { "/web/style.css", "/cache-recorder/web/style.css",
      "text/css; charset=utf-8" },
};

} // namespace

void
WebService::on_page (SoupServer *, SoupServerMessage *msg, const char *path,
    GHashTable *, gpointer)
{
  const char *method = soup_server_message_get_method (msg);
  if (!g_str_equal (method, "GET") && !g_str_equal (method, "HEAD")) {
    HttpServer::reply_error (msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "use GET");
    return;
  }
  const PageFile *file = nullptr;
  for (auto &f : page_files)
    if (g_str_equal (path, f.path))
      file = &f;
  if (file == nullptr) {
    HttpServer::reply_error (msg, SOUP_STATUS_NOT_FOUND, "no such resource");
    return;
  }
  g_autoptr (GBytes) bytes = g_resources_lookup_data (file->resource,
      G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) {
    HttpServer::reply_error (msg, SOUP_STATUS_INTERNAL_SERVER_ERROR,
        "the page is not built into this program");
    return;
  }
  SoupMessageHeaders *headers = soup_server_message_get_response_headers (msg);
  // Everything the page uses comes from this server; its video from the
  // stream's blobs.
  soup_message_headers_replace (headers, "Content-Security-Policy",
      "default-src 'self'; media-src 'self' blob:; img-src 'self' data:; "
      "frame-ancestors 'none'");
  soup_message_headers_replace (headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace (headers, "Cache-Control", "no-cache");
  soup_server_message_set_status (msg, SOUP_STATUS_OK, nullptr);
  soup_message_headers_set_content_type (headers, file->type, nullptr);
  soup_message_body_append_bytes (soup_server_message_get_response_body (msg),
      bytes);
}

void
WebService::on_websocket (SoupServer *, SoupServerMessage *msg, const char *,
    SoupWebsocketConnection *connection, gpointer data)
{
  auto *self = static_cast<WebService *> (data);
  // Another site's page in the same browser may not watch: a browser
  // names the page's origin, which must be this server's own.
  SoupMessageHeaders *headers = soup_server_message_get_request_headers (msg);
  const char *origin = soup_message_headers_get_one (headers, "Origin");
  const char *host = soup_message_headers_get_one (headers, "Host");
  if (origin != nullptr &&
      (host == nullptr ||
          std::string (origin) != std::string ("http://") + host)) {
    self->tell (std::string ("web: refused a stream for the page of ") +
        origin);
    soup_websocket_connection_close (connection,
        SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "foreign origin");
    return;
  }
  GUri *uri = soup_server_message_get_uri (msg);
  const char *query = g_uri_get_query (uri);
  g_autoptr (GHashTable) params = query != nullptr
      ? g_uri_parse_params (query, -1, "&", G_URI_PARAMS_NONE, nullptr)
      : nullptr;
  const char *source = params != nullptr
      ? static_cast<const char *> (g_hash_table_lookup (params, "source"))
      : nullptr;
  const char *start = params != nullptr
      ? static_cast<const char *> (g_hash_table_lookup (params, "start"))
      : nullptr;
  GstClockTime shift = 0;
  if (source == nullptr || self->writer (source) == nullptr ||
      !parse_start (start, &shift)) {
    soup_websocket_connection_close (connection,
        SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION,
        source == nullptr || self->writer (source) == nullptr
            ? "no such source"
            : "start is -SECONDS");
    return;
  }
  auto client = std::make_unique<WebClient> (self, self->next_id_++, source,
      connection);
  WebClient *c = client.get ();
  self->clients_[c] = std::move (client);
  c->play (shift);
}

} // namespace recorder
