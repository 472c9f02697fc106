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
  if (value[0] == '-' || value[0] == '\0')
    return bad_value (error, name, value, "expected a number from 1 up");
  guint64 key = g_ascii_strtoull (value, &end, 10);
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
  GstClockTime t;
  if (!parse_duration (value, &t))
    return bad_value (error, name, value,
        "expected seconds (at most 2000000), such as 3, 2.5, 2.5s or 500ms");
  if (t == 0 && !allow_zero)
    return bad_value (error, name, value, "must be more than 0");
  *result = t;
  return TRUE;
}

gboolean
on_pre (const gchar *name, const gchar *value, gpointer, GError **error)
{
  return on_duration (name, value, &current->pre, true, error);
}

gboolean
on_post (const gchar *name, const gchar *value, gpointer, GError **error)
{
  return on_duration (name, value, &current->post, false, error);
}

gboolean
on_run_time (const gchar *name, const gchar *value, gpointer, GError **error)
{
  return on_duration (name, value, &current->run_time, false, error);
}

gboolean
on_max_lag (const gchar *name, const gchar *value, gpointer, GError **error)
{
  return on_duration (name, value, &current->max_lag, true, error);
}

gboolean
on_trigger (const gchar *name, const gchar *value, gpointer, GError **error)
{
  gchar **parts = g_strsplit (value, ",", -1);
  bool ok = parts[0] != nullptr;
  for (gchar **p = parts; ok && *p; p++) {
    GstClockTime t;
    if (!parse_duration (g_strstrip (*p), &t)) {
      ok = false;
      break;
    }
    current->triggers.push_back (t);
  }
  g_strfreev (parts);
  if (!ok)
    return bad_value (error, name, value,
        "expected seconds since the start, or a comma-separated list "
        "such as 5,7.5,20");
  return TRUE;
}

bool
check_directory (const char *option, const std::string &dir, GError **error)
{
  if (!g_file_test (dir.c_str (), G_FILE_TEST_IS_DIR)) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
        "invalid value '%s' for %s: no such directory", dir.c_str (), option);
    return false;
  }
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
    "Keeps the last seconds of a live stream in a size-bounded cache and, "
    "on each trigger,\nrecords from PRE seconds before it to POST seconds "
    "after it into a Matroska file.";

const char *const DESCRIPTION =
    "Triggers:\n"
    "  --trigger times are seconds since the source started. Without any, "
    "one trigger\n"
    "  fires once the cache holds PRE seconds (at PRE + 2 s). In addition, "
    "SIGUSR1 and,\n"
    "  when the terminal is the input, any key (q quits) trigger a recording "
    "at once.\n"
    "  The program ends when every recording is finalised; with "
    "--interactive it waits\n"
    "  for q, Ctrl-C or --run-time instead.\n"
    "\n"
    "Source:\n"
    "  --source takes a pipeline description like gst-launch-1.0's; its "
    "free output is\n"
    "  linked to the cache. It must be a live stream that Matroska can hold "
    "(encoded\n"
    "  video with key frames), for instance\n"
    "    --source \"v4l2src ! videoconvert ! vp8enc deadline=1 "
    "keyframe-max-dist=30\"\n"
    "  The default is a built-in test pattern, VP8 with a key frame every "
    "0.5 s.\n"
    "\n"
    "Exit status: 0 all recordings made, 1 the source or a recording "
    "failed, 2 bad usage.";

} // namespace

bool
parse_duration (const char *text, GstClockTime *result)
{
  if (text == nullptr)
    return false;
  while (g_ascii_isspace (*text))
    text++;
  if (*text == '\0' || *text == '-' || *text == '+')
    return false;
  char *end = nullptr;
  errno = 0;
  double value = g_ascii_strtod (text, &end);
  if (errno != 0 || end == text)
    return false;
  double scale = 1.0;
  if (g_str_equal (end, "ms"))
    scale = 1e-3;
  else if (!g_str_equal (end, "") && !g_str_equal (end, "s"))
    return false;
  value *= scale;
  if (!std::isfinite (value) || value < 0 || value > MAX_SECONDS)
    return false;
  *result = (GstClockTime) std::llround (value * GST_SECOND);
  return true;
}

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
  if (value > G_MAXUINT / scale)
    return false;
  *result = (guint) (value * scale);
  return true;
}

std::string
format_seconds (GstClockTime t)
{
  if (!GST_CLOCK_TIME_IS_VALID (t))
    return "none";
  gchar *s = g_strdup_printf ("%.3f s", (double) t / GST_SECOND);
  std::string out (s);
  g_free (s);
  return out;
}

