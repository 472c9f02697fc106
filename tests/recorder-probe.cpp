// SPDX-License-Identifier: LicenseRef-Proprietary
// Reads what cache-recorder made, as a user's player would, and prints the
// facts the recorder tests check:
//
//   recorder-probe file PATH
//     demuxes a recording and prints, per stream, its packets' timestamps:
//     "stream video: packets N, first S, key|delta, last S, end S,
//      largest-step S" (seconds).
//   recorder-probe rtsp URL SECONDS
//     plays an RTSP URL for SECONDS and prints "video: first-frame MS ms
//     after PLAY (MS ms after starting) key|delta, frames N" for its video
//     (time from the PLAY request, and from the start of playing, to the
//     first depayloaded frame), and "audio: packets N".
//   recorder-probe rtsp-synced URL SECONDS
//     plays it as a player does, its video into a sink that follows the
//     clock, and prints besides "video: rendered N frames in S s after the
//     first second, largest-gap MS ms" (times when the sink rendered them).
//   recorder-probe rtsp-decoded URL SECONDS
//     plays it as a user's player does, rtspsrc ! decodebin ! fakesink
//     sync=true per stream, and prints "decoded video: frames N in S s,
//     fps F, gaps G" for the frames rendered after the first second (a gap:
//     a step of the decoded timestamps above 1.5 frame periods) and
//     "decoded audio: first +MS ms from the video" (first decoded
//     timestamps, as the player lines them up).
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Track
{
  std::string media;
  guint64 packets = 0;
  GstClockTime first = GST_CLOCK_TIME_NONE;
  bool first_key = false;
  GstClockTime last = GST_CLOCK_TIME_NONE;
  GstClockTime end = GST_CLOCK_TIME_NONE;
  GstClockTime largest_step = 0;
  gint64 first_us = 0;
};

std::mutex mutex;
std::map<GstPad *, Track> tracks;
gint64 playing_us = 0;
// Whether the video sink follows the clock, and when it rendered each frame.
bool synced = false;
std::vector<gint64> rendered_us;
// Decoded frames as a player renders them: when, and at which pts.
struct Rendered
{
  gint64 us;
  GstClockTime pts;
};
std::vector<Rendered> decoded_video;
GstClockTime decoded_audio_first = GST_CLOCK_TIME_NONE;
GstClockTime decoded_video_first = GST_CLOCK_TIME_NONE;
// When rtspsrc sent its PLAY request (it tells its progress on the bus).
std::atomic<gint64> play_us { 0 };

GstBusSyncReply
on_sync_message (GstBus *, GstMessage *message, gpointer)
{
  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_PROGRESS) {
    GstProgressType type;
    g_autofree gchar *code = nullptr;
    g_autofree gchar *text = nullptr;
    gst_message_parse_progress (message, &type, &code, &text);
    // "start" comes when the state changes, "continue" as the request
    // goes out, after the stream is set up.
    if (type == GST_PROGRESS_TYPE_CONTINUE && text != nullptr &&
        strcmp (text, "Sending PLAY request") == 0)
      play_us = g_get_monotonic_time ();
  }
  return GST_BUS_PASS;
}

double
seconds (GstClockTime t)
{
  return GST_CLOCK_TIME_IS_VALID (t) ? (double) t / GST_SECOND : -1.0;
}

GstPadProbeReturn
on_buffer (GstPad *pad, GstPadProbeInfo *info, gpointer)
{
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  std::lock_guard<std::mutex> guard (mutex);
  Track &t = tracks[pad];
  GstClockTime pts = GST_BUFFER_PTS (buffer);
  // Codec headers travel as buffers too; they are no packets of the stream.
  // A frame that carries its parameter sets along (h264parse marks such key
  // frames so) has a time of its own and counts.
  if (GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_HEADER) &&
      !GST_CLOCK_TIME_IS_VALID (pts))
    return GST_PAD_PROBE_OK;
  if (g_getenv ("RECORDER_PROBE_DUMP") != nullptr)
    printf ("packet %s %.6f %s\n", t.media.c_str (), seconds (pts),
        GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT) ? "delta"
                                                                    : "key");
  if (t.packets == 0) {
    t.first = pts;
    t.first_key = !GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    t.first_us = g_get_monotonic_time ();
  } else if (GST_CLOCK_TIME_IS_VALID (pts) &&
      GST_CLOCK_TIME_IS_VALID (t.last) && pts > t.last &&
      pts - t.last > t.largest_step) {
    t.largest_step = pts - t.last;
  }
  t.packets++;
  if (GST_CLOCK_TIME_IS_VALID (pts)) {
    if (!GST_CLOCK_TIME_IS_VALID (t.last) || pts > t.last)
      t.last = pts;
    GstClockTime end = pts +
        (GST_BUFFER_DURATION_IS_VALID (buffer) ? GST_BUFFER_DURATION (buffer)
                                               : 0);
    if (!GST_CLOCK_TIME_IS_VALID (t.end) || end > t.end)
      t.end = end;
  }
  return GST_PAD_PROBE_OK;
}

