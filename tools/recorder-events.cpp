// SPDX-License-Identifier: LicenseRef-Proprietary
// Trigger payloads and the records the network services publish.
#include "recorder-events.h"

#include <cmath>

namespace recorder {

namespace {

// Unix times before 2000 or after 2100 are typing errors (milliseconds
// sent as seconds, say), not events.
constexpr double MIN_UNIX_SECONDS = 946684800.0;
constexpr double MAX_UNIX_SECONDS = 4102444800.0;

// Returns false in every case, so that a check can set its message and return in one statement.
// error must not be null.
bool
fail (std::string *error, const std::string &text)
{
  *error = text;
  return false;
}

// An absent or null field succeeds and leaves *has and *value alone, so the caller's defaults
// stand. A JSON 1.5 becomes 1500000000 ns. 0 and 3600 are both accepted, and *has tells a given 0
// from a missing field.
bool
read_seconds (JsonObject *object, const char *field, bool *has,
    GstClockTime *value, std::string *error)
{
  JsonNode *node = json_object_get_member (object, field);
  if (node == nullptr || JSON_NODE_HOLDS_NULL (node))
    return true;
  GType type = json_node_get_value_type (node);
  if (!JSON_NODE_HOLDS_VALUE (node) ||
      (type != G_TYPE_INT64 && type != G_TYPE_DOUBLE))
    return fail (error, std::string ("\"") + field + "\" must be a number");
  double seconds = json_node_get_double (node);
  // The range is checked before the conversion, since llround() of a NaN or a huge value has no
  // defined result. The largest value let through, 3600 s, is 3.6e12 ns and fits 64 bits easily.
  if (!std::isfinite (seconds) || seconds < 0 || seconds > MAX_WINDOW_SECONDS)
    return fail (error,
        std::string ("\"") + field + "\" must be seconds from 0 to 3600");
  *value = (GstClockTime) std::llround (seconds * GST_SECOND);
  *has = true;
  return true;
}

// A missing or null field leaves *value as it was, while an empty text is an error through
// valid_event_id(). read_source() relies on this: an empty name there can only mean that none was
// given.
bool
read_name (JsonObject *object, const char *field, std::string *value,
    std::string *error)
{
  JsonNode *node = json_object_get_member (object, field);
  if (node == nullptr || JSON_NODE_HOLDS_NULL (node))
    return true;
  if (!JSON_NODE_HOLDS_VALUE (node) ||
      json_node_get_value_type (node) != G_TYPE_STRING)
    return fail (error, std::string ("\"") + field + "\" must be a text");
  std::string text = json_node_get_string (node);
  if (!valid_event_id (text))
    return fail (error,
        std::string ("\"") + field +
            "\" must be 1 to 64 letters, digits or -_.:");
  *value = text;
  return true;
}

void
add_string (JsonBuilder *b, const char *name, const std::string &value)
{
  json_builder_set_member_name (b, name);
  json_builder_add_string_value (b, value.c_str ());
}

void
add_int (JsonBuilder *b, const char *name, gint64 value)
{
  json_builder_set_member_name (b, name);
  json_builder_add_int_value (b, value);
}

} // namespace

void
add_number (JsonBuilder *b, const char *name, double value)
{
  json_builder_set_member_name (b, name);
  // JSON has no way to write NaN or infinity; null keeps the member in place for the client.
  if (std::isfinite (value))
    json_builder_add_double_value (b, value);
  else
    json_builder_add_null_value (b);
}

bool
valid_event_id (const std::string &id)
{
  // The size is in bytes, but only ASCII passes the loop below, so 64 bytes are also 64
  // characters.
  if (id.empty () || id.size () > 64)
    return false;
  for (char c : id)
    if (!g_ascii_isalnum (c) && c != '-' && c != '_' && c != '.' && c != ':')
      return false;
  return true;
}

// The number 1798963200.5 and the text 2027-01-03T08:00:00.5Z both give 1798963200500000. *us is
// written only on success, so a caller's value survives a refused one.
bool
parse_event_time (JsonNode *node, gint64 *us, std::string *error)
{
  double seconds = NAN;
  if (JSON_NODE_HOLDS_VALUE (node) &&
      (json_node_get_value_type (node) == G_TYPE_INT64 ||
          json_node_get_value_type (node) == G_TYPE_DOUBLE)) {
    seconds = json_node_get_double (node);
  } else if (JSON_NODE_HOLDS_VALUE (node) &&
      json_node_get_value_type (node) == G_TYPE_STRING) {
    // A time without a zone would be read in whatever zone this host is
    // in: refuse it rather than guess.
    // Read in two zones, a text without a zone of its own tells apart.
    const char *text = json_node_get_string (node);
    g_autoptr (GTimeZone) utc = g_time_zone_new_utc ();
    g_autoptr (GTimeZone) other = g_time_zone_new_offset (3600);
    g_autoptr (GDateTime) with_zone = g_date_time_new_from_iso8601 (text, utc);
    g_autoptr (GDateTime) check = g_date_time_new_from_iso8601 (text, other);
    // "2027-01-03T08:00:00" is 08:00 UTC in the first reading and 07:00 UTC in the second, so the
    // two differ and it is refused. With a trailing Z both readings are the same instant. A text
    // that does not parse gives null and is refused with the same message.
    if (with_zone == nullptr || check == nullptr ||
        !g_date_time_equal (with_zone, check))
      return fail (error,
          "\"at\" must be Unix seconds or an ISO 8601 time with a zone, such "
          "as 2027-01-03T08:00:00.5Z");
    seconds = (double) g_date_time_to_unix (with_zone) +
        g_date_time_get_microsecond (with_zone) / 1e6;
  } else {
    return fail (error, "\"at\" must be Unix seconds or an ISO 8601 text");
  }
  // The bounds also keep the conversion below exact enough: doubles up to 4102444800 lie less than
  // half a microsecond apart, so rounding finds the right microsecond.
  if (!std::isfinite (seconds) || seconds < MIN_UNIX_SECONDS ||
      seconds > MAX_UNIX_SECONDS)
    return fail (error, "\"at\" is not a time between 2000 and 2100");
  *us = (gint64) std::llround (seconds * 1e6);
  return true;
}

namespace {

// The payload as a JSON object (an empty payload is an empty object);
// nullptr with a message otherwise. The parser owns the object.
JsonObject *
payload_object (JsonParser *parser, const char *data, gsize length,
    std::string *error)
{
  if (length > MAX_PAYLOAD) {
    fail (error, "the payload is larger than 64 KiB");
    return nullptr;
  }
  if (length == 0)
    data = "{}";
  g_autoptr (GError) err = nullptr;
  // length still holds 0 for an empty payload, so the two bytes of the replacement are counted by
  // hand.
  if (!json_parser_load_from_data (parser, data,
          length == 0 ? 2 : (gssize) length, &err)) {
    fail (error, std::string ("not JSON: ") + err->message);
    return nullptr;
  }
  JsonNode *root = json_parser_get_root (parser);
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT (root)) {
    fail (error, "expected a JSON object");
    return nullptr;
  }
  // The pointer is good only as long as the parser, so the caller must keep the parser until it
  // has copied the fields out.
  return json_node_get_object (root);
}

// A member given as anything but null.
JsonNode *
given_member (JsonObject *object, const char *name)
{
  JsonNode *node = json_object_get_member (object, name);
  return node != nullptr && !JSON_NODE_HOLDS_NULL (node) ? node : nullptr;
}

bool
read_at (JsonObject *object, TriggerRequest *r, std::string *error)
{
  JsonNode *at = given_member (object, "at");
  if (at == nullptr)
    return true;
  if (!parse_event_time (at, &r->at_us, error))
    return false;
  r->has_at = true;
  return true;
}

// Only the exact lower-case names pass. A missing format leaves *format alone, so parse_trigger()
// hands on an empty text for "none asked for".
bool
read_format (JsonObject *object, std::string *format, std::string *error)
{
  JsonNode *node = given_member (object, "format");
  if (node == nullptr)
    return true;
  if (!JSON_NODE_HOLDS_VALUE (node) ||
      json_node_get_value_type (node) != G_TYPE_STRING ||
      (!g_str_equal (json_node_get_string (node), "mkv") &&
          !g_str_equal (json_node_get_string (node), "mp4")))
    return fail (error, "\"format\" must be \"mkv\" or \"mp4\"");
  *format = json_node_get_string (node);
  return true;
}

// A source's name is held to the same rule as an event id, because read_name() checks both. That
// the name belongs to a source is not tested here.
bool
read_source (JsonObject *object, std::string *source, std::string *error)
{
  std::string name;
  if (!read_name (object, "source", &name, error))
    return false;
  *source = name.empty () ? "all" : name;
  return true;
}

} // namespace

