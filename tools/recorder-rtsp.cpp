// SPDX-License-Identifier: LicenseRef-Proprietary
// The RTSP service of cache-recorder.
//
// One media factory per source builds, for every client, a bin of one
// cachesrc per stream of the source into the payloader that its caps ask
// for. The media is never shared: each client is its own reader, starting
// at the newest key frame (live) or at the key frame at or before the asked
// time, and its pipeline goes, with every buffer it held, when the client
// leaves.
#include "recorder-rtsp.h"
#include "recorder-options.h"

#include <cstring>
#include <memory>

namespace recorder {

namespace {

// How far a live reader may fall behind the newest key frame before it
// jumps to it: more than a camera's key interval, so that a reader that
// started at a key frame never jumps for that alone.
constexpr GstClockTime LIVE_MAX_LAG = 3 * GST_SECOND;

// What one client's reader remembers, owned by its media's bin.
struct Reader
{
  RtspService *service;
  int id;
  std::string path;
  GstClockTime shift;  // 0: live
  GstClockTime newest; // the lead's newest stored frame when it began
  std::atomic<bool> seen { false };
};

void
reader_free (gpointer data)
{
  auto *reader = static_cast<Reader *> (data);
  reader->service->reader_released ();
  delete reader;
}

GstPadProbeReturn
on_first_buffer (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *reader = static_cast<Reader *> (data);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  if (reader->seen.exchange (true))
    return GST_PAD_PROBE_REMOVE;
  const bool key = !GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  const GstClockTime pts = GST_BUFFER_PTS (buffer);
  std::string behind = "?";
  if (GST_CLOCK_TIME_IS_VALID (pts) && GST_CLOCK_TIME_IS_VALID (reader->newest))
    behind = format_signed_seconds (GST_CLOCK_DIFF (pts, reader->newest));
  reader->service->tell ("rtsp: client " + std::to_string (reader->id) +
      " on " + reader->path + ": first frame " +
      (key ? "key frame" : "delta frame") + ", " + behind +
      " before the newest stored one");
  return GST_PAD_PROBE_REMOVE;
}

// A served stream's stream time is its running time. The server answers
// a client's PLAY with RTP-Info and a range from the media's position (a
// stream time), and clients line the RTP timestamps up with that: stored
// timestamps (x264enc's start at 1000 h) would put the streams hours apart
// and wrap the audio's 32-bit timestamps, while the running time starts
// near 0 at the client's PLAY in every stream alike.
GstPadProbeReturn
on_served_segment (GstPad *, GstPadProbeInfo *info, gpointer)
{
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  if (GST_EVENT_TYPE (event) != GST_EVENT_SEGMENT)
    return GST_PAD_PROBE_OK;
  const GstSegment *segment = nullptr;
  gst_event_parse_segment (event, &segment);
  if (segment->format != GST_FORMAT_TIME)
    return GST_PAD_PROBE_OK;
  GstSegment served;
  gst_segment_copy_into (segment, &served);
  const GstClockTime running = gst_segment_to_running_time (segment,
      GST_FORMAT_TIME, segment->start);
  if (!GST_CLOCK_TIME_IS_VALID (running) || running == served.time)
    return GST_PAD_PROBE_OK;
  served.time = running;
  GstEvent *replaced = gst_event_new_segment (&served);
  gst_event_set_seqnum (replaced, gst_event_get_seqnum (event));
  gst_event_unref (event);
  GST_PAD_PROBE_INFO_DATA (info) = replaced;
  return GST_PAD_PROBE_OK;
}

// RTP carries presentation times only. A served buffer keeps no decoding
// time, so that the server's clock-synced sinks send every stream's
// packets at their presentation times: a client that lines the streams up
// by the arrival of their first packets (until the first sender report
// comes) then finds video with B-frames where its audio is, instead of a
// reordering delay early.
GstPadProbeReturn
on_served_buffer (GstPad *, GstPadProbeInfo *info, gpointer)
{
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  if (!GST_BUFFER_DTS_IS_VALID (buffer) || !GST_BUFFER_PTS_IS_VALID (buffer))
    return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable (buffer);
  GST_BUFFER_DTS (buffer) = GST_CLOCK_TIME_NONE;
  GST_PAD_PROBE_INFO_DATA (info) = buffer;
  return GST_PAD_PROBE_OK;
}

// The payloader of the highest rank that takes caps; nullptr if none.
GstElement *
make_payloader (const GstCaps *caps, guint index)
{
  g_autolist (GstElementFactory) all =
      gst_element_factory_list_get_elements (GST_ELEMENT_FACTORY_TYPE_PAYLOADER,
          GST_RANK_MARGINAL);
  g_autolist (GstElementFactory) fitting = gst_element_factory_list_filter (all,
      caps, GST_PAD_SINK, FALSE);
  if (fitting == nullptr)
    return nullptr;
  fitting = g_list_sort (fitting, gst_plugin_feature_rank_compare_func);
  g_autofree gchar *name = g_strdup_printf ("pay%u", index);
  GstElement *pay =
      gst_element_factory_create (GST_ELEMENT_FACTORY (fitting->data), name);
  if (pay == nullptr)
    return nullptr;
  g_object_set (pay, "pt", 96 + index, nullptr);
  // Codec headers with every key frame, so that a client may join at any.
  if (g_object_class_find_property (G_OBJECT_GET_CLASS (pay),
          "config-interval") != nullptr)
    g_object_set (pay, "config-interval", -1, nullptr);
  return pay;
}

// A seek stored before the reader starts: the base class performs it as
// the reader's first, instead of "pre-time". It carries no key-unit flag, so
// that each stream starts exactly where it is sent: the lead at its key
// frame (named by the time the cache stores it by, its dts where it has
// one), the others at that frame's moment.
void
seek_before_start (GstElement *src, GstClockTime position)
{
  gst_element_send_event (src,
      gst_event_new_seek (1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_NONE,
          GST_SEEK_TYPE_SET, MAX (position, (GstClockTime) 1),
          GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE));
}

} // namespace

bool
parse_time_shift (const char *query, GstClockTime *shift)
{
  *shift = 0;
  if (query == nullptr || query[0] == '\0')
    return true;

  g_auto (GStrv) parts = g_strsplit (query, "&", -1);
  bool ok = true;
  for (gchar **p = parts; *p != nullptr; p++) {
    if (!g_str_has_prefix (*p, "start="))
      continue;
    const char *value = *p + strlen ("start=");
    // Negative: so far before the newest stored frame.
    GstClockTime t;
    if (value[0] != '-' || !parse_duration (value + 1, &t))
      ok = false;
    else
      *shift = t;
  }
  return ok;
}

/* ----- the media factory of one source ----- */

struct RecorderMediaFactory
{
  GstRTSPMediaFactory parent;
  RtspService *service;
  const Writer *writer;
  gchar *name;
};

struct RecorderMediaFactoryClass
{
  GstRTSPMediaFactoryClass parent_class;
};

G_DEFINE_TYPE (RecorderMediaFactory, recorder_media_factory,
    GST_TYPE_RTSP_MEDIA_FACTORY)

// Where a client starts. A source of one stream leaves it to the reader:
// live at its newest key frame, time-shifted by its "pre-time" (the key
// frame at or before that long before the newest one stored when the
// reader starts, the oldest stored one if the cache holds less). Each
// reader measures from its own newest buffer, which would start audio up
// to a key interval away from the video's key frame, so a source of
// several streams, live or time-shifted, sends the lead to its remembered
// key frame (the newest, or the one at or before the asked time, or its
// oldest) and the others to their first buffer at or after that frame's
// presentation time. This and seek_before_start are the one place that
// decides it.
struct StartPoint
{
  GstClockTime key_time = GST_CLOCK_TIME_NONE;
  GstClockTime key_stored = GST_CLOCK_TIME_NONE;
  // On the running time: the key frame's stored time and its pts; NONE
  // where the readers are left to find their start.
  GstClockTime run_stored = GST_CLOCK_TIME_NONE;
  GstClockTime run_key = GST_CLOCK_TIME_NONE;
  bool holds_less = false; // the cache holds less than the shift asked
};

static StartPoint
start_point (const Writer &writer, GstClockTime newest, GstClockTime shift)
{
  StartPoint p;
  const Stream &lead = writer.lead ();
  const bool one_stream = writer.streams ().size () == 1;
  if ((shift > 0 || !one_stream) && GST_CLOCK_TIME_IS_VALID (newest)) {
    GstClockTime target = newest > shift ? newest - shift : 0;
    p.key_time = lead.key_at_or_before (target, &p.key_stored);
    if (!GST_CLOCK_TIME_IS_VALID (p.key_time)) {
      p.holds_less = shift > 0;
      p.key_time = lead.oldest_key (&p.key_stored);
    }
  }
  if (one_stream)
    p.key_stored = GST_CLOCK_TIME_NONE;
  // Each reader's segment starts at its first buffer's stored time, so the
  // lead's running time 0 is its key frame's stored time (before its pts in
  // a stream with B-frames). Every other stream is offset by the distance
  // of its first buffer from that moment: all streams keep the writer's
  // distances, and the audio plays with the key frame it starts at.
  if (GST_CLOCK_TIME_IS_VALID (p.key_stored)) {
    p.run_stored = lead.to_running_time (p.key_stored);
    if (GST_CLOCK_TIME_IS_VALID (p.run_stored))
      p.run_key = lead.to_running_time (p.key_time);
  }
  return p;
}

// A stream other than the lead: its first buffer at or after the lead's
// key frame, else the last one before it, else that moment itself.
static GstClockTime
follower_start (const Stream &stream, GstClockTime run_key)
{
  const GstClockTime at = stream.from_running_time (run_key);
  GstClockTime from = GST_CLOCK_TIME_NONE;
  if (GST_CLOCK_TIME_IS_VALID (at) &&
      !GST_CLOCK_TIME_IS_VALID (stream.key_at_or_after (at, &from)))
    stream.key_at_or_before (at, &from);
  return GST_CLOCK_TIME_IS_VALID (from) ? from : at;
}

// Sends the reader of the stream to its start, and moves its output by
// its distance from the lead's key frame.
static void
place_reader (GstElement *src, const Stream &stream, bool is_lead,
    const StartPoint &start)
{
  if (!GST_CLOCK_TIME_IS_VALID (start.run_key))
    return;
  GstClockTime from = start.key_stored;
  GstClockTimeDiff offset = 0;
  if (!is_lead) {
    from = follower_start (stream, start.run_key);
    if (GST_CLOCK_TIME_IS_VALID (from))
      offset = GST_CLOCK_DIFF (start.run_stored, stream.to_running_time (from));
  }
  if (GST_CLOCK_TIME_IS_VALID (from))
    seek_before_start (src, from);
  if (offset > 0) {
    g_autoptr (GstPad) out = gst_element_get_static_pad (src, "src");
    gst_pad_set_offset (out, offset);
  }
}

// "cachesrc ! PAY" for the stream in the bin; the cachesrc.
static GstElement *
add_reader (GstElement *bin, const Stream &stream, GstElement *pay,
    GstClockTime shift)
{
  GstElement *src = gst_element_factory_make ("cachesrc", nullptr);
  // Every buffer is waited for: a live reader behind a clock-synced sink
  // lags by the stream's reordering delay (B-frames), and skipping to
  // each new key frame would drop the frames before it. Only a live
  // reader that falls far behind jumps to the newest key frame.
  g_object_set (src, "key", stream.key (), nullptr);
  gst_util_set_object_arg (G_OBJECT (src), "drop-method", "none");
  if (shift == 0)
    g_object_set (src, "max-lag-time", (guint64) LIVE_MAX_LAG, nullptr);
  gst_bin_add_many (GST_BIN (bin), src, pay, nullptr);
  gst_element_link (src, pay);
  g_autoptr (GstPad) in = gst_element_get_static_pad (pay, "sink");
  gst_pad_add_probe (in, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_served_segment,
      nullptr, nullptr);
  gst_pad_add_probe (in, GST_PAD_PROBE_TYPE_BUFFER, on_served_buffer, nullptr,
      nullptr);
  return src;
}

static GstElement *
recorder_media_factory_create_element (GstRTSPMediaFactory *factory,
    const GstRTSPUrl *url)
{
  auto *self = reinterpret_cast<RecorderMediaFactory *> (factory);
  GstClockTime shift = 0;
  if (!parse_time_shift (url->query, &shift))
    return nullptr;
  const Writer &writer = *self->writer;
  if (writer.streams ().empty () || !writer.negotiated ())
    return nullptr;

  auto *reader = new Reader;
  reader->service = self->service;
  reader->id = self->service->next_reader ();
  reader->path = std::string ("/") + self->name +
      (url->query ? std::string ("?") + url->query : std::string ());
  reader->shift = shift;
  const Stream &lead = writer.lead ();
  reader->newest = lead.stats ().last_pts;

  GstElement *bin = gst_bin_new (nullptr);
  self->service->reader_added ();
  g_object_set_data_full (G_OBJECT (bin), "recorder-reader", reader,
      reader_free);

  const bool one_stream = writer.streams ().size () == 1;
  const StartPoint start = start_point (writer, reader->newest, shift);
  guint index = 0;
  for (auto &stream : writer.streams ()) {
    g_autoptr (GstCaps) caps = stream->caps ();
    GstElement *pay = caps != nullptr ? make_payloader (caps, index) : nullptr;
    if (pay == nullptr) {
      self->service->tell ("rtsp: " + reader->path +
          ": no RTP payloader "
          "for " +
          stream->label () + ", which is left out");
      continue;
    }
    GstElement *src = add_reader (bin, *stream, pay, shift);
    if (shift > 0 && one_stream)
      g_object_set (src, "pre-time", (guint64) shift, nullptr);
    const bool is_lead = stream.get () == &lead;
    place_reader (src, *stream, is_lead, start);
    if (is_lead) {
      g_autoptr (GstPad) pad = gst_element_get_static_pad (src, "src");
      gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, on_first_buffer,
          reader, nullptr);
    }
    index++;
  }
  if (start.holds_less)
    self->service->tell ("rtsp: client " + std::to_string (reader->id) +
        " on " + reader->path +
        ": the cache holds less than that, "
        "playing from its oldest key frame");
  return bin;
}

