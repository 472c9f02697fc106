// SPDX-License-Identifier: LicenseRef-Proprietary
// Command line of cache-recorder.
#include "recorder-options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace recorder {

namespace {

// 23 days: longer than any sensible pre/post, trigger or run time, and
// still a timer of 32-bit milliseconds.
constexpr double MAX_SECONDS = 2e6;

// GLib hands the main group's callbacks no user data, so they reach the options through this
// pointer. parse_options sets it for the length of one parse, which makes that function unfit for
// two parses at the same time.
Options *current = nullptr;

gboolean
bad_value (GError **error, const char *option, const char *value,
    const char *what)
{
  g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
      "invalid value '%s' for %s: %s", value, option, what);
  return FALSE;
}

gboolean
on_key (const gchar *name, const gchar *value, gpointer, GError **error)
{
  char *end = nullptr;
  errno = 0;
  // g_ascii_strtoull would take a minus sign and wrap the number, reading -1 as 2^64 - 1, so the
  // sign is refused before the conversion.
  if (value[0] == '-' || value[0] == '\0')
    return bad_value (error, name, value, "expected a number from 1 up");
  guint64 key = g_ascii_strtoull (value, &end, 10);
  // The range test is needed where gulong has 32 bits: there the cast below would cut 4294967297
  // down to 1. A character left after the digits, as in 12x, is an error too.
  if (errno != 0 || *end != '\0' || key > G_MAXULONG)
    return bad_value (error, name, value, "expected a number from 1 up");
  if (key == 0)
    return bad_value (error, name, value, "the cache key 0 is reserved");
  current->key = (gulong) key;
  return TRUE;
}

gboolean
on_max_size (const gchar *name, const gchar *value, gpointer, GError **error)
{
  if (!parse_size (value, &current->max_size) || current->max_size == 0)
    return bad_value (error, name, value,
        "expected a size of 1 byte up to 4 GiB - 1, such as 20M or 512k");
  current->max_size_set = true;
  return TRUE;
}

gboolean
on_duration (const gchar *name, const gchar *value, GstClockTime *result,
    bool allow_zero, GError **error)
{
  // Parsed into a local first, so that a refused value leaves the option's default in place.
  GstClockTime t;
  if (!parse_duration (value, &t))
    return bad_value (error, name, value,
        "expected seconds (at most 2000000), such as 3, 2.5, 2.5s or 500ms");
  // Zero makes sense for some options only: the table below lets --pre and --max-lag be 0 and
  // refuses it for --post, --keep and --run-time.
  if (t == 0 && !allow_zero)
    return bad_value (error, name, value, "must be more than 0");
  *result = t;
  return TRUE;
}

// The callback of a duration option that sets one field of the options.
template <GstClockTime Options::*field, bool allow_zero>
gboolean
on_duration_of (const gchar *name, const gchar *value, gpointer, GError **error)
{
  // A callback is not told which field it serves, so each duration option gets its own instance of
  // the template with the field and the zero rule built in.
  return on_duration (name, value, &(current->*field), allow_zero, error);
}

// Triggers name their source by name; the names are known only once every
// option is read, so they wait here.
std::vector<std::pair<std::string, GstClockTime>> *pending_triggers = nullptr;
std::vector<std::string> *pending_sources = nullptr;