bool
parse_trigger (const char *data, gsize length, bool want_source,
    TriggerRequest *request, std::string *error)
{
  g_autoptr (JsonParser) parser = json_parser_new_immutable ();
  JsonObject *object = payload_object (parser, data, length, error);
  if (object == nullptr)
    return false;
  // The fields gather in a local request and reach *request only when all have passed, so a
  // refused payload leaves the caller's request untouched. The first check that fails gives the
  // message.
  TriggerRequest r;
  if (!read_seconds (object, "pre", &r.has_pre, &r.pre, error) ||
      !read_seconds (object, "post", &r.has_post, &r.post, error) ||
      !read_name (object, "id", &r.id, error) || !read_at (object, &r, error) ||
      !read_format (object, &r.format, error))
    return false;
  // Without want_source a "source" member is ignored, and r.source stays empty instead of becoming
  // "all".
  if (want_source && !read_source (object, &r.source, error))
    return false;
  *request = r;
  return true;
}

// The caller owns the returned node. "id" is present in every notice, null when none was given,
// while "error" appears only when there is a text for it.
JsonNode *
notice_to_json (const RecordingNotice &n)
{
  g_autoptr (JsonBuilder) b = json_builder_new ();
  json_builder_begin_object (b);
  add_int (b, "index", n.index);
  add_string (b, "source", n.source);
  add_string (b, "file", n.file);
  json_builder_set_member_name (b, "id");
  if (n.id.empty ())
    json_builder_add_null_value (b);
  else
    json_builder_add_string_value (b, n.id.c_str ());
  add_string (b, "format", n.format);
  add_number (b, "at", n.at);
  add_number (b, "requested_start", n.requested_start);
  add_number (b, "first_frame", n.first_frame);
  add_number (b, "preroll_error", n.preroll_error);
  add_number (b, "end", n.end);
  add_number (b, "duration", n.duration);
  add_int (b, "frames", (gint64) n.frames);
  add_int (b, "gaps", (gint64) n.gaps);
  add_int (b, "discarded", (gint64) n.discarded);
  add_string (b, "status", n.status);
  if (!n.error.empty ())
    add_string (b, "error", n.error);
  json_builder_end_object (b);
  return json_builder_get_root (b);
}

