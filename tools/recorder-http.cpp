// SPDX-License-Identifier: LicenseRef-Proprietary
// The HTTP service of cache-recorder.
#include "recorder-http.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace recorder {

// The text is parsed as a numeric address and not looked up, so a host name such as localhost
// gives false.
bool
is_loopback_address (const std::string &address)
{
  g_autoptr (GInetAddress) a =
      g_inet_address_new_from_string (address.c_str ());
  return a != nullptr && g_inet_address_get_is_loopback (a);
}

// Only the first line counts, without the blanks around it: a line of " abc " with a carriage
// return at its end gives "abc". *token is written only on success; an unreadable file and a blank
// first line both fail with an option error.
bool
read_token_file (const std::string &path, std::string *token, GError **error)
{
  g_autofree gchar *contents = nullptr;
  gsize length = 0;
  g_autoptr (GError) err = nullptr;
  if (!g_file_get_contents (path.c_str (), &contents, &length, &err)) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
        "invalid value '%s' for --http-token-file: %s", path.c_str (),
        err->message);
    return false;
  }
  std::string text (contents, length);
  text = text.substr (0, text.find ('\n'));
  size_t begin = text.find_first_not_of (" \t\r");
  size_t end = text.find_last_not_of (" \t\r");
  text = begin == std::string::npos ? "" : text.substr (begin, end - begin + 1);
  if (text.empty ()) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
        "invalid value '%s' for --http-token-file: the file holds no token",
        path.c_str ());
    return false;
  }
  *token = text;
  return true;
}

// Two empty texts are equal, so a caller must rule out an empty token first, as authorized() does.
bool
same_secret (const std::string &a, const std::string &b)
{
  // Every byte of the longer text is looked at whatever the others hold.
  size_t n = std::max (a.size (), b.size ());
  // The lengths are compared apart because the shorter text is padded with zeros below: without
  // this, "a" and "a" followed by a NUL byte would pass as equal.
  unsigned char diff = a.size () == b.size () ? 0 : 1;
  for (size_t i = 0; i < n; i++) {
    unsigned char x = i < a.size () ? (unsigned char) a[i] : 0;
    unsigned char y = i < b.size () ? (unsigned char) b[i] : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

// The allowed characters include no slash, so a valid name cannot lead into another folder.
// "cam1.mkv" passes, while ".cam1.mkv", "a..mkv" and "sub/cam1.mkv" do not.
bool
valid_file_name (const std::string &name)
{
  if (name.empty () || name.size () > 255 || name[0] == '.')
    return false;
  for (char c : name)
    if (!g_ascii_isalnum (c) && c != '-' && c != '_' && c != '.')
      return false;
  return name.find ("..") == std::string::npos;
}

HttpServer::~HttpServer ()
{
  stop ();
}

std::string
HttpServer::base_url () const
{
  bool v6 = address_.find (':') != std::string::npos;
  return "http://" + (v6 ? "[" + address_ + "]" : address_) + ":" +
      std::to_string (port_);
}

// The address and the token are checked before the server exists, so a refused configuration never
// opens a port. The handlers call control directly, so it must stay alive for as long as the
// server takes requests.
bool
HttpServer::start (const HttpOptions &options, RecorderControl *control,
    GError **error)
{
  address_ = options.address.empty () ? "127.0.0.1" : options.address;
  g_autoptr (GInetAddress) inet =
      g_inet_address_new_from_string (address_.c_str ());
  if (inet == nullptr) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
        "invalid value '%s' for --http-address: expected an IP address",
        address_.c_str ());
    return false;
  }
  // Anyone who reaches an address beyond this host could start recordings
  // and download them: that needs a token.
  if (!g_inet_address_get_is_loopback (inet) && options.token_file.empty ()) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
        "--http-address %s is not a loopback address: it needs "
        "--http-token-file",
        address_.c_str ());
    return false;
  }
  // A token file given with a loopback address is read too, and requests from this host then need
  // the token as well.
  if (!options.token_file.empty () &&
      !read_token_file (options.token_file, &token_, error))
    return false;

  control_ = control;
  // The trailing space makes libsoup append its own name and version to the header.
  server_ = soup_server_new ("server-header", "cache-recorder ", nullptr);
  // The null path is the fallback for requests that no other route covers. libsoup also gives a
  // handler the paths below its own, so /api/sources/x reaches on_sources(), and the handlers have
  // to compare the full path themselves.
  add_handler (nullptr, on_not_found, this);
  add_handler ("/api/sources", on_sources, this);
  add_handler ("/api/recordings", on_recordings, this);
  add_handler ("/api/trigger", on_trigger, this);
  add_handler ("/api/stop", on_trigger, this);
  add_handler ("/recordings", on_download, this);
  add_handler ("/metrics", on_metrics, this);
  // Without a token there is nothing to sign in to, and both paths end in on_not_found().
  if (!token_.empty ()) {
    add_handler ("/login", on_login, this);
    add_handler ("/logout", on_logout, this);
  }

  g_autoptr (GSocketAddress) where = g_inet_socket_address_new (inet,
      (guint16) options.port);
  g_autoptr (GError) err = nullptr;
  // Listening comes after every route is in place, so no request can arrive before its handler and
  // check exist. On failure the server is dropped again, and stop() then finds nothing to do.
  if (!soup_server_listen (server_, where, (SoupServerListenOptions) 0, &err)) {
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
        "invalid value '%u' for --http-port: cannot listen on %s: %s",
        options.port, address_.c_str (), err->message);
    g_clear_object (&server_);
    return false;
  }
  port_ = options.port;
  return true;
}

