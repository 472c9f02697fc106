// SPDX-License-Identifier: LicenseRef-Proprietary
// The HTTP service of cache-recorder: a SoupServer on 127.0.0.1 (or on the
// address asked for, and then only with a bearer token), the recorder's API
// (/api/sources, /api/recordings, /api/trigger, /api/stop), downloads of
// the recordings, /metrics, and routes that other modules add.
#pragma once

#include "recorder-events.h"
#include "recorder-signin.h"

#include <libsoup/soup.h>

#include <string>

namespace recorder {

struct HttpOptions
{
  guint port = 0;         // 0: no HTTP server
  std::string address;    // empty: 127.0.0.1
  std::string token_file; // empty: no token (loopback only)
};

// A loopback address (127.0.0.0/8, ::1)?
bool is_loopback_address (const std::string &address);
// The token of a file: its first line without surrounding blanks. False
// with a message naming the file if it cannot be read or holds none.
bool read_token_file (const std::string &path, std::string *token,
    GError **error);
// Compares in time that depends on the lengths only, not on where the
// texts differ.
bool same_secret (const std::string &a, const std::string &b);
// A recording's name as a client gives it, checked to name a plain file
// right in the output directory: no "/", no "..", no leading dot.
bool valid_file_name (const std::string &name);

class HttpServer
{
public:
  HttpServer () = default;
  ~HttpServer ();
  HttpServer (const HttpServer &) = delete;
  HttpServer &operator= (const HttpServer &) = delete;

  // Listens on the default main context, with the API routes of control.
  // False with a message naming the option at fault.
  bool start (const HttpOptions &options, RecorderControl *control,
      GError **error);
  void stop ();

  // Routes of other modules. The server checks the token (where one is
  // needed) and refuses oversized bodies before any handler runs, the
  // WebSocket handshake included.
  void add_handler (const char *path, SoupServerCallback callback,
      gpointer user_data);
  void add_websocket (const char *path, const char *origin, char **protocols,
      SoupServerWebsocketCallback callback, gpointer user_data);

  RecorderControl *control () const { return control_; }
  SoupServer *server () const { return server_; }
  guint port () const { return port_; }
  const std::string &address () const { return address_; }
  bool needs_token () const { return !token_.empty (); }
  // The request carries the token or names a browser's session (always
  // true without a token). Every route is checked before its handler runs;
  // this is for handlers that take a connection further on their own.
  bool authorized (SoupServerMessage *msg);
  // "http://127.0.0.1:8080"
  std::string base_url () const;

  // Replies of the handlers.
  static void reply_json (SoupServerMessage *msg, guint status, JsonNode *node);
  static void reply_error (SoupServerMessage *msg, guint status,
      const std::string &text);
  static void reply_text (SoupServerMessage *msg, guint status,
      const char *content_type, const std::string &text);
  // The sign-in page, to go to next afterwards.
  static void reply_signin (SoupServerMessage *msg, guint status,
      const std::string &next, bool failed);

private:
  static void on_early (SoupServer *server, SoupServerMessage *msg,
      const char *path, GHashTable *query, gpointer data);
  static void on_not_found (SoupServer *server, SoupServerMessage *msg,
      const char *path, GHashTable *query, gpointer data);
  static void on_sources (SoupServer *server, SoupServerMessage *msg,
      const char *path, GHashTable *query, gpointer data);
  static void on_recordings (SoupServer *server, SoupServerMessage *msg,
      const char *path, GHashTable *query, gpointer data);
  static void on_trigger (SoupServer *server, SoupServerMessage *msg,
      const char *path, GHashTable *query, gpointer data);
  static void on_download (SoupServer *server, SoupServerMessage *msg,
      const char *path, GHashTable *query, gpointer data);
  static void on_metrics (SoupServer *server, SoupServerMessage *msg,
      const char *path, GHashTable *query, gpointer data);
  static void on_login (SoupServer *server, SoupServerMessage *msg,
      const char *path, GHashTable *query, gpointer data);
  static void on_logout (SoupServer *server, SoupServerMessage *msg,
      const char *path, GHashTable *query, gpointer data);
  bool bearer (SoupServerMessage *msg) const;

  SoupServer *server_ = nullptr;
  RecorderControl *control_ = nullptr;
  std::string token_; // empty: none asked for
  Sessions sessions_; // of browsers that signed in with the token
  std::string address_;
  guint port_ = 0;
};

} // namespace recorder