// Splits at the first @ and stores one entry for each time: cam2@5,7.5 gives (cam2, 5 s) and
// (cam2, 7.5 s), while 5,7.5 gives two entries with an empty source, which stands for every
// source.
gboolean
on_trigger (const gchar *name, const gchar *value, gpointer, GError **error)
{
  std::string source;
  const char *times = value;
  const char *at = strchr (value, '@');
  if (at != nullptr) {
    source.assign (value, at - value);
    times = at + 1;
  }
  g_auto (GStrv) parts = g_strsplit (times, ",", -1);
  // g_strsplit gives an empty list for an empty text, so cam2@ fails here, and so does @5 with its
  // empty name.
  bool ok = parts[0] != nullptr && (at == nullptr || !source.empty ());
  for (gchar **p = parts; ok && *p; p++) {
    GstClockTime t;
    // Stripping allows blanks around the commas; it edits the text in place, which is fine on the
    // split's own copies. An empty piece, as in 5,,7, is refused by parse_duration.
    if (!parse_duration (g_strstrip (*p), &t)) {
      ok = false;
      break;
    }
    pending_triggers->emplace_back (source, t);
  }
  if (!ok)
    return bad_value (error, name, value,
        "expected seconds since the start, or a comma-separated list "
        "such as 5,7.5,20, optionally after a source name and @ (cam2@5)");
  return TRUE;
}

gboolean
on_source (const gchar *, const gchar *value, gpointer, GError **)
{
  pending_sources->push_back (value);
  return TRUE;
}

gboolean
parse_port (const gchar *name, const gchar *value, guint *result,
    GError **error)
{
  char *end = nullptr;
  errno = 0;
  guint64 port = g_ascii_strtoull (value, &end, 10);
  // The first character must be a digit, as the conversion would otherwise accept leading blanks
  // and a sign.
  if (!g_ascii_isdigit (value[0]) || errno != 0 || *end != '\0' || port == 0 ||
      port > 65535)
    return bad_value (error, name, value, "expected a port from 1 to 65535");
  *result = (guint) port;
  return TRUE;
}

gboolean
on_rtsp_port (const gchar *name, const gchar *value, gpointer, GError **error)
{
  return parse_port (name, value, &current->rtsp_port, error);
}

gboolean
on_http_port (const gchar *name, const gchar *value, gpointer, GError **error)
{
  return parse_port (name, value, &current->http_port, error);
}

// A name becomes a level of MQTT topics and of RTSP paths, so the slash and the wildcards + and #
// are out. Without @ in it, on_trigger's split at the first @ is unambiguous.
bool
valid_name (const std::string &name)
{
  if (name.empty () || name.size () > 64)
    return false;
  for (char c : name)
    if (!g_ascii_isalnum (c) && c != '-' && c != '_')
      return false;
  return true;
}

// "NAME=DESCRIPTION" or "DESCRIPTION". A description itself never starts
// with "word=" (its first word is an element), so the prefix is a name.
SourceOption
split_source (const std::string &text, size_t index)
{
  SourceOption option;
  size_t eq = text.find ('=');
  // Only the first = matters. In door=rtspsrc location=X the text before it is door, a name; in
  // v4l2src device=X it is "v4l2src device", whose blank makes it no name, so the whole text stays
  // the description.
  if (eq != std::string::npos && valid_name (text.substr (0, eq))) {
    option.name = text.substr (0, eq);
    option.description = text.substr (eq + 1);
  } else {
    // The number counts all sources, named ones too: an unnamed one after door=... is cam2.
    option.name = "cam" + std::to_string (index + 1);
    option.description = text;
  }
  return option;
}

bool
usage_error (GError **error, const std::string &message)
{
  // The message goes through %s because it can hold text from the command line, where a percent
  // sign would otherwise be read as a format.
  g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s",
      message.c_str ());
  return false;
}

