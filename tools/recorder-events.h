// SPDX-License-Identifier: LicenseRef-Proprietary
// Triggers from the network and what the recorder tells about itself: the
// trigger payload (JSON) and its checks, the records of sources and
// recordings that the MQTT and HTTP services publish, and the interface
// through which those services reach the recorder.
#pragma once

#include <gst/gst.h>
#include <json-glib/json-glib.h>

#include <cmath>

#include <string>
#include <vector>

namespace recorder {

// A number member of the object being built; null where it is not finite
// (a time that is not known).
void add_number (JsonBuilder *b, const char *name, double value);

// Payloads larger than this are refused unread: a trigger is a few fields.
constexpr gsize MAX_PAYLOAD = 64 * 1024;
// pre and post beyond an hour are refused; no cache holds that much.
constexpr double MAX_WINDOW_SECONDS = 3600;

// A trigger or stop request, as a client sent it.
struct TriggerRequest
{
  std::string source; // a source's name, or "all"
  bool has_pre = false, has_post = false;
  GstClockTime pre = 0, post = 0;
  bool has_at = false;
  gint64 at_us = 0; // the event's time, Unix microseconds
  std::string id;   // empty: none given
  std::string format;
  std::string origin = "network"; // "mqtt", "http": for the log
};

// Reads a JSON object of optional "pre", "post" (seconds), "at" (Unix
// seconds, fractions allowed, or an ISO 8601 text with a zone), "id",
// "format" and, with want_source, "source". False with a message for a
// payload that is not such an object or holds a field out of range;
// fields not listed are ignored.
bool parse_trigger (const char *data, gsize length, bool want_source,
    TriggerRequest *request, std::string *error);

// An ISO 8601 text or a number of seconds as a Unix time in microseconds.
bool parse_event_time (JsonNode *node, gint64 *us, std::string *error);

// A name a client may give (event ids): letters, digits and "-_.:", 1 to 64
// of them.
bool valid_event_id (const std::string &id);

// What a finalised (or running) recording is: the notice published on
// MQTT and listed by GET /api/recordings. Times are Unix seconds, NAN where
// unknown.
struct RecordingNotice
{
  int index = 0;
  std::string source;
  std::string file; // the name in the output directory
  std::string id;
  std::string format;
  double at = NAN;              // the event's time
  double requested_start = NAN; // at - pre
  double first_frame = NAN;     // the time of the file's first frame
  double preroll_error = NAN;   // first_frame - requested_start
  double end = NAN;             // at + post, as extended
  double duration = NAN;        // seconds of the lead stream in the file
  guint64 frames = 0;           // frames of the lead stream
  guint64 gaps = 0;
  guint64 discarded = 0;
  // "recording", "ok", "partial" (the cache held less than asked),
  // "incomplete", "failed"
  std::string status;
  std::string error;
};

struct StreamStatus
{
  std::string label; // "video 1"
  std::string media; // "video", "audio", "stream"
  std::string caps;
  gulong key = 0;
  guint64 stored = 0; // buffers stored
  guint64 discarded = 0;
  guint64 cached_bytes = 0;
  double cached_seconds = 0;
};

struct SourceStatus
{
  std::string name;
  bool running = false;
  std::vector<StreamStatus> streams;
  double depth_seconds = 0; // what the cache holds of the lead stream
  guint64 depth_bytes = 0;  // of every stream
  double bitrate = 0;       // bits per second, every stream
  int readers = 0;          // recordings and viewers reading it now
  guint64 stored = 0;
  guint64 discarded = 0;
  int recordings = 0; // finalised
  int failed = 0;
};

struct CacheStatus
{
  guint64 size = 0;
  guint64 max_size = 0;
  std::string directory;
};

// The recorder as the network services see it; every call on the main
// thread.
class RecorderControl
{
public:
  virtual ~RecorderControl () = default;
  virtual std::vector<SourceStatus> source_status () const = 0;
  virtual std::vector<RecordingNotice> recording_notices () const = 0;
  virtual CacheStatus cache_status () const = 0;
  virtual const std::string &output_directory () const = 0;
  // Starts (or, by id, extends) recordings. False with a message for the
  // client; *records gets the recordings started or extended.
  virtual bool request_trigger (const TriggerRequest &request,
      std::vector<RecordingNotice> *records, std::string *error) = 0;
  // A refused request or a failure of a service, for the log.
  virtual void report (const std::string &line) = 0;
  // Ends the running recording of the id early.
  virtual bool request_stop (const TriggerRequest &request,
      std::vector<RecordingNotice> *records, std::string *error) = 0;
};

// JSON of the records, as the services send them.
JsonNode *notice_to_json (const RecordingNotice &notice);
JsonNode *source_to_json (const SourceStatus &source);
// A JSON node as compact text.
std::string json_text (JsonNode *node);

} // namespace recorder
