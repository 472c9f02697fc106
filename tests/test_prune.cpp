// SPDX-License-Identifier: LicenseRef-Proprietary
// Pruning: which buffers the pass removes, in which order, when it emits
// "full" and removes by force, and how it behaves when nothing can go.
//
// The scenarios store buffers the way a writer does, through put_buffer
// with blocks of the allocator, and stand in for readers with real
// hand-outs taken through the lookups: every byte the pass weighs is
// counted by the cache's own accounting.
#include "cache_test.h"
#include "gstcachememory.h"
#include "gstcacheutils.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using cachetest::logs;
using gstcache::MutexLock;

const char *const kForcedWarning =
    "Cache has run out of memory and is forcing removal of data";

guint
page ()
{
  return gst_cache_page_size ();
}

std::vector<std::string>
split (const std::string &text)
{
  std::istringstream in (text);
  std::vector<std::string> out;
  for (std::string word; in >> word;)
    out.push_back (word);
  return out;
}

std::string
join (const std::vector<std::string> &words)
{
  std::string out;
  for (const auto &w : words)
    out += (out.empty () ? "" : " ") + w;
  return out;
}

class PruneTest : public cachetest::CacheTest
{
protected:
  // A reader's hand-out of a stored buffer: its clones count the stored
  // bytes as handed out until it is dropped.
  struct Hold
  {
    GstCacheFormat *format = nullptr; // a reference
    GstBuffer *stored =
        nullptr; // the stored buffer (no reference: the format's)
    GstBuffer *hand_out = nullptr; // the reader's buffer
  };

  void TearDown () override
  {
    // A limit the test lowered would make every hand-out given back here
    // prune, and warn, on the way out; none of that is under test.
    set_max_size (G_MAXUINT);
    for (Hold h; take_hold (0, &h);)
      give_back (h);
    shared_.clear ();
    for (GstCacheFormat *f : writers_)
      gst_cache_format_unref (f);
    writers_.clear ();
    cachetest::CacheTest::TearDown ();
  }

  // A format that its writer holds.
  GstCacheFormat *writer (gulong key)
  {
    GstCacheFormat *f = ops ()->create_format (cache, key);
    writers_.push_back (f);
    return f;
  }

  // A format that nobody holds; it stays valid while it is in the table.
  GstCacheFormat *orphan (gulong key)
  {
    g_autoptr (GstCacheFormat) f = ops ()->create_format (cache, key);
    return f; // the table's reference stays
  }

  // Stores a buffer of `pages` pages as a writer does: a block of the
  // allocator (whose allocation counts it, and may prune to make room for
  // it) handed to put_buffer, which keeps the writer's buffer. Returns the
  // stored buffer, or NULL when the allocation was refused.
  GstBuffer *store (GstCacheFormat *f, GstClockTime pts, bool key_unit,
      guint pages, const char *label = nullptr)
  {
    GstMemory *mem = gst_cache_memory_alloc (pages * page ());
    if (mem == nullptr)
      return nullptr;
    EXPECT_EQ (gst_memory_get_sizes (mem, NULL, NULL), pages * page ());
    g_autoptr (GstBuffer) buf = gst_buffer_new ();
    gst_buffer_append_memory (buf, mem);
    GST_BUFFER_PTS (buf) = pts;
    if (!key_unit)
      GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
    if (label) {
      // Reports the buffer's end: once stored, the format holds its only
      // reference, so that is its removal.
      gst_mini_object_set_qdata (GST_MINI_OBJECT_CAST (buf), label_quark (),
          new Label { this, label }, on_buffer_freed);
    }
    if (!ops ()->put_buffer (cache, f, buf)) {
      ADD_FAILURE () << "put_buffer refused the buffer at pts " << pts;
      return nullptr;
    }
    return buf; // the format's reference stays
  }

  // Stores "K1 D1 D2 ..." with pts 0, 1, 2 ... seconds; K is a key unit.
  std::map<std::string, GstBuffer *> stream (GstCacheFormat *f,
      const std::string &units, guint pages = 1, GstClockTime first = 0)
  {
    std::map<std::string, GstBuffer *> out;
    GstClockTime pts = first;
    for (const auto &u : split (units)) {
      bool key_unit = u.find ('K') != std::string::npos ||
          u.find ('k') != std::string::npos;
      out[u] = store (f, pts, key_unit, pages, u.c_str ());
      pts += GST_SECOND;
    }
    return out;
  }

  std::string remaining (GstCacheFormat *f)
  {
    std::vector<std::string> out;
    MutexLock guard (&f->lock);
    for (GstCachePos it = gst_cache_format_first (f);
         !gst_cache_format_is_end (f, it); it++)
      out.push_back (label_of (gst_cache_format_at (f, it)));
    return join (out);
  }

  std::string removed ()
  {
    std::lock_guard<std::mutex> guard (mutex_);
    return join (removed_);
  }

  static std::string label_of (GstBuffer *buf)
  {
    auto *l = (Label *) gst_mini_object_get_qdata (GST_MINI_OBJECT_CAST (buf),
        label_quark ());
    return l ? l->label : "?";
  }

  // Label of the buffer at a remembered position, or "" for none.
  std::string at (GstCacheFormat *f, GstCachePos GstCacheFormat::*field)
  {
    MutexLock guard (&f->lock);
    const GstCachePos it = f->*field;
    return it ? label_of (gst_cache_format_at (f, it)) : "";
  }

  // Stores the units into f and hands every one of them out, in order.
  std::vector<Hold> stream_held (GstCacheFormat *f,
      std::initializer_list<const char *> units)
  {
    std::string labels;
    for (const char *u : units)
      labels += (labels.empty () ? "" : " ") + std::string (u);
    auto bufs = stream (f, labels.c_str ());
    std::vector<Hold> held;
    for (const char *u : units)
      held.push_back (hold (f, bufs[u]));
    return held;
  }

  // Hands a stored buffer out, as a reader gets it.
  Hold hold (GstCacheFormat *f, GstBuffer *buf)
  {
    Hold h;
    if (!hand_out_at (f, gstcache::buffer_time (buf), &h))
      ADD_FAILURE () << "the lookup handed out nothing";
    else
      EXPECT_EQ (h.stored, buf) << "the lookup handed out another buffer";
    return h;
  }

  // Hands out the newest stored buffer at or before time through the
  // lookup a reader uses (the newest before a moment just after it); false
  // when there is none.
  bool hand_out_at (GstCacheFormat *f, GstClockTime time, Hold *h)
  {
    GstBuffer *out = ops ()->get_prev_buffer (cache, f, time + 1);
    if (out == nullptr)
      return false;
    *h = track (f, stored_of (f, out), out);
    return true;
  }

  // Drops a hand-out, as its reader does: the clones' notification gives
  // the bytes back (and prunes, over the limit).
  void release (const Hold &h)
  {
    {
      std::lock_guard<std::mutex> guard (mutex_);
      auto it = std::find_if (holds_.begin (), holds_.end (),
          [&] (const Hold &o) { return o.hand_out == h.hand_out; });
      ASSERT_NE (it, holds_.end ());
      holds_.erase (it);
    }
    give_back (h);
  }

  // Takes a hand-out out of the list, for a release by give_back.
  bool take_hold (unsigned pick, Hold *h)
  {
    std::lock_guard<std::mutex> guard (mutex_);
    if (holds_.empty ())
      return false;
    auto it = holds_.begin () + pick % holds_.size ();
    *h = *it;
    holds_.erase (it);
    return true;
  }

  // Called with no lock of the format held: nobody drops a hand-out under
  // the lock of its format.
  void give_back (const Hold &h)
  {
    {
      std::lock_guard<std::mutex> guard (mutex_);
      if (--hold_count_[h.stored] == 0)
        hold_count_.erase (h.stored);
    }
    if (h.hand_out)
      gst_buffer_unref (h.hand_out);
    gst_cache_format_unref (h.format);
  }

  // The writer keeps a copy of its stored buffer, as its side may at any
  // moment: the copy shares the stored blocks, which are then in use but
  // still counted as unused bytes, and dropping it tells nobody.
  void share_memories (GstBuffer *buf)
  {
    shared_.emplace_back (buf, gst_buffer_copy (buf));
  }
  void unshare (GstBuffer *buf)
  {
    shared_.erase (std::find_if (shared_.begin (), shared_.end (),
        [&] (const SharedCopy &s) { return s.first == buf; }));
  }