void
HttpServer::stop ()
{
  if (server_ != nullptr) {
    soup_server_disconnect (server_);
    // This also sets the pointer to null, so a second call, such as the destructor's after an
    // explicit stop(), does nothing.
    g_clear_object (&server_);
  }
}

// The server keeps one set of handlers per path, early ones included: the
// check goes beside every route, so that no route goes without it.
void
HttpServer::add_handler (const char *path, SoupServerCallback callback,
    gpointer user_data)
{
  soup_server_add_early_handler (server_, path, on_early, this, nullptr);
  soup_server_add_handler (server_, path, callback, user_data, nullptr);
}

void
HttpServer::add_websocket (const char *path, const char *origin,
    char **protocols, SoupServerWebsocketCallback callback, gpointer user_data)
{
  soup_server_add_early_handler (server_, path, on_early, this, nullptr);
  soup_server_add_websocket_handler (server_, path, origin, protocols, callback,
      user_data, nullptr);
}

void
HttpServer::on_not_found (SoupServer *, SoupServerMessage *msg, const char *,
    GHashTable *, gpointer)
{
  reply_error (msg, SOUP_STATUS_NOT_FOUND, "no such resource");
}

// The scheme's name matches in any letter case and extra spaces after it are skipped, but the
// token itself must match to the byte.
bool
HttpServer::bearer (SoupServerMessage *msg) const
{
  const char *header = soup_message_headers_get_one (
      soup_server_message_get_request_headers (msg), "Authorization");
  if (header == nullptr || g_ascii_strncasecmp (header, "Bearer ", 7) != 0)
    return false;
  const char *given = header + 7;
  while (*given == ' ')
    given++;
  return same_secret (given, token_);
}

bool
HttpServer::authorized (SoupServerMessage *msg)
{
  // With no token set every request passes, which start() allows only on a loopback address.
  // Testing for that first also keeps bearer() from comparing with an empty token.
  if (token_.empty () || bearer (msg))
    return true;
  // A browser sends the cookie whatever page makes the request: it counts
  // for this server's own page only. Another page that posts a form or
  // opens a WebSocket names its origin (one on another port of this host
  // too, which the cookie's SameSite does not keep out).
  const char *method = soup_server_message_get_method (msg);
  const bool reads = g_str_equal (method, "GET") ||
      g_str_equal (method, "HEAD");
  if (!from_own_page (msg, !reads))
    return false;
  // Reached only when the page test has passed: a valid session cookie is not enough by itself.
  return sessions_.valid (session_of_cookies (soup_message_headers_get_one (
      soup_server_message_get_request_headers (msg), "Cookie")));
}

