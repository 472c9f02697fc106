// SPDX-License-Identifier: LicenseRef-Proprietary
// Tests of the "CacheMemory" allocator, its backing files, the operations on
// its blocks (mapping, shares, clones, trimming) and GstCacheBufferPool.
//
// Where it matters the tests look at the backing file itself: its name (or
// lack of one), its allocated blocks through the descriptor, its bytes at
// the slot offsets.
#include "cache_test.h"
#include "fake_file_ops.h"

#include "gstcachebufferpool.h"
#include "gstcachememory-private.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr gsize kPage = 4096;
constexpr gsize kSlot = CACHE_MAX_FILE_SIZE;

// Lines of /proc/self/maps: the process's mappings.
int
mapping_count ()
{
  std::ifstream maps ("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline (maps, line))
    n++;
  return n;
}

// A field of /proc/self/status in kB ("VmSize", "VmPTE").
gint64
status_kb (const char *field)
{
  std::ifstream status ("/proc/self/status");
  std::string line;
  const std::string prefix = std::string (field) + ":";
  while (std::getline (status, line))
    if (line.rfind (prefix, 0) == 0)
      return g_ascii_strtoll (line.c_str () + prefix.size (), NULL, 10);
  return -1;
}

GstCacheMemory *
cmem_of (GstMemory *mem)
{
  return (GstCacheMemory *) mem;
}

gint
id_of (GstMemory *mem)
{
  return cmem_of (mem)->id;
}

// Bytes of disk the file takes, asked through its descriptor.
gint64
allocated_bytes (int fd)
{
  struct stat st;
  EXPECT_EQ (fstat (fd, &st), 0) << g_strerror (errno);
  return (gint64) st.st_blocks * 512;
}

std::string
fd_target (int fd)
{
  g_autofree gchar *link = g_strdup_printf ("/proc/self/fd/%d", fd);
  g_autofree gchar *target = g_file_read_link (link, NULL);
  return target ? target : "";
}

// Permissions of the mapping that contains addr, as /proc/self/maps shows.
std::string
mapping_permissions (const void *addr)
{
  std::ifstream maps ("/proc/self/maps");
  std::string line;
  guintptr a = (guintptr) addr;
  while (std::getline (maps, line)) {
    unsigned long start, end;
    char perms[5];
    if (sscanf (line.c_str (), "%lx-%lx %4s", &start, &end, perms) == 3 &&
        a >= start && a < end)
      return perms;
  }
  return "";
}

// Open descriptors of this process whose file lies in dir.
int
fds_in (const std::string &dir)
{
  int n = 0;
  DIR *d = opendir ("/proc/self/fd");
  while (struct dirent *e = readdir (d)) {
    if (e->d_name[0] == '.')
      continue;
    if (fd_target (atoi (e->d_name)).rfind (dir + "/", 0) == 0)
      n++;
  }
  closedir (d);
  return n;
}

int
names_in (const std::string &dir)
{
  int n = 0;
  DIR *d = opendir (dir.c_str ());
  while (struct dirent *e = readdir (d))
    if (strcmp (e->d_name, ".") != 0 && strcmp (e->d_name, ".."))
      n++;
  closedir (d);
  return n;
}

using cachetest::TempDir;

// A map held for a scope.
class MapGuard
{
public:
  MapGuard (GstMemory *mem, GstMapFlags flags) : mem_ (mem)
  {
    ok_ = gst_memory_map (mem, &info_, flags);
  }
  ~MapGuard ()
  {
    if (ok_)
      gst_memory_unmap (mem_, &info_);
  }
  MapGuard (const MapGuard &) = delete;
  MapGuard &operator= (const MapGuard &) = delete;
  bool ok () const { return ok_; }
  guint8 *data () const { return info_.data; }
  gsize size () const { return info_.size; }

private:
  GstMemory *mem_;
  GstMapInfo info_ {};
  bool ok_ = false;
};

// Releases, when its scope ends, each reference a list still holds, in
// the list's order: an assertion that ends a test early leaks nothing.
template <typename T> class UnrefAll
{
public:
  UnrefAll (std::vector<T *> &list, void (*unref) (T *))
      : list_ (list), unref_ (unref)
  {
  }
  ~UnrefAll ()
  {
    for (T *item : list_)
      if (item)
        unref_ (item);
  }
  UnrefAll (const UnrefAll &) = delete;
  UnrefAll &operator= (const UnrefAll &) = delete;

private:
  std::vector<T *> &list_;
  void (*unref_) (T *);
};

gpointer
qdata (GstMemory *mem, const char *name)
{
  return gst_mini_object_get_qdata (GST_MINI_OBJECT_CAST (mem),
      g_quark_from_string (name));
}

using cachetest::FakeFs;

class MemoryTest : public cachetest::CacheTest
{
protected:
  void SetUp () override
  {
    CacheTest::SetUp ();
    if ((gsize) sysconf (_SC_PAGESIZE) != kPage)
      GTEST_SKIP () << "the expected sizes assume 4096-byte pages";
    // No pruning gets in the way of counting bytes.
    g_object_set (cache, "max-size", G_MAXUINT, NULL);
    allocator = gst_allocator_find (GST_CACHE_MEMORY_ALLOCATOR_NAME);
    ASSERT_NE (allocator, nullptr);
    FakeFs::install ();
    // Ids and kept slots follow the test's own allocations only.
    gst_cache_memory_set_preparing (FALSE);
  }

  void TearDown () override
  {
    gst_cache_file_ops_set (NULL);
    gst_cache_memory_set_recycling (TRUE);
    gst_cache_memory_set_preparing (TRUE);
    if (allocator)
      gst_object_unref (allocator);
    CacheTest::TearDown ();
  }

  GstMemory *alloc (gsize size, gsize prefix = 0, gsize padding = 0)
  {
    GstAllocationParams params;
    gst_allocation_params_init (&params);
    params.prefix = prefix;
    params.padding = padding;
    return gst_allocator_alloc (allocator, size, &params);
  }

  void set_directory (const char *dir)
  {
    g_object_set (cache, "directory", dir, NULL);
  }

  // The descriptor of the file a block lives in, as its "fd" qdata names
  // it while mapped.
  static int file_fd (GstMemory *mem)
  {
    MapGuard map (mem, GST_MAP_READ);
    EXPECT_TRUE (map.ok ());
    return GPOINTER_TO_INT (qdata (mem, "fd"));
  }

  static void fill (GstMemory *mem, guint8 value)
  {
    MapGuard map (mem, GST_MAP_WRITE);
    ASSERT_TRUE (map.ok ());
    memset (map.data (), value, map.size ());
  }

  static bool all_bytes_are (GstMemory *mem, guint8 value)
  {
    MapGuard map (mem, GST_MAP_READ);
    if (!map.ok ())
      return false;
    for (gsize i = 0; i < map.size (); i++)
      if (map.data ()[i] != value)
        return false;
    return true;
  }

  GstAllocator *allocator = nullptr;
};

/* ----- ids and slots ----- */

using AllocatorIds = MemoryTest;

// A block's id is where its slot starts in the file, in pages, as its
// "pgoffset" says; blocks of one size lie side by side in a new file.
TEST_F (AllocatorIds, SlotsLieDenselyWhereTheirIdsSay)
{
  TempDir dir;
  set_directory (dir.path ());
  std::vector<GstMemory *> mems;
  UnrefAll<GstMemory> release_mems (mems, gst_memory_unref);
  for (gsize pages : { 1, 1, 1, 3, 3 }) {
    mems.push_back (alloc (pages * kPage));
    ASSERT_NE (mems.back (), nullptr);
  }
  EXPECT_EQ (id_of (mems[1]), id_of (mems[0]) + 1);
  EXPECT_EQ (id_of (mems[2]), id_of (mems[0]) + 2);
  EXPECT_EQ (id_of (mems[4]), id_of (mems[3]) + 3);
  EXPECT_NE (id_of (mems[3]) / 3, id_of (mems[0])) << "a class of its own";

  int fd = file_fd (mems[0]);
  for (gsize i = 0; i < mems.size (); i++) {
    SCOPED_TRACE (i);
    fill (mems[i], (guint8) (0x11 * (i + 1)));
    MapGuard map (mems[i], GST_MAP_READ);
    EXPECT_EQ (GPOINTER_TO_SIZE (qdata (mems[i], "pgoffset")),
        (gsize) id_of (mems[i]));
    // The bytes really sit at pgoffset pages into the backing file.
    guint8 last = 0;
    ASSERT_EQ (pread (fd, &last, 1,
                   (off_t) id_of (mems[i]) * (off_t) kPage +
                       (off_t) mems[i]->size - 1),
        1);
    EXPECT_EQ (last, (guint8) (0x11 * (i + 1)));
  }
  for (GstMemory *&m : mems)
    g_clear_pointer (&m, gst_memory_unref);
  set_directory ("/tmp");
}

TEST_F (AllocatorIds, LastFreedSlotIsReusedFirst)
{
  // With recycling (kept slots) and without (holes given back).
  for (bool recycle : { true, false }) {
    SCOPED_TRACE (recycle ? "recycling" : "not recycling");
    gst_cache_memory_set_recycling (recycle);
    std::vector<GstMemory *> mems;
    for (int i = 0; i < 6; i++)
      mems.push_back (alloc (kPage));
    const gint id3 = id_of (mems[3]), id5 = id_of (mems[5]);
    gst_memory_unref (mems[3]);
    gst_memory_unref (mems[5]);

    GstMemory *a = alloc (kPage);
    GstMemory *b = alloc (kPage);
    GstMemory *c = alloc (kPage);
    EXPECT_EQ (id_of (a), id5);
    EXPECT_EQ (id_of (b), id3);
    for (int i : { 0, 1, 2, 4 })
      EXPECT_NE (id_of (c), id_of (mems[i]));

    for (int i : { 0, 1, 2, 4 })
      gst_memory_unref (mems[i]);
    for (GstMemory *m : { a, b, c })
      gst_memory_unref (m);
    // No kept slot is left for the next round.
    g_object_set (cache, "max-size", 0, NULL);
    g_object_set (cache, "max-size", G_MAXUINT, NULL);
  }
}

TEST_F (AllocatorIds, SharesAndClonesNeverGiveTheSlotBack)
{
  GstMemory *root = alloc (kPage);
  fill (root, 0x5a);
  GstMemory *share = gst_memory_share (root, 0, -1);
  GstMemory *clone = gst_cache_memory_clone (root);
  gst_memory_unref (share);
  gst_memory_unref (clone);

  GstMemory *next = alloc (kPage);
  EXPECT_NE (id_of (next), id_of (root)) << "the slot still belongs to root";
  EXPECT_TRUE (all_bytes_are (root, 0x5a));

  gst_memory_unref (next);
  gst_memory_unref (root);
}

// More blocks than a fixed range of ids held (131071), in a number of
// mappings and an address space that follow the bytes: the regions of
// one class hold thousands of slots each. Freed for good, their regions
// are unmapped again.
TEST_F (AllocatorIds, NoCeilingOnBlocksAndMappingsFollowTheBytes)
{
  constexpr int kBlocks = 140000;
  // Reservations that take no space, on a file system where fallocate
  // reserves: the test can hold many blocks without filling the disk.
  TempDir dir;
  FakeFs::tarn = true;
  FakeFs::free_reserve = true;
  set_directory (dir.path ());
  FakeFs::tarn = false;
  gst_cache_memory_set_recycling (FALSE);
  std::vector<GstMemory *> mems;
  UnrefAll<GstMemory> release_mems (mems, gst_memory_unref);
  mems.reserve (kBlocks);
  const int maps_before = mapping_count ();
  const gint64 vm_before = status_kb ("VmSize");
  for (int i = 0; i < kBlocks; i++) {
    GstMemory *mem = alloc (1 + i % 4000);
    ASSERT_NE (mem, nullptr) << "allocation " << i;
    ASSERT_TRUE (gst_cache_memory_is_root (mem));
    mems.push_back (mem);
  }
  EXPECT_EQ (cache_size (), (guint) kBlocks * kPage);
  // 547 MiB of blocks in regions of up to 64 MiB, each mapped twice.
  const gint64 bytes = (gint64) kBlocks * (gint64) kPage;
  EXPECT_LE (mapping_count () - maps_before, 2 * (int) (bytes / kSlot + 2));
  EXPECT_LE ((status_kb ("VmSize") - vm_before) * 1024,
      2 * (bytes + 2 * (gint64) kSlot));
  {
    MapGuard map (mems.back (), GST_MAP_WRITE);
    ASSERT_TRUE (map.ok ());
    memset (map.data (), 0x42, map.size ());
  }
  EXPECT_TRUE (all_bytes_are (mems.back (), 0x42));

  for (GstMemory *&m : mems)
    g_clear_pointer (&m, gst_memory_unref);
  EXPECT_EQ (cache_size (), 0u);
  // (The records' heap, or the sanitizer's, may have taken a few mappings
  // of its own.)
  EXPECT_LE (mapping_count (), maps_before + 4);
  set_directory ("/tmp");
  FakeFs::free_reserve = false;
}

/* ----- sizes ----- */

struct SizeCase
{
  const char *name;
  gsize size, prefix, padding;
  bool ok;
  guint maxsize;
};

void
PrintTo (const SizeCase &c, std::ostream *os)
{
  *os << c.name;
}

class AllocatorSizes : public MemoryTest,
                       public ::testing::WithParamInterface<SizeCase>
{
};

TEST_P (AllocatorSizes, PageRoundedAndBoundedBySlot)
{
  const SizeCase &c = GetParam ();
  // Every freed slot goes back to the file system here.
  gst_cache_memory_set_recycling (FALSE);
  GstMemory *probe = alloc (kPage);
  int file = dup (file_fd (probe));
  gst_memory_unref (probe);
  gint64 disk_before = allocated_bytes (file);
  guint before = cache_size ();

  GstMemory *mem = alloc (c.size, c.prefix, c.padding);
  if (!c.ok) {
    EXPECT_EQ (mem, nullptr);
    EXPECT_EQ (cachetest::logs ().take_glib (G_LOG_LEVEL_CRITICAL,
                   "maxsize <= CACHE_MAX_FILE_SIZE"),
        1);
    EXPECT_EQ (cache_size (), before);
  } else {
    ASSERT_NE (mem, nullptr);
    EXPECT_EQ (mem->maxsize, c.maxsize);
    EXPECT_EQ (mem->size, c.size);
    EXPECT_EQ (mem->offset, c.prefix);
    EXPECT_EQ (cache_size (), before + c.maxsize);
    // Reserved at once, before anything is written, and no more than
    // that (a disk file system may add a block of its own index).
    EXPECT_GE (allocated_bytes (file), disk_before + (gint64) c.maxsize);
    EXPECT_LE (allocated_bytes (file),
        disk_before + (gint64) c.maxsize + (gint64) kPage);
    gst_memory_unref (mem);
    EXPECT_EQ (cache_size (), before);
    EXPECT_LE (allocated_bytes (file), disk_before + (gint64) kPage);
  }
  close (file);
}

INSTANTIATE_TEST_SUITE_P (Cases, AllocatorSizes,
    ::testing::Values (SizeCase { "ten_thousand_bytes", 10000, 0, 0, true,
                           12288 },
        SizeCase { "empty", 0, 0, 0, true, 0 },
        SizeCase { "prefix_and_padding", 100, 50, 4000, true, 8192 },
        SizeCase { "exactly_one_slot", kSlot, 0, 0, true, (guint) kSlot },
        SizeCase { "rounds_up_to_one_slot", kSlot - kPage + 1, 0, 0, true,
            (guint) kSlot },
        SizeCase { "slot_with_prefix_and_padding", kSlot - kPage, kPage / 2,
            kPage / 2, true, (guint) kSlot },
        SizeCase { "one_byte_over", kSlot + 1, 0, 0, false, 0 },
        SizeCase { "padding_one_page_over", kSlot, 0, kPage, false, 0 },
        // Would wrap to a single page in 32-bit rounding.
        SizeCase { "past_4_GiB", (gsize) G_MAXUINT32 + 101, 0, 0, false, 0 }),
    [] (const ::testing::TestParamInfo<SizeCase> &info) {
      return std::string (info.param.name);
    });

/* ----- the backing file ----- */

using BackingFile = MemoryTest;

class BackingFileCreation : public MemoryTest,
                            public ::testing::WithParamInterface<bool>
{
};

// Either creation path leaves no name in the directory, and the file works.
TEST_P (BackingFileCreation, FileHasNoNameInItsDirectory)
{
  const bool fallback = GetParam ();
  TempDir dir;
  if (fallback)
    FakeFs::fail_open_errno = EOPNOTSUPP;
  int opens_before = FakeFs::opens;
  set_directory (dir.path ());
  EXPECT_EQ (FakeFs::opens, opens_before + 1);

  g_autoptr (GstMemory) mem = alloc (3 * kPage);
  ASSERT_NE (mem, nullptr);
  fill (mem, 0x3c);
  EXPECT_TRUE (all_bytes_are (mem, 0x3c));

  int fd = file_fd (mem);
  struct stat st;
  ASSERT_EQ (fstat (fd, &st), 0);
  EXPECT_EQ (st.st_nlink, 0u);
  EXPECT_EQ (st.st_size, (off_t) CACHE_FILE_LENGTH);
  mode_t mask = umask (0);
  umask (mask);
  EXPECT_EQ (st.st_mode & 0777, (fallback ? 0600u : 0660u) & ~mask);
  EXPECT_EQ (fd_target (fd).rfind (std::string (dir.path ()) + "/", 0), 0u)
      << fd_target (fd);
  EXPECT_EQ (names_in (dir.path ()), 0);

  g_clear_pointer (&mem, gst_memory_unref);
  FakeFs::fail_open_errno = 0;
  set_directory ("/tmp");
}

INSTANTIATE_TEST_SUITE_P (Paths, BackingFileCreation, ::testing::Bool (),
    [] (const ::testing::TestParamInfo<bool> &info) {
      return std::string (info.param ? "mkstemp_fallback" : "unnamed_tmpfile");
    });

TEST_F (BackingFile, DiskSpaceFollowsReservationsTrimsAndFrees)
{
  gst_cache_memory_set_recycling (FALSE);
  GstMemory *probe = alloc (kPage);
  int fd = dup (file_fd (probe));
  gst_memory_unref (probe);
  const gint64 empty = allocated_bytes (fd);

  // Reserved when allocated, so that writing it can never fail.
  GstMemory *mem = alloc (64 * kPage);
  EXPECT_GE (allocated_bytes (fd), empty + (gint64) (64 * kPage));

  fill (mem, 0x77);
  EXPECT_GE (allocated_bytes (fd), empty + (gint64) (64 * kPage));
  EXPECT_LE (allocated_bytes (fd), empty + (gint64) (65 * kPage));

  // Keep one page of data: the last unmap trims the block and punches its
  // tail out of the file.
  gst_memory_resize (mem, 0, 100);
  {
    MapGuard map (mem, GST_MAP_READ);
  }
  EXPECT_EQ (mem->maxsize, kPage);
  gint64 trimmed = allocated_bytes (fd);
  EXPECT_LE (trimmed, empty + (gint64) (2 * kPage));
  EXPECT_GE (trimmed, empty + (gint64) kPage);

  gst_memory_unref (mem);
  EXPECT_EQ (allocated_bytes (fd), empty);
  close (fd);
}

// A freed slot keeps its pages and its mapping for the next block: nothing
// is punched, faulted or mapped again. Without recycling it is a clean hole.
TEST_F (BackingFile, FreedSlotIsRecycledWithItsPages)
{
  GstMemory *mem = alloc (16 * kPage);
  fill (mem, 0xab);
  const gint id = id_of (mem);
  const guint8 *addr;
  {
    MapGuard map (mem, GST_MAP_READ);
    addr = map.data ();
  }
  int fd = dup (file_fd (mem));
  const gint64 used = allocated_bytes (fd);
  gst_memory_unref (mem);
  guint n_kept = 0;
  EXPECT_EQ (gst_cache_memory_kept_bytes (&n_kept), 16 * kPage);
  EXPECT_EQ (n_kept, 1u);
  EXPECT_EQ (allocated_bytes (fd), used);

  mem = alloc (16 * kPage);
  EXPECT_EQ (id_of (mem), id);
  EXPECT_TRUE (cmem_of (mem)->recycled);
  EXPECT_EQ (gst_cache_memory_kept_bytes (NULL), 0u);
  {
    MapGuard map (mem, GST_MAP_READ);
    EXPECT_EQ (map.data (), addr) << "the same mapping";
    EXPECT_EQ (map.data ()[0], 0xab) << "the same pages, not zeroed";
  }
  EXPECT_EQ (allocated_bytes (fd), used);

  gst_cache_memory_set_recycling (FALSE);
  gst_memory_unref (mem);
  EXPECT_LT (allocated_bytes (fd), used);
  mem = alloc (16 * kPage);
  EXPECT_EQ (id_of (mem), id);
  EXPECT_FALSE (cmem_of (mem)->recycled);
  EXPECT_TRUE (all_bytes_are (mem, 0));
  gst_memory_unref (mem);
  close (fd);
}

// A kept record comes back as a new block: nothing of the block before it
// shows, neither its flags, layout and locks nor its bytes in the cache's
// size, and its "fd" and "pgoffset" still name the slot.
TEST_F (BackingFile, RecycledBlockStartsLikeANewOne)
{
  g_autoptr (GstMemory) slot0 = alloc (kPage); // so that "pgoffset" is not 0
  const guint before = cache_size ();
  GstAllocationParams params;
  gst_allocation_params_init (&params);
  params.flags = GST_MEMORY_FLAG_ZERO_PADDED;
  params.prefix = 16;
  params.padding = 32;
  GstMemory *mem = gst_allocator_alloc (allocator, 3 * kPage, &params);
  ASSERT_NE (mem, nullptr);
  const gint id = id_of (mem);
  const int fd = file_fd (mem);
  {
    // A buffer locks its memory exclusively; a reader marks it read-only.
    g_autoptr (GstBuffer) buf = gst_buffer_new ();
    gst_buffer_append_memory (buf, gst_memory_ref (mem));
  }
  GST_MINI_OBJECT_FLAG_SET (mem, GST_MEMORY_FLAG_READONLY);
  EXPECT_EQ (cache_size (), before + 4 * kPage);
  gst_memory_unref (mem);
  EXPECT_EQ (cache_size (), before) << "unstored: its bytes left at once";
  EXPECT_EQ (gst_cache_memory_kept_bytes (NULL), 4 * kPage);

  // Half its pages: small enough to show a new layout, large enough to
  // take the slot.
  g_autoptr (GstMemory) again = alloc (2 * kPage);
  ASSERT_EQ (id_of (again), id);
  EXPECT_TRUE (cmem_of (again)->recycled);
  EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (again), 1);
  EXPECT_EQ (GST_MINI_OBJECT_FLAGS (again), GST_MINI_OBJECT_FLAG_LOCKABLE);
  EXPECT_FALSE (GST_MEMORY_IS_READONLY (again));
  EXPECT_EQ (again->offset, 0u);
  EXPECT_EQ (again->size, 2 * kPage);
  EXPECT_EQ (again->maxsize, 2 * kPage);
  EXPECT_EQ (cmem_of (again)->padding, 0u);
  EXPECT_EQ (cmem_of (again)->stored_seq, 0u);
  EXPECT_EQ (cache_size (), before + 2 * kPage);
  EXPECT_EQ (GPOINTER_TO_INT (qdata (again, "fd")), fd);
  EXPECT_EQ (GPOINTER_TO_SIZE (qdata (again, "pgoffset")), (gsize) id);
  EXPECT_TRUE (gst_memory_lock (again,
      (GstLockFlags) (GST_LOCK_FLAG_EXCLUSIVE | GST_LOCK_FLAG_WRITE)));
  gst_memory_unlock (again,
      (GstLockFlags) (GST_LOCK_FLAG_EXCLUSIVE | GST_LOCK_FLAG_WRITE));
  {
    g_autoptr (GstBuffer) buf = gst_buffer_new ();
    gst_buffer_append_memory (buf, g_steal_pointer (&again));
    GstMapInfo info;
    ASSERT_TRUE (gst_buffer_map (buf, &info, GST_MAP_WRITE));
    memset (info.data, 0x5a, info.size);
    gst_buffer_unmap (buf, &info);
  }
  EXPECT_EQ (cache_size (), before);
  g_clear_pointer (&slot0, gst_memory_unref);
  // The next test starts without kept slots.
  g_object_set (cache, "max-size", 0, NULL);
  EXPECT_EQ (gst_cache_memory_kept_bytes (NULL), 0u);
  g_object_set (cache, "max-size", G_MAXUINT, NULL);
}

