// SPDX-License-Identifier: LicenseRef-Proprietary
// The cache object, its formats and the size accounting helpers.
#include "cache_test.h"

#include "gstcachememory.h"
#include "gstcacheutils.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace cachetest;

namespace {

// Checks the cache through its public functions, its class table (reached with ops ()) and its
// GObject properties and signals, comparing reference counts, table sizes and log messages with
// exact expected values. The fixture holds one reference to the cache, and tests drop the formats
// they take, because a reference left over keeps a format in use and changes what eviction and
// pruning may remove. Blocking lookups run on a second thread that the test wakes and joins.
// KeyRecorder notes which keys "entry-removed" reports, while the later SignalHandlerTest cases
// call back into the elements and the cache from such handlers, to show that no lock needed there
// is held during emission.
struct KeyRecorder
{
  std::vector<gulong> keys;

  static void on_removed (GstCache *, gulong key, gpointer data)
  {
    static_cast<KeyRecorder *> (data)->keys.push_back (key);
  }
};

class CoreTest : public CacheTest
{
protected:
  // Returns a reference that the caller must drop. The table keeps one of its own, so a format
  // with no other user stays stored with a count of 1.
  GstCacheFormat *create (gulong key)
  {
    return ops ()->create_format (cache, key);
  }
};

} // namespace

TEST_F (CoreTest, PropertiesHaveTheirDefaults)
{
  guint max_size = 0, threshold = 0;
  g_autofree gchar *directory = NULL;
  g_object_get (cache, "max-size", &max_size, "threshold", &threshold,
      "directory", &directory, NULL);
  EXPECT_EQ (max_size, 20971520u);
  EXPECT_EQ (threshold, 9437184u);
  EXPECT_STREQ (directory, "/tmp");

  // Starts at 1 so that an emission that leaves the return value unwritten cannot pass for a usage
  // of 0.
  guint usage = 1;
  g_signal_emit_by_name (cache, "get-usage-bytes", &usage);
  EXPECT_EQ (usage, 0u);
}

TEST_F (CoreTest, EveryInstanceCallAddsOneReferenceToTheSameObject)
{
  // The count is compared with its value at this point, since the fixture and the module already
  // hold references.
  guint before = G_OBJECT (cache)->ref_count;
  GstCache *a = gst_cache_get_instance ();
  GstCache *b = gst_cache_get_instance ();
  EXPECT_EQ (a, cache);
  EXPECT_EQ (b, cache);
  EXPECT_EQ (G_OBJECT (cache)->ref_count, before + 2);
  g_object_unref (a);
  g_object_unref (b);
  EXPECT_EQ (G_OBJECT (cache)->ref_count, before);
}

TEST_F (CoreTest,
    DisposeEmitsEntryRemovedPerKeyAndRacingFirstCallsMakeOneInstance)
{
  // Dropping the caller's reference at once leaves the three formats owned by the table alone,
  // ready for the dispose below to remove.
  for (gulong key : { 7ul, 8ul, 9ul })
    gst_cache_format_unref (create (key));

  KeyRecorder removed;
  GstCache *old = cache;
  // Disposing a GObject also drops its signal handlers.
  g_signal_connect (old, "entry-removed", G_CALLBACK (KeyRecorder::on_removed),
      &removed);
  // Runs dispose while the fixture's reference still keeps the object's memory. The old address
  // therefore cannot be reused, and comparing it with the fresh instance further down is
  // meaningful.
  g_object_run_dispose (G_OBJECT (old));

  // The order in which dispose reports the keys is not part of the expectation, so they are sorted
  // before the comparison.
  std::sort (removed.keys.begin (), removed.keys.end ());
  EXPECT_EQ (removed.keys, (std::vector<gulong> { 7, 8, 9 }));

  // The disposed instance is forgotten: racing first calls now agree on one
  // fresh instance.
  constexpr int kThreads = 16;
  std::vector<GstCache *> got (kThreads, nullptr);
  std::atomic<int> ready { 0 };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back ([&, i] {
      ready++;
      // Each thread spins until all 16 have started, so that the calls overlap instead of running
      // one after the other.
      while (ready.load () < kThreads) {
      }
      // Each thread writes only its own element of a vector that is already full size, so no lock
      // is needed; the joins come before the first read.
      got[i] = gst_cache_get_instance ();
    });
  }
  for (auto &t : threads)
    t.join ();

  GstCache *fresh = got[0];
  ASSERT_NE (fresh, nullptr);
  EXPECT_NE (fresh, old);
  for (GstCache *c : got)
    EXPECT_EQ (c, fresh);
  // One reference kept by the module, one per caller.
  EXPECT_EQ (G_OBJECT (fresh)->ref_count, (guint) kThreads + 1);
  // Starts at 1 because the reference in got[0] is kept for the fixture. Of the 17 references 15
  // go, leaving the module's and the one TearDown expects to own.
  for (int i = 1; i < kThreads; i++)
    g_object_unref (got[i]);

  // Hand the fresh instance to the fixture so that its checks apply to it.
  g_object_unref (old);
  cache = fresh;
}

