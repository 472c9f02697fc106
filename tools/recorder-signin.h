// SPDX-License-Identifier: LicenseRef-Proprietary
// Signing in from a browser, which cannot send a bearer token with a page
// load or a WebSocket: the token goes once through a form, and the browser
// then carries a session cookie whose value is a random id that the server
// keeps in memory (never the token itself).
#pragma once

#include <libsoup/soup.h>

#include <string>
#include <vector>

namespace recorder {

// The cookie that names a session.
constexpr const char *SESSION_COOKIE = "cache-recorder-session";
// The sign-in form holds a token and a path.
constexpr goffset MAX_SIGNIN_BODY = 4096;

class Sessions
{
public:
  static constexpr size_t MAX_SESSIONS = 64;
  static constexpr gint64 LIFETIME_US = 12 * G_TIME_SPAN_HOUR;

  explicit Sessions (size_t max = MAX_SESSIONS,
      gint64 lifetime_us = LIFETIME_US);

  // A new session's id: 32 bytes of /dev/urandom in hex. With max sessions
  // open the oldest goes. Empty if /dev/urandom cannot be read.
  std::string open ();
  // The id names a session that has not expired.
  bool valid (const std::string &id);
  void close (const std::string &id);
  size_t size () const { return sessions_.size (); }

private:
  struct Session
  {
    std::string id;
    gint64 expires_us; // monotonic
  };
  void expire ();

  size_t max_;
  gint64 lifetime_us_;
  std::vector<Session> sessions_; // oldest first
};

// The value of the session cookie in a Cookie header; empty if none.
std::string session_of_cookies (const char *cookie_header);
// Where to go after signing in: next if it is a path on this server (one
// leading "/", printable ASCII, no backslash), else "/". Never another
// site: "//host/" and "http://host/" become "/".
std::string local_path (const char *next);
// The sign-in page, built into the program, asking to go to next (a local
// path) afterwards; failed: the last token given was wrong.
std::string signin_page (const std::string &next, bool failed);
// The request comes from this server's own page: its Origin header, if it
// has one, is this server as the browser reached it. required: a request
// without an Origin does not count.
bool from_own_page (SoupServerMessage *msg, bool required);

} // namespace recorder
