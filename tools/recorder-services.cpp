// SPDX-License-Identifier: LicenseRef-Proprietary
#include "recorder-services.h"

#include "recorder-cache-size.h"

namespace recorder {

namespace {

// Walks the sources in the same order as writers_of(), so entry i of both lists belongs to the
// same source. The services take the two lists side by side, so neither function may skip or
// reorder a source alone.
std::vector<std::string>
names_of (const Sources &sources)
{
  std::vector<std::string> names;
  for (auto &s : sources)
    names.push_back (s->given.name);
  return names;
}

// The pointers lead into the sources themselves, so the sources must outlive whatever keeps this
// list.
std::vector<const Writer *>
writers_of (const Sources &sources)
{
  std::vector<const Writer *> writers;
  for (auto &s : sources)
    writers.push_back (&s->writer);
  return writers;
}

} // namespace

// Goes through RTSP, HTTP and MQTT in that order; a port of 0 or an empty MQTT URL leaves that
// service off. A failed start_rtsp() has released its own object, so there is nothing to undo yet.
bool
Services::start (const Options &opt, const Sources &sources,
    RecorderControl *control, GObject *cache)
{
  if (opt.rtsp_port != 0 && !start_rtsp (opt.rtsp_port, sources, cache))
    return false;
  if ((opt.http_port != 0 && !start_http (opt, sources, control)) ||
      (!opt.mqtt_url.empty () && !start_mqtt (opt, sources, control))) {
    // web_ was given a raw pointer to http_, so it goes first. A failed start_mqtt() leaves mqtt_
    // empty, and resetting a pointer that was never filled does nothing.
    web_.reset ();
    http_.reset ();
    stop_rtsp ();
    return false;
  }
  return true;
}

bool
Services::start_rtsp (guint port, const Sources &sources, GObject *cache)
{
  rtsp_ = std::make_unique<RtspService> ();
  const std::vector<std::string> names = names_of (sources);
  g_autoptr (GError) err = nullptr;
  // The callback keeps this and the bare cache pointer and asks the cache for its reader bytes at
  // each event, so both must outlive rtsp_.
  if (!rtsp_->start (
          port, names, writers_of (sources),
          [this, cache] (const std::string &line) {
            out_.say ("%s (readers hold %s)", line.c_str (),
                format_bytes (cache_reader_bytes (cache)).c_str ());
          },
          &err)) {
    out_.complain ("%s", err->message);
    rtsp_.reset ();
    return false;
  }
  for (auto &name : names)
    out_.say ("rtsp: rtsp://127.0.0.1:%u/%s live, rtsp://127.0.0.1:%u/%s"
              "?start=-10 from 10 s ago",
        port, name.c_str (), port, name.c_str ());
  return true;
}

// On failure http_ stays set; start() is what releases it.
bool
Services::start_http (const Options &opt, const Sources &sources,
    RecorderControl *control)
{
  http_ = std::make_unique<HttpServer> ();
  HttpOptions http;
  http.port = opt.http_port;
  http.address = opt.http_address;
  http.token_file = opt.http_token_file;
  g_autoptr (GError) err = nullptr;
  if (!http_->start (http, control, &err)) {
    out_.complain ("%s", err->message);
    return false;
  }
  out_.say ("http: %s/api/sources%s", http_->base_url ().c_str (),
      http_->needs_token () ? " (bearer token required)" : "");
  web_ = std::make_unique<WebService> ();
  const std::vector<std::string> names = names_of (sources);
  web_->start (http_.get (), names, writers_of (sources),
      [this] (const std::string &line) { out_.say ("%s", line.c_str ()); });
  // front() needs at least one source in the list.
  out_.say ("web: %s/ shows every source, %s/watch?source=%s plays one",
      http_->base_url ().c_str (), http_->base_url ().c_str (),
      names.front ().c_str ());
  return true;
}

namespace {

// The broker's password: from its file, else from the environment.
bool
mqtt_password (const Options &opt, Console &out, std::string *password)
{
  // A password file takes precedence, and the environment is then not looked at. With neither
  // given the password stays empty and this still succeeds, for brokers that ask for none.
  if (opt.mqtt_password_file.empty ()) {
    if (g_getenv (MQTT_PASSWORD_ENV) != nullptr)
      *password = g_getenv (MQTT_PASSWORD_ENV);
    return true;
  }
  g_autoptr (GError) err = nullptr;
  if (!read_token_file (opt.mqtt_password_file, password, &err)) {
    out.complain ("invalid value '%s' for --mqtt-password-file: cannot read "
                  "a password from it",
        opt.mqtt_password_file.c_str ());
    return false;
  }
  return true;
}

} // namespace

bool
Services::start_mqtt (const Options &opt, const Sources &sources,
    RecorderControl *control)
{
  MqttOptions mqtt;
  mqtt.url = opt.mqtt_url;
  mqtt.prefix = opt.mqtt_prefix;
  mqtt.user = opt.mqtt_user;
  mqtt.cafile = opt.mqtt_cafile;
  mqtt.certfile = opt.mqtt_certfile;
  mqtt.keyfile = opt.mqtt_keyfile;
  // In MQTT, + and # are wildcards for subscriptions and may not appear in a topic that is
  // published to.
  if (!valid_topic_prefix (mqtt.prefix)) {
    out_.complain ("invalid value '%s' for --mqtt-prefix: expected topic "
                   "levels without + or #",
        mqtt.prefix.c_str ());
    return false;
  }
  if (!mqtt_password (opt, out_, &mqtt.password))
    return false;
  // MQTT 3.1.1 has no way to send a password without a user name. A password from the environment
  // ends up here too.
  if (!mqtt.password.empty () && mqtt.user.empty ()) {
    out_.complain ("a password for the broker needs --mqtt-user");
    return false;
  }
  mqtt_ = std::make_unique<MqttService> ();
  g_autoptr (GError) err = nullptr;
  if (!mqtt_->start (
          mqtt, control, names_of (sources),
          [this] (const std::string &line) { out_.say ("%s", line.c_str ()); },
          &err)) {
    out_.complain ("%s", err->message);
    mqtt_.reset ();
    return false;
  }
  out_.say ("mqtt: %s, topics %s/SOURCE/trigger and %s/all/trigger",
      opt.mqtt_url.c_str (), mqtt.prefix.c_str (), mqtt.prefix.c_str ());
  return true;
}

// The object is kept, so rtsp() and its counters can still be read until close().
void
Services::stop_rtsp ()
{
  if (rtsp_)
    rtsp_->stop ();
}

// http_ is left alone here and lives until close().
void
Services::stop ()
{
  if (mqtt_)
    mqtt_->stop ();
  if (web_)
    web_->stop ();
}

// web_ must go before http_, whose pointer it was given. A second call finds only empty pointers,
// so the destructor may follow an explicit close().
void
Services::close ()
{
  mqtt_.reset ();
  web_.reset ();
  http_.reset ();
  rtsp_.reset ();
}

} // namespace recorder