TEST_F (BackingFile, FailedPunchStillGivesTheIdBack)
{
  gst_cache_memory_set_recycling (FALSE);
  GstMemory *mem = alloc (kPage);
  gint id = id_of (mem);
  FakeFs::fail_punch_errno = EIO;
  gst_memory_unref (mem);
  FakeFs::fail_punch_errno = 0;
  EXPECT_EQ (cachetest::logs ().count_gst ("cachememory", GST_LEVEL_ERROR,
                 "could not free with fallocate: Input/output error"),
      1);
  EXPECT_EQ (cache_size (), 0u);

  mem = alloc (kPage);
  EXPECT_EQ (id_of (mem), id);
  gst_memory_unref (mem);
}

// Whether the kernel can populate mappings (Linux 5.14 and later).
static bool
kernel_populates ()
{
  void *p = mmap (NULL, kPage, PROT_READ | PROT_WRITE,
      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    return false;
  const bool ok = madvise (p, kPage, MADV_POPULATE_WRITE) == 0;
  munmap (p, kPage);
  return ok;
}

// Where a page's space is taken at its first write (tmpfs here), a new
// block is reserved by populating its mappings: no fallocate, and its pages
// are resident before the producer writes. Elsewhere fallocate reserves and
// the first map populates.
TEST_F (BackingFile, NewBlockIsReservedByPopulatingWhereTheFirstWriteReserves)
{
  const struct
  {
    const char *name;
    bool tarn;
    int reservations;
    bool resident;
  } cases[] = {
    { "tmpfs", false, 0, true },
    { "file system without reservation at the first write", true, 1, false },
  };
  if (!kernel_populates ())
    GTEST_SKIP () << "this kernel cannot populate mappings (MADV_POPULATE_*)";
  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    FakeFs::tarn = c.tarn;
    set_directory ("/dev/shm");
    FakeFs::reservations = 0;
    g_autoptr (GstMemory) mem = alloc (4 * kPage);
    ASSERT_NE (mem, nullptr);
    EXPECT_EQ (FakeFs::reservations.load (), c.reservations);
    EXPECT_EQ (cmem_of (mem)->resident, c.resident);
    EXPECT_GE (allocated_bytes (file_fd (mem)), (gint64) (4 * kPage));
    fill (mem, 0x5a);
    EXPECT_TRUE (cmem_of (mem)->resident);
    EXPECT_EQ (FakeFs::reservations.load (), c.reservations);
    set_directory ("/tmp");
  }
  FakeFs::tarn = false;
}