// A host that disposes of the cache and makes a new instance: cache memory
// counts in the new one from then on (and is pruned within its
// "max-size"), while a block counted in the old one leaves the old one.
TEST_F (CoreTest, AllocationsCountInTheCurrentInstanceAfterADispose)
{
  const guint page = gst_cache_page_size ();
  GstMemory *before = gst_cache_memory_alloc (page);
  ASSERT_NE (before, nullptr);
  GstCache *old = cache;
  ASSERT_EQ (cache_size (), page);
  g_object_run_dispose (G_OBJECT (old));
  cache = gst_cache_get_instance ();
  ASSERT_NE (cache, old);

  g_object_set (cache, "max-size", 2 * page, NULL);
  GstCacheFormat *format = create (5);
  for (int i = 0; i < 10; i++) {
    g_autoptr (GstBuffer) buf = gst_buffer_new ();
    GstMemory *mem = gst_cache_memory_alloc (page);
    ASSERT_NE (mem, nullptr);
    gst_buffer_append_memory (buf, mem);
    GST_BUFFER_PTS (buf) = (GstClockTime) (i + 1) * GST_SECOND;
    ASSERT_TRUE (ops ()->put_buffer (cache, format, buf));
    EXPECT_LE (cache_size (), 2 * page) << "buffer " << i;
  }
  EXPECT_EQ (cache_size (), 2 * page);
  EXPECT_EQ (stored_buffers (5), 2u);
  gst_cache_format_unref (format);

  // The block from before leaves the size it was counted in.
  gst_memory_unref (before);
  EXPECT_EQ (gstcache::atomic_get (&old->size), 0u);
  EXPECT_EQ (cache_size (), 2 * page);
  g_object_unref (old);
  g_object_set (cache, "max-size", GST_CACHE_DEFAULT_MAX_SIZE, NULL);
  logs ().take_glib (G_LOG_LEVEL_WARNING, "forcing removal of data");
}

TEST_F (CoreTest, SettingMaxSizeRunsThePruningEntryPoint)
{
  // The runner leaves the library's categories at WARNING unless GST_DEBUG is set, so the debug
  // messages counted below would not reach the log capture without this.
  set_cache_debug_level (GST_LEVEL_DEBUG);
  logs ().clear_gst ();
  g_object_set (cache, "max-size", 1234567u, NULL);
  EXPECT_GE (logs ().count_gst_in ("cache", GST_LEVEL_DEBUG, "add_size",
                 "size "),
      1);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_DEBUG,
                 "set new max_size 1234567"),
      1);

  // "threshold" is only stored: it does not enter the pruning pass.
  logs ().clear_gst ();
  g_object_set (cache, "threshold", 42u, NULL);
  guint threshold = 0;
  g_object_get (cache, "threshold", &threshold, NULL);
  EXPECT_EQ (threshold, 42u);
  EXPECT_EQ (logs ().count_gst_in ("cache", GST_LEVEL_DEBUG, "add_size", ""),
      0);
}

