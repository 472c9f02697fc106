// SPDX-License-Identifier: LicenseRef-Proprietary
// Many cameras in one process: N live H.264 streams replayed from one
// pre-encoded clip, each stored by a cachesink and read by a recorder
// (drop-method none) and two clock-synced viewers; against what users
// build without the cache, a tee into a 10 s leaky queue for the recorder
// and two leaky viewer queues. One variant per run: compare runs made back
// to back (bench/run-cameras.sh interleaves them).
//
//   bench_cameras --variant=cache|tee --cameras=N [--seconds=S]
//       [--warmup-seconds=W] [--directory=DIR] [--header]
//
// Prints one CSV line: CPU per camera over the measured seconds, frames
// per second of the slowest recorder and viewer, the viewers' age (render
// minus capture) and lateness (render minus the moment the sink's clock
// said the frame was due), page faults and the allocator's system calls
// (fallocate, madvise, mmap, munmap) per stored frame, the footprint
// (RSS, PSS, VmPTE, VmSize, mappings), and the age viewer by viewer: how
// far apart the viewers' own median ages lie (a delay a viewer keeps for
// good) against how much one viewer's ages spread (a delay now and then).
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "footprint.h"
#include "gstcache-private.h"
#include "gstcachememory-private.h"
#include "gstcacheplugin.h"

namespace {

constexpr int kFps = 30;

std::atomic<long> n_calls { 0 };
GstCacheFileOps counting_ops;

int
counting_fallocate (int fd, int mode, off_t offset, off_t len)
{
  n_calls++;
  return gst_cache_file_ops_system ()->fallocate (fd, mode, offset, len);
}

int
counting_madvise (void *addr, size_t length, int advice)
{
  n_calls++;
  return gst_cache_file_ops_system ()->madvise (addr, length, advice);
}

void *
counting_mmap (void *addr, size_t length, int prot, int flags, int fd,
    off_t offset)
{
  n_calls++;
  return gst_cache_file_ops_system ()->mmap (addr, length, prot, flags, fd,
      offset);
}

int
counting_munmap (void *addr, size_t length)
{
  n_calls++;
  return gst_cache_file_ops_system ()->munmap (addr, length);
}

// Ten seconds of 720p H.264 at about 2 Mbit/s, a key frame every second.
std::vector<GstBuffer *>
encode_clip (GstCaps **caps)
{
  GError *error = NULL;
  GstElement *pipeline = gst_parse_launch (
      "videotestsrc num-buffers=300 pattern=snow ! "
      "video/x-raw,width=1280,height=720,framerate=30/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 "
      "bitrate=2000 ! h264parse ! "
      "video/x-h264,stream-format=byte-stream,alignment=au ! "
      "appsink name=out sync=false",
      &error);
  if (pipeline == NULL) {
    g_printerr ("cannot encode the clip: %s\n", error->message);
    exit (1);
  }
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "out");
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  std::vector<GstBuffer *> frames;
  while (GstSample *sample = gst_app_sink_pull_sample (GST_APP_SINK (sink))) {
    if (*caps == NULL)
      *caps = gst_caps_ref (gst_sample_get_caps (sample));
    frames.push_back (gst_buffer_ref (gst_sample_get_buffer (sample)));
    gst_sample_unref (sample);
  }
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (sink);
  gst_object_unref (pipeline);
  return frames;
}

// Counts the buffers that reach a sink pad.
struct Counter
{
  std::atomic<guint64> n { 0 };
  guint64 at_start = 0;
};

GstPadProbeReturn
count_buffer (GstPad *, GstPadProbeInfo *, gpointer data)
{
  static_cast<Counter *> (data)->n++;
  return GST_PAD_PROBE_OK;
}

void
count_at (GstElement *bin, const char *name, Counter *counter)
{
  GstElement *sink = gst_bin_get_by_name (GST_BIN (bin), name);
  GstPad *pad = gst_element_get_static_pad (sink, "sink");
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, counter,
      NULL);
  gst_object_unref (pad);
  gst_object_unref (sink);
}

