// SPDX-License-Identifier: LicenseRef-Proprietary
// The MQTT service of cache-recorder.
//
// libmosquitto runs each client's network loop on a thread of its own;
// its callbacks only queue what came in, and the main thread handles it,
// where the recorder lives.
#include "recorder-mqtt.h"

#include <mosquitto.h>

#include <unistd.h>

namespace recorder {

namespace {

// A broker gives up on a silent client after one and a half times this, 45 seconds, and then
// publishes its last will.
constexpr int KEEPALIVE_S = 30;

std::once_flag lib_once;

} // namespace

// One client per source, for the last will of its state.
struct MqttService::Link
{
  MqttService *service = nullptr;
  // The place in links_. Queued messages carry it instead of a pointer, so handle() can check it
  // against the list.
  size_t index = 0;
  std::string source;
  struct mosquitto *client = nullptr;
  // Set once the network thread runs; stop() disconnects and joins only such clients.
  bool started = false;
};

// Topics are built as the prefix, a slash and more, so a slash at either end or a double one would
// make an empty level. "+" and "#" are wildcards, which MQTT forbids in a published topic.
// "site/rec" passes; "rec/" and "a//b" do not.
bool
valid_topic_prefix (const std::string &prefix)
{
  if (prefix.empty () || prefix.size () > 128 || prefix.front () == '/' ||
      prefix.back () == '/')
    return false;
  for (char c : prefix)
    if (c == '+' || c == '#' || c == '\0' || g_ascii_iscntrl (c))
      return false;
  return prefix.find ("//") == std::string::npos;
}

bool
parse_mqtt_url (const std::string &url, std::string *host, int *port, bool *tls,
    std::string *error)
{
  g_autoptr (GError) err = nullptr;
  // Without this flag GLib keeps "user:password" as one piece, and the password check below would
  // find nothing.
  g_autoptr (GUri) uri = g_uri_parse (url.c_str (), G_URI_FLAGS_HAS_PASSWORD,
      &err);
  if (uri == nullptr) {
    *error = "expected mqtt://HOST:PORT or mqtts://HOST:PORT";
    return false;
  }
  const char *scheme = g_uri_get_scheme (uri);
  if (g_uri_get_password (uri) != nullptr) {
    // A password in an option is visible to every user of the host.
    *error = std::string ("the URL must not hold a password: put it in "
                          "--mqtt-password-file or ") +
        MQTT_PASSWORD_ENV;
    return false;
  }
  const char *h = g_uri_get_host (uri);
  const char *path = g_uri_get_path (uri);
  if ((!g_str_equal (scheme, "mqtt") && !g_str_equal (scheme, "mqtts")) ||
      h == nullptr || h[0] == '\0' ||
      (path[0] != '\0' && !g_str_equal (path, "/"))) {
    *error = "expected mqtt://HOST:PORT or mqtts://HOST:PORT";
    return false;
  }
  *tls = g_str_equal (scheme, "mqtts");
  *host = h;
  *port = g_uri_get_port (uri) > 0 ? g_uri_get_port (uri) : *tls ? 8883 : 1883;
  return true;
}

// The library's global init must come before its other calls and is not thread-safe, so all
// services in the process share one flag.
MqttService::MqttService ()
{
  std::call_once (lib_once, [] () { mosquitto_lib_init (); });
}

MqttService::~MqttService ()
{
  stop ();
}

// Callbacks on network threads leave their log lines here for the main loop. A nonzero
// dispatch_source_ means a run is already due, which will take this line too.
void
MqttService::tell (std::string line)
{
  std::lock_guard<std::mutex> guard (mutex_);
  lines_.push_back (std::move (line));
  if (dispatch_source_ == 0)
    dispatch_source_ = g_idle_add (on_dispatch, this);
}

bool
MqttService::add_link (size_t i, const std::string &source, bool tls,
    GError **error)
{
  const MqttOptions &options = options_;
  // The callbacks get this address as their data, so the Link lives on the heap and stays put when
  // links_ grows.
  auto link = std::make_unique<Link> ();
  link->service = this;
  link->index = i;
  link->source = source;
  std::string id = "cache-recorder-" + std::to_string (getpid ()) + "-" +
      source;
  // A broker drops the older of two clients with the same id, so it holds the process and the
  // source: "cache-recorder-4711-cam1". The session is clean (true): the broker keeps no
  // subscriptions across connections, and on_connect makes them anew.
  link->client = mosquitto_new (id.c_str (), true, link.get ());
  if (link->client == nullptr) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED,
        "mqtt: cannot make a client: %s", g_strerror (errno));
    return false;
  }
  mosquitto_int_option (link->client, MOSQ_OPT_PROTOCOL_VERSION,
      MQTT_PROTOCOL_V311);
  std::string state = options.prefix + "/" + source + "/state";
  // The will is part of the connect request, so it must be set before connecting. 7 is the length
  // of "offline"; it is sent with QoS 1 and retained, so a later subscriber still learns the
  // state.
  mosquitto_will_set (link->client, state.c_str (), 7, "offline", 1, true);
  if (!options.user.empty ())
    mosquitto_username_pw_set (link->client, options.user.c_str (),
        options.password.empty () ? nullptr : options.password.c_str ());
  if (tls) {
    // The library needs a CA file or a CA directory, so the system's directory is used when no
    // file is given.
    int rc = mosquitto_tls_set (link->client,
        options.cafile.empty () ? nullptr : options.cafile.c_str (),
        options.cafile.empty () ? "/etc/ssl/certs" : nullptr,
        options.certfile.empty () ? nullptr : options.certfile.c_str (),
        options.keyfile.empty () ? nullptr : options.keyfile.c_str (), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
          "mqtt: the TLS files cannot be used: %s", mosquitto_strerror (rc));
      // The link is not in links_ yet, so stop() would never free this client.
      mosquitto_destroy (link->client);
      return false;
    }
  }
  mosquitto_connect_callback_set (link->client, on_connect);
  mosquitto_disconnect_callback_set (link->client, on_disconnect);
  mosquitto_message_callback_set (link->client, on_message);
  mosquitto_reconnect_delay_set (link->client, 1, 30, true);
  links_.push_back (std::move (link));
  return true;
}

