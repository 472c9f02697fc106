// SPDX-License-Identifier: LicenseRef-Proprietary
#include "fake_file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>

namespace cachetest {

// Puts a layer between the allocator and the system's file calls: each fake counts or checks the
// static settings first, then forwards to the system's table unless a setting has already decided
// the result. FakeFs::install resets that shared state, copies the system's table, swaps in the
// fakes and installs the result, so a test changes settings after install, not before. The
// counters are atomic; the settings are plain variables without a lock, so changing one needs
// ordering with other threads making file calls.
std::atomic<int> FakeFs::opens { 0 };
std::atomic<int> FakeFs::reservations { 0 };
std::atomic<int> FakeFs::calls { 0 };
std::atomic<int> FakeFs::maps { 0 };
std::atomic<int> FakeFs::pwrites { 0 };
int FakeFs::fail_open_errno = 0;
int FakeFs::fail_ftruncate_errno = 0;
int FakeFs::fail_fstatfs_errno = 0;
int FakeFs::fail_punch_errno = 0;
int FakeFs::fail_unlink_errno = 0;
int FakeFs::fail_mmap_errno = 0;
int FakeFs::fail_reserve_errno = 0;
bool FakeFs::tarn = false;
bool FakeFs::free_reserve = false;
bool FakeFs::full = false;
bool FakeFs::punch_frees = true;
off_t FakeFs::room = 0;
int FakeFs::fail_pwrite_errno = 0;
int FakeFs::pwrite_interruptions = 0;
int FakeFs::pwrite_writes_nothing = 0;
size_t FakeFs::pwrite_max = 0;
std::function<void (int)> FakeFs::after_reserve;

namespace {

// Forwarding uses this table, not the installed one, which would lead straight back into the
// fakes.
const GstCacheFileOps &
system_ops ()
{
  return *gst_cache_file_ops_system ();
}

// Sets errno and tells the call to fail, for a non-zero error.
bool
failing (int error)
{
  if (error == 0)
    return false;
  errno = error;
  return true;
}

int
fake_open (const char *path, int flags, mode_t mode)
{
  FakeFs::opens++;
  return failing (FakeFs::fail_open_errno)
      ? -1
      : system_ops ().open (path, flags, mode);
}

int
fake_ftruncate (int fd, off_t length)
{
  return failing (FakeFs::fail_ftruncate_errno)
      ? -1
      : system_ops ().ftruncate (fd, length);
}

int
fake_fstatfs (int fd, struct statfs *buf)
{
  if (failing (FakeFs::fail_fstatfs_errno))
    return -1;
  int r = system_ops ().fstatfs (fd, buf);
  if (r == 0 && FakeFs::tarn)
    buf->f_type = CACHE_TARN_MAGIC;
  return r;
}

// A full disk's account of its room; false for a reservation it has no
// room for.
bool
full_disk_allows (bool punch, off_t len)
{
  // Room does not outlast a full spell: the first fallocate made while full is off sets it back to
  // zero.
  if (!FakeFs::full) {
    FakeFs::room = 0;
    return true;
  }
  if (punch) {
    if (FakeFs::punch_frees)
      FakeFs::room += len;
    return true;
  }
  // With room at 8192, reserving 4096 leaves 4096; reserving 8192 next is refused and still leaves
  // 4096.
  if (FakeFs::room < len)
    return false;
  FakeFs::room -= len;
  return true;
}

// Tells the test's hook how a reservation went, keeping its errno.
int
reserved (int result)
{
  if (FakeFs::after_reserve) {
    // errno means something only after a failure, so success is reported as 0. It is saved here
    // because the hook may overwrite it.
    const int error = result == 0 ? 0 : errno;
    FakeFs::after_reserve (error);
    errno = error;
  }
  return result;
}

int
fallocate_as_asked (int fd, int mode, off_t offset, off_t len, bool punch)
{
  // Checked first, so a full disk refuses a reservation with ENOSPC even when free_reserve or
  // fail_reserve_errno is set.
  if (!full_disk_allows (punch, len)) {
    errno = ENOSPC;
    return -1;
  }
  if (FakeFs::free_reserve && !punch)
    return 0;
  if (failing (punch ? FakeFs::fail_punch_errno : FakeFs::fail_reserve_errno))
    return -1;
  return system_ops ().fallocate (fd, mode, offset, len);
}

int
fake_fallocate (int fd, int mode, off_t offset, off_t len)
{
  const bool punch = (mode & FALLOC_FL_PUNCH_HOLE) != 0;
  FakeFs::calls++;
  if (punch)
    return fallocate_as_asked (fd, mode, offset, len, punch);
  FakeFs::reservations++;
  return reserved (fallocate_as_asked (fd, mode, offset, len, punch));
}

int
fake_madvise (void *addr, size_t length, int advice)
{
  FakeFs::calls++;
  if (advice != MADV_POPULATE_WRITE)
    return system_ops ().madvise (addr, length, advice);
  // Room is not consulted: populating fails for as long as full is set, even after a punch. The
  // value of fail_reserve_errno is only tested for non-zero.
  if (FakeFs::fail_reserve_errno || FakeFs::full) {
    errno = EFAULT;
    return reserved (-1);
  }
  return reserved (system_ops ().madvise (addr, length, advice));
}

int
fake_unlink (const char *path)
{
  return failing (FakeFs::fail_unlink_errno) ? -1 : system_ops ().unlink (path);
}

void *
fake_mmap (void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
  FakeFs::calls++;
  FakeFs::maps++;
  if (failing (FakeFs::fail_mmap_errno))
    return MAP_FAILED;
  return system_ops ().mmap (addr, length, prot, flags, fd, offset);
}

int
fake_munmap (void *addr, size_t length)
{
  FakeFs::calls++;
  return system_ops ().munmap (addr, length);
}

ssize_t
fake_pwrite (int fd, const void *buf, size_t count, off_t offset)
{
  FakeFs::pwrites++;
  // Interruptions are used up first: with 2 of them and fail_pwrite_errno set, two calls give
  // EINTR and later ones that errno, leaving pwrite_writes_nothing untouched.
  if (FakeFs::pwrite_interruptions > 0) {
    FakeFs::pwrite_interruptions--;
    errno = EINTR;
    return -1;
  }
  if (failing (FakeFs::fail_pwrite_errno))
    return -1;
  if (FakeFs::pwrite_writes_nothing > 0) {
    FakeFs::pwrite_writes_nothing--;
    return 0;
  }
  // With pwrite_max at 4096, a caller writing 10000 bytes needs at least three calls: 4096, 4096
  // and 1808.
  if (FakeFs::pwrite_max > 0 && count > FakeFs::pwrite_max)
    count = FakeFs::pwrite_max;
  return system_ops ().pwrite (fd, buf, count, offset);
}

// Static storage keeps the pointer passed on by install valid after it returns.
GstCacheFileOps fake_ops;

} // namespace

void
FakeFs::install ()
{
  opens = 0;
  reservations = 0;
  calls = 0;
  maps = 0;
  pwrites = 0;
  fail_open_errno = fail_ftruncate_errno = fail_fstatfs_errno = 0;
  fail_punch_errno = fail_unlink_errno = fail_mmap_errno = 0;
  fail_reserve_errno = 0;
  tarn = free_reserve = full = false;
  punch_frees = true;
  room = 0;
  fail_pwrite_errno = pwrite_interruptions = pwrite_writes_nothing = 0;
  pwrite_max = 0;
  after_reserve = nullptr;
  // Calls the fake does not know keep the system's.
  fake_ops = system_ops ();
  fake_ops.open = fake_open;
  fake_ops.ftruncate = fake_ftruncate;
  fake_ops.fstatfs = fake_fstatfs;
  fake_ops.fallocate = fake_fallocate;
  fake_ops.unlink = fake_unlink;
  fake_ops.mmap = fake_mmap;
  fake_ops.munmap = fake_munmap;
  fake_ops.madvise = fake_madvise;
  fake_ops.pwrite = fake_pwrite;
  // Comes last, so the table is complete and the counts are zero before calls can arrive through
  // it.
  gst_cache_file_ops_set (&fake_ops);
}

} // namespace cachetest