namespace {

bool
reads (const char *method)
{
  return g_str_equal (method, "GET") || g_str_equal (method, "HEAD");
}

// A request without the token or a session: a browser asking for the page
// gets the form that signs it in, anything else a plain refusal.
void
refuse_unauthorized (SoupServerMessage *msg, const char *path)
{
  const bool page = g_str_equal (path, "/") || g_str_equal (path, "/watch") ||
      g_str_equal (path, "/web") || g_str_has_prefix (path, "/web/");
  if (page && reads (soup_server_message_get_method (msg))) {
    // The query goes along with the path, so that for /watch?a=1 the form is given the whole
    // address and not just /watch.
    const char *query = g_uri_get_query (soup_server_message_get_uri (msg));
    std::string next = path;
    if (query != nullptr)
      next += std::string ("?") + query;
    HttpServer::reply_signin (msg, SOUP_STATUS_UNAUTHORIZED,
        local_path (next.c_str ()), false);
    return;
  }
  // HTTP asks a 401 answer to name the scheme a client should use.
  soup_message_headers_replace (soup_server_message_get_response_headers (msg),
      "WWW-Authenticate", "Bearer realm=\"cache-recorder\"");
  HttpServer::reply_error (msg, SOUP_STATUS_UNAUTHORIZED,
      "a valid bearer token is needed (Authorization: Bearer TOKEN)");
}

// A body of unknown length could be any size: its length is asked for, and
// held to the limit of what it is for (a sign-in form is far smaller).
void
check_body (SoupServerMessage *msg, bool signing)
{
  SoupMessageHeaders *headers = soup_server_message_get_request_headers (msg);
  // A chunked body ends here with status 411, so the length read below is one the client declared.
  if (soup_message_headers_get_encoding (headers) !=
      SOUP_ENCODING_CONTENT_LENGTH) {
    HttpServer::reply_error (msg, SOUP_STATUS_LENGTH_REQUIRED,
        "a request body needs a Content-Length");
    return;
  }
  const goffset length = soup_message_headers_get_content_length (headers);
  // The general limit is tested first, so each message names the limit that applies: a sign-in
  // form of 5000 bytes gets the 4 KiB message, one of 70000 bytes the 64 KiB one. A body of
  // exactly 65536 bytes is still accepted for other requests.
  if (length > (goffset) MAX_PAYLOAD)
    HttpServer::reply_error (msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
        "the body is larger than 64 KiB");
  else if (signing && length > (goffset) MAX_SIGNIN_BODY)
    HttpServer::reply_error (msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
        "the form is larger than 4 KiB");
}

} // namespace

void
HttpServer::on_early (SoupServer *, SoupServerMessage *msg, const char *path,
    GHashTable *, gpointer data)
{
  // Runs once the headers are in, before the body is read and before any
  // handler (or WebSocket handshake) sees the request: a status set here
  // ends it.
  auto *self = static_cast<HttpServer *> (data);
  const char *method = soup_server_message_get_method (msg);
  // Signing in and out is what a browser without a session does.
  const bool signing = self->needs_token () &&
      (g_str_equal (path, "/login") || g_str_equal (path, "/logout"));
  // Signing requests skip only the authorization: a posted form still has its length checked. An
  // unauthorized request is answered before its body is looked at, so it gets 401 whatever its
  // length.
  if (!signing && !self->authorized (msg))
    refuse_unauthorized (msg, path);
  else if (g_str_equal (method, "POST") || g_str_equal (method, "PUT"))
    check_body (msg, signing);
}

void
HttpServer::reply_text (SoupServerMessage *msg, guint status,
    const char *content_type, const std::string &text)
{
  soup_server_message_set_status (msg, status, nullptr);
  // The text is copied because callers pass temporaries, as reply_json() does, which are gone
  // before the response is sent.
  soup_server_message_set_response (msg, content_type, SOUP_MEMORY_COPY,
      text.data (), text.size ());
}

void
HttpServer::reply_json (SoupServerMessage *msg, guint status, JsonNode *node)
{
  reply_text (msg, status, "application/json", json_text (node) + "\n");
}

