// SPDX-License-Identifier: LicenseRef-Proprietary
// The allocator's fast paths that only show under particular timing or
// file systems, reached through the fake file system: a writer that finds
// the disk full while the preparing worker holds space, two threads taking
// and mapping blocks of one fresh region at once, and the positioned write
// that copies foreign memory into a slot whose pages are not resident.
#include "cache_test.h"
#include "fake_file_ops.h"

#include "gstcachememory-private.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using cachetest::FakeFs;
using cachetest::TempDir;

const gsize kPage = (gsize) sysconf (_SC_PAGESIZE);
// A block that fills its size class exactly: a slot prepared for one is
// the room another one needs.
const gsize kBlock = 4 * kPage;

// The state letter of a thread of this process ('R', 'S', 'D'...), as
// /proc shows it; '?' when it cannot be read.
char
thread_state (pid_t tid)
{
  std::ifstream stat ("/proc/self/task/" + std::to_string (tid) + "/stat");
  std::string line;
  std::getline (stat, line);
  const size_t end = line.rfind (')');
  return end == std::string::npos || end + 2 >= line.size () ? '?'
                                                             : line[end + 2];
}

// Whether the backing file holds exactly the pattern of seed where mem
// lives, read through the "fd" and "pgoffset" that mem's mapping names.
bool
file_holds_pattern (GstMemory *mem, guint seed, gsize size)
{
  GstMapInfo map;
  if (!gst_memory_map (mem, &map, GST_MAP_READ))
    return false;
  GstMiniObject *obj = GST_MINI_OBJECT_CAST (mem);
  const int fd = GPOINTER_TO_INT (gst_mini_object_get_qdata (obj,
      g_quark_from_string ("fd")));
  const off_t pgoffset =
      (off_t) GPOINTER_TO_SIZE (gst_mini_object_get_qdata (obj,
          g_quark_from_string ("pgoffset")));
  gsize offset = 0;
  gst_memory_get_sizes (mem, &offset, NULL);
  gst_memory_unmap (mem, &map);
  std::vector<guint8> bytes (size);
  const ssize_t n = pread (fd, bytes.data (), size,
      pgoffset * (off_t) kPage + (off_t) offset);
  return n == (ssize_t) size &&
      cachetest::bytes_hold_pattern (bytes.data (), size, seed);
}

class MemoryPathsTest : public cachetest::FormatTest
{
protected:
  void SetUp () override
  {
    FormatTest::SetUp ();
    allocator = gst_allocator_find (GST_CACHE_MEMORY_ALLOCATOR_NAME);
    ASSERT_NE (allocator, nullptr);
    FakeFs::install ();
    gst_cache_memory_set_preparing (FALSE);
  }

  void TearDown () override
  {
    // The worker may still be in a call of the fake.
    gst_cache_memory_wait_prepared ();
    FakeFs::after_reserve = nullptr;
    FakeFs::full = false;
    gst_cache_file_ops_set (NULL);
    gst_cache_memory_set_preparing (TRUE);
    g_object_set (cache, "directory", "/tmp", NULL);
    if (allocator)
      gst_object_unref (allocator);
    FormatTest::TearDown ();
  }

  // Makes dir the cache's directory. With fallocate_reserves, its file
  // system is one whose first write into a page does not reserve it: the
  // allocator reserves with fallocate, and a fresh block's pages are not
  // resident until it is mapped.
  void use_directory (const TempDir &dir, bool fallocate_reserves)
  {
    FakeFs::tarn = fallocate_reserves;
    g_object_set (cache, "directory", dir.path (), NULL);
    FakeFs::tarn = false;
  }

  // Stores a buffer of system memory holding the pattern of seed, at seed
  // ms: the store copies it into cache memory.
  gboolean put_copy (GstCacheFormat *f, guint seed, gsize size)
  {
    GstBuffer *buf = cachetest::buffer_of ((GstClockTime) seed * GST_MSECOND,
        { cachetest::system_memory (size, seed) });
    const gboolean stored = ops ()->put_buffer (cache, f, buf);
    gst_buffer_unref (buf);
    return stored;
  }

  // A reader's hand-out of the buffer stored at seed ms, or NULL.
  GstBuffer *read_back (GstCacheFormat *f, guint seed)
  {
    const GstClockTime pts = (GstClockTime) seed * GST_MSECOND;
    GstBuffer *out = ops ()->get_next_buffer (cache, f, pts - 1);
    if (out && GST_BUFFER_PTS (out) != pts)
      g_clear_pointer (&out, gst_buffer_unref);
    return out;
  }