  // Lowers "max-size" to one byte below the size: the pass removes exactly
  // one buffer before the setter returns.
  void prune_one ()
  {
    g_object_set (cache, "max-size", cache_size () - 1, NULL);
  }

  void set_max_size (guint bytes)
  {
    g_object_set (cache, "max-size", bytes, NULL);
  }

  // Pruning passes asleep until a hand-out comes back.
  guint return_waiters ()
  {
    MutexLock guard (&cache->return_lock);
    return cache->return_waiters;
  }

  // Counts "full" and "entry-removed" for the rest of the test.
  void watch_signals ()
  {
    full_sig_.reset (new cachetest::ScopedSignal (cache, "full",
        G_CALLBACK (+[] (GstCache *, PruneTest *t) { t->n_full_++; }), this));
    removed_sig_.reset (new cachetest::ScopedSignal (cache, "entry-removed",
        G_CALLBACK (+[] (GstCache *, gulong key, PruneTest *t) {
          std::lock_guard<std::mutex> guard (t->mutex_);
          t->entry_removed_.push_back (key);
        }),
        this));
  }

  std::vector<gulong> entry_removed ()
  {
    std::lock_guard<std::mutex> guard (mutex_);
    return entry_removed_;
  }

  std::atomic<int> n_full_ { 0 };
  // Highest cache size seen while a buffer was being removed.
  std::atomic<guint> size_at_removal_ { 0 };
  std::mutex mutex_;
  // Per stored buffer, how many hand-outs of it are alive.
  std::map<GstBuffer *, int> hold_count_;

private:
  struct Label
  {
    PruneTest *test;
    std::string label;
  };

  struct BufferUnref
  {
    void operator() (GstBuffer *buf) const { gst_buffer_unref (buf); }
  };
  // A stored buffer and the writer's copy of it.
  using SharedCopy =
      std::pair<GstBuffer *, std::unique_ptr<GstBuffer, BufferUnref>>;

  // The stored buffer that a hand-out was made of; stored as long as the
  // hand-out lives.
  static GstBuffer *stored_of (GstCacheFormat *f, GstBuffer *hand_out)
  {
    const guint64 seq = gst_cache_buffer_stored_seq (hand_out);
    MutexLock guard (&f->lock);
    for (GstCachePos it = gst_cache_format_first (f);
         !gst_cache_format_is_end (f, it); it++) {
      GstBuffer *buf = gst_cache_format_at (f, it);
      if (gst_cache_buffer_stored_seq (buf) == seq)
        return buf;
    }
    ADD_FAILURE () << "a hand-out of a buffer that is not stored";
    return nullptr;
  }

  Hold track (GstCacheFormat *f, GstBuffer *stored, GstBuffer *hand_out)
  {
    Hold h { gst_cache_format_ref (f), stored, hand_out };
    std::lock_guard<std::mutex> guard (mutex_);
    hold_count_[stored]++;
    holds_.push_back (h);
    return h;
  }

  static GQuark label_quark ()
  {
    return g_quark_from_static_string ("prune-test-label");
  }

  static void on_buffer_freed (gpointer data)
  {
    auto *l = (Label *) data;
    PruneTest *t = l->test;
    guint size = gstcache::atomic_get (&t->cache->size);
    guint seen = t->size_at_removal_.load ();
    while (size > seen &&
        !t->size_at_removal_.compare_exchange_weak (seen, size))
      ;
    {
      std::lock_guard<std::mutex> guard (t->mutex_);
      t->removed_.push_back (l->label);
    }
    delete l;
  }

  std::vector<GstCacheFormat *> writers_;
  std::vector<Hold> holds_;
  std::vector<SharedCopy> shared_;
  std::vector<std::string> removed_;
  std::vector<gulong> entry_removed_;
  std::unique_ptr<cachetest::ScopedSignal> full_sig_, removed_sig_;

  friend class StressTest;
};

/* ----- order of removal within a format ----- */

TEST_F (PruneTest, HeldStreamLosesItsOldestStretchBackwards)
{
  watch_signals ();
  GstCacheFormat *f = writer (1);
  stream (f, "K1 D1 D2 D3 K2 D4 D5");

  for (const char *expected : { "D3", "D3 D2", "D3 D2 D1", "D3 D2 D1 K1" }) {
    prune_one ();
    EXPECT_EQ (removed (), expected);
  }
  EXPECT_EQ (remaining (f), "K2 D4 D5");
  EXPECT_EQ (n_full_, 0) << "room was found without emitting full";
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning), 0);

  // The newest stretch of a held stream goes only by force.
  prune_one ();
  EXPECT_EQ (n_full_, 1);
  EXPECT_EQ (remaining (f), "D4 D5");
  // For the application, without a log domain.
  EXPECT_EQ (logs ().count_glib_in ("", G_LOG_LEVEL_WARNING, kForcedWarning),
      1);
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning), 1);
}

TEST_F (PruneTest, ReaderHoldingADeltaKeepsItsStretchUntilReleased)
{
  watch_signals ();
  GstCacheFormat *f = writer (1);
  // Twice the pages per buffer, so that F keeps the most unused bytes.
  auto bufs = stream (f, "K1 D1 D2 D3 K2 D4 D5", 2);
  // A second held stream that has room to give while F cannot.
  GstCacheFormat *g = writer (2);
  stream (g, "k1 d1 k2 d2 k3", 1, 100 * GST_SECOND);
  Hold reader = hold (f, bufs["D2"]);

  prune_one ();
  EXPECT_EQ (removed (), "D3");
  EXPECT_EQ (at (f, &GstCacheFormat::last_position), "D2");

  // F's walk resumes at the held buffer, which now stands right before K2:
  // it is remembered, nothing of F goes, and the room comes from G.
  prune_one ();
  EXPECT_EQ (at (f, &GstCacheFormat::most_wanted_position), "D2");
  EXPECT_EQ (remaining (f), "K1 D1 D2 K2 D4 D5");
  EXPECT_EQ (removed (), "D3 d1");

  // Still held: F again gives nothing, and G loses the rest of its stretch.
  prune_one ();
  EXPECT_EQ (remaining (f), "K1 D1 D2 K2 D4 D5");
  EXPECT_EQ (removed (), "D3 d1 k1");

  release (reader);
  for (const char *expected :
      { "D3 d1 k1 D2", "D3 d1 k1 D2 D1", "D3 d1 k1 D2 D1 K1" }) {
    prune_one ();
    EXPECT_EQ (removed (), expected);
  }
  EXPECT_EQ (at (f, &GstCacheFormat::most_wanted_position), "");
  EXPECT_EQ (remaining (f), "K2 D4 D5");
  EXPECT_EQ (n_full_, 0);
}

// The writer's own buffer is stored as it is, and the writer's side can
// copy it at any moment, taking references of the stored blocks without
// any cache lock: a buffer the walk found unused may be in use by the time
// the walk decides to remove it. The hook takes such a reference while the
// walk looks at the key unit after the remembered buffer.
struct LateReference
{
  std::string when; // the walk's log message at which it is taken
  GstMemory *mem;
  bool taken = false;

  static void hook (GstDebugCategory *, GstDebugLevel, const gchar *,
      const gchar *, gint, GObject *, GstDebugMessage *message, gpointer data)
  {
    auto *self = static_cast<LateReference *> (data);
    if (!self->taken && self->when == gst_debug_message_get (message)) {
      gst_memory_ref (self->mem);
      self->taken = true;
    }
  }
};

TEST_F (PruneTest, ABufferTakenInUseDuringTheWalkStaysAndIsRemembered)
{
  cachetest::set_cache_debug_level (GST_LEVEL_LOG);
  // F has the most unused bytes and is walked first; G gives the room.
  GstCacheFormat *f = writer (1);
  auto bufs = stream (f, "K1 D1 K2 D2", 2);
  GstCacheFormat *g = writer (2);
  stream (g, "k1 d1 k2", 1, 100 * GST_SECOND);

  LateReference late { "check 0:00:02.000000000 (key unit)",
    gst_buffer_peek_memory (bufs["D1"], 0) };
  gst_debug_add_log_function (LateReference::hook, &late, NULL);
  prune_one ();
  gst_debug_remove_log_function (LateReference::hook);
  ASSERT_TRUE (late.taken);

  EXPECT_EQ (remaining (f), "K1 D1 K2 D2");
  EXPECT_EQ (at (f, &GstCacheFormat::most_wanted_position), "D1");
  EXPECT_EQ (removed (), "d1");
  EXPECT_EQ (remaining (g), "k1 k2");

  // Once the copy is gone, the remembered buffer goes first.
  gst_memory_unref (late.mem);
  prune_one ();
  EXPECT_EQ (removed (), "d1 D1");
}

