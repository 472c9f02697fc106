// SPDX-License-Identifier: LicenseRef-Proprietary
// What a writer meets when the backing file's file system has no room, or
// when no backing file can be set up at all: the oldest stored data makes
// room for the newest (as in a full cache), buffers that still find none
// are refused cleanly, the application hears of it, stored data stays
// readable and the writer goes on. Nothing writes into a page that was not
// reserved, so nothing dies of SIGBUS.
//
// A real small tmpfs needs root (mount); where mounting is not allowed that
// test skips and the file operations' seam shows the same path.
#include "cache_test.h"
#include "fake_file_ops.h"

#include "gstcachememory-private.h"

#include <glib/gstdio.h>
#include <gst/check/gstharness.h>

#include <errno.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

using cachetest::TempDir;

using cachetest::FakeFs;

class SpaceTest : public cachetest::CacheTest
{
protected:
  void SetUp () override
  {
    CacheTest::SetUp ();
    FakeFs::install ();
  }

  void TearDown () override
  {
    if (h)
      gst_harness_teardown (h);
    if (bus)
      gst_object_unref (bus);
    FakeFs::full = false;
    FakeFs::fail_mmap_errno = 0;
    gst_cache_memory_set_preparing (TRUE);
    gst_cache_file_ops_set (NULL);
    drop_all_formats ();
    g_object_set (cache, "directory", "/tmp", NULL);
    g_object_set (cache, "max-size", GST_CACHE_DEFAULT_MAX_SIZE, NULL);
    // Lazily: whatever a failed test left open there goes with the process.
    if (mounted) {
      EXPECT_EQ (umount2 (mount_point->path (), MNT_DETACH), 0)
          << g_strerror (errno);
    }
    mount_point.reset ();
    CacheTest::TearDown ();
  }

  // A cachesink for key that posts on bus, playing a stream.
  void start_sink (gulong key)
  {
    bus = gst_bus_new ();
    h = cachetest::sink_harness (key, bus);
    ASSERT_NE (h, nullptr);
    ASSERT_NE (gst_element_set_state (h->element, GST_STATE_PLAYING),
        GST_STATE_CHANGE_FAILURE);
    gst_harness_set_src_caps_str (h, "application/x-cache-test");
  }

  // Pushes a buffer of size bytes holding the pattern of seed, either from
  // what the sink proposed (cache memory, written by the producer) or in
  // system memory (copied by the store). The flow is OK in both cases.
  void push (gsize size, guint seed, bool producer_memory)
  {
    g_autoptr (GstBuffer) buf = NULL;
    if (producer_memory) {
      buf = gst_harness_create_buffer (h, size);
      ASSERT_NE (buf, nullptr);
      cachetest::fill_pattern (gst_buffer_peek_memory (buf, 0), seed);
    } else {
      buf = cachetest::buffer_of (0, { cachetest::system_memory (size, seed) });
    }
    GST_BUFFER_PTS (buf) = (GstClockTime) seed * GST_MSECOND;
    ASSERT_EQ (gst_harness_push (h, g_steal_pointer (&buf)), GST_FLOW_OK);
  }

  // The warnings the sink posted so far, with their texts.
  std::vector<std::string> warnings ()
  {
    std::vector<std::string> out;
    while (g_autoptr (GstMessage) msg = gst_bus_pop_filtered (bus,
               GST_MESSAGE_WARNING)) {
      g_autoptr (GError) err = NULL;
      gst_message_parse_warning (msg, &err, NULL);
      out.push_back (err->message);
      EXPECT_TRUE (g_error_matches (err, GST_RESOURCE_ERROR,
          GST_RESOURCE_ERROR_NO_SPACE_LEFT));
    }
    return out;
  }

  // Whether the stored buffer at seed ms holds its pattern.
  bool stored_intact (gulong key, guint seed, gsize size)
  {
    g_autoptr (GstCacheFormat) format = ops ()->get_format (cache, key, NULL);
    if (!format)
      return false;
    g_autoptr (GstBuffer) out = ops ()->get_next_buffer (cache, format,
        (GstClockTime) seed * GST_MSECOND - 1);
    if (!out)
      return false;
    return GST_BUFFER_PTS (out) == (GstClockTime) seed * GST_MSECOND &&
        cachetest::holds_pattern (gst_buffer_peek_memory (out, 0), seed, size);
  }

  // Stops the sink; its report of discarded buffers comes now.
  void stop_sink ()
  {
    gst_harness_teardown (h);
    h = nullptr;
  }

  // Claims the warnings that contain text and returns how many there were.
  static int take_warnings (const std::string &text)
  {
    return cachetest::logs ().take_glib (G_LOG_LEVEL_WARNING, text);
  }