TEST_F (BackingFile, TarnReservesEveryAllocation)
{
  cachetest::set_cache_debug_level (GST_LEVEL_DEBUG);
  TempDir dir;
  FakeFs::tarn = true;
  set_directory (dir.path ());
  EXPECT_EQ (cachetest::logs ().count_gst ("cachememory", GST_LEVEL_DEBUG,
                 "using tarn"),
      1);

  GstMemory *probe = alloc (kPage);
  int fd = dup (file_fd (probe));
  gint64 before = allocated_bytes (fd);
  GstMemory *mem = alloc (8 * kPage);
  // Reserved at once, before anything is written.
  EXPECT_GE (allocated_bytes (fd), before + (gint64) (8 * kPage));
  // An empty block has nothing to reserve, and fallocate refuses a length
  // of 0: it must not fail the allocation.
  GstMemory *empty = alloc (0);
  EXPECT_NE (empty, nullptr);
  if (empty)
    gst_memory_unref (empty);
  gst_cache_memory_set_recycling (FALSE);
  gst_memory_unref (mem);
  gst_memory_unref (probe);
  EXPECT_EQ (allocated_bytes (fd), 0);
  close (fd);

  FakeFs::tarn = false;
  set_directory ("/tmp");
}

// A full file system fails the allocation before anybody can write into a
// page that has no room (which would kill the process with SIGBUS).
TEST_F (BackingFile, FailedReservationFailsCleanlyAndPutsTheIdBackFirst)
{
  TempDir dir;
  set_directory (dir.path ());

  g_autoptr (GstMemory) a = alloc (kPage);
  GstMemory *b = alloc (kPage);
  g_autoptr (GstMemory) c = alloc (kPage);
  const gint id_b = id_of (b);
  gst_memory_unref (b); // its slot heads the free ones
  guint before = cache_size ();

  FakeFs::fail_reserve_errno = ENOSPC;
  EXPECT_EQ (gst_cache_memory_alloc (2 * kPage), nullptr);
  FakeFs::fail_reserve_errno = 0;
  EXPECT_EQ (cachetest::logs ().count_gst ("cachememory", GST_LEVEL_ERROR,
                 std::string ("): No space left on device, reserving 8192 "
                              "bytes of the backing file in '") +
                     dir.path () + "'"),
      1);
  EXPECT_EQ (cache_size (), before);

  EXPECT_EQ (gst_cache_memory_reserve_failures (NULL), 1u);

  g_autoptr (GstMemory) d = alloc (kPage);
  EXPECT_EQ (id_of (d), id_b);

  // A producer asking the allocator itself gets system memory instead of a
  // failure that would stop its stream; the store cannot take it either.
  FakeFs::fail_reserve_errno = ENOSPC;
  GstMemory *fallback = alloc (kPage);
  FakeFs::fail_reserve_errno = 0;
  ASSERT_NE (fallback, nullptr);
  EXPECT_FALSE (gst_is_cache_memory (fallback));
  EXPECT_EQ (cache_size (), before + kPage);
  g_autofree gchar *message = NULL;
  EXPECT_EQ (gst_cache_memory_reserve_failures (&message), 2u);
  EXPECT_TRUE (g_str_has_suffix (message,
      (dir.path () + std::string ("'")).c_str ()))
      << message;
  gst_memory_unref (fallback);

  for (GstMemory **m : { &a, &c, &d })
    g_clear_pointer (m, gst_memory_unref);
  set_directory ("/tmp");
}