// The sources and the triggers that name them.
bool
resolve_sources (Options &options, const std::vector<std::string> &sources,
    const std::vector<std::pair<std::string, GstClockTime>> &triggers,
    GError **error)
{
  for (size_t i = 0; i < sources.size (); i++) {
    SourceOption option = split_source (sources[i], i);
    // Refused because the empty description is used below for the built-in test stream.
    if (option.description.find_first_not_of (" \t\n") == std::string::npos)
      return usage_error (error,
          "invalid value for --source: the "
          "description is empty");
    // Default names take part as well: cam2=X followed by an unnamed source fails, as the second
    // one is also called cam2. Names have to be unique because triggers find their source by them.
    for (auto &other : options.sources)
      if (other.name == option.name)
        return usage_error (error,
            "invalid value for --source: the name '" + option.name +
                "' is given twice (name sources as "
                "NAME=DESCRIPTION)");
    options.sources.push_back (option);
  }
  // Without --source there is one source, cam1, whose empty description stands for the built-in
  // test pattern; --audio applies to that one only.
  if (options.sources.empty ())
    options.sources.push_back ({ "cam1", "" });
  else if (options.audio)
    return usage_error (error,
        "--audio adds a tone to the built-in test "
        "stream and cannot go with --source; put the "
        "audio into the source's description");

  // Turns each source name into an index into options.sources; -1 stays for a trigger without a
  // name, which is meant for every source.
  for (auto &t : triggers) {
    int index = -1;
    if (!t.first.empty ()) {
      for (size_t i = 0; i < options.sources.size (); i++)
        if (options.sources[i].name == t.first)
          index = (int) i;
      if (index < 0)
        return usage_error (error,
            "invalid value for --trigger: there is no "
            "source named '" +
                t.first + "'");
    }
    options.triggers.push_back ({ t.second, index });
  }
  // Sorted because --trigger can be repeated and its lists need not be in order; triggers that
  // compare equal keep their command-line order.
  std::stable_sort (options.triggers.begin (), options.triggers.end ());
  if (options.format != "mkv" && options.format != "mp4")
    return usage_error (error,
        "invalid value '" + options.format +
            "' for --format: expected mkv or mp4");
  return true;
}

bool
check_directory (const char *option, const std::string &dir, GError **error)
{
  if (!g_file_test (dir.c_str (), G_FILE_TEST_IS_DIR)) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
        "invalid value '%s' for %s: no such directory", dir.c_str (), option);
    return false;
  }
  // Creating a file in a directory takes both write and search permission, so W_OK alone would not
  // do.
  if (access (dir.c_str (), W_OK | X_OK) != 0) {
    int err = errno;
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
        "invalid value '%s' for %s: cannot write there: %s", dir.c_str (),
        option, g_strerror (err));
    return false;
  }
  return true;
}

const char *const SUMMARY =
    "Keeps the last seconds of live sources in a size-bounded cache and, on "
    "each trigger,\nrecords from PRE seconds before it to POST seconds "
    "after it into one Matroska (or MP4)\nfile per source, with all of the "
    "source's streams (video and audio) in it.";