TEST_F (CoreTest, CreateFormatReusesTheKeyAndCountsReferences)
{
  GstCacheFormat *a = create (5);
  // One reference belongs to the table and one to the caller. Each further create or lookup of key
  // 5 adds one, giving 3 and then 4.
  EXPECT_EQ (GST_CACHE_FORMAT_REFCOUNT_VALUE (a), 2);
  GstCacheFormat *b = create (5);
  EXPECT_EQ (a, b);
  EXPECT_EQ (GST_CACHE_FORMAT_REFCOUNT_VALUE (a), 3);
  GstCacheFormat *c = ops ()->get_format (cache, 5, NULL);
  EXPECT_EQ (c, a);
  EXPECT_EQ (GST_CACHE_FORMAT_REFCOUNT_VALUE (a), 4);
  EXPECT_EQ (a->key, 5ul);
  EXPECT_EQ (a->cache, cache);

  for (GstCacheFormat *f : { a, b, c })
    gst_cache_format_unref (f);
  // Reading a is still valid after the three unrefs because the table's own reference keeps the
  // format alive.
  EXPECT_EQ (GST_CACHE_FORMAT_REFCOUNT_VALUE (a), 1);
}

TEST_F (CoreTest, FullTableWithOneUsedFormatGrowsPastTheLimit)
{
  // Holding key 1 makes this a table of 100 formats with 99 unused. A single one in use is enough
  // to stop eviction, so key 101 is added as the 101st entry and nothing is reported as removed.
  g_autoptr (GstCacheFormat) used = create (1);
  for (gulong key = 2; key <= 100; key++)
    gst_cache_format_unref (create (key));

  KeyRecorder removed;
  ScopedSignal s (cache, "entry-removed", G_CALLBACK (KeyRecorder::on_removed),
      &removed);
  gst_cache_format_unref (create (101));

  EXPECT_TRUE (removed.keys.empty ());
  EXPECT_EQ (g_hash_table_size (cache->formats), 101u);
}

TEST_F (CoreTest, FullTableOfUnusedFormatsEvictsTheOneWithFewestBuffers)
{
  for (gulong key = 1; key <= 100; key++) {
    GstCacheFormat *f = create (key);
    // Only the counter matters to the eviction rule.
    g_mutex_lock (&f->lock);
    // Key 42 is the only one with 0 buffers against 3 elsewhere, so the choice does not depend on
    // the order in which the table is walked.
    f->n_buffers = key == 42 ? 0 : 3;
    g_mutex_unlock (&f->lock);
    gst_cache_format_unref (f);
  }

  KeyRecorder removed;
  ScopedSignal s (cache, "entry-removed", G_CALLBACK (KeyRecorder::on_removed),
      &removed);
  g_autoptr (GstCacheFormat) f = create (1000);

  EXPECT_EQ (removed.keys, (std::vector<gulong> { 42 }));
  // Key 42 leaves and key 1000 enters: 100 - 1 + 1 = 100.
  EXPECT_EQ (g_hash_table_size (cache->formats), 100u);
  EXPECT_EQ (ops ()->get_format (cache, 42, NULL), nullptr);

  // The faked counters must not reach the fixture's accounting checks.
  for (gulong key = 1; key <= 100; key++) {
    GstCacheFormat *g = ops ()->get_format (cache, key, NULL);
    // The evicted key 42 gives NULL here, so the result must be tested before use.
    if (g) {
      g->n_buffers = 0;
      gst_cache_format_unref (g);
    }
  }
}

TEST_F (CoreTest, GetFormatWithoutWakeupNeverWaits)
{
  // Passing NULL for the wakeup flag selects a plain lookup. If it waited, nothing would ever
  // create key 77 and the case would run into the runner's time-out.
  EXPECT_EQ (ops ()->get_format (cache, 77, NULL), nullptr);
}