// The caller owns the returned node. The unsigned counters are cast because JSON integers are
// signed 64-bit values in json-glib.
JsonNode *
source_to_json (const SourceStatus &s)
{
  g_autoptr (JsonBuilder) b = json_builder_new ();
  json_builder_begin_object (b);
  add_string (b, "name", s.name);
  json_builder_set_member_name (b, "running");
  json_builder_add_boolean_value (b, s.running);
  json_builder_set_member_name (b, "streams");
  json_builder_begin_array (b);
  for (auto &st : s.streams) {
    json_builder_begin_object (b);
    add_string (b, "label", st.label);
    add_string (b, "media", st.media);
    add_string (b, "caps", st.caps);
    add_int (b, "key", (gint64) st.key);
    add_int (b, "stored", (gint64) st.stored);
    add_int (b, "discarded", (gint64) st.discarded);
    add_int (b, "cached_bytes", (gint64) st.cached_bytes);
    add_number (b, "cached_seconds", st.cached_seconds);
    json_builder_end_object (b);
  }
  json_builder_end_array (b);
  add_number (b, "depth_seconds", s.depth_seconds);
  add_int (b, "depth_bytes", (gint64) s.depth_bytes);
  add_number (b, "bitrate", s.bitrate);
  add_int (b, "readers", s.readers);
  add_int (b, "stored", (gint64) s.stored);
  add_int (b, "discarded", (gint64) s.discarded);
  add_int (b, "recordings", s.recordings);
  add_int (b, "failed", s.failed);
  json_builder_end_object (b);
  return json_builder_get_root (b);
}

std::string
json_text (JsonNode *node)
{
  // The text is a copy and the node stays the caller's to free.
  g_autofree gchar *text = json_to_string (node, FALSE);
  return text != nullptr ? text : "null";
}

} // namespace recorder