static void
recorder_media_factory_finalize (GObject *object)
{
  auto *self = reinterpret_cast<RecorderMediaFactory *> (object);
  g_free (self->name);
  G_OBJECT_CLASS (recorder_media_factory_parent_class)->finalize (object);
}

static void
recorder_media_factory_class_init (RecorderMediaFactoryClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = recorder_media_factory_finalize;
  GST_RTSP_MEDIA_FACTORY_CLASS (klass)->create_element =
      recorder_media_factory_create_element;
}

static void
recorder_media_factory_init (RecorderMediaFactory *)
{
}

/* ----- RtspService ----- */

namespace {

void
on_media_unprepared (GstRTSPMedia *, gpointer data)
{
  auto *service = static_cast<RtspService *> (data);
  service->tell ("rtsp: a client's reader is released");
}

void
on_media_configure (GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer data)
{
  g_signal_connect (media, "unprepared", G_CALLBACK (on_media_unprepared),
      data);
}

} // namespace

RtspService::~RtspService ()
{
  stop ();
}

bool
RtspService::start (guint port, const std::vector<std::string> &names,
    const std::vector<const Writer *> &writers,
    std::function<void (const std::string &)> say, GError **error)
{
  say_ = std::move (say);
  server_ = gst_rtsp_server_new ();
  g_autofree gchar *service = g_strdup_printf ("%u", port);
  gst_rtsp_server_set_service (server_, service);
  g_autoptr (GstRTSPMountPoints) mounts =
      gst_rtsp_server_get_mount_points (server_);
  for (size_t i = 0; i < names.size (); i++) {
    auto *factory = static_cast<RecorderMediaFactory *> (
        g_object_new (recorder_media_factory_get_type (), nullptr));
    factory->service = this;
    factory->writer = writers[i];
    factory->name = g_strdup (names[i].c_str ());
    g_signal_connect (factory, "media-configure",
        G_CALLBACK (on_media_configure), this);
    std::string path = "/" + names[i];
    gst_rtsp_mount_points_add_factory (mounts, path.c_str (),
        GST_RTSP_MEDIA_FACTORY (factory));
  }
  g_signal_connect (server_, "client-connected",
      G_CALLBACK (on_client_connected), this);

  g_autoptr (GError) err = nullptr;
  g_autoptr (GSource) listen = gst_rtsp_server_create_source (server_, nullptr,
      &err);
  if (listen == nullptr) {
    g_set_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ_WRITE,
        "cannot serve RTSP on port %u: %s", port,
        err ? err->message : "unknown error");
    g_clear_object (&server_);
    return false;
  }
  source_ = g_source_attach (listen, nullptr);
  drain_source_ = g_timeout_add (50, on_drain, this);
  return true;
}