TEST_F (CoreTest, GetFormatWaitsUntilAnotherThreadCreatesTheKey)
{
  gboolean wakeup = FALSE;
  g_autoptr (GstCacheFormat) got = NULL;
  std::atomic<bool> done { false };
  std::thread reader ([&] {
    got = ops ()->get_format (cache, 12, &wakeup);
    done = true;
  });
  // The reader must still be waiting while the key does not exist.
  std::this_thread::sleep_for (std::chrono::milliseconds (50));
  // A reader thread that has not started yet also leaves done false, so a slow machine cannot fail
  // this check; the sleep only gives a wrong early return time to show.
  EXPECT_FALSE (done.load ());

  g_autoptr (GstCacheFormat) created = create (12);
  // The join orders the reader's write to got before the comparison. Both threads end up with a
  // reference of their own to the same format.
  reader.join ();
  EXPECT_EQ (got, created);
}

TEST_F (CoreTest, GetFormatReturnsNullOnWakeup)
{
  set_cache_debug_level (GST_LEVEL_DEBUG);
  gboolean wakeup = FALSE;
  // A value that is not NULL, so that the check for nullptr passes only if the lookup really
  // returned it.
  GstCacheFormat *got = (GstCacheFormat *) 0x1;
  std::thread reader ([&] { got = ops ()->get_format (cache, 13, &wakeup); });
  // Logged under the cache lock right before the wait, so the wakeup below
  // reaches a reader that sleeps.
  EXPECT_TRUE (wait_until ([] {
    return logs ().count_gst ("cache", GST_LEVEL_DEBUG,
               "waiting for new format for key 13") == 1;
  }));
  gst_cache_new_format_wakeup (cache, &wakeup);
  reader.join ();
  EXPECT_EQ (got, nullptr);
  // The flag is still set after the reader has returned. It must be cleared before it is used for
  // another wait, since a lookup that finds it set returns NULL at once.
  EXPECT_TRUE (wakeup);
}

TEST_F (CoreTest, GetFormatWithTheFlagAlreadySetReturnsNullEvenIfTheKeyExists)
{
  g_autoptr (GstCacheFormat) f = create (14);
  gboolean wakeup = TRUE;
  EXPECT_EQ (ops ()->get_format (cache, 14, &wakeup), nullptr);
  // Still the table's reference and f: the refused lookup must not leave an extra one behind.
  EXPECT_EQ (GST_CACHE_FORMAT_REFCOUNT_VALUE (f), 2);
}

TEST_F (CoreTest, FirstErrorWinsAndNullClearsIt)
{
  g_autoptr (GstCacheFormat) f = create (3);
  g_autoptr (GError) first = g_error_new_literal (GST_RESOURCE_ERROR,
      GST_RESOURCE_ERROR_FAILED, "first");
  g_autoptr (GError) second = g_error_new_literal (GST_STREAM_ERROR,
      GST_STREAM_ERROR_DECODE, "second");
  g_autoptr (GError) third = g_error_new_literal (GST_CORE_ERROR,
      GST_CORE_ERROR_FAILED, "third");

  // The steps build on each other and must keep their order: "second" is dropped because "first"
  // is stored, NULL empties the slot, and only then can "third" be stored.
  struct Step
  {
    const GError *set;
    const char *expected; // NULL: no error stored
  } steps[] = {
    { first, "first" },
    { second, "first" },
    { NULL, NULL },
    { third, "third" },
  };
  for (const Step &step : steps) {
    SCOPED_TRACE (step.set ? step.set->message : "NULL");
    gst_cache_format_set_error (f, step.set);
    g_autoptr (GError) got = gst_cache_format_get_error (f);
    if (step.expected) {
      ASSERT_NE (got, nullptr);
      EXPECT_STREQ (got->message, step.expected);
      EXPECT_NE (got, step.set); // a copy for the caller
    } else {
      EXPECT_EQ (got, nullptr);
    }
  }
}