TEST_F (PruneTest, FullThenForcedRemovalFromTheFirstBuffer)
{
  watch_signals ();
  GstCacheFormat *f = writer (1);
  auto bufs = stream (f, "K1 D1 D2 D3 K2 D4 D5");
  hold (f, bufs["D2"]);

  prune_one ();
  EXPECT_EQ (removed (), "D3");
  EXPECT_EQ (n_full_, 0);

  // Nothing may go without force: "full", then the first unused buffer.
  prune_one ();
  EXPECT_EQ (n_full_, 1);
  EXPECT_EQ (removed (), "D3 K1");
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning), 1);

  prune_one ();
  EXPECT_EQ (n_full_, 2);
  EXPECT_EQ (removed (), "D3 K1 D1");
  // Within a second of the first, a forced removal is counted for the
  // application, not printed; the debug log tells each one.
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning), 0);
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_WARNING,
                 "forcing removal of "),
      2);
  EXPECT_EQ (remaining (f), "D2 K2 D4 D5");
}

// A handler of "full" that makes room ends the need for force: once a
// format can be chosen, the pass goes on as it does whenever it can choose
// one. Here a stopped stream whose buffers are all held, "max-size" 0, and
// a handler that drops the hand-outs.
TEST_F (PruneTest, AFullHandlerThatMakesRoomSparesTheForcedRemoval)
{
  watch_signals ();
  GstCacheFormat *f = orphan (1);
  auto bufs = stream (f, "K0 D1 D2");
  for (const char *label : { "K0", "D1", "D2" })
    hold (f, bufs[label]);
  struct Data
  {
    std::function<void ()> release_all;
    int calls = 0;
  } data { [this] {
    for (Hold h; take_hold (0, &h);)
      give_back (h);
  } };
  cachetest::ScopedSignal drop (cache, "full",
      G_CALLBACK (+[] (GstCache *, Data *d) {
        d->calls++;
        d->release_all ();
      }),
      &data);

  set_max_size (0);
  EXPECT_EQ (data.calls, 1);
  EXPECT_EQ (removed (), "D2 D1 K0");
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_WARNING,
                 "forcing removal of "),
      0);
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning), 0);
  EXPECT_EQ (entry_removed (), std::vector<gulong> { 1 });
}

TEST_F (PruneTest, UnusedFormatIsEmptiedNewestFirstAndLeavesTheTable)
{
  watch_signals ();
  orphan (9); // empty and unused: the first scan drops it
  GstCacheFormat *f = orphan (1);
  stream (f, "K1 D1 D2");

  prune_one ();
  EXPECT_EQ (removed (), "D2");
  EXPECT_EQ (entry_removed (), std::vector<gulong> { 9 });
  prune_one ();
  EXPECT_EQ (removed (), "D2 D1");
  EXPECT_EQ (entry_removed (), std::vector<gulong> { 9 });

  prune_one ();
  EXPECT_EQ (removed (), "D2 D1 K1");
  EXPECT_EQ ((entry_removed ()), (std::vector<gulong> { 9, 1 }));
  EXPECT_EQ (ops ()->get_format (cache, 1, NULL), nullptr);
  EXPECT_EQ (ops ()->get_format (cache, 9, NULL), nullptr);
  EXPECT_EQ (cache_size (), 0u);
  EXPECT_EQ (n_full_, 0);
}

/* ----- which format goes first ----- */

struct FormatSetup
{
  bool used;
  const char *units; // labels; those with K or k are key units
  guint pages;
  const char *held = ""; // labels that readers hold
};

struct SelectionCase
{
  const char *name;
  std::vector<FormatSetup> formats;
  const char *first_removed;
};

class SelectionTest : public PruneTest,
                      public ::testing::WithParamInterface<SelectionCase>
{
};

TEST_P (SelectionTest, FirstRemovalComesFromTheExpectedFormat)
{
  const SelectionCase &c = GetParam ();
  gulong key = 1;
  for (const auto &setup : c.formats) {
    GstCacheFormat *f = setup.used ? writer (key) : orphan (key);
    key++;
    auto bufs = stream (f, setup.units, setup.pages);
    for (const auto &u : split (setup.held))
      hold (f, bufs[u]);
  }
  prune_one ();
  EXPECT_EQ (removed (), c.first_removed);
}

INSTANTIATE_TEST_SUITE_P (Prune, SelectionTest,
    ::testing::Values (SelectionCase { "unused_before_used_whatever_the_sizes",
                           { { true, "Ka Da Ka2", 10 }, { false, "Kb", 1 } },
                           "Kb" },
        SelectionCase { "most_unused_bytes_among_unused",
            { { false, "Ka Da", 1 }, { false, "Kb", 3 },
                { false, "Kc Dc", 1 } },
            "Kb" },
        SelectionCase { "most_unused_bytes_among_used",
            { { true, "Ka Da Ka2", 1 }, { true, "Kb Db Kb2", 2 } }, "Db" },
        SelectionCase { "used_format_with_one_buffer_never_chosen",
            { { true, "Ka", 10 }, { true, "Kb Db Kb2", 1 } }, "Db" },
        SelectionCase { "handed_out_bytes_do_not_count",
            { { true, "Ka Da Ka2", 2, "Ka Ka2" }, { true, "Kb Db Kb2", 1 } },
            "Db" }),
    [] (const ::testing::TestParamInfo<SelectionCase> &info) {
      return std::string (info.param.name);
    });

/* ----- which format goes first, among many ----- */

// More formats than a selection looks at in full: the one chosen is still
// the one the rule names, wherever it stands in the table.
struct ManySetup
{
  bool used = true;
  std::string units = "K D K2"; // suffixed with the format's key
  guint pages = 1;
  std::string held = ""; // the same labels, suffixed alike
};

struct ManyCase
{
  const char *name;
  std::function<ManySetup (gulong key)> setup;
  const char *first_removed;
};

class ManyFormatsTest : public PruneTest,
                        public ::testing::WithParamInterface<ManyCase>
{
protected:
  static constexpr gulong kFormats = 60;

  static std::string suffixed (const std::string &labels, gulong key)
  {
    std::string out;
    for (const auto &u : split (labels))
      out += (out.empty () ? "" : " ") + u + "-" + std::to_string (key);
    return out;
  }

  // The formats of the case, with the labels of each key's buffers.
  void build ()
  {
    for (gulong key = 1; key <= kFormats; key++) {
      const ManySetup setup = GetParam ().setup (key);
      GstCacheFormat *f = setup.used ? writer (key) : orphan (key);
      auto bufs = stream (f, suffixed (setup.units, key), setup.pages);
      for (const auto &u : split (suffixed (setup.held, key)))
        hold (f, bufs[u]);
    }
  }
};

TEST_P (ManyFormatsTest, FirstRemovalComesFromTheExpectedFormat)
{
  build ();
  prune_one ();
  EXPECT_EQ (removed (), GetParam ().first_removed);
}

INSTANTIATE_TEST_SUITE_P (Prune, ManyFormatsTest,
    ::testing::Values (ManyCase { "largest_used_format_wherever_it_is",
                           [] (gulong key) {
                             ManySetup s;
                             s.pages = key == 37 ? 2 : 1;
                             return s;
                           },
                           "D-37" },
        ManyCase { "one_small_unused_format_before_many_large_used_ones",
            [] (gulong key) {
              ManySetup s;
              s.used = key != 44;
              s.pages = key == 44 ? 1 : 3;
              s.units = key == 44 ? "K" : "K D K2";
              return s;
            },
            "K-44" },
        ManyCase { "handed_out_bytes_of_the_largest_do_not_count",
            [] (gulong key) {
              ManySetup s;
              if (key == 10) {
                s.pages = 4;
                s.held = "K K2";
              } else if (key == 20) {
                s.units = "K D Da Db K2";
              }
              return s;
            },
            "Db-20" }),
    [] (const ::testing::TestParamInfo<ManyCase> &info) {
      return std::string (info.param.name);
    });