// The feeder's clock reading when it handed a frame to its camera, on the
// frame itself: a reference timestamp of these caps, which every copy of
// the frame's metadata keeps (the store's, the readers' hand-outs).
GstCaps *capture_caps;

// What one viewer's sink saw of the frames it rendered while measuring, in
// nanoseconds: age (render minus capture) and lateness (render minus due).
struct Viewer
{
  std::atomic<bool> *measuring = nullptr;
  std::vector<gint64> age, lateness;
};

void
on_handoff (GstElement *sink, GstBuffer *buf, GstPad *, gpointer data)
{
  auto *v = static_cast<Viewer *> (data);
  if (!v->measuring->load (std::memory_order_relaxed))
    return;
  const gint64 now = g_get_monotonic_time () * 1000;
  GstReferenceTimestampMeta *meta =
      gst_buffer_get_reference_timestamp_meta (buf, capture_caps);
  if (meta)
    v->age.push_back (now - (gint64) meta->timestamp);
  GstBaseSink *base = GST_BASE_SINK (sink);
  GstClockTime rt;
  {
    GST_OBJECT_LOCK (sink);
    rt = gst_segment_to_running_time (&base->segment, GST_FORMAT_TIME,
        GST_BUFFER_PTS (buf));
    GST_OBJECT_UNLOCK (sink);
  }
  if (GST_CLOCK_TIME_IS_VALID (rt))
    v->lateness.push_back (now -
        (gint64) (gst_element_get_base_time (sink) + rt +
            gst_base_sink_get_latency (base)));
}

void
watch_viewer (GstElement *bin, const char *name, Viewer *viewer)
{
  GstElement *sink = gst_bin_get_by_name (GST_BIN (bin), name);
  g_signal_connect (sink, "handoff", G_CALLBACK (on_handoff), viewer);
  gst_object_unref (sink);
}

// The q-th quantile of the pooled samples of every viewer, in milliseconds.
double
quantile_ms (std::vector<gint64> &all, double q)
{
  if (all.empty ())
    return 0;
  const size_t i = std::min (all.size () - 1, (size_t) (q * all.size ()));
  std::nth_element (all.begin (), all.begin () + (long) i, all.end ());
  return (double) all[i] / 1e6;
}

// The age viewer by viewer: the p99 over the viewers of each one's median
// age, the median over the viewers of each one's p99 minus its median, and
// how many viewers have a median age more than 2 ms above the pooled one.
struct PerViewer
{
  double median_p99_ms = 0, spread_p50_ms = 0;
  int n_offset = 0;
};

PerViewer
per_viewer_age (std::vector<std::vector<gint64>> &ages, double pooled_p50_ms)
{
  PerViewer r;
  std::vector<gint64> medians, spreads;
  for (auto &a : ages) {
    if (a.empty ())
      continue;
    const double median = quantile_ms (a, 0.5);
    const double p99 = quantile_ms (a, 0.99);
    medians.push_back ((gint64) (median * 1e6));
    spreads.push_back ((gint64) ((p99 - median) * 1e6));
    if (median > pooled_p50_ms + 2)
      r.n_offset++;
  }
  r.median_p99_ms = quantile_ms (medians, 0.99);
  r.spread_p50_ms = quantile_ms (spreads, 0.5);
  return r;
}

struct Camera
{
  GstElement *writer = nullptr;
  GstAppSrc *src = nullptr;
  std::vector<GstElement *> readers;
  Counter recorder, viewers[2];
  Viewer seen[2];
};

GstElement *
launch (const std::string &desc)
{
  GError *error = NULL;
  GstElement *p = gst_parse_launch (desc.c_str (), &error);
  if (p == NULL) {
    g_printerr ("cannot build '%s': %s\n", desc.c_str (), error->message);
    exit (1);
  }
  return p;
}