  GstHarness *h = nullptr;
  GstBus *bus = nullptr;
  // A directory of the fixture's, so that it goes only after the file
  // system mounted on it.
  std::unique_ptr<TempDir> mount_point;
  bool mounted = false;
};

TEST_F (SpaceTest, AFullFileSystemMakesRoomFromTheOldestAndWarnsOnce)
{
  constexpr gsize kSize = 10000;
  // Slots prepared ahead would have their room before the shortage: every
  // block reserves its own here.
  gst_cache_memory_set_preparing (FALSE);
  TempDir dir ("cachespace");
  g_object_set (cache, "directory", dir.path (), NULL);
  start_sink (90);

  for (guint seed = 1; seed <= 3; seed++)
    push (kSize, seed, seed % 2);
  EXPECT_EQ (stored_buffers (90), 3u);

  // The file system fills up: the producer's memory and the store's
  // copies alike find room only where the oldest stored data was.
  FakeFs::full = true;
  for (guint seed = 4; seed < 10; seed++)
    push (kSize, seed, seed % 2);
  EXPECT_EQ (stored_buffers (90), 3u) << "as many as the disk holds";
  for (guint seed = 7; seed < 10; seed++)
    EXPECT_TRUE (stored_intact (90, seed, kSize)) << "buffer " << seed;
  EXPECT_FALSE (stored_intact (90, 6, kSize)) << "the oldest made room";
  auto warned = warnings ();
  ASSERT_EQ (warned.size (), 1u) << "one warning for the whole shortage";
  EXPECT_NE (warned[0].find (std::string ("'") + dir.path () + "'"),
      std::string::npos)
      << warned[0];
  EXPECT_NE (warned[0].find ("No space left on device"), std::string::npos)
      << warned[0];
  EXPECT_NE (warned[0].find ("the oldest stored data makes room"),
      std::string::npos)
      << warned[0];
  EXPECT_GE (cachetest::logs ().count_gst ("cachememory", GST_LEVEL_ERROR,
                 "No space left on device, reserving"),
      6);

  // Room again: the stream goes on where it is, keeping what it has.
  FakeFs::full = false;
  push (kSize, 10, true);
  push (kSize, 11, false);
  EXPECT_EQ (stored_buffers (90), 5u);
  EXPECT_TRUE (stored_intact (90, 10, kSize));
  EXPECT_TRUE (stored_intact (90, 11, kSize));
  EXPECT_TRUE (warnings ().empty ());

  // A new shortage is reported again.
  FakeFs::full = true;
  push (kSize, 12, true);
  FakeFs::full = false;
  EXPECT_EQ (warnings ().size (), 1u);
  EXPECT_TRUE (stored_intact (90, 12, kSize));

  // Nothing was lost on the way in.
  stop_sink ();
  EXPECT_EQ (take_warnings ("buffers were discarded"), 0);
}

// A file system filled by others: removing stored data frees nothing there,
// so new buffers are refused (counted and reported), and the history goes
// no faster than the refused buffers come.
TEST_F (SpaceTest, AFileSystemFullOfOtherDataRefusesNewBuffers)
{
  constexpr gsize kSize = 10000;
  gst_cache_memory_set_preparing (FALSE);
  TempDir dir ("cachespace");
  g_object_set (cache, "directory", dir.path (), NULL);
  start_sink (92);
  for (guint seed = 1; seed <= 4; seed++)
    push (kSize, seed, true);

  FakeFs::full = true;
  FakeFs::punch_frees = false;
  push (kSize, 5, true);
  push (kSize, 6, false);
  FakeFs::full = false;
  FakeFs::punch_frees = true;
  EXPECT_GE (stored_buffers (92), 2u);
  EXPECT_TRUE (stored_intact (92, 4, kSize));
  EXPECT_FALSE (stored_intact (92, 5, kSize));
  EXPECT_FALSE (stored_intact (92, 6, kSize));
  auto warned = warnings ();
  ASSERT_EQ (warned.size (), 1u);
  EXPECT_NE (warned[0].find ("buffers are discarded"), std::string::npos)
      << warned[0];
  take_warnings ("got a buffer in system memory");
  take_warnings ("could not be copied into cache memory");
  take_warnings ("forcing removal of data");
  stop_sink ();
  EXPECT_EQ (take_warnings ("2 buffers were discarded"), 1);
}