// A writer that lets go of its format, and a reader that takes one up,
// move it between the unused formats and the used ones.
TEST_F (PruneTest, AFormatChangesPlaceWhenItsLastHolderComesAndGoes)
{
  constexpr gulong kFormats = 60;
  for (gulong key = 1; key <= kFormats; key++)
    stream (writer (key), "K D K2", 3);
  GstCacheFormat *f = ops ()->create_format (cache, kFormats + 1);
  stream (f, "Kf Df", 1);
  gst_cache_format_unref (f); // the writer is done: nobody holds it now

  g_autoptr (GstCacheFormat) taken = ops ()->get_format (cache, kFormats + 1,
      NULL);
  prune_one ();
  EXPECT_EQ (removed (), "D") << "held again, it has the least to give";
  EXPECT_EQ (remaining (f), "Kf Df");

  g_clear_pointer (&taken, gst_cache_format_unref);
  prune_one ();
  EXPECT_EQ (removed (), "D Df") << "unused again, it goes first";
}

// Every removal moves its format down the order: a store of many equal
// streams loses one buffer of each before any loses two.
TEST_F (PruneTest, ManyEqualFormatsLoseOneBufferEachBeforeAnyLosesTwo)
{
  const guint p = page ();
  constexpr gulong kFormats = 60;
  std::vector<GstCacheFormat *> formats;
  for (gulong key = 1; key <= kFormats; key++) {
    formats.push_back (writer (key));
    stream (formats.back (), "K D1 D2 K2");
  }
  set_max_size (cache_size () - kFormats * p);
  for (GstCacheFormat *f : formats) {
    MutexLock guard (&f->lock);
    EXPECT_EQ (f->n_buffers, 3u) << "key " << f->key;
  }
}

/* ----- the limit ----- */

TEST_F (PruneTest, AdditionPrunesToMakeRoomBeforeItIsCounted)
{
  const guint p = page ();
  GstCacheFormat *f = writer (1);
  std::string units;
  for (int i = 0; i < 90; i++)
    units += (i % 10 == 0 ? " K" : " D") + std::to_string (i);
  stream (f, units);
  set_max_size (100 * p);

  add_size (cache, (gint) (5 * p));
  EXPECT_EQ (removed (), "");
  EXPECT_EQ (cache_size (), 95 * p);

  // 20 more pages fit only below 80 pages: 15 stored pages go first, and
  // the size never exceeds the limit on the way.
  add_size (cache, (gint) (20 * p));
  EXPECT_EQ (f->n_buffers, 75u);
  EXPECT_EQ (f->size, 75 * p);
  EXPECT_EQ (cache_size (), 100 * p);
  EXPECT_LE (size_at_removal_.load (), 95 * p);

  add_size (cache, -(gint) (25 * p)); // the two blocks are freed
}

TEST_F (PruneTest, LoweringMaxSizePrunesBeforeTheSetterReturns)
{
  const guint p = page ();
  GstCacheFormat *f = orphan (1);
  stream (f, "K0 D1 D2 D3 D4 D5 D6 D7 D8 D9");
  add_size (cache, (gint) p); // a block not stored yet

  // The threshold is not a pruning limit, however low.
  g_object_set (cache, "threshold", 0u, NULL);
  add_size (cache, (gint) p);
  EXPECT_EQ (removed (), "");

  set_max_size (6 * p);
  EXPECT_EQ (cache_size (), 6 * p);
  EXPECT_EQ (remaining (f), "K0 D1 D2 D3");

  add_size (cache, -(gint) (2 * p));
}

TEST_F (PruneTest, AdditionLargerThanTheCachePrunesEverythingThenGoesOverOnce)
{
  const guint p = page ();
  watch_signals ();
  GstCacheFormat *f = writer (1);
  stream (f, "K0 D1");
  GstCacheFormat *g = orphan (2);
  stream (g, "K0 D1 D2", 1, 10 * GST_SECOND);
  set_max_size (8 * p);

  // Nothing can make room for it, so everything that may go goes first,
  // the newest stretch of the held format included, and the amount is
  // then counted over the limit with one warning that names the sizes:
  // memory stays bounded by what is held plus this allocation.
  EXPECT_TRUE (add_size (cache, (gint) (9 * p)));
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_ERROR, "cache is too small"),
      1);
  EXPECT_EQ (remaining (f), "");
  EXPECT_EQ (ops ()->get_format (cache, 2, NULL), nullptr);
  EXPECT_EQ (cache_size (), 9 * p);
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING,
                 "Cache goes over its limit: " + std::to_string (9 * p) +
                     " bytes are needed with 0 bytes in use (0 of them held "
                     "by readers), max-size is " +
                     std::to_string (8 * p)),
      1);
  logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning);

  // A second one in a row does not grow the cache beyond one block each:
  // the first block, still in flight, is all that is left to count.
  EXPECT_TRUE (add_size (cache, (gint) (9 * p)));
  EXPECT_EQ (cache_size (), 18 * p);
  // Counted, not printed again within the second.
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, "goes over its limit"), 0);

  // Freeing the blocks deducts exactly what was counted.
  add_size (cache, -(gint) (18 * p));
  EXPECT_EQ (cache_size (), 0u);
}

TEST_F (PruneTest, MaxSizeZeroStillPrunesAndStaysBounded)
{
  const guint p = page ();
  g_autoptr (GstAllocator) alloc =
      gst_allocator_find (GST_CACHE_MEMORY_ALLOCATOR_NAME);
  ASSERT_NE (alloc, nullptr);
  set_max_size (0);
  GstCacheFormat *f = writer (1);
  // A writer of frames larger than the whole cache: each allocation
  // removes what the previous ones left, so the cache never holds more
  // than the frame being stored and the one before it.
  for (int i = 0; i < 50; i++) {
    GstBuffer *buf = gst_buffer_new ();
    gst_buffer_append_memory (buf, gst_allocator_alloc (alloc, 4 * p, NULL));
    GST_BUFFER_PTS (buf) = (GstClockTime) i * GST_MSECOND;
    EXPECT_TRUE (ops ()->put_buffer (cache, f, buf));
    gst_buffer_unref (buf);
    EXPECT_LE (cache_size (), 8 * p) << "after frame " << i;
  }
  EXPECT_LE (f->n_buffers, 2u);
  EXPECT_GE (logs ().take_glib (G_LOG_LEVEL_WARNING, "goes over its limit"), 1);
  logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning);
}

TEST_F (PruneTest, FramesLargerThanTheCacheKeepItsMemoryBounded)
{
  // Raw 1080p RGBA frames of almost 8 MiB into a cache of 4 MiB: each
  // allocation removes what nobody holds any more, so the cache never
  // grows beyond a few frames however long the stream runs.
  constexpr guint kMaxSize = 4u << 20;
  const guint frame = gst_cache_page_round (1920 * 1080 * 4);
  set_max_size (kMaxSize);
  g_autoptr (CacheTestPipeline) pipeline = gst_parse_launch (
      "videotestsrc num-buffers=40 pattern=ball "
      "! video/x-raw,format=RGBA,width=1920,height=1080,framerate=30/1 "
      "! cachesink key=3",
      NULL);
  ASSERT_NE (pipeline, nullptr);

  std::atomic<bool> done { false };
  std::atomic<guint> peak { 0 };
  std::thread sampler ([&] {
    while (!done) {
      const guint size = cache_size ();
      if (size > peak)
        peak = size;
      std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
  });
  const bool started = gst_element_set_state (pipeline, GST_STATE_PLAYING) !=
      GST_STATE_CHANGE_FAILURE;
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  g_autoptr (GstMessage) msg = started
      ? gst_bus_timed_pop_filtered (bus, 120 * GST_SECOND,
            (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR))
      : NULL;
  done = true;
  sampler.join ();
  ASSERT_TRUE (started);
  ASSERT_NE (msg, nullptr) << "the pipeline did not finish";
  EXPECT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_EOS);

  EXPECT_GE (stored_buffers (3), 1u) << "the newest frame is kept";
  EXPECT_LE (peak.load (), 4 * frame)
      << "peak " << peak.load () << " bytes for frames of " << frame;
  EXPECT_GE (logs ().take_glib (G_LOG_LEVEL_WARNING, "goes over its limit"), 1);
  logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning);
}

