// SPDX-License-Identifier: LicenseRef-Proprietary
// The checks the recorder's network services make of what clients send:
// trigger payloads, recording names, tokens, broker URLs and topics.
#include "recorder-events.h"
#include "recorder-http.h"
#include "recorder-mqtt.h"
#include "recorder-signin.h"

#include <gtest/gtest.h>

#include <string>

using namespace recorder;

namespace {

// 2027-01-03T08:00:00Z
constexpr gint64 JAN3_8H_US = 1798963200LL * G_USEC_PER_SEC;

struct TriggerCase
{
  const char *payload;
  bool ok;
  GstClockTime pre, post; // NONE: not given
  gint64 at_us;           // 0: not given
  const char *id;
};

TEST (RecorderRequests, TriggerPayloads)
{
  const GstClockTime N = GST_CLOCK_TIME_NONE;
  const TriggerCase cases[] = {
    { "{}", true, N, N, 0, "" },
    { "", true, N, N, 0, "" },
    { "{\"pre\":2,\"post\":2.5,\"id\":\"door-1\",\"x\":[1]}", true,
        2 * GST_SECOND, 2500 * GST_MSECOND, 0, "door-1" },
    { "{\"pre\":null,\"post\":0}", true, N, 0, 0, "" },
    { "{\"at\":1798963200.25}", true, N, N, JAN3_8H_US + 250000, "" },
    { "{\"at\":1798963200}", true, N, N, JAN3_8H_US, "" },
    { "{\"at\":\"2027-01-03T08:00:00.5Z\"}", true, N, N, JAN3_8H_US + 500000,
        "" },
    { "{\"at\":\"2027-01-03T09:00:00.5+01:00\"}", true, N, N,
        JAN3_8H_US + 500000, "" },
    // The zone of this host is no guess for a sender's clock.
    { "{\"at\":\"2027-01-03T08:00:00\"}", false, N, N, 0, "" },
    { "{\"at\":\"yesterday\"}", false, N, N, 0, "" },
    { "{\"at\":true}", false, N, N, 0, "" },
    // Milliseconds sent as seconds, and numbers past any time.
    { "{\"at\":1798963200000}", false, N, N, 0, "" },
    { "{\"at\":1e308}", false, N, N, 0, "" },
    { "{\"at\":-5}", false, N, N, 0, "" },
    { "{\"pre\":-1}", false, N, N, 0, "" },
    { "{\"pre\":\"2\"}", false, N, N, 0, "" },
    { "{\"pre\":1e308}", false, N, N, 0, "" },
    { "{\"post\":3600.5}", false, N, N, 0, "" },
    { "{\"id\":\"\"}", false, N, N, 0, "" },
    { "{\"id\":\"../etc\"}", false, N, N, 0, "" },
    { "{\"id\":\"a b\"}", false, N, N, 0, "" },
    { "{\"id\":7}", false, N, N, 0, "" },
    { "{\"format\":\"avi\"}", false, N, N, 0, "" },
    { "[1,2]", false, N, N, 0, "" },
    { "\"text\"", false, N, N, 0, "" },
    { "{\"pre\":1,", false, N, N, 0, "" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.payload);
    TriggerRequest r;
    std::string error;
    bool ok = parse_trigger (c.payload, strlen (c.payload), false, &r, &error);
    ASSERT_EQ (ok, c.ok) << error;
    if (!ok) {
      EXPECT_FALSE (error.empty ());
      continue;
    }
    EXPECT_EQ (r.has_pre, c.pre != N);
    if (c.pre != N) {
      EXPECT_EQ (r.pre, c.pre);
    }
    EXPECT_EQ (r.has_post, c.post != N);
    if (c.post != N) {
      EXPECT_EQ (r.post, c.post);
    }
    EXPECT_EQ (r.has_at, c.at_us != 0);
    if (c.at_us != 0) {
      EXPECT_EQ (r.at_us, c.at_us);
    }
    EXPECT_EQ (r.id, c.id);
  }
}

TEST (RecorderRequests, TriggerSourceAndSize)
{
  TriggerRequest r;
  std::string error;
  const std::string named = "{\"source\":\"cam2\",\"format\":\"mp4\"}";
  ASSERT_TRUE (parse_trigger (named.data (), named.size (), true, &r, &error));
  EXPECT_EQ (r.source, "cam2");
  EXPECT_EQ (r.format, "mp4");
  ASSERT_TRUE (parse_trigger ("{}", 2, true, &r, &error));
  EXPECT_EQ (r.source, "all");
  const std::string up = "{\"source\":\"../cam1\"}";
  EXPECT_FALSE (parse_trigger (up.data (), up.size (), true, &r, &error));

  // At the limit it is read; one byte more is refused unread.
  std::string body = "{\"pre\":1,\"pad\":\"";
  body += std::string (MAX_PAYLOAD - body.size () - 2, 'a') + "\"}";
  ASSERT_EQ (body.size (), MAX_PAYLOAD);
  EXPECT_TRUE (parse_trigger (body.data (), body.size (), false, &r, &error))
      << error;
  body.insert (body.size () - 2, "a");
  EXPECT_FALSE (parse_trigger (body.data (), body.size (), false, &r, &error));
  EXPECT_NE (error.find ("64 KiB"), std::string::npos) << error;
}

TEST (RecorderRequests, FileNames)
{
  const std::pair<const char *, bool> cases[] = {
    { "cam1-20270103-080000-1.mkv", true },
    { "door_2.mp4", true },
    { "", false },
    { ".", false },
    { "..", false },
    { "../outside.mkv", false },
    { "a/b.mkv", false },
    { "/etc/passwd", false },
    { ".hidden.mkv", false },
    { "a..mkv", false },
    { "a b.mkv", false },
    { "a\\b.mkv", false },
    { "a%2Fb.mkv", false },
  };
  for (const auto &c : cases)
    EXPECT_EQ (valid_file_name (c.first), c.second) << c.first;
  EXPECT_TRUE (valid_file_name (std::string (255, 'a')));
  EXPECT_FALSE (valid_file_name (std::string (256, 'a')));
}

TEST (RecorderRequests, Secrets)
{
  EXPECT_TRUE (same_secret ("t0k3n", "t0k3n"));
  EXPECT_FALSE (same_secret ("t0k3n", "t0k3m"));
  EXPECT_FALSE (same_secret ("t0k3n", "x0k3n"));
  EXPECT_FALSE (same_secret ("t0k3n", "t0k3"));
  EXPECT_FALSE (same_secret ("t0k3", "t0k3n"));
  EXPECT_FALSE (same_secret ("", "t"));
  // A NUL inside does not end the comparison.
  EXPECT_FALSE (same_secret (std::string ("ab\0c", 4),
      std::string ("ab\0d", 4)));
}

TEST (RecorderRequests, Addresses)
{
  for (const char *a : { "127.0.0.1", "127.1.2.3", "::1" })
    EXPECT_TRUE (is_loopback_address (a)) << a;
  for (const char *a : { "0.0.0.0", "::", "192.168.1.10", "localhost", "" })
    EXPECT_FALSE (is_loopback_address (a)) << a;
}

TEST (RecorderRequests, SignInGoesOnlyToThisServer)
{
  const std::pair<const char *, const char *> cases[] = {
    { "/", "/" },
    { "/watch?source=cam1&start=-10", "/watch?source=cam1&start=-10" },
    { "/web/app.js", "/web/app.js" },
    { nullptr, "/" },
    { "", "/" },
    { "watch", "/" },
    { "//evil.example/", "/" },
    { "/\\evil.example/", "/" },
    { "http://evil.example/", "/" },
    { "https:evil.example", "/" },
    { "javascript:alert(1)", "/" },
    { "/a\r\nSet-Cookie: x=1", "/" },
    { "/a b", "/" },
    { "/\xc3\xa9", "/" },
  };
  for (const auto &c : cases)
    EXPECT_EQ (local_path (c.first), c.second)
        << (c.first != nullptr ? c.first : "(null)");
}

TEST (RecorderRequests, SessionCookies)
{
  EXPECT_EQ (session_of_cookies (nullptr), "");
  EXPECT_EQ (session_of_cookies (""), "");
  EXPECT_EQ (session_of_cookies ("cache-recorder-session=ab12"), "ab12");
  EXPECT_EQ (session_of_cookies ("a=1; cache-recorder-session=ab12; b=2"),
      "ab12");
  EXPECT_EQ (session_of_cookies ("xcache-recorder-session=ab12"), "");
}

TEST (RecorderRequests, Sessions)
{
  Sessions sessions (3);
  std::string a = sessions.open ();
  std::string b = sessions.open ();
  ASSERT_EQ (a.size (), 64u);
  EXPECT_EQ (a.find_first_not_of ("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE (a, b);
  EXPECT_TRUE (sessions.valid (a));
  EXPECT_TRUE (sessions.valid (b));
  for (const std::string &wrong : { std::string (), a.substr (0, 63), a + "0",
           std::string (64, '0'), a.substr (0, 63) + "x" })
    EXPECT_FALSE (sessions.valid (wrong)) << wrong;
  sessions.close (a);
  EXPECT_FALSE (sessions.valid (a));
  EXPECT_TRUE (sessions.valid (b));

  // Bounded: the oldest goes first.
  std::string c = sessions.open ();
  std::string d = sessions.open ();
  EXPECT_EQ (sessions.size (), 3u);
  std::string e = sessions.open ();
  EXPECT_EQ (sessions.size (), 3u);
  EXPECT_FALSE (sessions.valid (b));
  for (auto &id : { c, d, e })
    EXPECT_TRUE (sessions.valid (id));

  // Expired sessions open nothing.
  Sessions brief (8, 20 * G_TIME_SPAN_MILLISECOND);
  std::string f = brief.open ();
  EXPECT_TRUE (brief.valid (f));
  g_usleep (60 * G_TIME_SPAN_MILLISECOND);
  EXPECT_FALSE (brief.valid (f));
  EXPECT_EQ (brief.size (), 0u);
}

TEST (RecorderRequests, BrokerUrls)
{
  struct
  {
    const char *url;
    bool ok;
    const char *host;
    int port;
    bool tls;
  } cases[] = {
    { "mqtt://127.0.0.1:1884", true, "127.0.0.1", 1884, false },
    { "mqtt://broker", true, "broker", 1883, false },
    { "mqtts://broker.example", true, "broker.example", 8883, true },
    { "mqtt://user@broker:1", true, "broker", 1, false },
    { "mqtt://user:secret@broker", false, "", 0, false },
    { "http://broker", false, "", 0, false },
    { "mqtt://", false, "", 0, false },
    { "mqtt://broker/topic", false, "", 0, false },
    { "broker:1883", false, "", 0, false },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.url);
    std::string host, error;
    int port = 0;
    bool tls = false;
    ASSERT_EQ (parse_mqtt_url (c.url, &host, &port, &tls, &error), c.ok)
        << error;
    if (!c.ok) {
      // Never the password itself in the message.
      EXPECT_EQ (error.find ("secret"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ (host, c.host);
    EXPECT_EQ (port, c.port);
    EXPECT_EQ (tls, c.tls);
  }
}

TEST (RecorderRequests, TopicPrefixes)
{
  for (const char *p : { "cache-recorder", "home/garage", "a" })
    EXPECT_TRUE (valid_topic_prefix (p)) << p;
  for (const char *p : { "", "a/+", "#", "a/#", "/a", "a/", "a//b" })
    EXPECT_FALSE (valid_topic_prefix (p)) << p;
}

} // namespace