bool
MqttService::connect_link (Link &link, const std::string &host, int port,
    GError **error)
{
  // An unreachable broker is tried again by the loop; only a host that
  // cannot be resolved fails here.
  int rc = mosquitto_connect_async (link.client, host.c_str (), port,
      KEEPALIVE_S);
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO) {
    // The URL can be repeated here: parse_mqtt_url has already refused one with a password.
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
        "invalid value '%s' for --mqtt: %s", options_.url.c_str (),
        mosquitto_strerror (rc));
    return false;
  }
  if (rc == MOSQ_ERR_ERRNO)
    tell ("mqtt: " + link.source + ": cannot reach the broker yet (" +
        g_strerror (errno) + "); trying again");
  rc = mosquitto_loop_start (link.client);
  if (rc != MOSQ_ERR_SUCCESS) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED,
        "mqtt: cannot start the client: %s", mosquitto_strerror (rc));
    return false;
  }
  link.started = true;
  return true;
}

bool
MqttService::start (const MqttOptions &options, RecorderControl *control,
    const std::vector<std::string> &sources,
    std::function<void (const std::string &)> say, GError **error)
{
  // Stored before any network thread starts, since on_connect reads options_ there without the
  // lock.
  options_ = options;
  control_ = control;
  say_ = std::move (say);
  std::string host, problem;
  int port = 0;
  bool tls = false;
  if (!parse_mqtt_url (options.url, &host, &port, &tls, &problem)) {
    // Not repeated: the URL may hold the very password it must not.
    g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
        "invalid value for --mqtt: %s", problem.c_str ());
    return false;
  }
  // All clients are made before the first one connects, so unusable TLS files end the start with
  // no thread running.
  for (size_t i = 0; i < sources.size (); i++)
    if (!add_link (i, sources[i], tls, error))
      return false;
  for (auto &link : links_)
    if (!connect_link (*link, host, port, error))
      return false;
  if (options.depth_interval_ms > 0)
    depth_source_ = g_timeout_add (options.depth_interval_ms, on_depth, this);
  return true;
}

void
MqttService::stop ()
{
  if (depth_source_ != 0) {
    g_source_remove (depth_source_);
    depth_source_ = 0;
  }
  for (auto &link : links_) {
    if (link->started) {
      // A clean disconnect sends no last will: say so first.
      publish (*link, options_.prefix + "/" + link->source + "/state",
          "offline", true);
      mosquitto_disconnect (link->client);
      // Joins the network thread, which ends because of the disconnect just before; false means it
      // is not cancelled by force.
      mosquitto_loop_stop (link->client, false);
    }
    mosquitto_destroy (link->client);
  }
  links_.clear ();
  // Taken only after the threads are joined: a callback waiting for this lock in tell() or
  // on_message() could not finish, and the join would hang. From here on no callback can schedule
  // another dispatch.
  std::lock_guard<std::mutex> guard (mutex_);
  if (dispatch_source_ != 0) {
    g_source_remove (dispatch_source_);
    dispatch_source_ = 0;
  }
  queue_.clear ();
}

