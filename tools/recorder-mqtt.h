// SPDX-License-Identifier: LicenseRef-Proprietary
// The MQTT service of cache-recorder: triggers and stops from
// PREFIX/SOURCE/trigger, PREFIX/all/trigger and .../stop; notices of
// finalised recordings on PREFIX/SOURCE/recording, a retained
// PREFIX/SOURCE/state (offline through the broker's last will), the cache's
// depth on PREFIX/SOURCE/depth, and refusals on PREFIX/error.
#pragma once

#include "recorder-events.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace recorder {

// The environment variable that may hold the broker's password.
constexpr const char *MQTT_PASSWORD_ENV = "CACHE_RECORDER_MQTT_PASSWORD";

struct MqttOptions
{
  std::string url;    // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
  std::string prefix; // topic prefix
  std::string user;
  std::string password; // from a file or the environment, never argv
  std::string cafile, certfile, keyfile; // for mqtts://
  guint depth_interval_ms = 2000;
};

// mqtt://HOST:PORT -> host, port, tls. False with a message for anything
// else, and for a URL that carries a password.
bool parse_mqtt_url (const std::string &url, std::string *host, int *port,
    bool *tls, std::string *error);
// A topic prefix: one or more levels without wildcards.
bool valid_topic_prefix (const std::string &prefix);

class MqttService
{
public:
  MqttService ();
  ~MqttService ();
  MqttService (const MqttService &) = delete;
  MqttService &operator= (const MqttService &) = delete;

  // Connects one client per source, each with the last will of its state,
  // and keeps reconnecting when the broker goes away. say gets one line
  // per event on the main thread.
  bool start (const MqttOptions &options, RecorderControl *control,
      const std::vector<std::string> &sources,
      std::function<void (const std::string &)> say, GError **error);
  // Publishes every source's state offline and disconnects.
  void stop ();

  void publish_notice (const RecordingNotice &notice);
  void publish_depth ();

private:
  struct Link;
  struct Incoming
  {
    size_t link;
    std::string topic;
    std::string payload;
    bool too_large;
  };
  static void on_connect (struct mosquitto *m, void *data, int rc);
  static void on_disconnect (struct mosquitto *m, void *data, int rc);
  static void on_message (struct mosquitto *m, void *data,
      const struct mosquitto_message *message);
  static gboolean on_dispatch (gpointer data);
  static gboolean on_depth (gpointer data);
  void handle (const Incoming &in);
  void publish (Link &link, const std::string &topic,
      const std::string &payload, bool retain);
  void refuse (Link &link, const std::string &topic, const std::string &why);
  void tell (std::string line); // any thread
  // The steps of start (): a client for the source, then its connection.
  bool add_link (size_t index, const std::string &source, bool tls,
      GError **error);
  bool connect_link (Link &link, const std::string &host, int port,
      GError **error);

  MqttOptions options_;
  RecorderControl *control_ = nullptr;
  std::function<void (const std::string &)> say_;
  std::vector<std::unique_ptr<Link>> links_;
  std::mutex mutex_;
  std::deque<Incoming> queue_;    // with mutex_
  std::deque<std::string> lines_; // with mutex_
  guint dispatch_source_ = 0;     // with mutex_
  guint depth_source_ = 0;
};

} // namespace recorder