TEST_F (BackingFile, DirectoryChangeKeepsLiveBlocksInTheirFile)
{
  TempDir first, second;
  set_directory (first.path ());
  GstMemory *old_block = alloc (2 * kPage);
  fill (old_block, 0xa1);
  GstMemory *old_clone = gst_cache_memory_clone (old_block);
  EXPECT_EQ (fds_in (first.path ()), 1);

  set_directory (second.path ());
  GstMemory *new_block = alloc (2 * kPage);
  fill (new_block, 0xb2);

  // Still readable and writable where they were written.
  EXPECT_TRUE (all_bytes_are (old_block, 0xa1));
  EXPECT_TRUE (all_bytes_are (old_clone, 0xa1));
  fill (old_block, 0xa3);
  EXPECT_TRUE (all_bytes_are (old_clone, 0xa3));
  EXPECT_TRUE (all_bytes_are (new_block, 0xb2));

  std::string old_file = fd_target (file_fd (old_block));
  std::string new_file = fd_target (file_fd (new_block));
  EXPECT_EQ (old_file.rfind (std::string (first.path ()) + "/", 0), 0u)
      << old_file;
  EXPECT_EQ (new_file.rfind (std::string (second.path ()) + "/", 0), 0u)
      << new_file;

  // The old file stays open exactly as long as something lives in it.
  gst_memory_unref (old_block);
  EXPECT_EQ (fds_in (first.path ()), 1) << "the clone still maps it";
  gst_memory_unref (old_clone);
  EXPECT_EQ (fds_in (first.path ()), 0);
  EXPECT_EQ (fds_in (second.path ()), 1);

  gst_memory_unref (new_block);
  set_directory ("/tmp");
  EXPECT_EQ (fds_in (second.path ()), 0);
}

TEST_F (BackingFile, FailedDirectoryChangeKeepsThePreviousFile)
{
  TempDir dir, other;
  set_directory (dir.path ());
  const std::string in_other = std::string ("'") + other.path () + "': ";

  struct Case
  {
    const char *name;
    const char *directory;
    int *fail;
    int err;
    std::string message;
  } cases[] = {
    { "missing directory", "/nonexistent-cache-dir", nullptr, 0,
        "could not create a backing file in '/nonexistent-cache-dir': "
        "No such file or directory" },
    { "read-only directory", other.path (), &FakeFs::fail_open_errno, EROFS,
        "could not create a backing file in " + in_other +
            "Read-only file system" },
    { "length refused", other.path (), &FakeFs::fail_ftruncate_errno, EFBIG,
        "could not set the length of the backing file in " + in_other +
            "File too large" },
    { "fstatfs failing", other.path (), &FakeFs::fail_fstatfs_errno, EIO,
        "could not query the file system of the backing file in " + in_other +
            "Input/output error" },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    if (c.fail)
      *c.fail = c.err;
    set_directory (c.directory);
    if (c.fail)
      *c.fail = 0;
    EXPECT_EQ (cachetest::logs ().count_gst ("cachememory", GST_LEVEL_ERROR,
                   c.message),
        1);
    cachetest::logs ().clear_gst ();

    g_autoptr (GstMemory) mem = alloc (kPage);
    ASSERT_NE (mem, nullptr);
    std::string file = fd_target (file_fd (mem));
    EXPECT_EQ (file.rfind (std::string (dir.path ()) + "/", 0), 0u) << file;
  }
  EXPECT_EQ (fds_in (other.path ()), 0) << "a half set-up file was left open";

  g_object_set (cache, "directory", NULL, NULL);
  EXPECT_EQ (cachetest::logs ().take_glib (G_LOG_LEVEL_CRITICAL,
                 "directory != NULL"),
      1);
  GstMemory *mem = alloc (kPage);
  EXPECT_EQ (fd_target (file_fd (mem)).rfind (std::string (dir.path ()), 0),
      0u);
  gst_memory_unref (mem);

  set_directory ("/tmp");
}

// A named file whose name cannot be removed would stay in the directory,
// and take the space of all it holds, after the process: it is not used.
TEST_F (BackingFile, NameThatCannotBeRemovedIsNotUsed)
{
  TempDir dir, previous;
  set_directory (previous.path ());
  FakeFs::fail_open_errno = EOPNOTSUPP;
  FakeFs::fail_unlink_errno = EACCES;
  set_directory (dir.path ());
  FakeFs::fail_open_errno = 0;
  FakeFs::fail_unlink_errno = 0;
  EXPECT_EQ (cachetest::logs ().count_gst ("cachememory", GST_LEVEL_ERROR,
                 std::string ("could not remove the name '") + dir.path () +
                     "/"),
      1);
  EXPECT_EQ (cachetest::logs ().count_gst ("cachememory", GST_LEVEL_ERROR,
                 std::string ("' of the backing file in '") + dir.path () +
                     "': Permission denied"),
      1);
  EXPECT_EQ (fds_in (dir.path ()), 0) << "the named file stayed open";

  // New blocks still go to the previous file.
  GstMemory *mem = alloc (kPage);
  ASSERT_NE (mem, nullptr);
  EXPECT_EQ (fd_target (file_fd (mem)).rfind (previous.path (), 0), 0u);
  gst_memory_unref (mem);
  set_directory ("/tmp");

  // The name is left behind (nothing could remove it then); clean up.
  DIR *d = opendir (dir.path ());
  while (struct dirent *e = readdir (d))
    if (e->d_name[0] != '.')
      g_unlink ((std::string (dir.path ()) + "/" + e->d_name).c_str ());
  closedir (d);
}

TEST_F (BackingFile, NoFileAtAllFailsAllocationCleanly)
{
  FakeFs::fail_open_errno = EACCES;
  g_autoptr (GstAllocator) orphan =
      GST_ALLOCATOR (g_object_new (GST_TYPE_CACHE_ALLOCATOR, NULL));
  gst_object_ref_sink (orphan);
  FakeFs::fail_open_errno = 0;
  EXPECT_EQ (cachetest::logs ().count_gst ("cachememory", GST_LEVEL_ERROR,
                 "could not create a backing file in '/tmp': "
                 "Permission denied"),
      1);

  guint before = cache_size ();
  EXPECT_EQ (gst_allocator_alloc (orphan, kPage, NULL), nullptr);
  EXPECT_EQ (cachetest::logs ().count_gst ("cachememory", GST_LEVEL_ERROR,
                 "could not allocate: could not create a backing file in "
                 "'/tmp': Permission denied"),
      1);
  EXPECT_EQ (cache_size (), before);

  // A later directory that works gives it a file.
  TempDir dir;
  set_directory (dir.path ());
  GstMemory *mem = gst_allocator_alloc (orphan, kPage, NULL);
  ASSERT_NE (mem, nullptr);
  gst_memory_unref (mem);
  set_directory ("/tmp");
}

// Waits until the allocator keeps n slots, and a little longer to see that
// no more come; the number kept then.
static guint
kept_slots_settle_at (guint n)
{
  guint kept = 0;
  for (int i = 0; i < 5000; i++) {
    gst_cache_memory_kept_bytes (&kept);
    if (kept >= n)
      break;
    g_usleep (1000);
  }
  g_usleep (50 * 1000);
  gst_cache_memory_kept_bytes (&kept);
  return kept;
}