  // Whether a reader finds the buffer stored at seed ms with its bytes
  // intact, in its mapping and in the backing file.
  bool reads_intact (GstCacheFormat *f, guint seed, gsize size)
  {
    g_autoptr (GstBuffer) out = read_back (f, seed);
    if (out == NULL || gst_buffer_n_memory (out) != 1)
      return false;
    GstMemory *mem = gst_buffer_peek_memory (out, 0);
    EXPECT_TRUE (gst_is_cache_memory (mem) && !gst_cache_memory_is_root (mem))
        << "a reader gets a clone of the stored block";
    return cachetest::holds_pattern (mem, seed, size) &&
        file_holds_pattern (mem, seed, size);
  }

  GstAllocator *allocator = nullptr;
};

/* ----- a full disk while the worker prepares ----- */

// Holds the preparing worker in its first reservation that succeeded until
// the writer, having found the disk full, sleeps (waiting for the worker,
// or for anything at all).
class WorkerGate
{
public:
  explicit WorkerGate (pid_t writer) : writer_ (writer)
  {
    FakeFs::after_reserve = [this] (int error) { reserved (error); };
  }
  ~WorkerGate ()
  {
    open ();
    if (releaser_.joinable ())
      releaser_.join ();
    // The worker calls the hook until it is done.
    gst_cache_memory_wait_prepared ();
    FakeFs::after_reserve = nullptr;
  }
  WorkerGate (const WorkerGate &) = delete;
  WorkerGate &operator= (const WorkerGate &) = delete;

  bool wait_held ()
  {
    return cachetest::wait_until ([this] { return held_.load (); });
  }

  // From now on the worker goes on once the writer failed a reservation
  // for want of space and sleeps, or once the writer is done.
  void open_when_writer_sleeps ()
  {
    releaser_ = std::thread ([this] {
      cachetest::wait_until ([this] {
        return writer_done_ ||
            (writer_failed_ && thread_state (writer_) == 'S');
      });
      open ();
    });
  }

  void writer_done () { writer_done_ = true; }
  bool writer_failed () const { return writer_failed_; }

private:
  void reserved (int error)
  {
    if (gettid () == writer_) {
      if (error == ENOSPC)
        writer_failed_ = true;
      return;
    }
    if (error != 0 || held_)
      return;
    std::unique_lock<std::mutex> lock (mutex_);
    held_ = true;
    cond_.wait_for (lock, std::chrono::seconds (20), [this] { return open_; });
  }

  void open ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    open_ = true;
    cond_.notify_all ();
  }

  const pid_t writer_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
  std::atomic<bool> held_ { false };
  std::atomic<bool> writer_failed_ { false };
  std::atomic<bool> writer_done_ { false };
  std::thread releaser_;
};

// A writer's first fresh block sets the worker preparing slots of its
// size. The disk fills up while the worker holds the space of one: the
// writer's next block finds no room, waits for the worker and tries once
// more with the space the worker leaves, kept for a later block (which the
// writer then gives back) or given back at once when no room is left for
// it among the kept slots. The block is stored intact, and no shortage is
// reported for it.
TEST_F (MemoryPathsTest, FullDiskRetryAfterThePreparingWorkerSucceeds)
{
  const struct
  {
    const char *name;
    bool fallocate_reserves;
    // "max-size", in blocks: with three, the worker's slot may wait beside
    // the writer's two blocks; with two, there is no room left for it.
    gsize max_blocks;
  } cases[] = {
    { "worker keeps its slot, reserved by populating", false, 3 },
    { "worker keeps its slot, reserved with fallocate", true, 3 },
    { "worker gives its slot back", false, 2 },
  };
  gst_cache_memory_set_preparing (TRUE);
  gulong key = 10;
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    TempDir dir;
    use_directory (dir, c.fallocate_reserves);
    // A page to spare: the limit is never what refuses a block.
    g_object_set (cache, "max-size", (guint) (c.max_blocks * kBlock + kPage),
        NULL);
    g_autoptr (GstCacheFormat) f = ops ()->create_format (cache, ++key);
    const guint failures = gst_cache_memory_reserve_failures (NULL);
    {
      WorkerGate gate (gettid ());
      ASSERT_TRUE (put_copy (f, 1, kBlock));
      ASSERT_TRUE (gate.wait_held ())
          << "the worker never reserved a slot ahead of the writer";

      FakeFs::room = 0;
      FakeFs::full = true;
      gate.open_when_writer_sleeps ();
      const gboolean stored = put_copy (f, 2, kBlock);
      gate.writer_done ();
      EXPECT_TRUE (gate.writer_failed ())
          << "the writer's block found room at its first try";
      EXPECT_TRUE (stored);
    }
    FakeFs::full = false;
    EXPECT_TRUE (reads_intact (f, 1, kBlock));
    EXPECT_TRUE (reads_intact (f, 2, kBlock));
    EXPECT_EQ (gst_cache_memory_reserve_failures (NULL), failures)
        << "one shortage reported for a block that found room";
    EXPECT_EQ (cachetest::logs ().count_gst ("cachememory", GST_LEVEL_ERROR,
                   "could not fallocate"),
        0);
    drop_all_formats ();
  }
}