// Printed by --help after the list of options. It restates behaviour coded elsewhere, such as the
// cam2@5 form that on_trigger reads, so a change there needs a change here.
const char *const DESCRIPTION =
    "Triggers:\n"
    "  --trigger times are seconds since the start; cam2@5 records only the "
    "source cam2.\n"
    "  Without any (and without --interactive), one trigger fires once the "
    "cache holds\n  PRE seconds (at PRE + 2 s).\n"
    "  In addition, SIGUSR1 and, when the terminal is the input, any key (q "
    "quits)\n"
    "  record every source at once; with --interactive a line on the input "
    "records the\n"
    "  source it names, or every source for an empty line. The program ends "
    "when every\n"
    "  recording is finalised; with --interactive, --rtsp-port, --http-port "
    "or --mqtt\n"
    "  it waits for q, Ctrl-C or --run-time instead.\n"
    "\n"
    "Sources:\n"
    "  --source takes a pipeline description like gst-launch-1.0's; each of "
    "its free\n"
    "  outputs is one elementary stream, cached under its own key (--key, "
    "then the next\n"
    "  ones). A source must be live and give encoded streams that the "
    "container holds:\n"
    "    --source \"cam1=v4l2src ! videoconvert ! vp8enc deadline=1 "
    "keyframe-max-dist=30\"\n"
    "    --source \"door=rtspsrc location=rtsp://CAMERA/ name=r  r. ! "
    "rtph264depay\n"
    "              ! h264parse  r. ! rtpmp4gdepay ! aacparse\"\n"
    "  The default is a built-in test pattern, VP8 with a key frame every "
    "0.5 s; --audio\n"
    "  adds a tone in Opus. A recording starts each source's file with a "
    "video key frame\n"
    "  from before PRE and its other streams at that frame's moment.\n"
    "\n"
    "RTSP:\n"
    "  With --rtsp-port, rtsp://HOST:PORT/SOURCE plays a source live from its "
    "newest key\n"
    "  frame, rtsp://HOST:PORT/SOURCE?start=-10 from the key frame at or "
    "before 10 s ago\n"
    "  (the oldest one when the cache holds less), its other streams from "
    "that frame's\n"
    "  moment, and then on. Every client reads the cache on its own.\n"
    "\n"
    "HTTP:\n"
    "  With --http-port, POST /api/trigger and /api/stop take a JSON object "
    "(source, pre,\n"
    "  post, at, id, format); GET /api/sources, /api/recordings, "
    "/recordings/NAME and\n"
    "  /metrics tell what the recorder holds. It listens on 127.0.0.1 "
    "unless\n"
    "  --http-address says otherwise, and then only with --http-token-file.\n"
    "\n"
    "MQTT:\n"
    "  With --mqtt, PREFIX/SOURCE/trigger and PREFIX/all/trigger take the "
    "same JSON;\n"
    "  PREFIX/SOURCE/stop ends a recording by its id. Each finalised "
    "recording is told on\n"
    "  PREFIX/SOURCE/recording; PREFIX/SOURCE/state (retained) and "
    "PREFIX/SOURCE/depth\n"
    "  tell the source's state and what the cache holds of it; refusals go "
    "to PREFIX/error.\n"
    "\n"
    "Exit status: 0 all recordings made, 1 a source or a recording failed or "
    "is\n"
    "incomplete, 2 bad usage.";

} // namespace

// Reads a number with an optional s or ms, such as 2.5, 2.5s or 500ms, and stores nanoseconds. The
// result is written only on success.
bool
parse_duration (const char *text, GstClockTime *result)
{
  if (text == nullptr)
    return false;
  while (g_ascii_isspace (*text))
    text++;
  // The sign is refused here because -0 would slip past the value < 0 test below.
  if (*text == '\0' || *text == '-' || *text == '+')
    return false;
  char *end = nullptr;
  errno = 0;
  // The g_ascii_ variant wants a decimal point in every locale, so 2.5 does not depend on the
  // user's settings.
  double value = g_ascii_strtod (text, &end);
  if (errno != 0 || end == text)
    return false;
  double scale = 1.0;
  if (g_str_equal (end, "ms"))
    scale = 1e-3;
  else if (!g_str_equal (end, "") && !g_str_equal (end, "s"))
    return false;
  value *= scale;
  // strtod also understands inf and nan, and nan would pass both comparisons, hence isfinite. The
  // upper limit keeps the product with GST_SECOND at 2e15 or less, well within 64 bits.
  if (!std::isfinite (value) || value < 0 || value > MAX_SECONDS)
    return false;
  *result = (GstClockTime) std::llround (value * GST_SECOND);
  // Rounded, not cut off, so that a fraction with no exact binary form does not come out one
  // nanosecond short. 500ms is 500 * 0.001 = 0.5 s, or 500000000 ns.
  return true;
}