// A writer's first fresh slot sets a worker preparing fresh slots of its
// size, as many as the room that "max-size" leaves holds, eight at most; the
// writer's next blocks take them (resident however they were reserved, no
// reservation of their own). A lower "max-size" and a new directory give
// them back.
TEST_F (BackingFile, FreshSlotsArePreparedAheadWithinTheRoomLeft)
{
  constexpr gsize kBlock = 4 * kPage;
  const struct
  {
    const char *name;
    guint max_size;
    guint prepared;
    bool tarn; // reserved by fallocate, then populated
  } cases[] = {
    { "room for five more", 6 * kBlock, 5, false },
    { "room for many", G_MAXUINT, 8, false },
    { "no reservation at the first write", G_MAXUINT, 8, true },
  };
  if (!kernel_populates ())
    GTEST_SKIP () << "this kernel cannot populate mappings (MADV_POPULATE_*)";
  gst_cache_memory_set_preparing (TRUE);
  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    TempDir dir;
    FakeFs::tarn = c.tarn;
    set_directory (dir.path ());
    FakeFs::tarn = false;
    g_object_set (cache, "max-size", c.max_size, NULL);
    g_autoptr (GstMemory) first = alloc (kBlock);
    ASSERT_NE (first, nullptr);
    EXPECT_FALSE (cmem_of (first)->recycled);
    EXPECT_EQ (kept_slots_settle_at (c.prepared), c.prepared);
    EXPECT_LE (cache_size () + gst_cache_memory_kept_bytes (NULL), c.max_size);

    const int reservations = FakeFs::reservations;
    g_autoptr (GstMemory) second = alloc (kBlock);
    ASSERT_NE (second, nullptr);
    EXPECT_TRUE (cmem_of (second)->recycled);
    EXPECT_TRUE (cmem_of (second)->resident);
    EXPECT_EQ (FakeFs::reservations.load (), reservations);
    fill (second, 0x33);
    EXPECT_TRUE (all_bytes_are (second, 0x33));

    g_object_set (cache, "max-size", (guint) (3 * kBlock), NULL);
    EXPECT_LE (gst_cache_memory_kept_bytes (NULL), kBlock);
    set_directory ("/tmp");
    EXPECT_EQ (gst_cache_memory_kept_bytes (NULL), 0u);
  }
  g_object_set (cache, "max-size", G_MAXUINT, NULL);
}

// Over a long run with recycling, the backing file's allocated bytes stay
// within "max-size" plus what readers hold; a lower "max-size" gives kept
// pages back at once.
// With fresh slots prepared ahead of the writer and without.
class KeptPages : public MemoryTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P (KeptPages, StayWithinMaxSizePlusHeldData)
{
  gst_cache_memory_set_preparing (GetParam ());
  constexpr gsize kBlock = 16 * kPage;
  constexpr guint kMax = 64 * kBlock;
  // Disk file systems count blocks of their own index of the file's
  // extents.
  constexpr gint64 kMetadata = 16 * kPage;
  TempDir dir;
  set_directory (dir.path ());
  g_object_set (cache, "max-size", kMax, NULL);
  g_autoptr (GstCacheFormat) format = ops ()->create_format (cache, 77);
  ASSERT_NE (format, nullptr);
  int fd = -1;

  // Two readers that each hold their last three hand-outs.
  std::vector<GstBuffer *> held;
  UnrefAll<GstBuffer> release_held (held, gst_buffer_unref);
  guint recycled = 0;
  constexpr int kRounds = 1500;
  for (int i = 0; i < kRounds; i++) {
    GstMemory *mem = alloc (kBlock);
    ASSERT_NE (mem, nullptr) << "round " << i;
    recycled += cmem_of (mem)->recycled ? 1 : 0;
    fill (mem, (guint8) i);
    if (fd < 0)
      fd = dup (file_fd (mem));
    g_autoptr (GstBuffer) buf = gst_buffer_new ();
    gst_buffer_append_memory (buf, mem);
    GST_BUFFER_PTS (buf) = (GstClockTime) (i + 1) * GST_MSECOND;
    if (i % 10)
      GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
    ASSERT_TRUE (ops ()->put_buffer (cache, format, buf));
    gst_clear_buffer (&buf);
    for (int r = 0; r < 2; r++) {
      g_autoptr (GstBuffer) out = ops ()->get_next_buffer (cache, format,
          (GstClockTime) i * GST_MSECOND);
      ASSERT_NE (out, nullptr);
      ASSERT_TRUE (all_bytes_are (gst_buffer_peek_memory (out, 0), (guint8) i));
      held.push_back (g_steal_pointer (&out));
    }
    while (held.size () > 6) {
      gst_buffer_unref (held.front ());
      held.erase (held.begin ());
    }
    const gint64 bound = (gint64) kMax + (gint64) usage_bytes () + kMetadata;
    ASSERT_LE (allocated_bytes (fd), bound) << "round " << i;
    ASSERT_LE (cache_size () + gst_cache_memory_kept_bytes (NULL),
        kMax + usage_bytes ())
        << "round " << i;
  }
  // After the first pass over the store, blocks reuse kept pages.
  EXPECT_GT (recycled, (guint) (kRounds * 9 / 10));
  const gint64 full = allocated_bytes (fd);
  EXPECT_GE (full, (gint64) kMax * 9 / 10) << "the store was really full";

  // A quarter of the limit: pruning removes what nobody holds and the
  // kept pages go.
  g_object_set (cache, "max-size", kMax / 4, NULL);
  EXPECT_LE (cache_size () + gst_cache_memory_kept_bytes (NULL),
      kMax / 4 + usage_bytes ());
  EXPECT_LE (allocated_bytes (fd),
      (gint64) (kMax / 4) + (gint64) usage_bytes () + kMetadata);
  EXPECT_LT (allocated_bytes (fd), full / 2);

  for (GstBuffer *&b : held)
    gst_clear_buffer (&b);
  g_clear_pointer (&format, gst_cache_format_unref);
  drop_all_formats ();
  // Nothing stored and "max-size" 0: no page stays.
  g_object_set (cache, "max-size", 0, NULL);
  EXPECT_EQ (gst_cache_memory_kept_bytes (NULL), 0u);
  EXPECT_LE (allocated_bytes (fd), kMetadata);
  close (fd);
  g_object_set (cache, "max-size", G_MAXUINT, NULL);
  set_directory ("/tmp");
}

INSTANTIATE_TEST_SUITE_P (Preparing, KeptPages, ::testing::Bool (),
    [] (const ::testing::TestParamInfo<bool> &info) {
      return std::string (info.param ? "preparing_ahead" : "not_preparing");
    });

// A stream of encoded frames: sizes change with every frame, and a key
// frame six times larger comes every 30. Once the store went round, its
// blocks reuse kept slots that fit them: no call that reserves, punches,
// populates or maps, and no page fault, per frame. On a disk file system
// and on tmpfs.
class VaryingFrames : public MemoryTest,
                      public ::testing::WithParamInterface<bool>
{
};

TEST_P (VaryingFrames, StoreMakesNoSystemCallInSteadyState)
{
  const bool tmpfs = GetParam ();
  struct statfs st;
  if (tmpfs && (statfs ("/dev/shm", &st) != 0 || st.f_type != 0x01021994))
    GTEST_SKIP () << "no tmpfs at /dev/shm";
  TempDir dir;
  set_directory (tmpfs ? "/dev/shm" : dir.path ());
  constexpr gsize kFrame = 3 * kPage;
  constexpr int kGroup = 30, kStored = 300;
  auto size_of = [] (guint64 n) -> gsize {
    const gsize jitter = (gsize) ((n * 0x9E3779B97F4A7C15ull >> 40) %
        (kFrame / 2 + 1));
    return n % kGroup == 1 ? 6 * kFrame - kFrame / 4 + jitter
                           : kFrame * 5 / 8 + jitter;
  };
  g_object_set (cache, "max-size", (guint) (kStored * kFrame * 6 / 5), NULL);
  g_autoptr (GstCacheFormat) format = ops ()->create_format (cache, 78);
  ASSERT_NE (format, nullptr);
  GstBuffer *held = nullptr;
  auto frame = [&] (guint64 n) {
    GstMemory *mem = alloc (size_of (n));
    ASSERT_NE (mem, nullptr);
    ASSERT_TRUE (gst_is_cache_memory (mem)) << "frame " << n;
    fill (mem, (guint8) n);
    g_autoptr (GstBuffer) buf = gst_buffer_new ();
    gst_buffer_append_memory (buf, mem);
    GST_BUFFER_PTS (buf) = n * GST_MSECOND;
    if (n % kGroup != 1)
      GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
    ASSERT_TRUE (ops ()->put_buffer (cache, format, buf));
    GstBuffer *out = ops ()->get_next_buffer (cache, format,
        (n - 1) * GST_MSECOND);
    ASSERT_NE (out, nullptr);
    {
      MapGuard map (gst_buffer_peek_memory (out, 0), GST_MAP_READ);
      ASSERT_EQ (map.data ()[map.size () - 1], (guint8) n);
    }
    gst_clear_buffer (&held);
    held = out;
  };
  guint64 n = 1;
  for (; n <= 3 * kStored; n++)
    ASSERT_NO_FATAL_FAILURE (frame (n));

  constexpr int kMeasured = 600;
  const int calls = FakeFs::calls;
  struct rusage before, after;
  getrusage (RUSAGE_SELF, &before);
  for (int i = 0; i < kMeasured; i++, n++)
    ASSERT_NO_FATAL_FAILURE (frame (n));
  getrusage (RUSAGE_SELF, &after);
  EXPECT_LE (FakeFs::calls - calls, kMeasured / 100);
#if !defined(__SANITIZE_ADDRESS__)
  // (The sanitizer's quarantine and shadow fault pages in by themselves.)
  EXPECT_LE (after.ru_minflt - before.ru_minflt + after.ru_majflt -
          before.ru_majflt,
      kMeasured / 20);
#endif

  gst_clear_buffer (&held);
  g_clear_pointer (&format, gst_cache_format_unref);
  drop_all_formats ();
  g_object_set (cache, "max-size", 0, NULL);
  g_object_set (cache, "max-size", G_MAXUINT, NULL);
  set_directory ("/tmp");
}