/* ----- two threads in one fresh region ----- */

// Lets a fixed number of threads go on together.
class Barrier
{
public:
  explicit Barrier (int n) : n_ (n) {}
  void wait ()
  {
    std::unique_lock<std::mutex> lock (mutex_);
    const int round = round_;
    if (++waiting_ == n_) {
      waiting_ = 0;
      round_++;
      cond_.notify_all ();
      return;
    }
    cond_.wait (lock, [&] { return round_ != round; });
  }

private:
  const int n_;
  std::mutex mutex_;
  std::condition_variable cond_;
  int waiting_ = 0;
  int round_ = 0;
};

// Where a root block's slot starts in its file, in bytes (mapped).
gint64
file_offset (GstMemory *mem)
{
  GstMapInfo map;
  if (!gst_memory_map (mem, &map, GST_MAP_READ))
    return -1;
  const gint64 pgoffset = (gint64) GPOINTER_TO_SIZE (gst_mini_object_get_qdata (
      GST_MINI_OBJECT_CAST (mem), g_quark_from_string ("pgoffset")));
  gst_memory_unmap (mem, &map);
  return pgoffset * (gint64) kPage;
}

// Two threads take a block each from a file that has no region yet, map
// both blocks for the first time at once (each in its own order), fill
// their own and read the other's through a clone. Both get distinct slots
// that hold their own bytes, each block is mapped at one address for both,
// and the file is mapped as often as for one block alone: the two share
// the one region.
TEST_F (MemoryPathsTest, TwoThreadsMappingOneFreshRegionShareIt)
{
  constexpr int kRounds = 100;
  for (bool fallocate_reserves : { false, true }) {
    SCOPED_TRACE (fallocate_reserves ? "reserved with fallocate"
                                     : "reserved by populating");
    int maps_for_one;
    {
      TempDir dir;
      use_directory (dir, fallocate_reserves);
      const int before = FakeFs::maps;
      g_autoptr (GstMemory) mem = gst_allocator_alloc (allocator, kBlock, NULL);
      ASSERT_NE (mem, nullptr);
      cachetest::fill_pattern (mem, 1);
      maps_for_one = FakeFs::maps - before;
      ASSERT_GT (maps_for_one, 0);
    }
    for (int round = 0; round < kRounds; round++) {
      SCOPED_TRACE ("round " + std::to_string (round));
      TempDir dir;
      use_directory (dir, fallocate_reserves);
      const int before = FakeFs::maps;
      auto seed_of = [round] (int t) { return (guint) (2 * round + t + 2); };
      GstMemory *blocks[2] = { nullptr, nullptr };
      const guint8 *seen[2][2] = { { nullptr, nullptr }, { nullptr, nullptr } };
      bool read_other[2] = { false, false };
      Barrier barrier (2);
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; t++) {
        threads.emplace_back ([&, t] {
          barrier.wait ();
          GstMemory *mem = gst_allocator_alloc (allocator, kBlock, NULL);
          blocks[t] = mem && gst_is_cache_memory (mem) ? mem : nullptr;
          if (mem && !blocks[t])
            gst_memory_unref (mem);
          barrier.wait ();
          if (!blocks[0] || !blocks[1])
            return;
          GstMapInfo maps[2];
          bool mapped[2];
          for (int i : { t, 1 - t }) {
            mapped[i] = gst_memory_map (blocks[i], &maps[i], GST_MAP_READ);
            seen[t][i] = mapped[i] ? maps[i].data : nullptr;
          }
          barrier.wait ();
          for (int i : { t, 1 - t })
            if (mapped[i])
              gst_memory_unmap (blocks[i], &maps[i]);
          // A block maps for writing once nobody reads it.
          barrier.wait ();
          cachetest::fill_pattern (blocks[t], seed_of (t));
          barrier.wait ();
          GstMemory *clone = gst_cache_memory_clone (blocks[1 - t]);
          read_other[t] = cachetest::holds_pattern (clone, seed_of (1 - t),
              kBlock);
          gst_memory_unref (clone);
        });
      }
      for (auto &thread : threads)
        thread.join ();
      const int maps = FakeFs::maps - before;
      for (int t = 0; t < 2; t++) {
        ASSERT_NE (blocks[t], nullptr);
        EXPECT_NE (seen[0][t], nullptr);
        EXPECT_EQ (seen[0][t], seen[1][t]) << "block " << t;
        EXPECT_TRUE (cachetest::holds_pattern (blocks[t], seed_of (t), kBlock));
        EXPECT_TRUE (read_other[t]) << "thread " << t;
      }
      const gint64 a = file_offset (blocks[0]), b = file_offset (blocks[1]);
      EXPECT_GE (a, 0);
      EXPECT_GE (b, 0);
      EXPECT_GE (a > b ? a - b : b - a, (gint64) kBlock) << "the slots overlap";
      EXPECT_EQ (maps, maps_for_one);
      for (GstMemory *mem : blocks)
        gst_memory_unref (mem);
      if (HasFailure ())
        break;
    }
  }
}

