// SPDX-License-Identifier: LicenseRef-Proprietary
#include "cache_test.h"

#include "gstcachememory-private.h"
#include "gstcachememory.h"
#include "gstcacheutils.h"

#include <glib/gstdio.h>

#include <errno.h>

#include <mutex>
#include <thread>
#include <vector>

namespace cachetest {

namespace {

// A GLib message of warning level or worse. It starts unclaimed, take_glib marks it as expected by
// the test, and check_unexpected reports those still unclaimed.
struct GlibRecord
{
  std::string domain;
  GLogLevelFlags level;
  std::string message;
  bool claimed;
};

struct GstRecord
{
  std::string category;
  GstDebugLevel level;
  std::string function;
  std::string message;
};

// Guards both lists below: messages can be logged from whichever thread is running, such as the
// cache's worker, while the test counts them.
std::mutex records_mutex;
std::vector<GlibRecord> glib_records;
std::vector<GstRecord> gst_records;

void
glib_handler (const gchar *domain, GLogLevelFlags level, const gchar *message,
    gpointer)
{
  // Strips the fatal and recursion flags, because the lookups compare levels with ==. A critical
  // logged with G_LOG_FLAG_FATAL is thus stored as plain G_LOG_LEVEL_CRITICAL and still matches.
  GLogLevelFlags plain = (GLogLevelFlags) (level & G_LOG_LEVEL_MASK);
  if (plain &
      (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
    // The lock ends with this block, before the message is passed on to GLib's default handler,
    // which may abort on a fatal one.
    std::lock_guard<std::mutex> guard (records_mutex);
    glib_records.push_back ({ domain ? domain : "", plain, message, false });
  }
  // Keep the message visible in the test's output.
  g_log_default_handler (domain, level, message, NULL);
}

void
gst_log_function (GstDebugCategory *category, GstDebugLevel level,
    const gchar *, const gchar *function, gint, GObject *,
    GstDebugMessage *message, gpointer)
{
  // The text is formatted before the lock is taken, so that the work done for it does not run
  // under the mutex.
  const gchar *text = gst_debug_message_get (message);
  std::lock_guard<std::mutex> guard (records_mutex);
  gst_records.push_back ({ gst_debug_category_get_name (category), level,
      function ? function : "", text ? text : "" });
}

} // namespace

LogCapture &
LogCapture::get ()
{
  static LogCapture instance;
  return instance;
}

void
LogCapture::install ()
{
  g_log_set_default_handler (glib_handler, NULL);
  // GLib's and GObject's own domains may already have handlers of their
  // own; route them here too.
  for (const char *domain : { "GLib", "GLib-GObject", "GStreamer" })
    g_log_set_handler (domain,
        (GLogLevelFlags) (G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
            G_LOG_FLAG_RECURSION),
        glib_handler, NULL);
}

void
LogCapture::install_gst ()
{
  gst_debug_add_log_function (gst_log_function, NULL, NULL);
}

int
LogCapture::take_glib (GLogLevelFlags level, const std::string &substring)
{
  std::lock_guard<std::mutex> guard (records_mutex);
  int n = 0;
  for (auto &r : glib_records) {
    // A message can be claimed once: with two matching criticals, the first call returns 2 and the
    // same call repeated returns 0. An empty substring matches any text.
    if (!r.claimed && r.level == level &&
        r.message.find (substring) != std::string::npos) {
      r.claimed = true;
      n++;
    }
  }
  return n;
}

int
LogCapture::count_glib (GLogLevelFlags level, const std::string &substring)
{
  std::lock_guard<std::mutex> guard (records_mutex);
  int n = 0;
  for (auto &r : glib_records)
    if (r.level == level && r.message.find (substring) != std::string::npos)
      n++;
  return n;
}

int
LogCapture::count_glib_in (const std::string &domain, GLogLevelFlags level,
    const std::string &substring)
{
  std::lock_guard<std::mutex> guard (records_mutex);
  int n = 0;
  for (auto &r : glib_records)
    if (r.domain == domain && r.level == level &&
        r.message.find (substring) != std::string::npos)
      n++;
  return n;
}

int
LogCapture::count_gst (const std::string &category, GstDebugLevel level,
    const std::string &substring)
{
  return count_gst_in (category, level, "", substring);
}

int
LogCapture::count_gst_in (const std::string &category, GstDebugLevel level,
    const std::string &function, const std::string &substring)
{
  std::lock_guard<std::mutex> guard (records_mutex);
  int n = 0;
  for (auto &r : gst_records) {
    // An empty category or function matches any, which is how count_gst leaves the function open.
    // The level must be equal, so asking for warnings does not count errors.
    if ((category.empty () || r.category == category) && r.level == level &&
        (function.empty () || r.function == function) &&
        r.message.find (substring) != std::string::npos)
      n++;
  }
  return n;
}

void
LogCapture::clear_gst ()
{
  std::lock_guard<std::mutex> guard (records_mutex);
  gst_records.clear ();
}

void
LogCapture::check_unexpected ()
{
  std::vector<GlibRecord> records;
  {
    std::lock_guard<std::mutex> guard (records_mutex);
    // Takes the records out under the lock and reports them after releasing it. The mutex is not
    // recursive, so a message logged during the reporting would otherwise deadlock in
    // glib_handler.
    records.swap (glib_records);
    gst_records.clear ();
  }
  for (auto &r : records) {
    if (!r.claimed)
      ADD_FAILURE () << "unexpected GLib "
                     << (r.level == G_LOG_LEVEL_WARNING ? "warning"
                                                        : "critical")
                     << " [" << r.domain << "]: " << r.message;
  }
}

void
set_cache_debug_level (GstDebugLevel level)
{
  gst_debug_set_threshold_for_name ("cache*", level);
}

// No reference to the instance is taken, so it must outlive this object, whose destructor still
// uses it.
ScopedSignal::ScopedSignal (gpointer instance, const char *signal, GCallback cb,
    gpointer data)
    : instance_ (instance), id_ (g_signal_connect (instance, signal, cb, data))
{
}

ScopedSignal::~ScopedSignal ()
{
  g_signal_handler_disconnect (instance_, id_);
}

bool
wait_until (const std::function<bool ()> &pred,
    std::chrono::milliseconds timeout)
{
  auto deadline = std::chrono::steady_clock::now () + timeout;
  // The predicate runs on the calling thread, without any lock, and at least once even with a zero
  // timeout. As it is tested before the deadline, a condition that came true during the last sleep
  // still counts.
  while (!pred ()) {
    if (std::chrono::steady_clock::now () > deadline)
      return false;
    std::this_thread::sleep_for (std::chrono::milliseconds (1));
  }
  return true;
}

void
CacheTest::SetUp ()
{
  cache = gst_cache_get_instance ();
}

void
CacheTest::drop_all_formats ()
{
  // The lock keeps other threads out while the table is emptied. The table itself stays in place,
  // and may not exist at all.
  gstcache::MutexLock guard (&cache->lock);
  if (cache->formats)
    g_hash_table_remove_all (cache->formats);
}

void
CacheTest::TearDown ()
{
  // Slots prepared for this test's writer are ready before it ends: the
  // worker logs, into what the test is about to tear down.
  gst_cache_memory_wait_prepared ();
  drop_all_formats ();
  // The counters are read after the formats are dropped and before the cache is released. The log
  // check follows, so that messages logged while dropping are reported too. EXPECT rather than
  // ASSERT lets the remaining cleanup run after a mismatch.
  EXPECT_EQ (cache_size (), 0u) << "cache memory leaked or miscounted";
  EXPECT_EQ (usage_bytes (), 0u) << "hand-outs leaked or miscounted";
  logs ().check_unexpected ();
  g_object_unref (cache);
  cache = nullptr;
}

guint
CacheTest::format_counter (gulong key, guint GstCacheFormat::*counter)
{
  g_autoptr (GstCacheFormat) format = ops ()->get_format (cache, key, NULL);
  // A missing format and one whose counter is 0 both give 0, so callers cannot tell them apart.
  if (format == NULL)
    return 0;
  // Declared after the format's g_autoptr and so destroyed before it: the lock is released while
  // the reference still keeps the format alive.
  gstcache::MutexLock guard (&format->lock);
  return format->*counter;
}

guint
CacheTest::stored_buffers (gulong key)
{
  return format_counter (key, &GstCacheFormat::n_buffers);
}

guint
CacheTest::stored_bytes (gulong key)
{
  return format_counter (key, &GstCacheFormat::size);
}

guint
CacheTest::cache_size () const
{
  return gstcache::atomic_get (&cache->size);
}

guint
CacheTest::usage_bytes () const
{
  return gstcache::atomic_get (&cache->usage_bytes);
}

void
FormatTest::SetUp ()
{
  CacheTest::SetUp ();
  g_object_set (cache, "max-size", 1u << 30, NULL);
  format = ops ()->create_format (cache, 1);
}

void
FormatTest::TearDown ()
{
  // This reference must go before the base class empties the table and expects the stored bytes to
  // be 0.
  if (format)
    gst_cache_format_unref (format);
  format = nullptr;
  CacheTest::TearDown ();
}

namespace {

guint8
pattern_byte (guint seed, gsize i)
{
  // The product i * 7 repeats modulo 256 every 256 bytes; the shift adds one more every 512. With
  // seed 1, byte 0 is 131, byte 1 is 138, byte 256 is 131 again, and byte 512 is 132. Seeds that
  // differ by a multiple of 256 give the same pattern.
  return (guint8) (seed * 131u + i * 7u + (i >> 9));
}

} // namespace

GstBuffer *
empty_buffer (GstClockTime pts, bool delta)
{
  GstBuffer *buf = gst_buffer_new ();
  GST_BUFFER_PTS (buf) = pts;
  if (delta)
    GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
  return buf;
}

GstBuffer *
buffer_of (GstClockTime pts, std::initializer_list<GstMemory *> mems)
{
  GstBuffer *buf = empty_buffer (pts);
  for (GstMemory *m : mems)
    gst_buffer_append_memory (buf, m);
  return buf;
}

void
fill_pattern (GstMemory *mem, guint seed)
{
  GstMapInfo map;
  // ASSERT_TRUE returns from this function alone, so a caller goes on with the unfilled memory
  // after the failure is recorded.
  ASSERT_TRUE (gst_memory_map (mem, &map, GST_MAP_WRITE));
  for (gsize i = 0; i < map.size; i++)
    map.data[i] = pattern_byte (seed, i);
  gst_memory_unmap (mem, &map);
}

GstMemory *
cache_memory (gsize size, guint seed)
{
  // The allocator must be registered by now. The lookup returns a reference, which can be dropped
  // after the allocation because the memory holds its own.
  GstAllocator *alloc = gst_allocator_find (GST_CACHE_MEMORY_ALLOCATOR_NAME);
  GstMemory *mem = gst_allocator_alloc (alloc, size, NULL);
  gst_object_unref (alloc);
  fill_pattern (mem, seed);
  return mem;
}

GstMemory *
system_memory (gsize size, guint seed)
{
  GstMemory *mem = gst_allocator_alloc (NULL, size, NULL);
  fill_pattern (mem, seed);
  return mem;
}

bool
bytes_hold_pattern (const guint8 *data, gsize size, guint seed)
{
  for (gsize i = 0; i < size; i++)
    if (data[i] != pattern_byte (seed, i))
      return false;
  return true;
}

bool
holds_pattern (GstMemory *mem, guint seed, gsize size)
{
  GstMapInfo map;
  if (!gst_memory_map (mem, &map, GST_MAP_READ))
    return false;
  // The size is compared first, so a mapping shorter than expected is not read past its end.
  const bool ok = map.size == size && bytes_hold_pattern (map.data, size, seed);
  gst_memory_unmap (mem, &map);
  return ok;
}

std::string
bytes_of (GstMemory *mem)
{
  GstMapInfo map;
  if (!gst_memory_map (mem, &map, GST_MAP_READ))
    return "(unmappable)";
  // The explicit length keeps zero bytes in the string instead of ending it at the first one.
  std::string out ((const char *) map.data, map.size);
  gst_memory_unmap (mem, &map);
  return out;
}

TempDir::TempDir (const char *prefix)
{
  g_autofree gchar *tmpl = g_strconcat (prefix, "-XXXXXX", NULL);
  g_autoptr (GError) error = NULL;
  g_autofree gchar *path = g_dir_make_tmp (tmpl, &error);
  // The streamed message is evaluated only on failure, when error is set; on success error is
  // still NULL.
  EXPECT_NE (path, nullptr) << error->message;
  path_ = path ? path : "";
}

TempDir::~TempDir ()
{
  // An empty path means the directory could not be made, which the constructor has already
  // reported.
  if (path_.empty ())
    return;
  EXPECT_EQ (g_rmdir (path_.c_str ()), 0)
      << path_ << ": " << g_strerror (errno);
}

GstElement *
new_element (const char *factory)
{
  GstElement *element = gst_element_factory_make (factory, NULL);
  EXPECT_NE (element, nullptr) << factory;
  if (element)
    gst_object_ref_sink (element);
  return element;
}

GstHarness *
sink_harness (gulong key, GstBus *bus)
{
  // Holds the reference from new_element until return; the harness takes its own, so the element
  // lives on with it.
  g_autoptr (GstElement) sink = new_element ("cachesink");
  if (!sink)
    return nullptr;
  // The key and the bus have to be set before the harness is made, because that starts the
  // element: it takes its format then, and may already post messages.
  g_object_set (sink, "key", key, NULL);
  if (bus)
    gst_element_set_bus (sink, bus);
  GstHarness *h = gst_harness_new_with_element (sink, "sink", NULL);
  EXPECT_NE (h, nullptr);
  return h;
}

} // namespace cachetest