INSTANTIATE_TEST_SUITE_P (Directories, VaryingFrames, ::testing::Bool (),
    [] (const ::testing::TestParamInfo<bool> &info) {
      return std::string (info.param ? "tmpfs" : "disk");
    });

/* ----- mapping ----- */

using Mapping = MemoryTest;

TEST_F (Mapping, NestedMapsShareOneMapping)
{
  // Slot 0 would have a "pgoffset" of 0, which reads like no qdata at all.
  g_autoptr (GstMemory) slot0 = alloc (kPage);
  g_autoptr (GstMemory) mem = alloc (2 * kPage);
  ASSERT_NE (id_of (mem), 0);
  g_autoptr (GstMemory) share = gst_memory_share (mem, kPage, -1);
  {
    MapGuard outer (mem, GST_MAP_READ);
    ASSERT_TRUE (outer.ok ());
    EXPECT_NE (qdata (mem, "fd"), nullptr);
    EXPECT_EQ (GPOINTER_TO_SIZE (qdata (mem, "pgoffset")), (gsize) id_of (mem));
    {
      MapGuard inner (mem, GST_MAP_READ);
      MapGuard through_share (share, GST_MAP_READ);
      EXPECT_EQ (inner.data (), outer.data ());
      EXPECT_EQ (through_share.data (), outer.data () + kPage);
      EXPECT_EQ (cmem_of (mem)->map_count, 3);
      EXPECT_EQ (cmem_of (share)->map_count, 0);
    }
    EXPECT_EQ (cmem_of (mem)->data, outer.data ());
    EXPECT_NE (qdata (mem, "fd"), nullptr);
  }
  // The mapping lives as long as the block, and so does what names it:
  // mapping again is pointer arithmetic.
  EXPECT_EQ (cmem_of (mem)->map_count, 0);
  const guint8 *first = cmem_of (mem)->data;
  EXPECT_NE (first, nullptr);
  EXPECT_NE (qdata (mem, "fd"), nullptr);
  EXPECT_EQ (GPOINTER_TO_SIZE (qdata (mem, "pgoffset")), (gsize) id_of (mem));
  {
    MapGuard again (mem, GST_MAP_READ);
    EXPECT_EQ (again.data (), first);
  }
}

TEST_F (Mapping, ShareOfAShareMapsThroughTheRoot)
{
  g_autoptr (GstMemory) root = alloc (1000);
  {
    MapGuard map (root, GST_MAP_WRITE);
    for (gsize i = 0; i < 1000; i++)
      map.data ()[i] = (guint8) i;
  }
  g_autoptr (GstMemory) all = gst_memory_share (root, 100, -1);
  EXPECT_EQ (all->size, 900u);
  g_autoptr (GstMemory) outer = gst_memory_share (root, 100, 500);
  g_autoptr (GstMemory) inner = gst_memory_share (outer, 50, 100);
  EXPECT_EQ (inner->parent, root);
  EXPECT_EQ (inner->size, 100u);
  EXPECT_TRUE (GST_MEMORY_IS_READONLY (inner));
  {
    MapGuard map (inner, GST_MAP_READ);
    ASSERT_TRUE (map.ok ());
    EXPECT_EQ (map.size (), 100u);
    EXPECT_EQ (map.data ()[0], (guint8) 150);
    EXPECT_EQ (map.data ()[99], (guint8) 249);
    EXPECT_NE (cmem_of (root)->data, nullptr);
    EXPECT_EQ (cmem_of (inner)->id, -1);
  }
  EXPECT_EQ (cmem_of (root)->map_count, 0);
  EXPECT_EQ (cmem_of (inner)->data, nullptr);
}

// A root that is already mapped for reading (here through a share) and is
// then mapped for writing hands out a writable address.
TEST_F (Mapping, WriteMapInsideAReadMapIsWritable)
{
  g_autoptr (GstMemory) root = alloc (kPage);
  g_autoptr (GstMemory) share = gst_memory_share (root, 0, -1);
  {
    MapGuard reader (share, GST_MAP_READ);
    ASSERT_TRUE (reader.ok ());
    MapGuard writer (root, GST_MAP_WRITE);
    ASSERT_TRUE (writer.ok ());
    EXPECT_EQ (writer.data (), reader.data ());
    writer.data ()[10] = 0x42;
    EXPECT_EQ (reader.data ()[10], 0x42);
  }
}

TEST_F (Mapping, EmptyBlockMaps)
{
  g_autoptr (GstMemory) mem = alloc (0);
  ASSERT_NE (mem, nullptr);
  {
    MapGuard map (mem, GST_MAP_READWRITE);
    EXPECT_TRUE (map.ok ());
    EXPECT_EQ (map.size (), 0u);
  }
  g_autoptr (GstMemory) clone = gst_cache_memory_clone (mem);
  {
    MapGuard map (clone, GST_MAP_READ);
    EXPECT_TRUE (map.ok ());
  }
}

// A region of the file that the process cannot map (no address space or
// no mapping left) fails the allocation cleanly: nothing counted, a
// producer served with system memory, the shortage counted where the sink
// looks for it and warned about once. Then allocations work again.
TEST_F (Mapping, RegionThatCannotBeMappedFailsTheAllocationCleanly)
{
  TempDir dir;
  set_directory (dir.path ());
  const guint before = cache_size ();
  const guint failures = gst_cache_memory_reserve_failures (NULL);
  FakeFs::fail_mmap_errno = ENOMEM;
  EXPECT_EQ (gst_cache_memory_alloc (kPage), nullptr);
  GstMemory *fallback = alloc (kPage);
  FakeFs::fail_mmap_errno = 0;
  EXPECT_EQ (cachetest::logs ().count_gst ("cachememory", GST_LEVEL_ERROR,
                 "bytes of the backing file in '" + std::string (dir.path ()) +
                     "': Cannot allocate memory"),
      2);
  EXPECT_EQ (cachetest::logs ().take_glib (G_LOG_LEVEL_WARNING,
                 "Cannot allocate memory"),
      1);
  ASSERT_NE (fallback, nullptr);
  EXPECT_TRUE (gst_cache_memory_is_fallback (fallback));
  gst_memory_unref (fallback);
  EXPECT_EQ (cache_size (), before);
  g_autofree gchar *message = NULL;
  EXPECT_EQ (gst_cache_memory_reserve_failures (&message), failures + 2);
  EXPECT_NE (strstr (message, "Cannot allocate memory"), nullptr) << message;

  g_autoptr (GstMemory) mem = alloc (kPage);
  ASSERT_NE (mem, nullptr);
  EXPECT_TRUE (gst_is_cache_memory (mem));
  fill (mem, 0x21);
  EXPECT_TRUE (all_bytes_are (mem, 0x21));
  g_clear_pointer (&mem, gst_memory_unref);
  set_directory ("/tmp");
}

// Readers map shares and clones of one block from many threads.
TEST_F (Mapping, ConcurrentMapsKeepTheCountRight)
{
  GstMemory *root = alloc (4 * kPage);
  fill (root, 0x66);
  GstMemory *clone = gst_cache_memory_clone (root);
  std::atomic<int> bad { 0 };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back ([&, t] {
      GstMemory *mem = gst_memory_share (t % 2 ? clone : root, kPage, kPage);
      for (int i = 0; i < 2000; i++) {
        GstMapInfo info;
        if (!gst_memory_map (mem, &info, GST_MAP_READ)) {
          bad++;
          continue;
        }
        if (info.data[0] != 0x66 || info.data[kPage - 1] != 0x66)
          bad++;
        gst_memory_unmap (mem, &info);
      }
      gst_memory_unref (mem);
    });
  }
  for (auto &t : threads)
    t.join ();
  EXPECT_EQ (bad, 0);
  for (GstMemory *m : { root, clone })
    EXPECT_EQ (cmem_of (m)->map_count, 0);
  gst_memory_unref (clone);
  gst_memory_unref (root);
}

/* ----- clones ----- */

using Clones = MemoryTest;

TEST_F (Clones, MapReadOnlyAndIndependently)
{
  g_autoptr (GstMemory) slot0 = alloc (kPage); // so that "pgoffset" is not 0
  g_autoptr (GstMemory) root = alloc (3 * kPage, 0, kPage);
  fill (root, 0x31);
  g_autoptr (GstMemory) clone = gst_cache_memory_clone (root);
  ASSERT_NE (clone, nullptr);
  EXPECT_TRUE (GST_MEMORY_IS_READONLY (clone));
  EXPECT_EQ (clone->parent, nullptr);
  EXPECT_EQ (clone->maxsize, root->maxsize);
  EXPECT_EQ (clone->size, root->size);
  EXPECT_EQ (id_of (clone), id_of (root));
  EXPECT_EQ (cmem_of (clone)->padding, (gsize) kPage);

  {
    MapGuard root_map (root, GST_MAP_READ);
    MapGuard clone_map (clone, GST_MAP_READ);
    ASSERT_TRUE (root_map.ok () && clone_map.ok ());
    EXPECT_NE (clone_map.data (), root_map.data ());
    EXPECT_EQ (mapping_permissions (clone_map.data ()), "r--s");
    EXPECT_EQ (mapping_permissions (root_map.data ()), "rw-s");
    EXPECT_EQ (memcmp (clone_map.data (), root_map.data (), 3 * kPage), 0);
    EXPECT_EQ (qdata (clone, "fd"), qdata (root, "fd"));
    EXPECT_EQ (GPOINTER_TO_SIZE (qdata (clone, "pgoffset")),
        (gsize) id_of (root));
  }
  // All clones of a block share one read-only mapping of its slot.
  GstMemory *other = gst_cache_memory_clone (root);
  {
    MapGuard clone_map (clone, GST_MAP_READ);
    MapGuard other_map (other, GST_MAP_READ);
    EXPECT_EQ (other_map.data (), clone_map.data ());
    EXPECT_EQ (cmem_of (other)->map_count, 1) << "counted per clone";
  }
  gst_memory_unref (other);

  // GStreamer refuses a write map of a read-only memory before it reaches
  // the allocator.
  GstMapInfo info;
  EXPECT_FALSE (gst_memory_map (clone, &info, GST_MAP_WRITE));
  EXPECT_EQ (cmem_of (clone)->map_count, 0);

  g_clear_pointer (&clone, gst_memory_unref);
  EXPECT_EQ (cache_size (), (guint) (root->maxsize + slot0->maxsize))
      << "clones are not counted";
}