TEST_F (CoreTest, CapsTagsAndEndOfStreamAccessors)
{
  g_autoptr (GstCacheFormat) f = create (4);
  EXPECT_EQ (gst_cache_format_get_caps (f), nullptr);
  EXPECT_EQ (gst_cache_format_get_tags (f), nullptr);
  EXPECT_FALSE (gst_cache_format_is_eos (f));

  g_autoptr (GstCaps) caps =
      gst_caps_from_string ("video/x-raw,width=8,height=8");
  gst_cache_format_set_caps (f, caps);
  g_autoptr (GstCaps) got_caps = gst_cache_format_get_caps (f);
  EXPECT_TRUE (gst_caps_is_equal (got_caps, caps));

  g_autoptr (GstTagList) tags = gst_tag_list_new (GST_TAG_TITLE, "one", NULL);
  gst_cache_format_merge_tags (f, tags);
  g_autoptr (GstTagList) got_tags = gst_cache_format_get_tags (f);
  EXPECT_NE (got_tags, tags); // a copy, not the caller's list
  EXPECT_TRUE (gst_tag_list_is_equal (got_tags, tags));

  // The title is already present and the artist is new, so one merge shows both the replacing of a
  // tag and the adding of one.
  g_autoptr (GstTagList) more = gst_tag_list_new (GST_TAG_TITLE, "two",
      GST_TAG_ARTIST, "someone", NULL);
  gst_cache_format_merge_tags (f, more);
  g_autoptr (GstTagList) merged = gst_cache_format_get_tags (f);
  g_autofree gchar *title = NULL;
  g_autofree gchar *artist = NULL;
  EXPECT_TRUE (gst_tag_list_get_string (merged, GST_TAG_TITLE, &title));
  EXPECT_TRUE (gst_tag_list_get_string (merged, GST_TAG_ARTIST, &artist));
  EXPECT_STREQ (title, "two"); // merged with replace
  EXPECT_STREQ (artist, "someone");

  gst_cache_format_set_eos (f, TRUE);
  EXPECT_TRUE (gst_cache_format_is_eos (f));
}

TEST_F (CoreTest, BadFormatArgumentsWarnAndChangeNothing)
{
  EXPECT_EQ (gst_cache_format_ref (NULL), nullptr);
  gst_cache_format_unref (NULL);
  gst_cache_format_set_caps (NULL, NULL);
  gst_cache_format_merge_tags (NULL, NULL);
  // One critical for each of the four calls above. Taking them also claims them; otherwise the
  // fixture would report them as unexpected when the test ends.
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_CRITICAL, "format != NULL"), 4);
}

TEST_F (CoreTest, BufferWakeupSetsTheFlagAndWakesTheFormatsWaiters)
{
  g_autoptr (GstCacheFormat) f = create (6);
  gboolean wakeup = FALSE;
  std::atomic<bool> woke { false };
  std::thread waiter ([&] {
    g_mutex_lock (&f->lock);
    while (!wakeup)
      gst_cache_format_wait_unlocked (f);
    g_mutex_unlock (&f->lock);
    woke = true;
  });
  // Past its short poll the waiter counts itself and sleeps, so that only
  // the wake-up brings it back.
  for (;;) {
    gstcache::MutexLock guard (&f->lock);
    if (f->n_waiters > 0)
      break;
    gstcache::MutexUnlock pause (guard);
    std::this_thread::sleep_for (std::chrono::milliseconds (1));
  }
  EXPECT_FALSE (woke.load ());
  gst_cache_format_new_buffer_wakeup (f, &wakeup);
  waiter.join ();
  EXPECT_TRUE (woke.load ());
}