TEST_F (PruneTest, ForcedRemovalWarnsFirstThenACountAtMostOncePerSecond)
{
  // One held stretch: every removal is a forced one.
  GstCacheFormat *f = writer (1);
  stream (f, "K1 D1 D2 D3 D4 D5 D6");

  prune_one ();
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning), 1);
  for (int i = 0; i < 3; i++)
    prune_one ();
  EXPECT_EQ (remaining (f), "D4 D5 D6");
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning), 0);

  std::this_thread::sleep_for (std::chrono::milliseconds (1100));
  prune_one ();
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING,
                 std::string (kForcedWarning) +
                     " (4 times since the last report)"),
      1);
  // The debug log has every one.
  EXPECT_EQ (logs ().count_gst ("cache", GST_LEVEL_WARNING,
                 "forcing removal of "),
      5);
}

TEST_F (PruneTest, APassWhoseCacheIsDisposedMeanwhileOnlyCountsTheAmount)
{
  const guint p = page ();
  // A block nobody stored fills the cache: there is nothing to remove.
  add_size (cache, (gint) (2 * p));
  set_max_size (2 * p);
  GstCache *old = cache;
  // The host disposes the cache while a pass has let go of its lock.
  g_signal_connect (old, "full",
      G_CALLBACK (+[] (GstCache *c) { g_object_run_dispose (G_OBJECT (c)); }),
      NULL);

  std::atomic<bool> done { false };
  std::thread blocked ([&] {
    add_size (old, (gint) p);
    done = true;
  });
  if (!cachetest::wait_until ([&] { return done.load (); },
          std::chrono::seconds (5))) {
    blocked.detach ();
    FAIL () << "the pass went on scanning a disposed cache";
  }
  blocked.join ();
  EXPECT_EQ (cache_size (), 3 * p);
  add_size (old, -(gint) (3 * p));
  EXPECT_EQ (cache_size (), 0u);

  // Let the disposed instance go (the module's reference and the
  // fixture's), and hand the fixture a fresh one.
  cache = gst_cache_get_instance ();
  EXPECT_NE (cache, old);
  g_object_unref (old);
  g_object_unref (old);
}

/* ----- with the allocator, put_buffer and real hand-outs ----- */

TEST_F (PruneTest, WriterOfCacheMemoryStaysWithinTheLimitAroundAReader)
{
  const guint p = page ();
  g_autoptr (GstAllocator) alloc =
      gst_allocator_find (GST_CACHE_MEMORY_ALLOCATOR_NAME);
  ASSERT_NE (alloc, nullptr);
  set_max_size (8 * p);
  GstCacheFormat *f = writer (1);

  // Key units every 4 buffers; a reader takes D5 (K4 D5 D6 D7) early on.
  auto write = [&] (int i) {
    GstBuffer *buf = gst_buffer_new ();
    gst_buffer_append_memory (buf, gst_allocator_alloc (alloc, p, NULL));
    GST_BUFFER_PTS (buf) = (GstClockTime) i * GST_MSECOND;
    if (i % 4 != 0)
      GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
    EXPECT_TRUE (ops ()->put_buffer (cache, f, buf));
    gst_buffer_unref (buf);
    EXPECT_LE (cache_size (), 8 * p) << "after buffer " << i;
  };
  auto stored_pts = [&] () {
    std::vector<int> out;
    MutexLock guard (&f->lock);
    for (GstCachePos it = gst_cache_format_first (f);
         !gst_cache_format_is_end (f, it); it++)
      out.push_back ((int) (GST_BUFFER_PTS (gst_cache_format_at (f, it)) /
          GST_MSECOND));
    return out;
  };

  g_autoptr (GstBuffer) reader = nullptr;
  for (int i = 0; i < 40; i++) {
    write (i);
    if (i == 5)
      reader = ops ()->get_next_buffer (cache, f, 4 * GST_MSECOND);
  }
  ASSERT_NE (reader, nullptr);
  ASSERT_EQ (GST_BUFFER_PTS (reader), 5 * GST_MSECOND);
  // The held delta keeps its key unit; of the older stretch after it only
  // its start is left, the newest stretch is whole.
  EXPECT_EQ (stored_pts (),
      (std::vector<int> { 4, 5, 32, 33, 36, 37, 38, 39 }));

  // Once the hand-out is back, the held buffer goes first, then its key unit.
  g_clear_pointer (&reader, gst_buffer_unref);
  write (40);
  EXPECT_EQ (stored_pts (),
      (std::vector<int> { 4, 32, 33, 36, 37, 38, 39, 40 }));
  write (41);
  EXPECT_EQ (stored_pts (),
      (std::vector<int> { 32, 33, 36, 37, 38, 39, 40, 41 }));
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning), 0);
}

/* ----- nothing removable ----- */

gint64
thread_cpu_ns (pthread_t thread)
{
  clockid_t clock;
  if (pthread_getcpuclockid (thread, &clock) != 0)
    return -1;
  struct timespec ts;
  clock_gettime (clock, &ts);
  return (gint64) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Every stored buffer handed out to readers, the cache exactly full.
class BlockedWriterTest : public PruneTest
{
protected:
  void SetUp () override
  {
    PruneTest::SetUp ();
    watch_signals ();
    f = writer (1);
    bufs = stream (f, "K0 D1 D2 D3");
    for (const char *u : { "K0", "D1", "D2", "D3" })
      hand_outs.push_back (hold (f, bufs[u]));
    set_max_size (cache_size ());
  }

  // An allocation of one page on a thread of its own.
  struct Allocation
  {
    explicit Allocation (GstCache *cache)
        : thread ([this, cache] {
            result = add_size (cache, (gint) page ());
            done = true;
          })
    {
    }
    ~Allocation ()
    {
      if (thread.joinable ())
        thread.join ();
    }
    bool finishes (std::chrono::milliseconds within)
    {
      return cachetest::wait_until ([this] { return done.load (); }, within);
    }
    std::atomic<bool> done { false };
    std::atomic<gboolean> result { FALSE };
    std::thread thread;
  };

  // Gives hand-out i back to an allocation asleep for room: it goes on,
  // removing a buffer by force, and its block is freed again.
  void let_through (Allocation &alloc, size_t i)
  {
    ASSERT_TRUE (cachetest::wait_until ([&] {
      return return_waiters () == 1;
    }));
    EXPECT_FALSE (alloc.done);
    release (hand_outs[i]);
    ASSERT_TRUE (alloc.finishes (std::chrono::seconds (5)));
    ASSERT_TRUE (alloc.result);
    logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning);
    add_size (cache, -(gint) page ());
  }

  GstCacheFormat *f = nullptr;
  std::map<std::string, GstBuffer *> bufs;
  std::vector<Hold> hand_outs;
};

TEST_F (BlockedWriterTest, WaitsWithoutSpinningAndGoesOnOnceMemoryIsBack)
{
  const guint p = page ();
  cache->full_wait = 60 * G_TIME_SPAN_SECOND; // no give-up in this test
  GstCacheFormat *other = writer (2);

  Allocation blocked (cache);
  ASSERT_TRUE (cachetest::wait_until ([&] { return n_full_ >= 1; }));

  const gint64 cpu_before = thread_cpu_ns (blocked.thread.native_handle ());
  const auto wall_before = std::chrono::steady_clock::now ();
  // Meanwhile the cache lock and other formats stay available.
  int other_calls = 0;
  while (std::chrono::steady_clock::now () - wall_before <
      std::chrono::seconds (1)) {
    g_autoptr (GstCacheFormat) g = ops ()->get_format (cache, 2, NULL);
    ASSERT_EQ (g, other);
    gst_cache_format_set_caps (g, NULL);
    other_calls++;
    std::this_thread::sleep_for (std::chrono::milliseconds (10));
  }
  const gint64 cpu_used = thread_cpu_ns (blocked.thread.native_handle ()) -
      cpu_before;
  EXPECT_FALSE (blocked.done) << "nothing could be removed";
  EXPECT_GE (cpu_used, 0);
  EXPECT_LT (cpu_used, 100 * 1000000) << "the blocked writer spins";
  EXPECT_GE (other_calls, 50) << "others were held up by the blocked pass";
  // Every round that finds nothing emits "full" again, so the
  // application can act while the writer waits.
  EXPECT_GE (n_full_, 2);
  EXPECT_EQ (removed (), "");
  // The blocked pass sleeps counted, so that returns know to wake it.
  EXPECT_TRUE (cachetest::wait_until ([&] { return return_waiters () == 1; }));

  // One buffer comes free: the writer goes on at once, removing it by force.
  const auto released = std::chrono::steady_clock::now ();
  release (hand_outs[1]);
  ASSERT_TRUE (blocked.finishes (std::chrono::seconds (5)));
  EXPECT_LT (std::chrono::steady_clock::now () - released,
      std::chrono::milliseconds (500));
  EXPECT_TRUE (blocked.result);
  EXPECT_EQ (return_waiters (), 0u);
  EXPECT_EQ (removed (), "D1");
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning), 1);

  add_size (cache, -(gint) p);
}