/* ----- the positioned write ----- */

// Foreign memory copied into a fresh slot whose pages are not resident
// goes in with positioned writes (no page of the slot faults in). What a
// reader then maps, and what the backing file holds where the block's
// "pgoffset" says, are exactly the bytes of the buffer, also when the
// writes stop short or are interrupted. A write that fails, or writes
// nothing, is reported and the buffer refused; what was stored before
// stays intact, and the writer stores on.
TEST_F (MemoryPathsTest, CopyWithPositionedWritesStoresTheExactBytes)
{
  const gsize kSize = 3 * kPage + 123;
  const struct
  {
    const char *name;
    int interruptions;
    size_t max_bytes;
    int error;
    int writes_nothing;
    int calls;            // pwrite calls for the block
    const char *reported; // NULL: the buffer is stored
  } cases[] = {
    { "one write", 0, 0, 0, 0, 1, NULL },
    { "short writes", 0, 1000, 0, 0, (int) ((kSize + 999) / 1000), NULL },
    { "interrupted twice", 2, 0, 0, 0, 3, NULL },
    { "failing", 0, 0, EIO, 0, 1, "Input/output error" },
    { "writing nothing", 0, 0, 0, 1, 1, "nothing written" },
  };
  TempDir dir;
  use_directory (dir, true);
  gulong key = 10;
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    g_autoptr (GstCacheFormat) f = ops ()->create_format (cache, ++key);
    int pwrites = FakeFs::pwrites;
    ASSERT_TRUE (put_copy (f, 1, kSize));
    EXPECT_GT (FakeFs::pwrites - pwrites, 0) << "not a positioned write";
    const guint one = cache_size ();

    FakeFs::pwrite_interruptions = c.interruptions;
    FakeFs::pwrite_max = c.max_bytes;
    FakeFs::fail_pwrite_errno = c.error;
    FakeFs::pwrite_writes_nothing = c.writes_nothing;
    pwrites = FakeFs::pwrites;
    const gboolean stored = put_copy (f, 2, kSize);
    const int calls = FakeFs::pwrites - pwrites;
    FakeFs::pwrite_interruptions = 0;
    FakeFs::pwrite_max = 0;
    FakeFs::fail_pwrite_errno = 0;
    FakeFs::pwrite_writes_nothing = 0;

    EXPECT_EQ (stored, c.reported == NULL);
    EXPECT_EQ (calls, c.calls);
    EXPECT_TRUE (reads_intact (f, 1, kSize));
    if (c.reported == NULL) {
      EXPECT_TRUE (reads_intact (f, 2, kSize));
    } else {
      g_autoptr (GstBuffer) lost = read_back (f, 2);
      EXPECT_EQ (lost, nullptr);
      EXPECT_EQ (cache_size (), one) << "the refused copy's block is freed";
      EXPECT_EQ (cachetest::logs ().count_gst ("cachememory", GST_LEVEL_ERROR,
                     "to the backing file in '" + std::string (dir.path ()) +
                         "': " + c.reported),
          1);
      EXPECT_EQ (cachetest::logs ().take_glib (G_LOG_LEVEL_WARNING,
                     "could not be copied into cache memory"),
          1);
    }
    ASSERT_TRUE (put_copy (f, 3, kSize));
    EXPECT_TRUE (reads_intact (f, 3, kSize));
    EXPECT_TRUE (reads_intact (f, 1, kSize));
    cachetest::logs ().clear_gst ();
    drop_all_formats ();
  }
}

} // namespace