TEST_F (CoreTest, PageRounding)
{
  const guint page = gst_cache_page_size ();
  struct
  {
    guint in, out;
  } cases[] = {
    { 0, 0 },
    { 1, page },
    { page, page },
    { page + 1, 2 * page },
  };
  for (auto &c : cases) {
    SCOPED_TRACE (c.in);
    EXPECT_EQ (gst_cache_page_round (c.in), c.out);
  }
}

// What a block costs the cache is what it takes of the backing file: whole
// pages of this machine, counted while the block lives and returned when
// it goes.
TEST_F (CoreTest, ABlockCountsInWholePagesOfTheMachine)
{
  const guint page = (guint) sysconf (_SC_PAGESIZE);
  ASSERT_EQ (gst_cache_page_size (), page);
  const struct
  {
    guint size, pages;
  } cases[] = {
    { 1, 1 },
    { page - 1, 1 },
    { page, 1 },
    { page + 1, 2 },
    { 2 * page + 1, 3 },
    { 5 * page - 7, 5 },
  };
  for (auto &c : cases) {
    SCOPED_TRACE (c.size);
    GstMemory *mem = gst_cache_memory_alloc (c.size);
    ASSERT_NE (mem, nullptr);
    EXPECT_GE (mem->maxsize, c.size);
    EXPECT_EQ (cache_size (), c.pages * page);
    gst_memory_unref (mem);
    EXPECT_EQ (cache_size (), 0u);
  }
}

TEST_F (CoreTest, NegativeAmountsLowerTheSizeWithoutPruning)
{
  set_cache_debug_level (GST_LEVEL_LOG);
  add_size (cache, 8192);
  EXPECT_EQ (cache_size (), 8192u);
  // Drops what the positive call logged, since only the deduction must stay out of the pruning
  // function.
  logs ().clear_gst ();
  add_size (cache, -4096);
  EXPECT_EQ (cache_size (), 4096u);
  // The pruning pass logs from its own function; a deduction never enters it.
  EXPECT_EQ (logs ().count_gst_in ("cache", GST_LEVEL_LOG, "prune_and_add_size",
                 ""),
      0);
  // No buffer stands behind these bytes, so the test takes them back itself: 8192 - 4096 - 4096 =
  // 0, as the fixture requires at the end.
  add_size (cache, -4096);
}

TEST_F (CoreTest, PluginRegistersBothElements)
{
  for (const char *name : { "cachesrc", "cachesink" }) {
    SCOPED_TRACE (name);
    g_autoptr (GstElementFactory) factory = gst_element_factory_find (name);
    ASSERT_NE (factory, nullptr);
    // Rank NONE keeps automatic plugging from choosing the elements; an application has to ask for
    // them by name.
    EXPECT_EQ (gst_plugin_feature_get_rank (GST_PLUGIN_FEATURE (factory)),
        (guint) GST_RANK_NONE);
  }
  g_autoptr (GstPlugin) plugin = gst_registry_find_plugin (gst_registry_get (),
      "cache");
  ASSERT_NE (plugin, nullptr);
  EXPECT_STREQ (gst_plugin_get_description (plugin), "seekable data cache");
  EXPECT_STREQ (gst_plugin_get_version (plugin), "0.0.0");
  EXPECT_STREQ (gst_plugin_get_license (plugin), "Proprietary");
}

// ----- handlers of the cache's signals may touch elements and the cache -----

namespace {

// What a handler of "entry-removed" or "full" does in an application: reads
// and sets properties of the elements and asks the cache about a key.
struct TouchingHandler
{
  // Borrowed pointers: the fixture owns the references, so the handler must be disconnected before
  // the fixture releases them.
  GstCache *cache;
  GstElement *sink;
  GstElement *src;
  // Atomic because the signal is emitted on the helper thread of finishes (), while the test reads
  // the count from its own thread.
  std::atomic<int> calls { 0 };