TEST_F (BlockedWriterTest,
    AfterTheBoundedWaitTheAllocationIsRefusedAndNothingCounted)
{
  cache->full_wait = 300 * G_TIME_SPAN_MILLISECOND;
  const guint before = cache_size ();
  const auto start = std::chrono::steady_clock::now ();
  Allocation blocked (cache);
  // Generous: the bound, not this, is what ends the wait.
  ASSERT_TRUE (blocked.finishes (std::chrono::seconds (20)));
  EXPECT_GE (std::chrono::steady_clock::now () - start,
      std::chrono::milliseconds (300));
  EXPECT_FALSE (blocked.result);
  EXPECT_EQ (cache_size (), before);
  EXPECT_EQ (removed (), "");
  EXPECT_GE (n_full_, 2) << "full is emitted again while the writer waits";
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING,
                 "Cache is full of data that readers hold (" +
                     std::to_string (before) + " of " +
                     std::to_string (before) + " bytes, max-size " +
                     std::to_string (before) + "): dropping a new buffer of " +
                     std::to_string (page ()) + " bytes"),
      1);

  // The writer goes on: the next allocation waits its own bounded time
  // (long here, so that only the reader ends it), and succeeds as soon as
  // a reader lets go.
  cache->full_wait = 60 * G_TIME_SPAN_SECOND;
  Allocation next (cache);
  ASSERT_NO_FATAL_FAILURE (let_through (next, 0));
  EXPECT_EQ (removed (), "K0");
}

TEST_F (BlockedWriterTest, AnInterruptionEndsTheWaitAtOnceWithARefusal)
{
  cache->full_wait = 60 * G_TIME_SPAN_SECOND;
  const guint before = cache_size ();
  Allocation blocked (cache);
  ASSERT_TRUE (cachetest::wait_until ([&] { return return_waiters () == 1; }));

  // The writer's unlock (flush or stop).
  gst_cache_interrupt_allocations (cache, TRUE);
  ASSERT_TRUE (blocked.finishes (std::chrono::seconds (5)));
  EXPECT_FALSE (blocked.result);
  // Until unlock_stop, an allocation that would have to wait fails at once.
  Allocation during (cache);
  ASSERT_TRUE (during.finishes (std::chrono::seconds (5)));
  EXPECT_FALSE (during.result);
  EXPECT_EQ (cache_size (), before);

  // After unlock_stop allocations wait again, and go on once room is back.
  gst_cache_interrupt_allocations (cache, FALSE);
  Allocation after (cache);
  ASSERT_NO_FATAL_FAILURE (let_through (after, 2));
  EXPECT_EQ (removed (), "D2");
}

// A producer that allocates from the allocator itself (the sink's proposal)
// is not failed by a refusal: it gets system memory, marked so that the
// store drops it instead of copying it, which would wait once more. The
// store's own copies never fall back.
TEST_F (BlockedWriterTest, ARefusedProducerAllocationGivesMarkedSystemMemory)
{
  g_autoptr (GstAllocator) alloc =
      gst_allocator_find (GST_CACHE_MEMORY_ALLOCATOR_NAME);
  ASSERT_NE (alloc, nullptr);
  const guint before = cache_size ();
  gst_cache_interrupt_allocations (cache, TRUE);
  g_autoptr (GstMemory) mem = gst_allocator_alloc (alloc, page (), NULL);
  ASSERT_NE (mem, nullptr) << "the producer's stream would fail";
  EXPECT_FALSE (gst_is_cache_memory (mem));
  EXPECT_TRUE (gst_cache_memory_is_fallback (mem));
  GstMemory *share = gst_memory_share (mem, 1, 10);
  EXPECT_TRUE (gst_cache_memory_is_fallback (share));
  EXPECT_EQ (gst_cache_memory_alloc (page ()), nullptr);
  EXPECT_EQ (cache_size (), before);

  GstBuffer *buf = gst_buffer_new ();
  gst_buffer_append_memory (buf, share);
  GST_BUFFER_PTS (buf) = 100 * GST_SECOND;
  EXPECT_FALSE (ops ()->put_buffer (cache, f, buf));
  gst_buffer_unref (buf);
  EXPECT_EQ (f->discarded, 1u);
  EXPECT_EQ (remaining (f), "K0 D1 D2 D3");
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING,
                 "got a buffer in "
                 "system memory, allocated while the cache had no room for it, "
                 "dropping it"),
      1);
  gst_cache_interrupt_allocations (cache, FALSE);

  // Plain system memory is no fallback: it is copied, as ever.
  g_autoptr (GstMemory) plain = cachetest::system_memory (16, 1);
  EXPECT_FALSE (gst_cache_memory_is_fallback (plain));
}

TEST_F (BlockedWriterTest,
    StoppingOrFlushingTheSinkEndsItsWaitingAllocationAtOnce)
{
  enum class How
  {
    STOP,
    FLUSH
  };
  for (How how : { How::STOP, How::FLUSH }) {
    SCOPED_TRACE (how == How::STOP ? "stop" : "flush");
    cache->full_wait = 120 * G_TIME_SPAN_SECOND;
    const guint before = cache_size ();
    g_autoptr (CacheTestPipeline) pipeline = gst_parse_launch (
        "appsrc name=src format=time ! cachesink name=sink key=1", NULL);
    ASSERT_NE (pipeline, nullptr);
    g_autoptr (GstElement) src = gst_bin_get_by_name (GST_BIN (pipeline),
        "src");
    g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (pipeline),
        "sink");
    g_autoptr (GstPad) sinkpad = gst_element_get_static_pad (sink, "sink");
    gst_element_set_state (pipeline, GST_STATE_PLAYING);

    // Foreign memory: the sink's store copies it into cache memory, and
    // that allocation waits for readers of the full cache.
    GstBuffer *buf = gst_buffer_new ();
    gst_buffer_append_memory (buf, cachetest::system_memory (page (), 3));
    GST_BUFFER_PTS (buf) = 100 * GST_SECOND;
    GstFlowReturn pushed = GST_FLOW_ERROR;
    g_signal_emit_by_name (src, "push-buffer", buf, &pushed);
    gst_buffer_unref (buf);
    EXPECT_EQ (pushed, GST_FLOW_OK);
    ASSERT_TRUE (cachetest::wait_until ([&] {
      return return_waiters () == 1;
    }));

    // Both unlock the sink, which ends the allocation with a refusal: they
    // do not wait for the readers (or the bound).
    std::atomic<bool> ended { false };
    std::thread ender ([&] {
      if (how == How::STOP) {
        gst_element_set_state (pipeline, GST_STATE_NULL);
      } else {
        gst_pad_send_event (sinkpad, gst_event_new_flush_start ());
        gst_pad_send_event (sinkpad, gst_event_new_flush_stop (TRUE));
      }
      ended = true;
    });
    const bool ok = cachetest::wait_until ([&] { return ended.load (); },
        std::chrono::seconds (20));
    if (!ok)
      release (hand_outs[0]); // lets the old behaviour finish the test
    ender.join ();
    EXPECT_TRUE (ok) << "the sink waited for the blocked allocation";
    EXPECT_TRUE (cachetest::wait_until ([&] {
      return return_waiters () == 0;
    }));
    EXPECT_EQ (remaining (f), "K0 D1 D2 D3");
    EXPECT_EQ (cache_size (), before);

    gst_element_set_state (pipeline, GST_STATE_NULL);
    // The refused copy counts as a discarded buffer.
    EXPECT_GE (format_counter (1, &GstCacheFormat::discarded), 1u);
    logs ().take_glib (G_LOG_LEVEL_WARNING, "could not be copied");
    logs ().take_glib (G_LOG_LEVEL_WARNING, "discarded");
    if (!ok)
      break;
  }
}

