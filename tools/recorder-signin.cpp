// SPDX-License-Identifier: LicenseRef-Proprietary
// Sessions of browsers that signed in, and the sign-in page.
#include "recorder-signin.h"
#include "recorder-http.h"

#include <gio/gio.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace recorder {

Sessions::Sessions (size_t max, gint64 lifetime_us)
    : max_ (max), lifetime_us_ (lifetime_us)
{
}

// Rebuilds the list in its old order, which open() relies on to find the oldest session at the
// front. Times are monotonic, so setting the wall clock neither ends nor prolongs a session.
void
Sessions::expire ()
{
  const gint64 now = g_get_monotonic_time ();
  std::vector<Session> kept;
  for (auto &s : sessions_)
    if (s.expires_us > now)
      kept.push_back (s);
  sessions_.swap (kept);
}

// Returns the new id as 64 hex digits, or an empty string with no session stored if the random
// bytes cannot be read. Callers must check for the empty one.
std::string
Sessions::open ()
{
  // A session id is as good as the token while it lasts: it comes from
  // the kernel's generator, not from a seeded one.
  unsigned char bytes[32];
  int fd = ::open ("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "";
  size_t got = 0;
  // read() may deliver fewer bytes than asked or be interrupted by a signal, so it is repeated
  // until the buffer is full. End of file or another error leaves got short, and the check below
  // refuses a partly filled id.
  while (got < sizeof bytes) {
    ssize_t n = read (fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += (size_t) n;
  }
  ::close (fd);
  if (got < sizeof bytes)
    return "";
  static const char hex[] = "0123456789abcdef";
  std::string id;
  // High half first: the byte 0xa7 becomes "a7".
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  // Expired sessions go first, so that they don't cost a live one its place.
  expire ();
  // All sessions get the same lifetime and are appended, so the front one is the oldest. With max_
  // 2 and two live sessions, one is dropped and the new one makes two again. The test for empty
  // ends the loop when max_ is 0.
  while (!sessions_.empty () && sessions_.size () >= max_)
    sessions_.erase (sessions_.begin ());
  sessions_.push_back ({ id, g_get_monotonic_time () + lifetime_us_ });
  return id;
}

// Checking an id does not prolong its session: the end is fixed in open().
bool
Sessions::valid (const std::string &id)
{
  expire ();
  if (id.empty ())
    return false;
  // Every session is compared, each in time that does not depend on where
  // the ids differ.
  bool found = false;
  for (auto &s : sessions_) {
    // A different length counts as a difference from the start, so a mere prefix of an id, or an
    // id with more behind it, never matches. The loop runs over the stored id's length and takes 0
    // for characters the given one lacks.
    unsigned char diff = s.id.size () == id.size () ? 0 : 1;
    for (size_t i = 0; i < s.id.size (); i++)
      diff |= (unsigned char) s.id[i] ^
          (unsigned char) (i < id.size () ? id[i] : 0);
    found |= diff == 0;
  }
  return found;
}

// An unknown id leaves the list as it was.
void
Sessions::close (const std::string &id)
{
  std::vector<Session> kept;
  for (auto &s : sessions_)
    if (s.id != id)
      kept.push_back (s);
  sessions_.swap (kept);
}

std::string
session_of_cookies (const char *cookie_header)
{
  if (cookie_header == nullptr)
    return "";
  GHashTable *cookies = soup_header_parse_semi_param_list (cookie_header);
  const char *value =
      static_cast<const char *> (g_hash_table_lookup (cookies, SESSION_COOKIE));
  // The value belongs to the table, so it is copied before the table is freed.
  std::string id = value != nullptr ? value : "";
  soup_header_free_param_list (cookies);
  return id;
}

// Reduces a client's wish for the next page to a path on this server, or "/" if it is anything
// else. "/watch?source=a" passes unchanged; "//host/x" becomes "/", because browsers read two
// leading slashes, or a slash and a backslash, as the start of another host.
std::string
local_path (const char *next)
{
  if (next == nullptr || next[0] != '/' || next[1] == '/' || next[1] == '\\')
    return "/";
  // Refusing control characters keeps line breaks out of the Location header. Bytes from 0x80 up
  // are refused whether char is signed (below 0x21) or unsigned (above 0x7e).
  for (const char *c = next; *c != '\0'; c++)
    if (*c < 0x21 || *c > 0x7e || *c == '\\')
      return "/";
  return next;
}

namespace {

// Changes the first occurrence only; without one the text stays as it is.
void
replace (std::string &text, const std::string &what, const std::string &with)
{
  size_t at = text.find (what);
  if (at != std::string::npos)
    text.replace (at, what.size (), with);
}

} // namespace

std::string
signin_page (const std::string &next, bool failed)
{
  g_autoptr (GBytes) bytes =
      g_resources_lookup_data ("/cache-recorder/web/signin.html",
          G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr)
    return "<!DOCTYPE html><title>cache-recorder</title>"
           "<p>The sign-in page is not built into this program.</p>";
  gsize length = 0;
  const char *data =
      static_cast<const char *> (g_bytes_get_data (bytes, &length));
  std::string page (data, length);
  // local_path() lets quotes and angle brackets through, so they must be escaped before they enter
  // the page.
  g_autofree gchar *escaped = g_markup_escape_text (next.c_str (), -1);
  replace (page, "@MESSAGE@",
      failed ? "<p class=\"error\">That is not the token.</p>" : "");
  // Filled in last: a path such as "/@MESSAGE@" comes from the client and must not be searched for
  // markers itself.
  replace (page, "@NEXT@", escaped);
  return page;
}

bool
from_own_page (SoupServerMessage *msg, bool required)
{
  SoupMessageHeaders *headers = soup_server_message_get_request_headers (msg);
  const char *origin = soup_message_headers_get_one (headers, "Origin");
  const char *host = soup_message_headers_get_one (headers, "Host");
  if (origin == nullptr)
    return !required;
  return host != nullptr &&
      std::string (origin) == std::string ("http://") + host;
}

namespace {

// A redirect to a path of this server as it stands: not made absolute
// from the request's Host header, which the client writes.
void
see_other (SoupServerMessage *msg, const std::string &path)
{
  SoupMessageHeaders *headers = soup_server_message_get_response_headers (msg);
  soup_message_headers_replace (headers, "Location", path.c_str ());
  soup_message_headers_replace (headers, "Cache-Control", "no-store");
  // After 303 the browser fetches the target with GET, so reloading that page does not post the
  // form again.
  soup_server_message_set_status (msg, SOUP_STATUS_SEE_OTHER, nullptr);
}

} // namespace

void
HttpServer::reply_signin (SoupServerMessage *msg, guint status,
    const std::string &next, bool failed)
{
  SoupMessageHeaders *headers = soup_server_message_get_response_headers (msg);
  // The form posts here only; its few styles are its own.
  soup_message_headers_replace (headers, "Content-Security-Policy",
      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
      "frame-ancestors 'none'");
  soup_message_headers_replace (headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace (headers, "Cache-Control", "no-store");
  reply_text (msg, status, "text/html; charset=utf-8",
      signin_page (next, failed));
}

void
HttpServer::on_login (SoupServer *, SoupServerMessage *msg, const char *path,
    GHashTable *query, gpointer data)
{
  auto *self = static_cast<HttpServer *> (data);
  // libsoup also calls a handler for paths below its own, such as /login/x.
  if (!g_str_equal (path, "/login")) {
    reply_error (msg, SOUP_STATUS_NOT_FOUND, "no such resource");
    return;
  }
  const char *method = soup_server_message_get_method (msg);
  if (g_str_equal (method, "GET") || g_str_equal (method, "HEAD")) {
    const char *next = query != nullptr
        ? static_cast<const char *> (g_hash_table_lookup (query, "next"))
        : nullptr;
    reply_signin (msg, SOUP_STATUS_OK, local_path (next), false);
    return;
  }
  if (!g_str_equal (method, "POST")) {
    reply_error (msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "use POST");
    return;
  }
  const char *remote = soup_server_message_get_remote_host (msg);
  const std::string who = remote != nullptr ? remote : "an unknown address";
  // Another site's page may not sign this browser in to a session of its
  // choosing.
  if (!from_own_page (msg, false)) {
    self->control_->report ("http: refused a sign-in from " + who +
        " posted by another site's page");
    reply_error (msg, SOUP_STATUS_FORBIDDEN, "sign in from this server's page");
    return;
  }
  g_autoptr (GBytes) bytes =
      soup_message_body_flatten (soup_server_message_get_request_body (msg));
  gsize length = 0;
  const char *body =
      static_cast<const char *> (g_bytes_get_data (bytes, &length));
  // The length-bound copy gives soup_form_decode() the terminating NUL it needs; an empty body may
  // come as a null pointer.
  const std::string text (body != nullptr ? body : "", length);
  GHashTable *form = soup_form_decode (text.c_str ());
  const char *given =
      static_cast<const char *> (g_hash_table_lookup (form, "token"));
  // The form carried this path through the browser, so it is checked again although the GET had
  // checked it.
  const std::string next = local_path (
      static_cast<const char *> (g_hash_table_lookup (form, "next")));
  // given points into form, so the comparison has to come before the table is released.
  const bool right = given != nullptr && same_secret (given, self->token_);
  g_hash_table_unref (form);
  if (!right) {
    // What was typed may be a password of something else: never logged.
    self->control_->report ("http: a sign-in from " + who +
        " failed: not the token");
    reply_signin (msg, SOUP_STATUS_UNAUTHORIZED, next, true);
    return;
  }
  const std::string id = self->sessions_.open ();
  if (id.empty ()) {
    reply_error (msg, SOUP_STATUS_INTERNAL_SERVER_ERROR,
        "cannot read /dev/urandom for a session");
    return;
  }
  self->control_->report ("http: a browser at " + who + " signed in");
  SoupMessageHeaders *headers = soup_server_message_get_response_headers (msg);
  // Max-Age is in seconds, the lifetime in microseconds: 3600000000 would give 3600. HttpOnly
  // hides the cookie from page scripts, and SameSite=Strict keeps it off requests that other sites
  // cause.
  soup_message_headers_append (headers, "Set-Cookie",
      (std::string (SESSION_COOKIE) + "=" + id + "; Max-Age=" +
          std::to_string (Sessions::LIFETIME_US / G_USEC_PER_SEC) +
          "; Path=/; HttpOnly; SameSite=Strict")
          .c_str ());
  see_other (msg, next);
}

void
HttpServer::on_logout (SoupServer *, SoupServerMessage *msg, const char *path,
    GHashTable *, gpointer data)
{
  auto *self = static_cast<HttpServer *> (data);
  if (!g_str_equal (path, "/logout")) {
    reply_error (msg, SOUP_STATUS_NOT_FOUND, "no such resource");
    return;
  }
  // Only POST signs out, so following or preloading a link cannot end a session.
  if (!g_str_equal (soup_server_message_get_method (msg), "POST")) {
    reply_error (msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "use POST");
    return;
  }
  if (!from_own_page (msg, false)) {
    reply_error (msg, SOUP_STATUS_FORBIDDEN,
        "sign out from this server's page");
    return;
  }
  const std::string id = session_of_cookies (soup_message_headers_get_one (
      soup_server_message_get_request_headers (msg), "Cookie"));
  // Only a live session is closed and reported; the cookie is cleared in either case, so a stale
  // one disappears too.
  if (self->sessions_.valid (id)) {
    self->sessions_.close (id);
    self->control_->report ("http: a browser signed out");
  }
  SoupMessageHeaders *headers = soup_server_message_get_response_headers (msg);
  // Max-Age=0 makes the browser delete the cookie. Name and Path must stay the same as in
  // on_login(), or it would keep the old one.
  soup_message_headers_append (headers, "Set-Cookie",
      (std::string (SESSION_COOKIE) +
          "=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict")
          .c_str ());
  see_other (msg, "/");
}

} // namespace recorder