std::string
media_of (GstPad *pad)
{
  g_autoptr (GstCaps) caps = gst_pad_get_current_caps (pad);
  if (caps == nullptr)
    caps = gst_pad_query_caps (pad, nullptr);
  std::string media = "other";
  if (caps != nullptr && gst_caps_get_size (caps) > 0) {
    GstStructure *s = gst_caps_get_structure (caps, 0);
    const char *name = gst_structure_get_name (s);
    const char *rtp_media = gst_structure_get_string (s, "media");
    if (rtp_media != nullptr)
      media = rtp_media;
    else if (g_str_has_prefix (name, "video/"))
      media = "video";
    else if (g_str_has_prefix (name, "audio/"))
      media = "audio";
  }
  return media;
}

void
on_handoff (GstElement *, GstBuffer *buffer, GstPad *, gpointer)
{
  if (GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_HEADER) &&
      !GST_BUFFER_PTS_IS_VALID (buffer))
    return;
  std::lock_guard<std::mutex> guard (mutex);
  rendered_us.push_back (g_get_monotonic_time ());
}

// Ends at a fakesink that counts; RTP video goes through its depayloader
// first, so that the frame and its key flag are seen.
void
on_pad_added (GstElement *element, GstPad *pad, gpointer)
{
  if (GST_PAD_DIRECTION (pad) != GST_PAD_SRC)
    return;
  g_autoptr (GstElement) bin = GST_ELEMENT (gst_element_get_parent (element));
  std::string media = media_of (pad);
  GstElement *sink = gst_element_factory_make ("fakesink", nullptr);
  g_object_set (sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add (GST_BIN (bin), sink);
  g_autoptr (GstPad) count = nullptr;
  g_autoptr (GstCaps) caps = gst_pad_query_caps (pad, nullptr);
  bool rtp = caps != nullptr &&
      gst_structure_has_name (gst_caps_get_structure (caps, 0),
          "application/x-rtp");
  GstElement *depay = nullptr;
  if (rtp && media == "video") {
    g_autolist (GstElementFactory) all = gst_element_factory_list_get_elements (
        GST_ELEMENT_FACTORY_TYPE_DEPAYLOADER, GST_RANK_MARGINAL);
    g_autolist (GstElementFactory) fit = gst_element_factory_list_filter (all,
        caps, GST_PAD_SINK, FALSE);
    if (fit != nullptr)
      depay = gst_element_factory_create (GST_ELEMENT_FACTORY (fit->data),
          nullptr);
  }
  if (depay != nullptr && synced) {
    g_object_set (sink, "sync", TRUE, "signal-handoffs", TRUE, nullptr);
    g_signal_connect (sink, "handoff", G_CALLBACK (on_handoff), nullptr);
  }
  if (depay != nullptr) {
    gst_bin_add (GST_BIN (bin), depay);
    gst_element_link (depay, sink);
    gst_element_sync_state_with_parent (depay);
    g_autoptr (GstPad) in = gst_element_get_static_pad (depay, "sink");
    gst_pad_link (pad, in);
    count = gst_element_get_static_pad (depay, "src");
  } else {
    g_autoptr (GstPad) in = gst_element_get_static_pad (sink, "sink");
    gst_pad_link (pad, in);
    count = GST_PAD (gst_object_ref (pad));
  }
  gst_element_sync_state_with_parent (sink);
  {
    std::lock_guard<std::mutex> guard (mutex);
    tracks[count].media = media;
  }
  gst_pad_add_probe (count, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, nullptr,
      nullptr);
}

void
on_decoded_handoff (GstElement *sink, GstBuffer *buffer, GstPad *, gpointer)
{
  const bool video = g_object_get_data (G_OBJECT (sink), "video") != nullptr;
  // The running time, in which a player lines its streams up.
  g_autoptr (GstPad) pad = gst_element_get_static_pad (sink, "sink");
  g_autoptr (GstEvent) event = gst_pad_get_sticky_event (pad, GST_EVENT_SEGMENT,
      0);
  GstClockTime pts = GST_BUFFER_PTS (buffer);
  if (event != nullptr) {
    const GstSegment *segment = nullptr;
    gst_event_parse_segment (event, &segment);
    pts = gst_segment_to_running_time (segment, GST_FORMAT_TIME, pts);
  }
  std::lock_guard<std::mutex> guard (mutex);
  if (video) {
    if (!GST_CLOCK_TIME_IS_VALID (decoded_video_first))
      decoded_video_first = pts;
    decoded_video.push_back ({ g_get_monotonic_time (), pts });
    if (g_getenv ("RECORDER_PROBE_DUMP") != nullptr)
      printf ("decoded %.6f\n", (double) pts / GST_SECOND);
  } else {
    if (!GST_CLOCK_TIME_IS_VALID (decoded_audio_first))
      decoded_audio_first = pts;
    if (g_getenv ("RECORDER_PROBE_DUMP") != nullptr)
      printf ("decoded-audio %.6f\n", (double) pts / GST_SECOND);
  }
}

void
on_decoded_pad (GstElement *decodebin, GstPad *pad, gpointer)
{
  g_autoptr (GstElement) bin = GST_ELEMENT (gst_element_get_parent (decodebin));
  std::string media = media_of (pad);
  GstElement *sink = gst_element_factory_make ("fakesink", nullptr);
  g_object_set (sink, "sync", TRUE, "signal-handoffs", TRUE, nullptr);
  if (media == "video")
    g_object_set_data (G_OBJECT (sink), "video", sink);
  g_signal_connect (sink, "handoff", G_CALLBACK (on_decoded_handoff), nullptr);
  gst_bin_add (GST_BIN (bin), sink);
  gst_element_sync_state_with_parent (sink);
  g_autoptr (GstPad) in = gst_element_get_static_pad (sink, "sink");
  gst_pad_link (pad, in);
}

void
on_rtsp_pad_decoded (GstElement *element, GstPad *pad, gpointer)
{
  g_autoptr (GstElement) bin = GST_ELEMENT (gst_element_get_parent (element));
  GstElement *decode = gst_element_factory_make ("decodebin", nullptr);
  g_signal_connect (decode, "pad-added", G_CALLBACK (on_decoded_pad), nullptr);
  gst_bin_add (GST_BIN (bin), decode);
  gst_element_sync_state_with_parent (decode);
  g_autoptr (GstPad) in = gst_element_get_static_pad (decode, "sink");
  gst_pad_link (pad, in);
}

void
print_decoded ()
{
  std::lock_guard<std::mutex> guard (mutex);
  // The first second holds the start; from then on the player renders at
  // the stream's pace.
  const gint64 from = decoded_video.empty ()
      ? 0
      : decoded_video[0].us + G_USEC_PER_SEC;
  guint64 frames = 0;
  guint64 gaps = 0;
  // The frame period: the median step, which the jitter buffer's small
  // corrections leave alone.
  std::vector<GstClockTime> steps;
  for (size_t i = 1; i < decoded_video.size (); i++)
    if (decoded_video[i].pts > decoded_video[i - 1].pts)
      steps.push_back (decoded_video[i].pts - decoded_video[i - 1].pts);
  std::sort (steps.begin (), steps.end ());
  const GstClockTime period = steps.empty () ? GST_CLOCK_TIME_NONE
                                             : steps[steps.size () / 2];
  gint64 first_us = 0;
  for (size_t i = 1; i < decoded_video.size (); i++) {
    if (decoded_video[i].us < from)
      continue;
    if (first_us == 0)
      first_us = decoded_video[i].us;
    frames++;
    const GstClockTime a = decoded_video[i - 1].pts;
    const GstClockTime b = decoded_video[i].pts;
    if (GST_CLOCK_TIME_IS_VALID (period) && b > a && (b - a) * 2 > period * 3)
      gaps++;
  }
  const double span = frames > 1
      ? (double) (decoded_video.back ().us - first_us) / G_USEC_PER_SEC
      : 0.0;
  printf ("decoded video: frames %" G_GUINT64_FORMAT " in %.3f s, fps %.2f, "
          "gaps %" G_GUINT64_FORMAT "\n",
      frames, span, span > 0 ? (double) (frames - 1) / span : 0.0, gaps);
  if (GST_CLOCK_TIME_IS_VALID (decoded_audio_first) &&
      GST_CLOCK_TIME_IS_VALID (decoded_video_first))
    printf ("decoded audio: first %+.1f ms from the video\n",
        (double) GST_CLOCK_DIFF (decoded_video_first, decoded_audio_first) /
            GST_MSECOND);
}

int
run (GstElement *pipeline, GstClockTime limit)
{
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  gst_bus_set_sync_handler (bus, on_sync_message, nullptr, nullptr);
  playing_us = g_get_monotonic_time ();
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  g_autoptr (GstMessage) msg = gst_bus_timed_pop_filtered (bus, limit,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  int status = 0;
  if (msg != nullptr && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
    g_autoptr (GError) err = nullptr;
    gst_message_parse_error (msg, &err, nullptr);
    fprintf (stderr, "recorder-probe: %s\n", err->message);
    status = 1;
  }
  gst_element_set_state (pipeline, GST_STATE_NULL);
  return status;
}

} // namespace

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  if (argc < 3 ||
      (strcmp (argv[1], "file") != 0 &&
          !((strcmp (argv[1], "rtsp") == 0 ||
                strcmp (argv[1], "rtsp-synced") == 0 ||
                strcmp (argv[1], "rtsp-decoded") == 0) &&
              argc == 4))) {
    fprintf (stderr,
        "usage: recorder-probe file PATH | rtsp URL SECONDS | "
        "rtsp-synced URL SECONDS | rtsp-decoded URL SECONDS\n");
    return 2;
  }
  g_autoptr (GstElement) pipeline =
      GST_ELEMENT (gst_object_ref_sink (gst_pipeline_new (nullptr)));
  int status;
  if (strcmp (argv[1], "file") == 0) {
    GstElement *src = gst_element_factory_make ("filesrc", nullptr);
    GstElement *parse = gst_element_factory_make ("parsebin", nullptr);
    g_object_set (src, "location", argv[2], nullptr);
    gst_bin_add_many (GST_BIN (pipeline), src, parse, nullptr);
    gst_element_link (src, parse);
    g_signal_connect (parse, "pad-added", G_CALLBACK (on_pad_added), nullptr);
    status = run (pipeline, 30 * GST_SECOND);
    std::lock_guard<std::mutex> guard (mutex);
    for (auto &entry : tracks) {
      const Track &t = entry.second;
      printf ("stream %s: packets %" G_GUINT64_FORMAT ", first %.6f, %s, "
              "last %.6f, end %.6f, largest-step %.6f\n",
          t.media.c_str (), t.packets, seconds (t.first),
          t.first_key ? "key" : "delta", seconds (t.last), seconds (t.end),
          seconds (t.largest_step));
    }
  } else if (strcmp (argv[1], "rtsp-decoded") == 0) {
    GstElement *src = gst_element_factory_make ("rtspsrc", nullptr);
    g_object_set (src, "location", argv[2], "latency", 200, nullptr);
    gst_bin_add (GST_BIN (pipeline), src);
    g_signal_connect (src, "pad-added", G_CALLBACK (on_rtsp_pad_decoded),
        nullptr);
    status = run (pipeline, (GstClockTime) (atof (argv[3]) * GST_SECOND));
    print_decoded ();
  } else {
    synced = strcmp (argv[1], "rtsp-synced") == 0;
    GstElement *src = gst_element_factory_make ("rtspsrc", nullptr);
    // A player's jitter buffer; without a clock to follow none is needed.
    g_object_set (src, "location", argv[2], "latency", synced ? 200 : 0,
        nullptr);
    gst_bin_add (GST_BIN (pipeline), src);
    g_signal_connect (src, "pad-added", G_CALLBACK (on_pad_added), nullptr);
    status = run (pipeline, (GstClockTime) (atof (argv[3]) * GST_SECOND));
    std::lock_guard<std::mutex> guard (mutex);
    for (auto &entry : tracks) {
      const Track &t = entry.second;
      const gint64 from = play_us.load ();
      if (t.media == "video")
        printf ("video: first-frame %.0f ms after PLAY (%.0f ms after "
                "starting) %s, frames %" G_GUINT64_FORMAT "\n",
            t.packets > 0 && from != 0 ? (double) (t.first_us - from) / 1000.0
                                       : -1.0,
            t.packets > 0 ? (double) (t.first_us - playing_us) / 1000.0 : -1.0,
            t.first_key ? "key" : "delta", t.packets);
      else
        printf ("%s: packets %" G_GUINT64_FORMAT "\n", t.media.c_str (),
            t.packets);
    }
    if (synced) {
      // The first second holds the reader's start at a key frame that is up
      // to one key interval old; after it, every frame should come in time.
      guint64 frames = 0;
      gint64 gap = 0;
      const gint64 from = rendered_us.empty ()
          ? 0
          : rendered_us[0] + G_USEC_PER_SEC;
      for (size_t i = 1; i < rendered_us.size (); i++) {
        if (rendered_us[i] < from)
          continue;
        frames++;
        if (rendered_us[i - 1] >= from)
          gap = MAX (gap, rendered_us[i] - rendered_us[i - 1]);
      }
      const double span = rendered_us.empty ()
          ? 0.0
          : (double) (rendered_us.back () - from) / G_USEC_PER_SEC;
      printf ("video: rendered %" G_GUINT64_FORMAT " frames in %.3f s after "
              "the first second, largest-gap %.0f ms\n",
          frames, MAX (span, 0.0), (double) gap / 1000.0);
    }
  }
  return status;
}