// Reads a size in bytes with an optional binary multiplier: 20M is 20 * 1048576 = 20971520, and
// 512k is 524288. The result is written only on success.
bool
parse_size (const char *text, guint *result)
{
  if (text == nullptr || !g_ascii_isdigit (text[0]))
    return false;
  char *end = nullptr;
  errno = 0;
  guint64 value = g_ascii_strtoull (text, &end, 10);
  if (errno != 0)
    return false;
  guint64 scale = 1;
  switch (g_ascii_tolower (*end)) {
    case '\0':
      break;
    case 'k':
      scale = 1 << 10;
      end++;
      break;
    case 'm':
      scale = 1 << 20;
      end++;
      break;
    case 'g':
      scale = 1 << 30;
      end++;
      break;
    default:
      return false;
  }
  // Optional unit after the multiplier: 20M, 20MB, 20MiB, 4096B.
  if (scale > 1 && *end == 'i')
    end++;
  if (*end == 'B' || *end == 'b')
    end++;
  if (*end != '\0')
    return false;
  // Divides the limit instead of multiplying the value, which could overflow. For G the limit is
  // 4294967295 / 2^30 = 3, so 3G passes and 4G fails; 4095M is the largest whole number of M.
  if (value > G_MAXUINT / scale)
    return false;
  *result = (guint) (value * scale);
  return true;
}

std::string
format_seconds (GstClockTime t)
{
  // GST_CLOCK_TIME_NONE is the largest 64-bit value and would print as a huge number of seconds.
  if (!GST_CLOCK_TIME_IS_VALID (t))
    return "none";
  g_autofree gchar *s = g_strdup_printf ("%.3f s", (double) t / GST_SECOND);
  return s;
}

// For differences, which may be negative: -500000000 prints as -0.500 s.
std::string
format_signed_seconds (GstClockTimeDiff t)
{
  g_autofree gchar *s = g_strdup_printf ("%.3f s", (double) t / GST_SECOND);
  return s;
}

std::string
format_bytes (guint64 bytes)
{
  g_autofree gchar *s = g_format_size_full (bytes, G_FORMAT_SIZE_IEC_UNITS);
  return s;
}