// The text goes through the JSON builder, so quotes in a message are escaped: a missing file gives
// {"error":"no such recording"}.
void
HttpServer::reply_error (SoupServerMessage *msg, guint status,
    const std::string &text)
{
  g_autoptr (JsonBuilder) b = json_builder_new ();
  json_builder_begin_object (b);
  json_builder_set_member_name (b, "error");
  json_builder_add_string_value (b, text.c_str ());
  json_builder_end_object (b);
  g_autoptr (JsonNode) node = json_builder_get_root (b);
  reply_json (msg, status, node);
}

void
HttpServer::on_sources (SoupServer *, SoupServerMessage *msg, const char *path,
    GHashTable *, gpointer data)
{
  auto *self = static_cast<HttpServer *> (data);
  if (!g_str_equal (path, "/api/sources")) {
    reply_error (msg, SOUP_STATUS_NOT_FOUND, "no such resource");
    return;
  }
  if (!g_str_equal (soup_server_message_get_method (msg), "GET")) {
    reply_error (msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "use GET");
    return;
  }
  g_autoptr (JsonNode) array = json_node_new (JSON_NODE_ARRAY);
  JsonArray *list = json_array_new ();
  // Each new node passes to the list, and the list then passes to array, so freeing array frees
  // them all. With no sources the answer is an empty array.
  for (auto &s : self->control_->source_status ())
    json_array_add_element (list, source_to_json (s));
  json_node_take_array (array, list);
  reply_json (msg, SOUP_STATUS_OK, array);
}

} // namespace recorder