TEST_F (BlockedWriterTest, RaisingMaxSizeFromTheFullHandlerLetsTheWriterGoOn)
{
  cache->full_wait = 60 * G_TIME_SPAN_SECOND;
  const guint before = cache_size ();
  cachetest::ScopedSignal raise (cache, "full", G_CALLBACK (+[] (GstCache *c) {
    g_object_set (c, "max-size", 1u << 30, NULL);
  }),
      NULL);
  Allocation blocked (cache);
  ASSERT_TRUE (blocked.finishes (std::chrono::seconds (5)));
  EXPECT_TRUE (blocked.result);
  EXPECT_EQ (cache_size (), before + page ());
  EXPECT_EQ (removed (), "");
  add_size (cache, -(gint) page ());
}

TEST_F (BlockedWriterTest, LoweringMaxSizeBelowWhatReadersHoldReturnsAtOnce)
{
  const guint p = page ();
  // Stored while there is room for it: in the full cache its allocations
  // would wait for the readers.
  set_max_size (6 * p);
  GstCacheFormat *g = orphan (2);
  stream (g, "k0 d1", 1, 10 * GST_SECOND);
  ASSERT_EQ (cache_size (), 6 * p);
  // What can go goes before the setter returns; what readers hold stays,
  // and the setter does not wait for it.
  std::atomic<bool> done { false };
  std::thread setter ([&] {
    set_max_size (p);
    done = true;
  });
  const bool returned = cachetest::wait_until ([&] { return done.load (); },
      std::chrono::seconds (5));
  if (!returned) {
    release (hand_outs[0]); // lets a setter that does wait go on
    setter.join ();
    FAIL () << "setting max-size waited for readers";
  }
  setter.join ();
  EXPECT_EQ (removed (), "d1 k0");
  EXPECT_EQ (remaining (f), "K0 D1 D2 D3");
  EXPECT_EQ (cache_size (), 4 * p);

  // The rest goes as readers release it, each buffer as it comes back (a
  // forced removal from the oldest unused buffer on).
  release (hand_outs[2]);
  EXPECT_EQ (removed (), "d1 k0 D2");
  release (hand_outs[3]);
  cache->full_wait = 100 * G_TIME_SPAN_MILLISECOND;
  EXPECT_FALSE (add_size (cache, 0)) << "K0 and D1 are still held";
  EXPECT_EQ (removed (), "d1 k0 D2 D3");
  logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning);
  logs ().take_glib (G_LOG_LEVEL_WARNING, "Cache is full of data");
}

TEST_F (PruneTest, OverTheLimitWhatReadersGiveBackGoesAtOnce)
{
  const guint p = page ();
  GstCacheFormat *f = writer (1);
  std::vector<Hold> hand_outs = stream_held (f, { "K0", "D1", "D2", "D3" });
  ASSERT_EQ (cache_size (), 4 * p);

  // Everything is held: the setter removes nothing and returns.
  set_max_size (p);
  EXPECT_EQ (cache_size (), 4 * p);

  // Each buffer a reader gives back goes at once, without any allocation,
  // until the cache is within its limit again.
  for (int i = 3; i >= 1; i--) {
    release (hand_outs[i]);
    EXPECT_EQ (cache_size (), (guint) i * p) << "after giving back " << i;
  }
  release (hand_outs[0]);
  EXPECT_EQ (cache_size (), p) << "within the limit, the key unit stays";
  EXPECT_EQ (f->n_buffers, 1u);
  logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning);
}

// The same when a live writer, which never waits, counted its allocation
// over the limit because readers held everything: the pass that counted
// it tells the returns that come after it to prune.
TEST_F (PruneTest, CountedOverTheLimitWhatReadersGiveBackGoesAtOnce)
{
  const guint p = page ();
  GstCacheFormat *f = writer (1);
  std::vector<Hold> hand_outs = stream_held (f, { "K0", "D1", "D2", "D3" });
  set_max_size (4 * p);

  gst_cache_set_thread_writer_live (TRUE);
  EXPECT_TRUE (add_size (cache, (gint) p));
  gst_cache_set_thread_writer_live (FALSE);
  ASSERT_EQ (cache_size (), 5 * p);

  release (hand_outs[3]);
  EXPECT_EQ (cache_size (), 4 * p) << "D3 went as it came back";
  release (hand_outs[2]);
  EXPECT_EQ (cache_size (), 4 * p) << "within the limit, D2 stays";
  EXPECT_EQ (f->n_buffers, 3u);
  add_size (cache, -(gint) p);
  logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning);
  logs ().take_glib (G_LOG_LEVEL_WARNING, "Cache goes over its limit");
}

// The writer's own buffer still shares the stored memories: no reader
// holds anything, so waiting cannot make room. The amount is counted over
// the limit at once, with one warning, instead of blocking the writer for
// ever on its own buffer.
TEST_F (PruneTest, WhatNoReaderHoldsIsCountedOverTheLimitAtOnce)
{
  const guint p = page ();
  watch_signals ();
  cache->full_wait = 60 * G_TIME_SPAN_SECOND;
  GstCacheFormat *f = writer (1);
  auto bufs = stream (f, "K0 D1 D2 D3");
  for (const char *u : { "K0", "D1", "D2", "D3" })
    share_memories (bufs[u]);
  set_max_size (cache_size ());

  std::atomic<bool> done { false };
  std::thread writer_thread ([&] {
    EXPECT_TRUE (add_size (cache, (gint) p));
    done = true;
  });
  const bool finished = cachetest::wait_until ([&] { return done.load (); },
      std::chrono::seconds (10));
  if (!finished)
    unshare (bufs["D1"]);
  writer_thread.join ();
  ASSERT_TRUE (finished) << "the writer waited for its own buffer";
  EXPECT_EQ (removed (), "");
  EXPECT_EQ (cache_size (), 5 * p);
  EXPECT_EQ (logs ().take_glib (G_LOG_LEVEL_WARNING,
                 "Cache goes over its limit: " + std::to_string (p) +
                     " bytes are needed with " + std::to_string (4 * p) +
                     " bytes in use (0 of them held by readers), max-size is " +
                     std::to_string (4 * p)),
      1);
  add_size (cache, -(gint) p);
}

/* ----- randomized stress ----- */

