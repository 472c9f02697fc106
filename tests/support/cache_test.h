// SPDX-License-Identifier: LicenseRef-Proprietary
// Shared test support: the fixture every cache test derives from, capture of
// GLib warnings and GStreamer debug messages, and small helpers.
//
// Every test case runs in a process of its own (see test_main.cpp), with
// the plugin registered statically. The fixture checks at the end of every
// test that the cache holds no bytes and hands none out, and that no GLib
// warning or critical was logged that the test did not claim.
#pragma once

#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>

#include "gstcache-private.h"

namespace cachetest {

// Records GLib log messages (all domains) and GStreamer debug messages.
class LogCapture
{
public:
  static LogCapture &get ();

  // Installs the handlers; called once per process before gst_init.
  void install ();
  // Adds the GStreamer debug log function; called once after gst_init.
  void install_gst ();

  // Claims the unclaimed GLib messages of the given level whose text
  // contains the substring and returns how many there were.
  int take_glib (GLogLevelFlags level, const std::string &substring);
  // Counts GLib messages of the level containing the substring (claimed or
  // not), without claiming them.
  int count_glib (GLogLevelFlags level, const std::string &substring);
  // Like count_glib, also matching the log domain ("" for none).
  int count_glib_in (const std::string &domain, GLogLevelFlags level,
      const std::string &substring);

  // Counts GStreamer debug messages of a category (exact name, or "" for
  // any) at exactly the given level whose text contains the substring.
  int count_gst (const std::string &category, GstDebugLevel level,
      const std::string &substring);
  // Like count_gst, also matching the function that logged the message.
  int count_gst_in (const std::string &category, GstDebugLevel level,
      const std::string &function, const std::string &substring);
  void clear_gst ();

  // Reports every unclaimed GLib warning or critical as a test failure and
  // forgets all records.
  void check_unexpected ();
};

inline LogCapture &
logs ()
{
  return LogCapture::get ();
}

// Raises the debug threshold of the library's categories for one test; the
// messages then reach LogCapture (and stderr only when GST_DEBUG is set).
void set_cache_debug_level (GstDebugLevel level);

// A signal connection that is disconnected when it goes out of scope.
class ScopedSignal
{
public:
  ScopedSignal (gpointer instance, const char *signal, GCallback cb,
      gpointer data);
  ~ScopedSignal ();
  ScopedSignal (const ScopedSignal &) = delete;
  ScopedSignal &operator= (const ScopedSignal &) = delete;

private:
  gpointer instance_;
  gulong id_;
};

// Polls pred every millisecond until it holds or the timeout passes.
bool wait_until (const std::function<bool ()> &pred,
    std::chrono::milliseconds timeout = std::chrono::seconds (10));

// The base fixture: holds the cache instance for the test.
class CacheTest : public ::testing::Test
{
protected:
  void SetUp () override;
  void TearDown () override;

  GstCacheClass *ops () const { return GST_CACHE_GET_CLASS (cache); }
  guint cache_size () const;
  guint usage_bytes () const;

  // The number of buffers and the bytes stored under a key (0 when the key
  // has no format).
  guint stored_buffers (gulong key);
  guint stored_bytes (gulong key);
  // A counter of the format of key, read under its lock (0 without one).
  guint format_counter (gulong key, guint GstCacheFormat::*counter);

  // Empties the cache's formats table, as a finished application would
  // leave it, so that the stored bytes must come back to 0.
  void drop_all_formats ();

  GstCache *cache = nullptr;
};

// A fixture that holds the format of key 1 for the test, as its writer
// would, under a "max-size" far above what such a test stores: nothing is
// pruned.
class FormatTest : public CacheTest
{
protected:
  void SetUp () override;
  void TearDown () override;

  GstCacheFormat *format = nullptr;
};

// Buffers and memories with known content. The pattern of a seed differs
// from byte to byte and from seed to seed, so a misplaced or stale byte
// shows.

// A buffer without memory at pts; a delta unit when delta is set.
GstBuffer *empty_buffer (GstClockTime pts, bool delta = false);
// A buffer at pts that takes over the given memories.
GstBuffer *buffer_of (GstClockTime pts,
    std::initializer_list<GstMemory *> mems);
// A block of the "CacheMemory" allocator holding the pattern of seed.
GstMemory *cache_memory (gsize size, guint seed);
// System memory holding the pattern of seed.
GstMemory *system_memory (gsize size, guint seed);
void fill_pattern (GstMemory *mem, guint seed);
// Whether mem maps to exactly size bytes of the pattern of seed.
bool holds_pattern (GstMemory *mem, guint seed, gsize size);
// Whether size bytes at data are the pattern of seed.
bool bytes_hold_pattern (const guint8 *data, gsize size, guint seed);
// The mapped bytes of mem, or "(unmappable)".
std::string bytes_of (GstMemory *mem);

// A fresh directory below the temporary folder, removed with the object;
// removing it fails the test if anything left a name in it.
class TempDir
{
public:
  explicit TempDir (const char *prefix = "cachetest");
  ~TempDir ();
  TempDir (const TempDir &) = delete;
  TempDir &operator= (const TempDir &) = delete;

  const char *path () const { return path_.c_str (); }

private:
  std::string path_;
};

// A new element of the factory that is not floating, or nullptr (and a
// failed test) if the factory makes none.
GstElement *new_element (const char *factory);

// A harness around a new cachesink that writes to key and, when bus is
// given, posts its messages there; nullptr (and a failed test) if the
// element cannot be made. GstBaseSink starts the element, and so takes the
// format, on the way from NULL to READY.
GstHarness *sink_harness (gulong key, GstBus *bus = nullptr);

} // namespace cachetest

// A pipeline that is stopped (set to NULL) and released when its
// g_autoptr goes out of scope, so that a failed assertion does not also
// dispose of a running pipeline.
typedef GstElement CacheTestPipeline;

static inline void
cache_test_pipeline_stop (CacheTestPipeline *pipeline)
{
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
}

G_DEFINE_AUTOPTR_CLEANUP_FUNC (CacheTestPipeline, cache_test_pipeline_stop)
