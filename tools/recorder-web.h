// SPDX-License-Identifier: LicenseRef-Proprietary
// The web page of cache-recorder: its files (bundled into the program) and
// the WebSocket that streams each source to it, live or from a moment in
// the cache, for Media Source Extensions.
//
// Each client is one reader: a cachesrc per stream into a fragmenting
// muxer (fragmented MP4 for H.264/H.265/AAC, WebM for VP8/VP9/Opus), whose
// init segment and then each media segment go out as one binary message.
// The page acknowledges each message it has appended; with too much sent
// and not yet acknowledged the reader stops pulling, and when it pulls
// again it skips to the newest key frame (the reader's lag rule). So a
// slow browser costs the server a bounded amount of memory and never
// slows the writer or another client.
#pragma once

#include "recorder-http.h"
#include "recorder-pipelines.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace recorder {

class WebClient;

// "-10", "-2.5": so far before the newest stored frame; empty: live.
bool parse_start (const char *text, GstClockTime *shift);

// The MIME type (with codecs) that Media Source Extensions are given for a
// muxer's streams, from their negotiated caps; empty if a caps has no codec
// a browser plays in that container.
std::string mse_codec (const GstCaps *caps);

class WebService
{
public:
  WebService ();
  ~WebService ();
  WebService (const WebService &) = delete;
  WebService &operator= (const WebService &) = delete;

  // Adds the page, its files and the stream to the HTTP server.
  void start (HttpServer *http, const std::vector<std::string> &names,
      const std::vector<const Writer *> &writers,
      std::function<void (const std::string &)> say);
  // Ends every client and its reader.
  void stop ();

  // Viewers reading the source now.
  int readers (const std::string &source) const;
  void tell (const std::string &line);

  // For the clients.
  const Writer *writer (const std::string &name) const;
  void client_closed (WebClient *client);

private:
  static void on_page (SoupServer *server, SoupServerMessage *msg,
      const char *path, GHashTable *query, gpointer data);
  static void on_websocket (SoupServer *server, SoupServerMessage *msg,
      const char *path, SoupWebsocketConnection *connection, gpointer data);
  static gboolean on_status (gpointer data);
  static gboolean on_reap (gpointer data);

  HttpServer *http_ = nullptr;
  std::vector<std::string> names_;
  std::vector<const Writer *> writers_;
  std::function<void (const std::string &)> say_;
  std::map<WebClient *, std::unique_ptr<WebClient>> clients_;
  // Clients whose connection closed, freed once its signal has returned.
  std::vector<std::unique_ptr<WebClient>> closing_;
  int next_id_ = 1;
  guint status_source_ = 0;
  guint reap_source_ = 0;
};

} // namespace recorder