namespace recorder {

namespace {

// The caller owns the returned node, which in turn owns the list and every notice in it.
JsonNode *
notices_json (const std::vector<RecordingNotice> &notices)
{
  JsonNode *node = json_node_new (JSON_NODE_ARRAY);
  JsonArray *list = json_array_new ();
  for (auto &n : notices)
    json_array_add_element (list, notice_to_json (n));
  json_node_take_array (node, list);
  return node;
}

// On a mismatch the 405 answer is already set, so the caller only has to return. The comparison is
// exact: where GET is expected, HEAD is refused too.
bool
is_method (SoupServerMessage *msg, const char *method)
{
  if (g_str_equal (soup_server_message_get_method (msg), method))
    return true;
  HttpServer::reply_error (msg, SOUP_STATUS_METHOD_NOT_ALLOWED,
      std::string ("use ") + method);
  return false;
}

// A Prometheus label value: backslash, quote and newline escaped.
std::string
label (const std::string &value)
{
  // A bare quote would end the label early and a bare newline would end the sample's line. The
  // name a"b comes out as a\"b, and a newline becomes a backslash and the letter n.
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"')
      out += '\\';
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void
metric (std::string &out, const char *name, const char *type, const char *help)
{
  out += std::string ("# HELP ") + name + " " + help + "\n# TYPE " + name +
      " " + type + "\n";
}

void
sample (std::string &out, const char *name, const std::string &source,
    double value)
{
  // Seventeen significant digits let a reader get the same double back: 65536 stays 65536, and 0.1
  // is written as 0.10000000000000001.
  g_autofree gchar *text = g_strdup_printf ("%.17g", value);
  out += name;
  if (!source.empty ())
    out += "{source=\"" + label (source) + "\"}";
  out += std::string (" ") + text + "\n";
}

} // namespace

void
HttpServer::on_recordings (SoupServer *, SoupServerMessage *msg,
    const char *path, GHashTable *, gpointer data)
{
  auto *self = static_cast<HttpServer *> (data);
  if (!g_str_equal (path, "/api/recordings")) {
    reply_error (msg, SOUP_STATUS_NOT_FOUND, "no such resource");
    return;
  }
  if (!is_method (msg, "GET"))
    return;
  g_autoptr (JsonNode) node =
      notices_json (self->control_->recording_notices ());
  reply_json (msg, SOUP_STATUS_OK, node);
}

// Starting and stopping share the body's format and checks; the path decides which call the parsed
// request goes to. A payload that cannot be read gets 400, one the recorder turns down gets 422,
// and both are reported to the log.
void
HttpServer::on_trigger (SoupServer *, SoupServerMessage *msg, const char *path,
    GHashTable *, gpointer data)
{
  auto *self = static_cast<HttpServer *> (data);
  const bool stop = g_str_equal (path, "/api/stop");
  if (!stop && !g_str_equal (path, "/api/trigger")) {
    reply_error (msg, SOUP_STATUS_NOT_FOUND, "no such resource");
    return;
  }
  if (!is_method (msg, "POST"))
    return;
  SoupMessageBody *body = soup_server_message_get_request_body (msg);
  // bytes must live until the payload is parsed, since data_ points into it. An empty body has
  // length 0, which parse_trigger() takes as an object without fields, so the source becomes
  // "all".
  g_autoptr (GBytes) bytes = soup_message_body_flatten (body);
  gsize length = 0;
  const char *data_ =
      static_cast<const char *> (g_bytes_get_data (bytes, &length));
  TriggerRequest request;
  std::string error;
  std::vector<RecordingNotice> records;
  if (!parse_trigger (data_, length, true, &request, &error)) {
    self->control_->report (std::string ("http: refused a ") +
        (stop ? "stop" : "trigger") + " request: " + error);
    reply_error (msg, SOUP_STATUS_BAD_REQUEST, error);
    return;
  }
  // Set after parsing, because parse_trigger() overwrites the whole request, its origin included.
  request.origin = "http";
  bool ok = stop ? self->control_->request_stop (request, &records, &error)
                 : self->control_->request_trigger (request, &records, &error);
  if (!ok) {
    self->control_->report (std::string ("http: refused a ") +
        (stop ? "stop" : "trigger") + " request: " + error);
    // Asking too late or for a source that is not there is no fault of
    // the request's form.
    reply_error (msg, SOUP_STATUS_UNPROCESSABLE_ENTITY, error);
    return;
  }
  g_autoptr (JsonNode) node = notices_json (records);
  reply_json (msg, SOUP_STATUS_OK, node);
}

namespace {

// The recording of that name, opened below the output directory without
// following a link, so that nothing outside it is ever read; -1 if there
// is no such plain file.
int
open_recording (const std::string &directory, const char *name, struct stat *st)
{
  int dir = open (directory.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // O_NOFOLLOW guards only the last part of a path, so name must hold no slash; on_download()
  // makes sure of that with valid_file_name().
  int fd = dir >= 0 ? openat (dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                    : -1;
  if (dir >= 0)
    close (dir);
  // The test is made on the open descriptor and not on the name, so the file that was checked is
  // the file that is read, even if the name changes hands meanwhile.
  if (fd >= 0 && (fstat (fd, st) != 0 || !S_ISREG (st->st_mode))) {
    close (fd);
    fd = -1;
  }
  return fd;
}

const char *
recording_type (const char *name)
{
  if (g_str_has_suffix (name, ".mp4"))
    return "video/mp4";
  if (g_str_has_suffix (name, ".mkv"))
    return "video/x-matroska";
  return "application/octet-stream";
}

} // namespace

void
HttpServer::on_download (SoupServer *, SoupServerMessage *msg, const char *path,
    GHashTable *, gpointer data)
{
  auto *self = static_cast<HttpServer *> (data);
  if (!is_method (msg, "GET"))
    return;
  // The path arrives still percent-encoded: decode it, then take only a
  // plain name right below /recordings/.
  const char *prefix = "/recordings/";
  // Decoding has to come before the name check: a%2Fb turns into a/b and is then refused for its
  // slash. A path without the prefix, or with a broken escape, gives null and ends as 404.
  g_autofree gchar *decoded = g_str_has_prefix (path, prefix)
      ? g_uri_unescape_string (path + strlen (prefix), nullptr)
      : nullptr;
  struct stat st = {};
  const int fd = decoded != nullptr && valid_file_name (decoded)
      ? open_recording (self->control_->output_directory (), decoded, &st)
      : -1;
  if (fd < 0) {
    reply_error (msg, SOUP_STATUS_NOT_FOUND, "no such recording");
    return;
  }
  g_autoptr (GError) err = nullptr;
  // An empty file has nothing to map, so it skips the mapping and is answered with status 200 and
  // an empty body.
  GMappedFile *mapped = st.st_size > 0
      ? g_mapped_file_new_from_fd (fd, FALSE, &err)
      : nullptr;
  // A mapping stays valid after its descriptor is closed, so the descriptor can go on every path
  // from here.
  close (fd);
  if (st.st_size > 0 && mapped == nullptr) {
    reply_error (msg, SOUP_STATUS_INTERNAL_SERVER_ERROR,
        std::string ("cannot read the recording: ") + err->message);
    return;
  }
  soup_server_message_set_status (msg, SOUP_STATUS_OK, nullptr);
  soup_message_headers_set_content_type (
      soup_server_message_get_response_headers (msg), recording_type (decoded),
      nullptr);
  if (mapped != nullptr) {
    // The bytes hold a reference to the mapping and the response body holds one to the bytes, so
    // the file stays mapped until the response lets go of it.
    g_autoptr (GBytes) bytes = g_mapped_file_get_bytes (mapped);
    g_mapped_file_unref (mapped);
    soup_message_body_append_bytes (soup_server_message_get_response_body (msg),
        bytes);
  }
}

void
HttpServer::on_metrics (SoupServer *, SoupServerMessage *msg, const char *path,
    GHashTable *, gpointer data)
{
  auto *self = static_cast<HttpServer *> (data);
  if (!g_str_equal (path, "/metrics")) {
    reply_error (msg, SOUP_STATUS_NOT_FOUND, "no such resource");
    return;
  }
  if (!is_method (msg, "GET"))
    return;
  // Taken once for all metrics, so that the figures of one answer belong together.
  auto sources = self->control_->source_status ();
  CacheStatus cache = self->control_->cache_status ();
  std::string out;
  struct Family
  {
    const char *name, *type, *help;
    double (*value) (const SourceStatus &);
  };
  // A further metric per source takes one more row. The functions capture nothing, which is what
  // lets them convert to the plain pointer in value.
  static const Family families[] = {
    { "cache_recorder_depth_seconds", "gauge",
        "Seconds of the source's lead stream that the cache holds",
        [] (const SourceStatus &s) { return s.depth_seconds; } },
    { "cache_recorder_depth_bytes", "gauge",
        "Bytes of cache memory the source's streams take",
        [] (const SourceStatus &s) { return (double) s.depth_bytes; } },
    { "cache_recorder_bitrate_bits_per_second", "gauge",
        "Bit rate of the source's streams as stored",
        [] (const SourceStatus &s) { return s.bitrate; } },
    { "cache_recorder_stored_buffers_total", "counter",
        "Buffers of the source the cache stored",
        [] (const SourceStatus &s) { return (double) s.stored; } },
    { "cache_recorder_discarded_buffers_total", "counter",
        "Buffers of the source the cache refused",
        [] (const SourceStatus &s) { return (double) s.discarded; } },
    { "cache_recorder_readers", "gauge",
        "Recordings and viewers reading the source now",
        [] (const SourceStatus &s) { return (double) s.readers; } },
    { "cache_recorder_recordings_total", "counter",
        "Recordings of the source finalised",
        [] (const SourceStatus &s) { return (double) s.recordings; } },
    { "cache_recorder_recordings_failed_total", "counter",
        "Recordings of the source that failed",
        [] (const SourceStatus &s) { return (double) s.failed; } },
  };
  // The format wants all samples of a metric together below its HELP and TYPE lines, so the
  // metrics form the outer loop and the sources the inner one. Without sources only those two
  // lines appear.
  for (auto &f : families) {
    metric (out, f.name, f.type, f.help);
    for (auto &s : sources)
      sample (out, f.name, s.name, f.value (s));
  }
  metric (out, "cache_recorder_cache_size_bytes", "gauge",
      "Bytes of memory the cache holds");
  // The empty source makes sample() leave out the label, as this figure belongs to the whole
  // cache.
  sample (out, "cache_recorder_cache_size_bytes", "", (double) cache.size);
  metric (out, "cache_recorder_cache_max_size_bytes", "gauge",
      "The cache's max-size");
  sample (out, "cache_recorder_cache_max_size_bytes", "",
      (double) cache.max_size);
  reply_text (msg, SOUP_STATUS_OK, "text/plain; version=0.0.4; charset=utf-8",
      out);
}

} // namespace recorder