// A process that cannot map more of the backing file (its address space or
// its number of mappings exhausted, as under "ulimit -v") meets a limit of
// the store: the buffers that need a new region of the file are refused,
// the bus hears of it once per shortage, GLib's log once, and the stream
// goes on storing when mapping works again.
TEST_F (SpaceTest, NoAddressSpaceForTheStoreWarnsOnceAndTheWriterGoesOn)
{
  gst_cache_memory_set_preparing (FALSE);
  TempDir dir ("cachespace");
  g_object_set (cache, "directory", dir.path (), NULL);
  start_sink (91);
  push (10000, 1, false);
  EXPECT_EQ (stored_buffers (91), 1u);

  // Blocks of another size need a region of their own.
  FakeFs::fail_mmap_errno = ENOMEM;
  for (guint seed = 2; seed < 6; seed++)
    push (100000, seed, false);
  EXPECT_EQ (stored_buffers (91), 1u);
  auto warned = warnings ();
  ASSERT_EQ (warned.size (), 1u) << "one warning for the whole shortage";
  EXPECT_NE (warned[0].find ("Cannot allocate memory"), std::string::npos)
      << warned[0];
  EXPECT_EQ (take_warnings ("Cannot allocate memory"), 1);
  // The lost buffers are counted and said like every other buffer that
  // could not be stored.
  EXPECT_EQ (take_warnings ("could not be copied into cache memory"), 1);

  FakeFs::fail_mmap_errno = 0;
  push (100000, 7, false);
  EXPECT_EQ (stored_buffers (91), 2u);
  EXPECT_TRUE (stored_intact (91, 7, 100000));
  EXPECT_TRUE (warnings ().empty ());
  stop_sink ();
  EXPECT_EQ (take_warnings ("4 buffers were discarded"), 1);
}

// The same with a real file system that fills up: a 2 MiB tmpfs.
TEST_F (SpaceTest, SmallTmpfsFillsUpWithoutSigbus)
{
  constexpr gsize kSize = 256 * 1024;
  mount_point = std::make_unique<TempDir> ("cachespace");
  const char *dir = mount_point->path ();
  if (mount ("tmpfs", dir, "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP () << "cannot mount a small tmpfs here (" << g_strerror (errno)
                  << "); the file operations' seam covers this path";
  mounted = true;
  gst_cache_file_ops_set (NULL);
  g_object_set (cache, "directory", dir, NULL);
  start_sink (91);

  // Far more than fits, alternating producer memory and store copies.
  guint seed = 1;
  for (; seed <= 16; seed++)
    push (kSize, seed, seed % 2);
  // The oldest stored data made room for the newest: a reader following
  // the stream goes on.
  const guint stored = stored_buffers (91);
  EXPECT_GE (stored, 4u);
  EXPECT_LE (stored, 8u);
  auto warned = warnings ();
  ASSERT_EQ (warned.size (), 1u);
  EXPECT_NE (warned[0].find (dir), std::string::npos) << warned[0];
  for (guint s = 16 - stored + 1; s <= 16; s++)
    EXPECT_TRUE (stored_intact (91, s, kSize)) << "buffer " << s;

  // Pruning makes room again, and the writer stores on.
  g_object_set (cache, "max-size", (guint) (3 * kSize), NULL);
  for (guint i = 0; i < 6; i++, seed++)
    push (kSize, seed, seed % 2);
  EXPECT_TRUE (stored_intact (91, seed - 1, kSize));
  EXPECT_GE (stored_buffers (91), 2u);
  EXPECT_TRUE (warnings ().empty ()) << "the writer stores again";
  take_warnings ("forcing removal of data");
  stop_sink ();
  EXPECT_EQ (take_warnings ("buffers were discarded"), 0);
}

// No backing file from the start (directory missing): the sink fails to
// start with the directory and the system's error, instead of dropping
// every buffer; a working directory later lets it store. The allocator
// sets up its file when the plugin registers, so this runs in a helper
// process that sets the directory first.
TEST_F (SpaceTest, NoBackingFileFailsTheStartUntilADirectoryWorks)
{
  const gchar *helper = g_getenv ("CACHE_NOFILE_HELPER");
  ASSERT_NE (helper, nullptr) << "CACHE_NOFILE_HELPER is not set";
  TempDir good ("cachespace");
  const gchar *argv[] = { helper, "/nonexistent-cache-dir", good.path (),
    NULL };
  g_autofree gchar *out = NULL;
  gint status = -1;
  g_autoptr (GError) error = NULL;
  ASSERT_TRUE (g_spawn_sync (NULL, (gchar **) argv, NULL,
      G_SPAWN_STDERR_TO_DEV_NULL, NULL, NULL, &out, NULL, &status, &error))
      << error->message;
  EXPECT_TRUE (g_spawn_check_wait_status (status, NULL)) << out;
  const std::string text = out;
  EXPECT_NE (text.find ("first: error: Cannot store buffers: could not "
                        "create a backing file in '/nonexistent-cache-dir': "
                        "No such file or directory"),
      std::string::npos)
      << text;
  EXPECT_NE (text.find ("second: eos, 5 stored"), std::string::npos) << text;
}

} // namespace