TEST_F (Clones, CloneOfACloneMapsTheSameSlot)
{
  cachetest::set_cache_debug_level (GST_LEVEL_LOG);
  g_autoptr (GstMemory) root = alloc (kPage);
  fill (root, 0x44);
  g_autoptr (GstMemory) clone = gst_cache_memory_clone (root);
  g_autoptr (GstMemory) twice = gst_cache_memory_clone (clone);
  ASSERT_NE (twice, nullptr);
  EXPECT_EQ (cachetest::logs ().count_gst ("cachememory", GST_LEVEL_LOG,
                 "cloned clone"),
      1);
  EXPECT_TRUE (all_bytes_are (twice, 0x44));
}

TEST_F (Clones, Membership)
{
  GstMemory *root = alloc (kPage);
  GstMemory *share = gst_memory_share (root, 0, 10);
  GstMemory *clone = gst_cache_memory_clone (root);
  GstMemory *sys = gst_allocator_alloc (NULL, kPage, NULL);

  struct
  {
    const char *name;
    GstMemory *mem;
    gboolean cache, root;
  } cases[] = {
    { "root", root, TRUE, TRUE },
    { "share", share, TRUE, FALSE },
    { "clone", clone, TRUE, FALSE },
    { "system memory", sys, FALSE, FALSE },
  };
  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    EXPECT_EQ (gst_is_cache_memory (c.mem), c.cache);
    EXPECT_EQ (gst_cache_memory_is_root (c.mem), c.root);
  }
  for (GstMemory *m : { sys, clone, share, root })
    gst_memory_unref (m);
}

/* ----- trimming ----- */

struct TrimCase
{
  const char *name;
  gsize size, prefix, padding;
  gssize offset_change; // then applied with gst_memory_resize
  gsize new_size;
  guint maxsize_after;
  gsize padding_after;
};

void
PrintTo (const TrimCase &c, std::ostream *os)
{
  *os << c.name;
}

class Trimming : public MemoryTest,
                 public ::testing::WithParamInterface<TrimCase>
{
};

TEST_P (Trimming, LastUnmapTrimsToTheLayout)
{
  const TrimCase &c = GetParam ();
  g_autoptr (GstMemory) mem = alloc (c.size, c.prefix, c.padding);
  ASSERT_NE (mem, nullptr);
  const guint allocated = (guint) mem->maxsize;
  EXPECT_EQ (cache_size (), allocated);

  {
    MapGuard map (mem, GST_MAP_WRITE);
    gst_memory_resize (mem, c.offset_change, c.new_size);
    EXPECT_EQ (mem->maxsize, allocated) << "never trimmed while mapped";
  }
  EXPECT_EQ (mem->maxsize, c.maxsize_after);
  EXPECT_EQ (cmem_of (mem)->padding, c.padding_after);
  EXPECT_EQ (cmem_of (mem)->last_size, c.new_size);
  EXPECT_EQ (cache_size (), c.maxsize_after);

  // A second round changes nothing.
  {
    MapGuard map (mem, GST_MAP_READ);
  }
  EXPECT_EQ (mem->maxsize, c.maxsize_after);
  EXPECT_FALSE (gst_cache_memory_resize (mem));
}

INSTANTIATE_TEST_SUITE_P (Cases, Trimming,
    ::testing::Values (TrimCase { "shrunk_data", 10000, 0, 0, 0, 100, 4096, 0 },
        TrimCase { "unchanged", 3 * kPage, 0, 0, 0, 3 * kPage, 12288, 0 },
        TrimCase { "grown_into_padding", 1000, 0, 2000, 0, 1500, 4096, 1500 },
        TrimCase { "grown_past_padding", 100, 0, 200, 0, 4000, 4096, 0 },
        TrimCase { "prefix_dropped", 100, kPage, 0, -(gssize) kPage, 100, 4096,
            0 },
        TrimCase { "padding_kept", 100, 0, 5000, 0, 100, 8192, 5000 }),
    [] (const ::testing::TestParamInfo<TrimCase> &info) {
      return std::string (info.param.name);
    });

TEST_F (Trimming, ExplicitResizeOfAMappedBlockKeepsTheMappingWhole)
{
  GstMemory *mem = alloc (3 * kPage);
  fill (mem, 0x12);
  int fd = dup (file_fd (mem));
  const gint64 before = allocated_bytes (fd);
  gst_memory_resize (mem, 0, 10);
  const guint8 *tail;
  {
    MapGuard map (mem, GST_MAP_READ);
    tail = map.data () + 2 * kPage;
    EXPECT_TRUE (gst_cache_memory_resize (mem));
    EXPECT_EQ (mem->maxsize, kPage);
    EXPECT_EQ (cache_size (), kPage);
    EXPECT_EQ (map.data ()[9], 0x12);
    EXPECT_EQ (tail[0], 0) << "the tail is punched but still mapped";
  }
  // The pages went back to the file system, the mapping stays.
  EXPECT_EQ (mapping_permissions (tail), "rw-s");
  EXPECT_LE (allocated_bytes (fd), before - (gint64) (2 * kPage));
  EXPECT_EQ (cache_size (), kPage);
  gst_memory_unref (mem);
  close (fd);
}

TEST_F (Trimming, FailedPunchStillCounts)
{
  GstMemory *mem = alloc (4 * kPage);
  gst_memory_resize (mem, 0, 1);
  FakeFs::fail_punch_errno = EOPNOTSUPP;
  EXPECT_TRUE (gst_cache_memory_resize (mem));
  FakeFs::fail_punch_errno = 0;
  EXPECT_EQ (cachetest::logs ().count_gst ("cachememory", GST_LEVEL_ERROR,
                 "could not reduce size with fallocate"),
      1);
  EXPECT_EQ (mem->maxsize, kPage);
  EXPECT_EQ (cache_size (), kPage);
  gst_memory_unref (mem);
}

TEST_F (Trimming, SharesAndClonesAreNotTrimmed)
{
  cachetest::set_cache_debug_level (GST_LEVEL_LOG);
  GstMemory *root = alloc (3 * kPage);
  gst_memory_resize (root, 0, 10);
  GstMemory *share = gst_memory_share (root, 0, 5);
  GstMemory *clone = gst_cache_memory_clone (root);
  EXPECT_FALSE (gst_cache_memory_resize (share));
  EXPECT_FALSE (gst_cache_memory_resize (clone));
  {
    MapGuard map (clone, GST_MAP_READ);
  }
  EXPECT_EQ (clone->maxsize, 3 * kPage);
  EXPECT_EQ (root->maxsize, 3 * kPage);
  EXPECT_EQ (cachetest::logs ().count_gst ("cachememory", GST_LEVEL_LOG,
                 "not resizing shared memory"),
      1);
  EXPECT_EQ (cachetest::logs ().count_gst ("cachememory", GST_LEVEL_LOG,
                 "not resizing cloned memory"),
      1);
  for (GstMemory *m : { clone, share, root })
    gst_memory_unref (m);
}

/* ----- argument checks ----- */

TEST_F (MemoryTest, ArgumentChecksWarnAndDoNothing)
{
  GstMemory *root = alloc (kPage);
  GstMemory *share = gst_memory_share (root, 0, 10);
  GstMemory *sys = gst_allocator_alloc (NULL, kPage, NULL);

  struct
  {
    const char *name;
    std::function<bool ()> call; // TRUE when the result is the refusal
    const char *message;
  } cases[] = {
    { "map without flags",
        [&] {
          return allocator->mem_map (root, root->maxsize, (GstMapFlags) 0) ==
              nullptr;
        },
        "_map: assertion 'flags != 0' failed" },
    { "unmap of NULL",
        [&] {
          allocator->mem_unmap (NULL);
          return true;
        },
        "_unmap: assertion 'mem != NULL' failed" },
    { "share of NULL",
        [&] { return allocator->mem_share (NULL, 0, -1) == nullptr; },
        "_share: assertion 'mem != NULL' failed" },
    { "clone of NULL", [&] { return gst_cache_memory_clone (NULL) == nullptr; },
        "gst_cache_memory_clone: assertion 'mem != NULL' failed" },
    { "clone of system memory",
        [&] { return gst_cache_memory_clone (sys) == nullptr; },
        "gst_cache_memory_clone: assertion 'gst_is_cache_memory (mem)'" },
    { "clone of a share",
        [&] { return gst_cache_memory_clone (share) == nullptr; },
        "gst_cache_memory_clone: assertion 'mem->parent == NULL'" },
    { "resize of NULL", [&] { return !gst_cache_memory_resize (NULL); },
        "gst_cache_memory_resize: assertion 'mem != NULL' failed" },
    { "resize of system memory", [&] { return !gst_cache_memory_resize (sys); },
        "gst_cache_memory_resize: assertion 'gst_is_cache_memory (mem)'" },
  };
  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    EXPECT_TRUE (c.call ());
    EXPECT_EQ (cachetest::logs ().take_glib (G_LOG_LEVEL_CRITICAL, c.message),
        1);
  }
  EXPECT_EQ (cmem_of (root)->data, nullptr);
  EXPECT_EQ (cmem_of (root)->map_count, 0);
  for (GstMemory *m : { sys, share, root })
    gst_memory_unref (m);
}