// Writers on their own keys, readers taking and dropping hand-outs and
// "max-size" changes run in rounds; between rounds, with every thread
// parked, the accounting and the pruning rules are checked.
class StressTest : public PruneTest,
                   public ::testing::WithParamInterface<unsigned>
{
protected:
  static constexpr int kWriters = 4;
  static constexpr int kReaders = 3;
  static constexpr int kOpsPerRound = 25;
  static constexpr size_t kMaxHolds = 8;

  struct Writer
  {
    gulong key;
    GstCacheFormat *format = nullptr; // the writer's reference, or NULL
    GstClockTime next_pts = 0;
    int gop_left = 0;
  };

  void write_step (Writer &w, std::mt19937 &rng)
  {
    if (w.format == nullptr || rng () % 40 == 0) {
      // Stop, or start again; a new start begins with a key unit.
      if (w.format) {
        gst_cache_format_unref (w.format);
        w.format = nullptr;
      } else {
        w.format = ops ()->create_format (cache, w.key);
        w.gop_left = 0;
      }
      return;
    }
    const guint pages = 1 + rng () % 3;
    const bool key_unit = w.gop_left == 0;
    // A refused allocation (readers kept everything too long) is a
    // dropped buffer.
    if (store (w.format, w.next_pts, key_unit, pages) == nullptr)
      return;
    w.gop_left = key_unit ? (int) (rng () % 8) : w.gop_left - 1;
    w.next_pts += GST_MSECOND;
  }

  void read_step (std::mt19937 &rng)
  {
    const unsigned op = rng () % 10;
    if (op == 0) {
      g_object_set (cache, "max-size",
          (guint) (rng () % 10 == 0 ? 40 + rng () % 40 : 80 + rng () % 120) *
              page (),
          NULL);
      return;
    }
    if (op < 5) {
      drop_random_hold (rng ());
      return;
    }
    {
      std::lock_guard<std::mutex> guard (mutex_);
      if (holds_.size () >= kMaxHolds)
        return;
    }
    g_autoptr (GstCacheFormat) f = ops ()->get_format (cache,
        1 + rng () % kWriters, NULL);
    if (f == nullptr)
      return;
    GstClockTime time = GST_CLOCK_TIME_NONE;
    {
      MutexLock guard (&f->lock);
      if (f->n_buffers > 0)
        time = gstcache::buffer_time (gst_cache_format_at (f,
            gst_cache_format_first (f) + rng () % f->n_buffers));
    }
    // Pruned meanwhile, the lookup hands out an older buffer, or none.
    Hold h;
    if (GST_CLOCK_TIME_IS_VALID (time))
      hand_out_at (f, time, &h);
  }

  void drop_random_hold (unsigned pick)
  {
    Hold h;
    if (!take_hold (pick, &h))
      return;
    bool stored;
    {
      MutexLock guard (&h.format->lock);
      stored = contains (h.format, h.stored);
    }
    EXPECT_TRUE (stored) << "a held buffer was removed";
    give_back (h);
  }

  static bool contains (GstCacheFormat *f, GstBuffer *buf)
  {
    for (GstCachePos it = gst_cache_format_first (f);
         !gst_cache_format_is_end (f, it); it++)
      if (gst_cache_format_at (f, it) == buf)
        return true;
    return false;
  }

  // With every thread parked: the counters agree with what is stored and
  // handed out, held buffers are still there, and each stream still starts
  // where it did or at a key unit. Forced removal may cut a stretch
  // anywhere, and a later regular removal can then leave a delta unit in
  // front; so a stream is judged only once every buffer it had at the last
  // forced removal is gone.
  void check_invariants (bool forced)
  {
    std::map<GstBuffer *, int> held;
    {
      std::lock_guard<std::mutex> guard (mutex_);
      held = hold_count_;
    }
    guint max_size = 0;
    g_object_get (cache, "max-size", &max_size, NULL);

    guint live_bytes = 0, all_handed_out = 0;
    std::map<gulong, std::pair<GstClockTime, bool>> oldest;
    std::map<gulong, GstClockTime> newest;
    MutexLock cache_guard (&cache->lock);
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init (&iter, cache->formats);
    while (g_hash_table_iter_next (&iter, &key, &value)) {
      GstCacheFormat *f = (GstCacheFormat *) value;
      MutexLock guard (&f->lock);
      guint size = 0, handed_out = 0, n = 0;
      GstClockTime last_pts = 0;
      for (GstCachePos it = gst_cache_format_first (f);
           !gst_cache_format_is_end (f, it); it++) {
        GstBuffer *buf = gst_cache_format_at (f, it);
        const guint bytes = gst_cache_buffer_maxsize_sum (buf);
        for (guint i = 0; i < gst_buffer_n_memory (buf); i++) {
          gsize maxsize = 0;
          gst_memory_get_sizes (gst_buffer_peek_memory (buf, i), NULL,
              &maxsize);
          live_bytes += gst_cache_page_round ((guint) maxsize);
        }
        size += bytes;
        if (held.count (buf)) {
          handed_out += bytes;
          held.erase (buf);
        }
        if (n > 0) {
          EXPECT_GT (GST_BUFFER_PTS (buf), last_pts);
        } else {
          oldest[f->key] = { GST_BUFFER_PTS (buf),
            !GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT) };
        }
        last_pts = GST_BUFFER_PTS (buf);
        newest[f->key] = last_pts;
        n++;
      }
      EXPECT_EQ (f->n_buffers, n) << "key " << f->key;
      EXPECT_EQ (f->size, size) << "key " << f->key;
      EXPECT_EQ (gst_cache_format_unused_bytes (f) + handed_out, f->size)
          << "key " << f->key;
      all_handed_out += handed_out;
    }
    cache_guard.unlock ();

    EXPECT_TRUE (held.empty ()) << held.size () << " held buffers were removed";
    EXPECT_EQ (cache_size (), live_bytes);
    EXPECT_EQ (usage_bytes (), all_handed_out);
    EXPECT_LE (cache_size (), max_size);

    if (forced) {
      for (const auto &n : newest)
        horizon_[n.first] = n.second;
    }
    for (const auto &o : oldest) {
      auto before = oldest_.find (o.first);
      auto horizon = horizon_.find (o.first);
      const bool cut = horizon != horizon_.end () &&
          o.second.first <= horizon->second;
      if (!cut && before != oldest_.end () &&
          before->second != o.second.first) {
        EXPECT_TRUE (o.second.second)
            << "key " << o.first << " now starts with a delta unit at "
            << o.second.first << ", was " << before->second;
        checked_starts_++;
      }
      oldest_[o.first] = o.second.first;
    }
    for (auto it = oldest_.begin (); it != oldest_.end ();)
      it = oldest.count (it->first) ? std::next (it) : oldest_.erase (it);
  }

  // A full cache makes its handler drop a hand-out, as an application
  // would, so that a blocked writer can always go on.
  static void on_full (GstCache *, StressTest *t)
  {
    t->drop_random_hold ((unsigned) t->n_full_++ * 7919u);
  }

  std::map<gulong, GstClockTime> oldest_;
  // Per key, the newest pts at the last forced removal.
  std::map<gulong, GstClockTime> horizon_;
  int checked_starts_ = 0;
};

TEST_P (StressTest, InvariantsHoldAfterEveryRound)
{
  const unsigned seed = GetParam ();
  set_max_size (96 * page ());
  cachetest::ScopedSignal full_handler (cache, "full", G_CALLBACK (on_full),
      this);

  std::mutex m;
  std::condition_variable cv;
  int parked = 0, generation = 0;
  bool stop = false;
  auto park = [&] () -> bool {
    std::unique_lock<std::mutex> lock (m);
    parked++;
    cv.notify_all ();
    const int g = generation;
    cv.wait (lock, [&] { return generation != g; });
    return !stop;
  };

  std::vector<Writer> writers (kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; i++) {
    writers[i].key = (gulong) (i + 1);
    threads.emplace_back ([&, i] {
      std::mt19937 rng (seed * 131 + i);
      do {
        for (int n = 0; n < kOpsPerRound; n++)
          write_step (writers[i], rng);
      } while (park ());
    });
  }
  for (int i = 0; i < kReaders; i++) {
    threads.emplace_back ([&, i] {
      std::mt19937 rng (seed * 137 + 1000 + i);
      do {
        for (int n = 0; n < kOpsPerRound; n++)
          read_step (rng);
      } while (park ());
    });
  }

  const auto deadline = std::chrono::steady_clock::now () +
      std::chrono::milliseconds (1500);
  int rounds = 0, forced_rounds = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock (m);
      cv.wait (lock, [&] { return parked == (int) threads.size (); });
    }
    const bool forced = logs ().count_gst ("cache", GST_LEVEL_WARNING,
                            "forcing removal of ") > 0;
    logs ().clear_gst ();
    logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning);
    forced_rounds += forced;
    check_invariants (forced);
    rounds++;
    const bool last = ::testing::Test::HasFailure () || rounds >= 400 ||
        std::chrono::steady_clock::now () > deadline;
    std::lock_guard<std::mutex> lock (m);
    parked = 0;
    generation++;
    stop = last;
    cv.notify_all ();
    if (last)
      break;
  }
  for (auto &t : threads)
    t.join ();

  for (auto &w : writers)
    if (w.format)
      gst_cache_format_unref (w.format);
  logs ().take_glib (G_LOG_LEVEL_WARNING, kForcedWarning);
  RecordProperty ("rounds", rounds);
  EXPECT_GT (rounds, 10);
  EXPECT_GT (checked_starts_, 0)
      << "no stream lost its start in " << rounds - forced_rounds << " rounds";
}

INSTANTIATE_TEST_SUITE_P (Prune, StressTest, ::testing::Values (1u, 2u, 3u));

} // namespace