namespace {

GstRTSPFilterResult
remove_client (GstRTSPServer *, GstRTSPClient *, gpointer)
{
  return GST_RTSP_FILTER_REMOVE;
}

} // namespace

void
RtspService::stop ()
{
  if (server_ == nullptr)
    return;
  if (source_ != 0)
    g_source_remove (source_);
  source_ = 0;
  gst_rtsp_server_client_filter (server_, remove_client, nullptr);
  g_clear_object (&server_);
  if (drain_source_ != 0)
    g_source_remove (drain_source_);
  drain_source_ = 0;
  on_drain (this);
}

void
RtspService::tell (std::string line)
{
  std::lock_guard<std::mutex> guard (mutex_);
  lines_.push_back (std::move (line));
}

gboolean
RtspService::on_drain (gpointer data)
{
  auto *self = static_cast<RtspService *> (data);
  std::deque<std::string> lines;
  {
    std::lock_guard<std::mutex> guard (self->mutex_);
    lines.swap (self->lines_);
  }
  for (auto &line : lines)
    if (self->say_)
      self->say_ (line);
  return G_SOURCE_CONTINUE;
}

void
RtspService::on_client_connected (GstRTSPServer *, GstRTSPClient *client,
    gpointer data)
{
  auto *self = static_cast<RtspService *> (data);
  self->clients_++;
  g_signal_connect (client, "closed", G_CALLBACK (on_client_closed), self);
}

void
RtspService::on_client_closed (GstRTSPClient *, gpointer data)
{
  static_cast<RtspService *> (data)->clients_--;
}

} // namespace recorder