std::string
format_signed_seconds (GstClockTimeDiff t)
{
  gchar *s = g_strdup_printf ("%.3f s", (double) t / GST_SECOND);
  std::string out (s);
  g_free (s);
  return out;
}

std::string
format_bytes (guint64 bytes)
{
  gchar *s = g_format_size_full (bytes, G_FORMAT_SIZE_IEC_UNITS);
  std::string out (s);
  g_free (s);
  return out;
}

bool
parse_options (int *argc, char ***argv, Options &options, GError **error)
{
  current = &options;
  gboolean interactive = FALSE, viewer = FALSE, quiet = FALSE;
  gchar *directory = nullptr, *output = nullptr, *source = nullptr;

  const GOptionEntry entries[] = {
    { "pre", 'b', 0, G_OPTION_ARG_CALLBACK, (gpointer) on_pre,
        "Record this long before each trigger (default 3)", "SECONDS" },
    { "post", 'a', 0, G_OPTION_ARG_CALLBACK, (gpointer) on_post,
        "Record this long after each trigger (default 3)", "SECONDS" },
    { "trigger", 't', 0, G_OPTION_ARG_CALLBACK, (gpointer) on_trigger,
        "Trigger a recording at these times since the start (repeatable)",
        "SECONDS[,SECONDS...]" },
    { "output", 'o', 0, G_OPTION_ARG_FILENAME, &output,
        "Directory for the recordings, created if missing "
        "(default ./recordings)", "DIR" },
    { "source", 's', 0, G_OPTION_ARG_STRING, &source,
        "Pipeline description of the live stream to cache "
        "(default: a test pattern)", "DESCRIPTION" },
    { "max-size", 'm', 0, G_OPTION_ARG_CALLBACK, (gpointer) on_max_size,
        "Cache \"max-size\": bytes of cache memory, suffixes k, M, G "
        "(default 20M)", "BYTES" },
    { "directory", 'd', 0, G_OPTION_ARG_FILENAME, &directory,
        "Cache \"directory\" for its backing file (default /tmp)", "DIR" },
    { "key", 'k', 0, G_OPTION_ARG_CALLBACK, (gpointer) on_key,
        "Cache key of the stream (default 1)", "KEY" },
    { "interactive", 'i', 0, G_OPTION_ARG_NONE, &interactive,
        "Keep running until q, Ctrl-C or --run-time; a key press, a line on "
        "the input or SIGUSR1 triggers a recording", nullptr },
    { "run-time", 'r', 0, G_OPTION_ARG_CALLBACK, (gpointer) on_run_time,
        "Stop after this long, ending recordings still running", "SECONDS" },
    { "viewer", 'v', 0, G_OPTION_ARG_NONE, &viewer,
        "Also show the stream live (on a display if there is one, else frames "
        "are counted)", nullptr },
    { "max-lag", 'l', 0, G_OPTION_ARG_CALLBACK, (gpointer) on_max_lag,
        "Viewer's \"max-lag-time\": how far it may fall behind before it "
        "skips to the newest key frame (default 1)", "SECONDS" },
    { "quiet", 'q', 0, G_OPTION_ARG_NONE, &quiet,
        "No progress line; events and the summary are still printed",
        nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };

  GOptionContext *context = g_option_context_new (nullptr);
  g_option_context_set_summary (context, SUMMARY);
  g_option_context_set_description (context, DESCRIPTION);
  g_option_context_add_main_entries (context, entries, nullptr);
  g_option_context_add_group (context, gst_init_get_option_group ());

  bool ok = g_option_context_parse (context, argc, argv, error);
  g_option_context_free (context);

  if (ok && *argc > 1) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
        "unexpected argument '%s' (a source description goes into "
        "--source \"...\")", (*argv)[1]);
    ok = false;
  }

  options.interactive = interactive;
  options.viewer = viewer;
  options.quiet = quiet;
  if (directory)
    options.directory = directory;
  if (output)
    options.output = output;
  if (source)
    options.source = source;
  g_free (directory);
  g_free (output);
  g_free (source);
  current = nullptr;
  if (!ok)
    return false;

  if (source && options.source.find_first_not_of (" \t\n") == std::string::npos) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
        "invalid value for --source: the description is empty");
    return false;
  }
  if (!options.directory.empty ()
      && !check_directory ("--directory", options.directory, error))
    return false;
  std::sort (options.triggers.begin (), options.triggers.end ());
  return true;
}

bool
prepare_output (const Options &options, GError **error)
{
  if (g_mkdir_with_parents (options.output.c_str (), 0755) != 0) {
    int err = errno;
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
        "invalid value '%s' for --output: cannot create the directory: %s",
        options.output.c_str (), g_strerror (err));
    return false;
  }
  return check_directory ("--output", options.output, error);
}

} // namespace recorder