// Runs on the network thread at each connect, reconnects included, so the subscriptions are
// renewed and a retained "offline" from the last will is replaced.
void
MqttService::on_connect (struct mosquitto *m, void *data, int rc)
{
  auto *link = static_cast<Link *> (data);
  MqttService *self = link->service;
  if (rc != 0) {
    self->tell ("mqtt: " + link->source + ": the broker refused the " +
        "connection: " + mosquitto_connack_string (rc));
    return;
  }
  const std::string &p = self->options_.prefix;
  // The first client takes the requests of every source, "all" and names
  // of no source included: those are answered on PREFIX/error.
  if (link->index == 0)
    for (const char *what : { "trigger", "stop" }) {
      // "+" matches exactly one level: "rec/+/stop" takes rec/cam1/stop but not rec/a/b/stop.
      std::string topic = p + "/+/" + what;
      mosquitto_subscribe (m, nullptr, topic.c_str (), 1);
    }
  std::string state = p + "/" + link->source + "/state";
  mosquitto_publish (m, nullptr, state.c_str (), 6, "online", 1, true);
  self->tell ("mqtt: " + link->source + ": connected, " + p + "/" +
      link->source + "/state online");
}

void
MqttService::on_disconnect (struct mosquitto *, void *data, int rc)
{
  auto *link = static_cast<Link *> (data);
  // rc is 0 after the disconnect that stop() asks for, which needs no line.
  if (rc != 0)
    link->service->tell ("mqtt: " + link->source +
        ": the connection to the broker is lost; trying again");
}

void
MqttService::on_message (struct mosquitto *, void *data,
    const struct mosquitto_message *message)
{
  auto *link = static_cast<Link *> (data);
  MqttService *self = link->service;
  // The library frees the message after this callback, so its parts are copied, and before
  // locking, to hold the lock briefly.
  Incoming in;
  in.link = link->index;
  in.topic = message->topic != nullptr ? message->topic : "";
  // A payload of any size may come from the broker; only a bounded one is
  // kept.
  in.too_large = message->payloadlen < 0 ||
      (gsize) message->payloadlen > MAX_PAYLOAD;
  // An oversized message is queued without its payload, so that handle() can still answer it with
  // an error.
  if (!in.too_large && message->payload != nullptr)
    in.payload.assign (static_cast<const char *> (message->payload),
        message->payloadlen);
  std::lock_guard<std::mutex> guard (self->mutex_);
  // A flood of messages cannot grow the queue without bound either.
  if (self->queue_.size () >= 256)
    return;
  self->queue_.push_back (std::move (in));
  if (self->dispatch_source_ == 0)
    self->dispatch_source_ = g_idle_add (on_dispatch, self);
}

gboolean
MqttService::on_dispatch (gpointer data)
{
  auto *self = static_cast<MqttService *> (data);
  std::deque<Incoming> queue;
  std::deque<std::string> lines;
  {
    // The lock covers only the swap, so network threads need not wait for the handlers. Clearing
    // dispatch_source_ in the same step lets a message that arrives meanwhile schedule a new run.
    std::lock_guard<std::mutex> guard (self->mutex_);
    self->dispatch_source_ = 0;
    queue.swap (self->queue_);
    lines.swap (self->lines_);
  }
  for (auto &line : lines)
    if (self->say_)
      self->say_ (line);
  for (auto &in : queue)
    self->handle (in);
  return G_SOURCE_REMOVE;
}

// Tells both the recorder and the broker's clients. The JSON on PREFIX/error is not retained, so a
// later subscriber gets no stale error.
void
MqttService::refuse (Link &link, const std::string &topic,
    const std::string &why)
{
  if (control_ != nullptr)
    control_->report ("mqtt: refused " + topic + ": " + why);
  g_autoptr (JsonBuilder) b = json_builder_new ();
  json_builder_begin_object (b);
  json_builder_set_member_name (b, "topic");
  json_builder_add_string_value (b, topic.c_str ());
  json_builder_set_member_name (b, "error");
  json_builder_add_string_value (b, why.c_str ());
  json_builder_end_object (b);
  g_autoptr (JsonNode) node = json_builder_get_root (b);
  publish (link, options_.prefix + "/error", json_text (node), false);
}