double
cpu_seconds ()
{
  struct rusage ru;
  getrusage (RUSAGE_SELF, &ru);
  return (double) ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 +
      (double) ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

long
faults ()
{
  struct rusage ru;
  getrusage (RUSAGE_SELF, &ru);
  return ru.ru_minflt + ru.ru_majflt;
}

long
pss_kb ()
{
  FILE *f = fopen ("/proc/self/smaps_rollup", "r");
  long pss = 0;
  if (f) {
    char line[256];
    while (fgets (line, sizeof line, f))
      if (sscanf (line, "Pss: %ld", &pss) == 1)
        break;
    fclose (f);
  }
  return pss;
}

} // namespace

int
main (int argc, char **argv)
{
  gchar *variant = NULL, *directory = NULL;
  gint cameras = 64;
  // The store fills in about ten seconds (3 MB per camera); its first
  // recycling and the process' malloc arenas then take another ten or so
  // to settle (page faults fall from ~150/s to ~10/s at 64 cameras
  // between 12 s and 25 s): measuring earlier counts that transition.
  gdouble seconds = 10, warmup = 25;
  gboolean header = FALSE;
  GOptionEntry entries[] = {
    { "variant", 0, 0, G_OPTION_ARG_STRING, &variant,
        "cache or tee (default cache)", "NAME" },
    { "cameras", 0, 0, G_OPTION_ARG_INT, &cameras, "cameras (default 64)",
        "N" },
    { "seconds", 0, 0, G_OPTION_ARG_DOUBLE, &seconds,
        "measured seconds (default 10)", "S" },
    { "warmup-seconds", 0, 0, G_OPTION_ARG_DOUBLE, &warmup,
        "seconds before measuring, to reach the steady state (default 25)",
        "S" },
    { "directory", 0, 0, G_OPTION_ARG_STRING, &directory,
        "the cache's directory (default: the cache's own)", "DIR" },
    { "header", 0, 0, G_OPTION_ARG_NONE, &header, "print the CSV header first",
        nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  GOptionContext *context = g_option_context_new ("- many cameras");
  g_option_context_add_main_entries (context, entries, NULL);
  g_option_context_add_group (context, gst_init_get_option_group ());
  GError *error = NULL;
  if (!g_option_context_parse (context, &argc, &argv, &error)) {
    g_printerr ("%s\n", error->message);
    return 2;
  }
  g_option_context_free (context);
  gst_plugin_cache_register ();
  const bool cache = variant == NULL || g_str_equal (variant, "cache");

  counting_ops = *gst_cache_file_ops_system ();
  counting_ops.fallocate = counting_fallocate;
  counting_ops.madvise = counting_madvise;
  counting_ops.mmap = counting_mmap;
  counting_ops.munmap = counting_munmap;
  gst_cache_file_ops_set (&counting_ops);

  GstCaps *caps = NULL;
  std::vector<GstBuffer *> clip = encode_clip (&caps);
  gsize clip_bytes = 0, key_bytes = 0, n_keys = 0, smallest = G_MAXSIZE,
        largest = 0;
  for (GstBuffer *b : clip) {
    const gsize n = gst_buffer_get_size (b);
    clip_bytes += n;
    smallest = MIN (smallest, n);
    largest = MAX (largest, n);
    if (!GST_BUFFER_FLAG_IS_SET (b, GST_BUFFER_FLAG_DELTA_UNIT)) {
      key_bytes += n;
      n_keys++;
    }
  }
  g_printerr ("# clip: %zu frames of %zu to %zu bytes, %zu key frames of "
              "%zu bytes on average, the others %zu\n",
      clip.size (), smallest, largest, n_keys, key_bytes / MAX (n_keys, 1),
      (clip_bytes - key_bytes) / MAX (clip.size () - n_keys, 1));
  g_autofree gchar *caps_str = gst_caps_to_string (caps);

  if (cache) {
    GstCache *c = gst_cache_get_instance ();
    // 3 MB per camera: the clip's ten seconds and some room.
    g_object_set (c, "max-size",
        (guint) MIN ((guint64) cameras * 3000000, (guint64) G_MAXUINT), NULL);
    if (directory)
      g_object_set (c, "directory", directory, NULL);
    g_object_unref (c);
  }

  capture_caps = gst_caps_new_empty_simple ("timestamp/x-bench-capture");
  std::atomic<bool> measuring_viewers { false };
  std::vector<std::unique_ptr<Camera>> cams;
  for (int i = 0; i < cameras; i++) {
    auto cam = std::make_unique<Camera> ();
    for (auto &v : cam->seen) {
      v.measuring = &measuring_viewers;
      v.age.reserve ((size_t) (kFps * (seconds + 1)));
      v.lateness.reserve ((size_t) (kFps * (seconds + 1)));
    }
    const std::string src = "appsrc name=src is-live=true format=time "
                            "do-timestamp=true caps=\"" +
        std::string (caps_str) + "\" ! h264parse ! ";
    const std::string key = std::to_string (i + 1);
    if (cache) {
      cam->writer = launch (src + "cachesink key=" + key);
      GstElement *rec = launch ("cachesrc key=" + key +
          " drop-method=none ! fakesink name=s sync=false");
      count_at (rec, "s", &cam->recorder);
      cam->readers.push_back (rec);
      for (int v = 0; v < 2; v++) {
        GstElement *view = launch ("cachesrc key=" + key +
            " ! fakesink name=s sync=true signal-handoffs=true");
        count_at (view, "s", &cam->viewers[v]);
        watch_viewer (view, "s", &cam->seen[v]);
        cam->readers.push_back (view);
      }
    } else {
      cam->writer = launch (src +
          "tee name=t t. ! queue leaky=downstream max-size-buffers=0 "
          "max-size-bytes=0 max-size-time=10000000000 ! fakesink name=r "
          "sync=false async=false t. ! queue leaky=downstream ! fakesink "
          "name=v0 sync=true async=false signal-handoffs=true t. ! queue "
          "leaky=downstream ! fakesink name=v1 sync=true async=false "
          "signal-handoffs=true");
      count_at (cam->writer, "r", &cam->recorder);
      count_at (cam->writer, "v0", &cam->viewers[0]);
      count_at (cam->writer, "v1", &cam->viewers[1]);
      watch_viewer (cam->writer, "v0", &cam->seen[0]);
      watch_viewer (cam->writer, "v1", &cam->seen[1]);
    }
    GstElement *appsrc = gst_bin_get_by_name (GST_BIN (cam->writer), "src");
    cam->src = GST_APP_SRC (appsrc);
    cams.push_back (std::move (cam));
  }
  for (auto &cam : cams) {
    gst_element_set_state (cam->writer, GST_STATE_PLAYING);
    for (GstElement *r : cam->readers)
      gst_element_set_state (r, GST_STATE_PLAYING);
  }

  // One feeder for all cameras, at 30 frames per second, the clip over
  // and over; cameras start at different frames of it.
  const gint64 start = g_get_monotonic_time ();
  const gint64 period = G_USEC_PER_SEC / kFps;
  const gint64 measure_at = start + (gint64) (warmup * G_USEC_PER_SEC);
  const gint64 end = measure_at + (gint64) (seconds * G_USEC_PER_SEC);
  double cpu0 = 0;
  long faults0 = 0, calls0 = 0;
  guint64 frames_measured = 0;
  bool measuring = false;
  for (guint64 k = 0;; k++) {
    const gint64 due = start + (gint64) k * period;
    gint64 now = g_get_monotonic_time ();
    if (due > now)
      g_usleep ((gulong) (due - now));
    if (!measuring && g_get_monotonic_time () >= measure_at) {
      measuring = true;
      cpu0 = cpu_seconds ();
      faults0 = faults ();
      calls0 = n_calls;
      for (auto &cam : cams) {
        cam->recorder.at_start = cam->recorder.n;
        for (auto &v : cam->viewers)
          v.at_start = v.n;
      }
      measuring_viewers = true;
    }
    if (g_get_monotonic_time () >= end) {
      measuring_viewers = false;
      break;
    }
    for (int i = 0; i < cameras; i++) {
      GstBuffer *frame = clip[(k + (guint64) i * 7) % clip.size ()];
      GstBuffer *out = gst_buffer_copy (frame);
      GST_BUFFER_PTS (out) = GST_BUFFER_DTS (out) = GST_CLOCK_TIME_NONE;
      gst_buffer_add_reference_timestamp_meta (out, capture_caps,
          (GstClockTime) (g_get_monotonic_time () * 1000), GST_CLOCK_TIME_NONE);
      gst_app_src_push_buffer (cams[i]->src, out);
    }
    if (measuring)
      frames_measured += (guint64) cameras;
  }
  const double cpu = cpu_seconds () - cpu0;
  const long faults_measured = faults () - faults0;
  const long calls = n_calls - calls0;
  const benchfootprint::Footprint fp = benchfootprint::Footprint::take ();
  const long pss = pss_kb ();

  double rec_min = 1e9, view_min = 1e9, view_sum = 0;
  for (auto &cam : cams) {
    rec_min = std::min (rec_min,
        (double) (cam->recorder.n - cam->recorder.at_start) / seconds);
    for (auto &v : cam->viewers) {
      const double fps = (double) (v.n - v.at_start) / seconds;
      view_min = std::min (view_min, fps);
      view_sum += fps;
    }
  }
  std::vector<gint64> ages, lateness;
  std::vector<std::vector<gint64>> each;
  for (auto &cam : cams)
    for (auto &v : cam->seen) {
      ages.insert (ages.end (), v.age.begin (), v.age.end ());
      lateness.insert (lateness.end (), v.lateness.begin (), v.lateness.end ());
      each.push_back (v.age);
    }
  const double age_p50 = quantile_ms (ages, 0.5);
  const PerViewer pv = per_viewer_age (each, age_p50);
  if (header)
    printf ("variant,cameras,seconds,clip_kbit_s,cores,cpu_pct_per_camera,"
            "recorder_fps_min,viewer_fps_min,viewer_fps_mean,"
            "age_p50_ms,age_p99_ms,late_p50_ms,late_p99_ms,"
            "faults_per_frame,alloc_calls_per_frame,rss_mib,pss_mib,"
            "vm_pte_kib,vm_size_mib,maps,file_mib,"
            "viewer_median_age_p99_ms,viewer_age_spread_p50_ms,"
            "viewers_2ms_behind\n");
  printf ("%s,%d,%.0f,%.0f,%.3f,%.3f,%.1f,%.1f,%.1f,%.2f,%.2f,%.2f,%.2f,"
          "%.4f,%.4f,%.1f,%.1f,%ld,%.1f,%ld,%.1f,%.2f,%.2f,%d\n",
      cache ? "cache" : "tee", cameras, seconds,
      (double) clip_bytes * 8 / 1000 / ((double) clip.size () / kFps),
      cpu / seconds, 100 * cpu / seconds / cameras, rec_min, view_min,
      view_sum / (2.0 * cameras), age_p50, quantile_ms (ages, 0.99),
      quantile_ms (lateness, 0.5), quantile_ms (lateness, 0.99),
      (double) faults_measured / frames_measured,
      (double) calls / frames_measured, fp.rss_kb / 1024.0, pss / 1024.0,
      fp.vm_pte_kb, fp.vm_size_kb / 1024.0, fp.maps,
      (double) fp.file_bytes / (1 << 20), pv.median_p99_ms, pv.spread_p50_ms,
      pv.n_offset);
  fflush (stdout);

  for (auto &cam : cams) {
    for (GstElement *r : cam->readers) {
      gst_element_set_state (r, GST_STATE_NULL);
      gst_object_unref (r);
    }
    gst_element_set_state (cam->writer, GST_STATE_NULL);
    gst_object_unref (cam->src);
    gst_object_unref (cam->writer);
  }
  for (GstBuffer *b : clip)
    gst_buffer_unref (b);
  gst_caps_unref (caps);
  gst_caps_unref (capture_caps);
  g_free (variant);
  g_free (directory);
  return 0;
}
