// SPDX-License-Identifier: LicenseRef-Proprietary
// The RTSP service of cache-recorder: every source at rtsp://HOST:PORT/NAME,
// read live from the cache by one reader of its own per client, or
// time-shifted with "?start=-SECONDS".
#pragma once

#include "recorder-pipelines.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace recorder {

// "start=-10", "start=-2.5s": how far back a client asked to start. False
// for a query that names no such start; *shift 0 for a query without one.
bool parse_time_shift (const char *query, GstClockTime *shift);

class RtspService
{
public:
  RtspService () = default;
  ~RtspService ();
  RtspService (const RtspService &) = delete;
  RtspService &operator= (const RtspService &) = delete;

  // Serves each writer under its name on the default main context. say
  // gets one line per client event on the main thread.
  bool start (guint port, const std::vector<std::string> &names,
      const std::vector<const Writer *> &writers,
      std::function<void (const std::string &)> say, GError **error);
  // Disconnects every client; their readers are released.
  void stop ();
  int clients () const { return clients_.load (); }
  int readers () const { return readers_.load (); }

  // For the readers of the media pipelines (any thread).
  void tell (std::string line);
  void reader_added () { readers_++; }
  void reader_released () { readers_--; }
  int next_reader () { return ++reader_count_; }

private:
  static void on_client_connected (GstRTSPServer *server, GstRTSPClient *client,
      gpointer data);
  static void on_client_closed (GstRTSPClient *client, gpointer data);
  static gboolean on_drain (gpointer data);

  GstRTSPServer *server_ = nullptr;
  guint source_ = 0;
  guint drain_source_ = 0;
  std::mutex mutex_;
  std::deque<std::string> lines_; // with mutex_
  std::function<void (const std::string &)> say_;
  std::atomic<int> clients_ { 0 };
  std::atomic<int> readers_ { 0 };
  std::atomic<int> reader_count_ { 0 };
};

} // namespace recorder