bool
parse_options (int *argc, char ***argv, Options &options, GError **error)
{
  current = &options;
  // Targets for the plain options: GLib writes a gboolean or a newly allocated string through the
  // pointer in the table. They are copied into options after the parse, and g_autofree releases
  // the strings on each way out.
  gboolean interactive = FALSE, viewer = FALSE, quiet = FALSE, audio = FALSE;
  g_autofree gchar *directory = nullptr;
  g_autofree gchar *output = nullptr;
  g_autofree gchar *format = nullptr;
  g_autofree gchar *http_address = nullptr;
  g_autofree gchar *http_token_file = nullptr;
  g_autofree gchar *mqtt_url = nullptr, *mqtt_prefix = nullptr;
  g_autofree gchar *mqtt_user = nullptr, *mqtt_password_file = nullptr;
  g_autofree gchar *mqtt_cafile = nullptr, *mqtt_certfile = nullptr;
  g_autofree gchar *mqtt_keyfile = nullptr;
  std::vector<std::pair<std::string, GstClockTime>> triggers;
  std::vector<std::string> sources;
  pending_triggers = &triggers;
  pending_sources = &sources;

  // Entries of type CALLBACK take effect while the parse runs, in command-line order; the others
  // only fill the locals above. The table holds addresses of those locals, so it cannot be static,
  // and the entry with a null name has to stay last.
  const GOptionEntry entries[] = {
    { "pre", 'b', 0, G_OPTION_ARG_CALLBACK,
        (gpointer) on_duration_of<&Options::pre, true>,
        "Record this long before each trigger (default 3)", "SECONDS" },
    { "post", 'a', 0, G_OPTION_ARG_CALLBACK,
        (gpointer) on_duration_of<&Options::post, false>,
        "Record this long after each trigger (default 3)", "SECONDS" },
    { "trigger", 't', 0, G_OPTION_ARG_CALLBACK, (gpointer) on_trigger,
        "Trigger a recording at these times since the start, of every "
        "source or of the one named (repeatable)",
        "[SOURCE@]SECONDS[,SECONDS...]" },
    { "output", 'o', 0, G_OPTION_ARG_FILENAME, &output,
        "Directory for the recordings, created if missing "
        "(default ./recordings)",
        "DIR" },
    { "source", 's', 0, G_OPTION_ARG_CALLBACK, (gpointer) on_source,
        "Pipeline description of a live source to cache, each free output "
        "one stream (repeatable, named cam1, cam2... unless NAME= is given; "
        "default: a test pattern)",
        "[NAME=]DESCRIPTION" },
    { "audio", 'A', 0, G_OPTION_ARG_NONE, &audio,
        "Give the built-in test source an audio stream (Opus) besides its "
        "video",
        nullptr },
    { "format", 'f', 0, G_OPTION_ARG_STRING, &format,
        "Container of the recordings: mkv (Matroska, default) or mp4",
        "mkv|mp4" },
    { "rtsp-port", 'p', 0, G_OPTION_ARG_CALLBACK, (gpointer) on_rtsp_port,
        "Serve every source over RTSP on this port: rtsp://HOST:PORT/SOURCE "
        "live, rtsp://HOST:PORT/SOURCE?start=-SECONDS time-shifted",
        "PORT" },
    { "http-port", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer) on_http_port,
        "Serve the HTTP API on this port: triggers, sources, recordings, "
        "downloads and /metrics",
        "PORT" },
    { "http-address", 0, 0, G_OPTION_ARG_STRING, &http_address,
        "Address the HTTP API listens on (default 127.0.0.1); any other than "
        "loopback needs --http-token-file",
        "ADDRESS" },
    { "http-token-file", 0, 0, G_OPTION_ARG_FILENAME, &http_token_file,
        "File whose first line is the bearer token every HTTP request must "
        "carry (Authorization: Bearer TOKEN)",
        "FILE" },
    { "mqtt", 0, 0, G_OPTION_ARG_STRING, &mqtt_url,
        "Take triggers from an MQTT broker and publish notices there",
        "mqtt://HOST:PORT" },
    { "mqtt-prefix", 0, 0, G_OPTION_ARG_STRING, &mqtt_prefix,
        "Topic prefix (default cache-recorder)", "PREFIX" },
    { "mqtt-user", 0, 0, G_OPTION_ARG_STRING, &mqtt_user,
        "User name at the broker; the password comes from "
        "--mqtt-password-file or CACHE_RECORDER_MQTT_PASSWORD",
        "USER" },
    { "mqtt-password-file", 0, 0, G_OPTION_ARG_FILENAME, &mqtt_password_file,
        "File whose first line is the broker's password", "FILE" },
    { "mqtt-cafile", 0, 0, G_OPTION_ARG_FILENAME, &mqtt_cafile,
        "CA certificate for mqtts:// (default: the system's)", "FILE" },
    { "mqtt-cert", 0, 0, G_OPTION_ARG_FILENAME, &mqtt_certfile,
        "Client certificate for mqtts://", "FILE" },
    { "mqtt-key", 0, 0, G_OPTION_ARG_FILENAME, &mqtt_keyfile,
        "Client key for mqtts://", "FILE" },
    { "keep", 0, 0, G_OPTION_ARG_CALLBACK,
        (gpointer) on_duration_of<&Options::keep, false>,
        "Size the cache so that every source keeps at least this long, from "
        "their measured rates (default 30; --max-size is the ceiling)",
        "SECONDS" },
    { "max-size", 'm', 0, G_OPTION_ARG_CALLBACK, (gpointer) on_max_size,
        "Cache \"max-size\" ceiling: bytes of cache memory, suffixes k, M, "
        "G (default: what --keep needs, at least 20M, at most 1G)",
        "BYTES" },
    { "directory", 'd', 0, G_OPTION_ARG_FILENAME, &directory,
        "Cache \"directory\" for its backing file (default /dev/shm, in "
        "RAM, where it exists, else /tmp)",
        "DIR" },
    { "key", 'k', 0, G_OPTION_ARG_CALLBACK, (gpointer) on_key,
        "Cache key of the stream (default 1)", "KEY" },
    { "interactive", 'i', 0, G_OPTION_ARG_NONE, &interactive,
        "Keep running until q, Ctrl-C or --run-time; a key press, a line on "
        "the input or SIGUSR1 triggers a recording",
        nullptr },
    { "run-time", 'r', 0, G_OPTION_ARG_CALLBACK,
        (gpointer) on_duration_of<&Options::run_time, false>,
        "Stop after this long, ending recordings still running", "SECONDS" },
    { "viewer", 'v', 0, G_OPTION_ARG_NONE, &viewer,
        "Also show the stream live (on a display if there is one, else frames "
        "are counted)",
        nullptr },
    { "max-lag", 'l', 0, G_OPTION_ARG_CALLBACK,
        (gpointer) on_duration_of<&Options::max_lag, true>,
        "Viewer's \"max-lag-time\": how far it may fall behind before it "
        "skips to the newest key frame (default 1)",
        "SECONDS" },
    { "quiet", 'q', 0, G_OPTION_ARG_NONE, &quiet,
        "No progress line; events and the summary are still printed", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };

  bool ok;
  {
    g_autoptr (GOptionContext) context = g_option_context_new (nullptr);
    g_option_context_set_summary (context, SUMMARY);
    g_option_context_set_description (context, DESCRIPTION);
    g_option_context_add_main_entries (context, entries, nullptr);
    // This group takes the --gst options and initialises GStreamer during the parse, so no
    // separate gst_init is needed. The context owns the group.
    g_option_context_add_group (context, gst_init_get_option_group ());
    ok = g_option_context_parse (context, argc, argv, error);
  }

  // The parse removes what it understood from argv, so anything after the program name is a stray
  // word, such as the rest of a source description given without quotes.
  if (ok && *argc > 1) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
        "unexpected argument '%s' (a source description goes into "
        "--source \"...\")",
        (*argv)[1]);
    ok = false;
  }

  options.interactive = interactive;
  options.viewer = viewer;
  options.quiet = quiet;
  options.audio = audio;
  if (directory)
    options.directory = directory;
  if (output)
    options.output = output;
  if (format)
    options.format = format;
  if (http_address)
    options.http_address = http_address;
  if (http_token_file)
    options.http_token_file = http_token_file;
  for (auto field : { std::make_pair (&mqtt_url, &options.mqtt_url),
           std::make_pair (&mqtt_prefix, &options.mqtt_prefix),
           std::make_pair (&mqtt_user, &options.mqtt_user),
           std::make_pair (&mqtt_password_file, &options.mqtt_password_file),
           std::make_pair (&mqtt_cafile, &options.mqtt_cafile),
           std::make_pair (&mqtt_certfile, &options.mqtt_certfile),
           std::make_pair (&mqtt_keyfile, &options.mqtt_keyfile) })
    if (*field.first != nullptr)
      *field.second = *field.first;
  // Cleared before the first return, since the lists go away with this call and options belongs to
  // the caller.
  current = nullptr;
  pending_triggers = nullptr;
  pending_sources = nullptr;
  if (!ok)
    return false;

  // Runs after the whole command line is read, so --trigger cam2@5 may come before the --source
  // that defines cam2.
  if (!resolve_sources (options, sources, triggers, error))
    return false;
  // Checked only when a directory is set. The output directory is left to prepare_output, which
  // creates it.
  if (!options.directory.empty () &&
      !check_directory ("--directory", options.directory, error))
    return false;
  return true;
}

bool
prepare_output (const Options &options, GError **error)
{
  // Succeeds when the directory already exists, whose mode is then left alone; 0755 is for new
  // ones and is reduced by the umask.
  if (g_mkdir_with_parents (options.output.c_str (), 0755) != 0) {
    int err = errno;
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
        "invalid value '%s' for --output: cannot create the directory: %s",
        options.output.c_str (), g_strerror (err));
    return false;
  }
  // Still needed after the call above, as a directory that existed before may not be writable.
  return check_directory ("--output", options.output, error);
}

} // namespace recorder
