// SPDX-License-Identifier: LicenseRef-Proprietary
// cache-recorder's network services, as the options ask for them: the RTSP
// server, the HTTP API with the web page, and the MQTT client.
#pragma once

#include "recorder-console.h"
#include "recorder-events.h"
#include "recorder-http.h"
#include "recorder-mqtt.h"
#include "recorder-options.h"
#include "recorder-rtsp.h"
#include "recorder-source.h"
#include "recorder-web.h"

#include <memory>

namespace recorder {

class Services
{
public:
  explicit Services (Console &out) : out_ (out) {}
  ~Services () { close (); }

  // Starts every service the options ask for, telling where each listens.
  // False, with what failed told and every service stopped, if one cannot
  // start.
  bool start (const Options &options, const Sources &sources,
      RecorderControl *control, GObject *cache);
  // Disconnects the RTSP clients: they only follow live.
  void stop_rtsp ();
  // Ends the MQTT and web clients, as the main loop ends.
  void stop ();
  // Releases every service, the last user of the cache first.
  void close ();

  const RtspService *rtsp () const { return rtsp_.get (); }
  const WebService *web () const { return web_.get (); }
  MqttService *mqtt () const { return mqtt_.get (); }

private:
  bool start_rtsp (guint port, const Sources &sources, GObject *cache);
  bool start_http (const Options &options, const Sources &sources,
      RecorderControl *control);
  bool start_mqtt (const Options &options, const Sources &sources,
      RecorderControl *control);

  Console &out_;
  std::unique_ptr<RtspService> rtsp_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<WebService> web_;
  std::unique_ptr<MqttService> mqtt_;
};

} // namespace recorder