void
MqttService::handle (const Incoming &in)
{
  if (in.link >= links_.size ())
    return;
  Link &link = *links_[in.link];
  // PREFIX/NAME/trigger or PREFIX/NAME/stop, as subscribed.
  const std::string &p = options_.prefix;
  // Topics come from the broker and may hold anything: the log and the
  // error show them printable and short.
  std::string shown = in.topic.substr (0, 200);
  for (char &c : shown)
    if (!g_ascii_isprint (c))
      c = '?';
  // This also keeps the substr below in range: the bare prefix as a topic is shorter than p.size
  // () + 1, and substr would throw.
  if (in.topic.compare (0, p.size () + 1, p + "/") != 0) {
    refuse (link, shown, "not a topic of this recorder");
    return;
  }
  std::string rest = in.topic.substr (p.size () + 1);
  // With prefix rec, "rec/cam1/trigger" gives name "cam1" and what "trigger". Only the first slash
  // splits, so "rec/a/b/stop" gives what "b/stop" and is refused.
  size_t slash = rest.find ('/');
  std::string name = rest.substr (0, slash);
  std::string what = slash == std::string::npos ? "" : rest.substr (slash + 1);
  if (what != "trigger" && what != "stop") {
    refuse (link, shown, "expected .../trigger or .../stop");
    return;
  }
  if (!valid_event_id (name)) {
    refuse (link, shown, "no source has such a name");
    return;
  }
  // Must come before parse_trigger, which would otherwise be given the empty payload that
  // on_message left in place of the large one.
  if (in.too_large) {
    refuse (link, shown, "the payload is larger than 64 KiB");
    return;
  }
  TriggerRequest request;
  std::string error;
  if (!parse_trigger (in.payload.data (), in.payload.size (), false, &request,
          &error)) {
    refuse (link, shown, error);
    return;
  }
  // Set after parsing, so the topic decides the source whatever the payload held.
  request.source = name;
  request.origin = "mqtt";
  std::vector<RecordingNotice> records;
  bool ok = what == "stop"
      ? control_->request_stop (request, &records, &error)
      : control_->request_trigger (request, &records, &error);
  if (!ok)
    refuse (link, shown, error);
}

// Uses QoS 1, so the broker acknowledges what it gets. Callers retain only the state; errors,
// notices and depths are passing events.
void
MqttService::publish (Link &link, const std::string &topic,
    const std::string &payload, bool retain)
{
  int rc = mosquitto_publish (link.client, nullptr, topic.c_str (),
      (int) payload.size (), payload.data (), 1, retain);
  // Without a connection nothing is sent; the state is published again on
  // the next connect, notices are lost (they stay in /api/recordings).
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN && say_)
    say_ ("mqtt: cannot publish " + topic + ": " + mosquitto_strerror (rc));
}

void
MqttService::publish_notice (const RecordingNotice &notice)
{
  // A notice goes out over the client of its own source; one whose source has no link is not
  // published.
  for (auto &link : links_)
    if (link->source == notice.source) {
      g_autoptr (JsonNode) node = notice_to_json (notice);
      publish (*link, options_.prefix + "/" + link->source + "/recording",
          json_text (node), false);
    }
}

void
MqttService::publish_depth ()
{
  if (control_ == nullptr)
    return;
  // Each status is matched to its link by name, so cam1 with prefix rec reports on rec/cam1/depth,
  // and a source without a link is skipped.
  for (auto &s : control_->source_status ())
    for (auto &link : links_)
      if (link->source == s.name) {
        g_autoptr (JsonBuilder) b = json_builder_new ();
        json_builder_begin_object (b);
        json_builder_set_member_name (b, "seconds");
        json_builder_add_double_value (b, s.depth_seconds);
        json_builder_set_member_name (b, "bytes");
        json_builder_add_int_value (b, (gint64) s.depth_bytes);
        json_builder_set_member_name (b, "bitrate");
        json_builder_add_double_value (b, s.bitrate);
        json_builder_end_object (b);
        g_autoptr (JsonNode) node = json_builder_get_root (b);
        publish (*link, options_.prefix + "/" + s.name + "/depth",
            json_text (node), false);
      }
}

gboolean
MqttService::on_depth (gpointer data)
{
  static_cast<MqttService *> (data)->publish_depth ();
  return G_SOURCE_CONTINUE;
}

} // namespace recorder
