// SPDX-License-Identifier: LicenseRef-Proprietary
// Command line of cache-recorder: what the user asked for, parsed and
// checked before any pipeline is built.
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

namespace recorder {

// Exit statuses, also listed in --help.
enum ExitStatus
{
  EXIT_OK = 0,
  EXIT_RUNTIME_FAILURE = 1, // the source failed, or a recording failed
  EXIT_USAGE = 2,           // bad option or unusable source description
};

// One --source: a name (for triggers, file names and RTSP paths) and its
// pipeline description (empty: the built-in test stream).
struct SourceOption
{
  std::string name;
  std::string description;
};

// A --trigger time, for one source (by its index) or all (-1).
struct TimedTrigger
{
  GstClockTime at;
  int source;
  bool operator<(const TimedTrigger &o) const { return at < o.at; }
};

struct Options
{
  gulong key = 1;
  bool max_size_set = false;
  guint max_size = 0;
  std::string directory; // empty: the cache's own default
  GstClockTime pre = 3 * GST_SECOND;
  GstClockTime post = 3 * GST_SECOND;
  std::string output = "recordings";
  std::vector<TimedTrigger> triggers; // since the start, sorted
  bool interactive = false;
  GstClockTime run_time = GST_CLOCK_TIME_NONE;
  std::vector<SourceOption> sources; // at least one after parsing
  bool audio = false;                // the built-in stream has audio too
  std::string format = "mkv";        // container of the recordings
  guint rtsp_port = 0;               // 0: no RTSP server
  bool viewer = false;
  GstClockTime max_lag = GST_SECOND;
  bool quiet = false;
  guint http_port = 0;         // 0: no HTTP server
  std::string http_address;    // empty: 127.0.0.1
  std::string http_token_file; // needed off loopback
  std::string mqtt_url;        // empty: no MQTT
  std::string mqtt_prefix = "cache-recorder";
  std::string mqtt_user;
  std::string mqtt_password_file; // else the environment, if set
  std::string mqtt_cafile, mqtt_certfile, mqtt_keyfile;
  // Each source keeps at least this much: "max-size" follows the sources'
  // measured rates, up to max_size when that is given.
  GstClockTime keep = 30 * GST_SECOND;
};

// Parses argv (GStreamer's own options included; gst_init runs as part of
// it). Returns false with a message in *error that names the option; --help
// prints and exits inside.
bool parse_options (int *argc, char ***argv, Options &options, GError **error);

// Creates the output directory; a message naming --output if it cannot.
bool prepare_output (const Options &options, GError **error);

// "3", "2.5", "2.5s", "500ms" -> nanoseconds; false for anything else.
bool parse_duration (const char *text, GstClockTime *result);
// "20971520", "20M", "512k", "1GiB" (binary multiples) -> bytes.
bool parse_size (const char *text, guint *result);

// "1.500 s" style text of a clock time (seconds with millisecond digits).
std::string format_seconds (GstClockTime t);
std::string format_signed_seconds (GstClockTimeDiff t);
// "1.2 MiB" style text of a byte count.
std::string format_bytes (guint64 bytes);

} // namespace recorder