  void touch ()
  {
    gulong key = 0;
    g_object_get (sink, "key", &key, NULL);
    g_autoptr (GstCaps) caps = gst_caps_new_empty_simple ("video/x-raw");
    g_object_set (sink, "caps", caps, NULL);
    guint64 lag = 0;
    g_object_get (src, "max-lag-time", &lag, NULL);
    guint max_size = 0;
    g_object_get (cache, "max-size", &max_size, NULL);
    // A cache operation that takes the cache lock.
    g_autoptr (GstCacheFormat) f =
        GST_CACHE_GET_CLASS (cache)->get_format (cache, key, NULL);
    // Counted last, so that a call is recorded only once every access above has returned.
    calls++;
  }

  static void on_removed (GstCache *, gulong, TouchingHandler *h)
  {
    h->touch ();
  }
  // "full" carries no key, so the user data directly follows the instance. The two handlers are
  // not interchangeable.
  static void on_full (GstCache *, TouchingHandler *h) { h->touch (); }
};

class SignalHandlerTest : public CoreTest
{
protected:
  void SetUp () override
  {
    CoreTest::SetUp ();
    sink = gst_element_factory_make ("cachesink", NULL);
    src = gst_element_factory_make ("cachesrc", NULL);
    ASSERT_NE (sink, nullptr);
    ASSERT_NE (src, nullptr);
    // The factory returns floating references. Sinking them makes the fixture the owner, which the
    // unrefs in TearDown rely on.
    gst_object_ref_sink (sink);
    gst_object_ref_sink (src);
    // The cast matters: the value travels through variable arguments and is read back as a gulong,
    // which is wider than int on common 64-bit systems.
    g_object_set (sink, "key", (gulong) 1000, NULL);
    handler.cache = cache;
    handler.sink = sink;
    handler.src = src;
  }
  void TearDown () override
  {
    // After a deadlock the detached thread may still be inside the elements and hold their locks,
    // so stopping or releasing them could block as well; they are left to the end of the process.
    // Only the sink is set to NULL here, so a test that starts src must stop it itself.
    if (!stuck) {
      gst_element_set_state (sink, GST_STATE_NULL);
      gst_object_unref (sink);
      gst_object_unref (src);
    }
    CoreTest::TearDown ();
  }

  // Runs fn on a thread of its own; a deadlock shows as a failure, not as
  // a test that hangs for ever.
  bool finishes (const std::function<void ()> &fn)
  {
    // Shared and captured by value, because a detached thread can outlive this call and would
    // otherwise write to a flag on a stack frame that is gone.
    auto done = std::make_shared<std::atomic<bool>> (false);
    std::thread t ([fn, done] {
      fn ();
      *done = true;
    });
    if (!wait_until ([&] { return done->load (); },
            std::chrono::seconds (10))) {
      t.detach ();
      stuck = true;
      return false;
    }
    t.join ();
    return true;
  }

  GstElement *sink = nullptr;
  GstElement *src = nullptr;
  TouchingHandler handler;
  bool stuck = false;
};

} // namespace

TEST_F (SignalHandlerTest, EntryRemovedFromTheSinksStartMayTouchTheSink)
{
  // A table of 100 unused formats: the sink's start evicts one of them.
  for (gulong key = 1; key <= 100; key++)
    gst_cache_format_unref (create (key));
  ScopedSignal s (cache, "entry-removed",
      G_CALLBACK (TouchingHandler::on_removed), &handler);

  ASSERT_TRUE (finishes ([&] {
    EXPECT_EQ (gst_element_set_state (sink, GST_STATE_READY),
        GST_STATE_CHANGE_SUCCESS);
  })) << "start deadlocked in a handler of entry-removed";
  EXPECT_EQ (handler.calls, 1);
  // The sink's own key 1000 takes the place of the evicted format, so the count stays at 100.
  EXPECT_EQ (g_hash_table_size (cache->formats), 100u);
  ASSERT_TRUE (finishes ([&] {
    gst_element_set_state (sink, GST_STATE_NULL);
  }));
}