/* ----- the buffer pool ----- */

class BufferPool : public MemoryTest, public ::testing::WithParamInterface<bool>
{
protected:
  static void buffer_freed (gpointer data, GstMiniObject *)
  {
    (*(int *) data)++;
  }
};

TEST_P (BufferPool, ReleasedBufferIsFreedNeverReused)
{
  const bool cache_memory = GetParam ();
  g_autoptr (GstCaps) caps = gst_caps_from_string (
      "video/x-raw,format=GRAY8,width=64,height=64,framerate=30/1");
  g_autoptr (GstBufferPool) pool = gst_cache_buffer_pool_new (caps, 4096);
  ASSERT_NE (pool, nullptr);
  EXPECT_FALSE (g_object_is_floating (pool));

  g_autoptr (GstStructure) config = gst_buffer_pool_get_config (pool);
  GstCaps *got_caps = NULL;
  guint size = 0, min = 0, max = 0;
  ASSERT_TRUE (gst_buffer_pool_config_get_params (config, &got_caps, &size,
      &min, &max));
  EXPECT_TRUE (gst_caps_is_equal (got_caps, caps));
  EXPECT_EQ (size, 4096u);
  EXPECT_EQ (min, 1u);
  EXPECT_EQ (max, 0u);
  if (cache_memory)
    gst_buffer_pool_config_set_allocator (config, allocator, NULL);
  ASSERT_TRUE (gst_buffer_pool_set_config (pool, g_steal_pointer (&config)));
  ASSERT_TRUE (gst_buffer_pool_set_active (pool, TRUE));

  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE (round);
    GstBuffer *buf = NULL;
    ASSERT_EQ (gst_buffer_pool_acquire_buffer (pool, &buf, NULL), GST_FLOW_OK);
    GstMemory *mem = gst_buffer_peek_memory (buf, 0);
    EXPECT_EQ (gst_is_cache_memory (mem), cache_memory);
    if (cache_memory) {
      EXPECT_EQ (cache_size (), 4096u);
      EXPECT_EQ (id_of (mem), 0) << "the previous block came back at once";
    }
    int freed = 0;
    gst_mini_object_weak_ref (GST_MINI_OBJECT_CAST (buf), buffer_freed, &freed);
    gst_buffer_unref (buf);
    EXPECT_EQ (freed, 1) << "the pool kept the buffer";
    EXPECT_EQ (cache_size (), 0u);
  }

  ASSERT_TRUE (gst_buffer_pool_set_active (pool, FALSE));
}

INSTANTIATE_TEST_SUITE_P (Allocators, BufferPool, ::testing::Bool (),
    [] (const ::testing::TestParamInfo<bool> &info) {
      return std::string (info.param ? "cache_memory" : "system_memory");
    });

} // namespace

// GStreamer's system allocator zeroes the prefix and padding that the flags
// promise; a kept slot still holds the bytes of the block before it, so a
// block in it is zeroed there too. A fresh slot reads as zeros anyway.
TEST_F (MemoryTest, ZeroFlagsHoldOnEveryAllocationAlsoInAKeptSlot)
{
  constexpr gsize kPrefix = 64, kPadding = 64, kSize = 1000;
  GstAllocationParams params;
  gst_allocation_params_init (&params);
  params.prefix = kPrefix;
  params.padding = kPadding;
  params.flags = (GstMemoryFlags) (GST_MEMORY_FLAG_ZERO_PREFIXED |
      GST_MEMORY_FLAG_ZERO_PADDED);
  // The bytes of the slot in front of and behind the data.
  auto zero_ranges_hold = [] (GstMemory *mem, guint8 *first_nonzero) {
    MapGuard map (mem, GST_MAP_READ);
    if (!map.ok ())
      return false;
    const guint8 *start = map.data () - mem->offset;
    for (gsize i = 0; i < kPrefix; i++)
      if (start[i] != 0)
        return *first_nonzero = start[i], false;
    for (gsize i = 0; i < kPadding; i++)
      if (map.data ()[mem->size + i] != 0)
        return *first_nonzero = map.data ()[mem->size + i], false;
    return true;
  };

  gint id = -1;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE (round);
    GstMemory *mem = gst_allocator_alloc (allocator, kSize, &params);
    ASSERT_NE (mem, nullptr);
    if (round > 0) {
      EXPECT_EQ (id_of (mem), id) << "the slot freed last is taken again";
      EXPECT_TRUE (cmem_of (mem)->recycled);
    }
    id = id_of (mem);
    EXPECT_TRUE (GST_MEMORY_FLAG_IS_SET (mem, GST_MEMORY_FLAG_ZERO_PREFIXED));
    EXPECT_TRUE (GST_MEMORY_FLAG_IS_SET (mem, GST_MEMORY_FLAG_ZERO_PADDED));
    guint8 seen = 0;
    EXPECT_TRUE (zero_ranges_hold (mem, &seen)) << "found " << (int) seen;
    {
      // What a producer may leave there: the whole slot written over.
      MapGuard map (mem, GST_MAP_WRITE);
      ASSERT_TRUE (map.ok ());
      memset (map.data () - mem->offset, 0xa5, mem->maxsize);
    }
    gst_memory_unref (mem);
  }
}

/* ----- the owner's hooks ----- */

// An owner of the test's own in place of the cache: what the allocator
// asks of it and tells it, in the order it does.
struct FakeOwner
{
  gint64 counted = 0;
  std::vector<std::string> calls;
  gpointer format_back = nullptr;
  GstMemory *block_back = nullptr;
  gpointer share_back = nullptr;

  static FakeOwner *of (gpointer owner) { return (FakeOwner *) owner; }
  static void make_owner () {}
  static gchar *directory (gpointer) { return g_strdup ("/tmp"); }
  static gboolean count (gpointer owner, gint amount)
  {
    of (owner)->counted += amount;
    of (owner)->calls.push_back ("count " + std::to_string (amount));
    return TRUE;
  }
  static void uncount (gpointer owner, guint bytes)
  {
    of (owner)->counted -= bytes;
    of (owner)->calls.push_back ("uncount " + std::to_string (bytes));
  }
  static gboolean make_room (gpointer, guint) { return FALSE; }
  static guint size (gpointer owner) { return (guint) of (owner)->counted; }
  static FakeOwner *current;
  static void hand_out_returned (gpointer format, GstMemory *block,
      guint maxsize)
  {
    current->format_back = format;
    current->block_back = block;
    current->calls.push_back ("returned " + std::to_string (maxsize));
    gst_memory_unref (block);
  }
  static void charge_returned (gpointer share, guint bytes)
  {
    current->share_back = share;
    current->calls.push_back ("charge back " + std::to_string (bytes));
  }
};
FakeOwner *FakeOwner::current = nullptr;

const GstCacheMemoryHooks kFakeHooks = {
  FakeOwner::make_owner,
  FakeOwner::directory,
  FakeOwner::count,
  FakeOwner::uncount,
  FakeOwner::make_room,
  FakeOwner::size,
  FakeOwner::hand_out_returned,
  FakeOwner::charge_returned,
};

// The allocator knows its owner only by the hooks it was handed: a block
// counts in whichever owner is set when it is allocated, an unstored one
// leaves it when freed, a stored one does not, and a hand-out clone gives
// back exactly what was recorded on it, once. The cache sees none of it.
TEST_F (MemoryTest, BlocksCountAndReturnThroughTheOwnersHooksOnly)
{
  gpointer saved_owner;
  guint saved_max;
  const GstCacheMemoryHooks *saved = gst_cache_memory_get_owner (&saved_owner,
      &saved_max);
  ASSERT_NE (saved, nullptr);
  FakeOwner fake;
  FakeOwner::current = &fake;
  gst_cache_memory_set_owner (&kFakeHooks, &fake, G_MAXUINT);
  const guint before = cache_size ();

  GstMemory *unstored = alloc (kPage + 1);
  ASSERT_NE (unstored, nullptr);
  gst_memory_unref (unstored);

  GstMemory *stored = alloc (kPage);
  ASSERT_NE (stored, nullptr);
  gst_cache_memory_stop_counting (stored);
  gst_cache_memory_set_stored_seq (stored, 7);
  GstMemory *clone = gst_cache_memory_clone (stored);
  ASSERT_NE (clone, nullptr);
  EXPECT_EQ (cmem_of (clone)->stored_seq, 7u);
  int format_tag, share_tag;
  gst_cache_memory_set_hand_out (clone, &format_tag, gst_memory_ref (stored));
  EXPECT_TRUE (gst_cache_memory_charge (clone, &share_tag, 123));
  EXPECT_FALSE (gst_cache_memory_charge (clone, &share_tag, 456))
      << "a hand-out is charged once";
  EXPECT_FALSE (gst_cache_memory_charge (stored, &share_tag, 1))
      << "only a clone is charged";
  gst_memory_unref (clone);
  EXPECT_EQ (fake.format_back, &format_tag);
  EXPECT_EQ (fake.block_back, stored);
  EXPECT_EQ (fake.share_back, &share_tag);
  gst_memory_unref (stored);

  // Back to the cache before anything can fail on the way out.
  gst_cache_memory_set_owner (saved, saved_owner, saved_max);
  FakeOwner::current = nullptr;
  EXPECT_EQ (fake.calls,
      (std::vector<std::string> { "count 8192", "uncount 8192", "count 4096",
          "charge back 123", "returned 4096" }));
  EXPECT_EQ (fake.counted, 4096) << "the stored block's bytes stay counted";
  EXPECT_EQ (cache_size (), before);
}