// Setting the key of a paused reader wakes its waits in the cache, which
// takes the cache lock: a handler may do it as the sink's start evicts a
// format, since the signal comes after that lock is released.
TEST_F (SignalHandlerTest,
    EntryRemovedFromTheSinksStartMaySetThePausedReadersKey)
{
  for (gulong key = 1; key <= 100; key++)
    gst_cache_format_unref (create (key));
  g_object_set (src, "key", (gulong) 2000, NULL);
  // Only FAILURE is ruled out, as a change to PAUSED can also succeed by completing later.
  ASSERT_NE (gst_element_set_state (src, GST_STATE_PAUSED),
      GST_STATE_CHANGE_FAILURE);
  // The unary plus turns the lambda, which captures nothing, into a plain function pointer that
  // G_CALLBACK can cast.
  auto on_removed = +[] (GstCache *, gulong, TouchingHandler *h) {
    h->touch ();
    g_object_set (h->src, "key", (gulong) 2001, NULL);
  };
  ScopedSignal s (cache, "entry-removed", G_CALLBACK (on_removed), &handler);

  ASSERT_TRUE (finishes ([&] {
    EXPECT_EQ (gst_element_set_state (sink, GST_STATE_READY),
        GST_STATE_CHANGE_SUCCESS);
  })) << "a handler of entry-removed deadlocked setting the reader's key";
  EXPECT_EQ (handler.calls, 1);
  gulong key = 0;
  g_object_get (src, "key", &key, NULL);
  EXPECT_EQ (key, 2001ul);
  ASSERT_TRUE (finishes ([&] {
    gst_element_set_state (src, GST_STATE_NULL);
    gst_element_set_state (sink, GST_STATE_NULL);
  }));
}

TEST_F (SignalHandlerTest,
    EntryRemovedAndFullFromPruningMayTouchElementsAndTheCache)
{
  const guint p = gst_cache_page_size ();
  ScopedSignal removed (cache, "entry-removed",
      G_CALLBACK (TouchingHandler::on_removed), &handler);
  ScopedSignal full (cache, "full", G_CALLBACK (TouchingHandler::on_full),
      &handler);

  // An unused format that pruning empties and takes out of the table, and
  // a held one that makes the pass emit "full" before it forces removal.
  g_autoptr (GstAllocator) alloc = gst_allocator_find ("CacheMemory");
  ASSERT_NE (alloc, nullptr);
  g_autoptr (GstCacheFormat) held = create (7);
  g_autoptr (GstCacheFormat) orphan = create (8);
  for (GstCacheFormat *f : { held, orphan }) {
    g_autoptr (GstBuffer) buf = gst_buffer_new ();
    // The buffer takes over the memory, and the test's reference to the buffer ends with each
    // round. Each format then stores one page.
    gst_buffer_append_memory (buf, gst_allocator_alloc (alloc, p, NULL));
    GST_BUFFER_PTS (buf) = 0;
    ASSERT_TRUE (ops ()->put_buffer (cache, f, buf));
  }
  // Must come before the limit is lowered: with only the table's reference left, key 8 counts as
  // unused and may be taken out, while key 7 stays in use through held.
  g_clear_pointer (&orphan, gst_cache_format_unref);

  // With a limit of 0 both stored pages are in excess, so the pass has to empty the unused format
  // and then the held one too.
  ASSERT_TRUE (finishes ([&] { g_object_set (cache, "max-size", 0u, NULL); }))
      << "a handler deadlocked in the pruning pass";
  EXPECT_EQ (ops ()->get_format (cache, 8, NULL), nullptr);
  // The held format loses its buffer, but the object stays valid through the test's reference.
  EXPECT_EQ (held->n_buffers, 0u);
  // entry-removed for key 8 and "full" at least once.
  EXPECT_GE (handler.calls, 2);
  // Claims the warning that the forced removal logs, which would otherwise fail the test in the
  // fixture's final check.
  logs ().take_glib (G_LOG_LEVEL_WARNING, "forcing removal");
}
