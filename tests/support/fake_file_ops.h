// SPDX-License-Identifier: LicenseRef-Proprietary
// A fake of the file system under the allocator's backing files, installed
// through its file-operation seam for one test: it counts the calls, fails
// single ones on demand, and plays a full disk. Everything not asked for
// goes to the system's own calls.
#pragma once

#include "gstcachememory-private.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>

namespace cachetest {

struct FakeFs
{
  // Counts.
  static std::atomic<int> opens;
  static std::atomic<int> reservations; // fallocate calls that reserve
  // Calls that change the file or the mappings: fallocate, madvise
  // (populating), mmap and munmap.
  static std::atomic<int> calls;
  static std::atomic<int> maps;    // mmap calls
  static std::atomic<int> pwrites; // pwrite calls

  // Non-zero: the call fails with that errno.
  static int fail_open_errno;
  static int fail_ftruncate_errno;
  static int fail_fstatfs_errno;
  static int fail_punch_errno; // fallocate punching a hole
  static int fail_unlink_errno;
  static int fail_mmap_errno; // ENOMEM: no address space left to map
  // A reservation fails with it; populating for writing then fails with
  // EFAULT, as a full file system fails the first write of a page.
  static int fail_reserve_errno;

  // fstatfs reports the tarn file system.
  static bool tarn;
  // Reservations succeed without taking space.
  static bool free_reserve;
  // A full disk: while full is set, reservations fail with ENOSPC and
  // populating for writing with EFAULT (the SIGBUS that a write would
  // raise). What is punched meanwhile (a freed block's slot) is room for as
  // many bytes as later reservations take, unless punch_frees is off (a
  // disk full of other data).
  static bool full;
  static bool punch_frees;
  static off_t room; // bytes

  // pwrite: fails with fail_pwrite_errno when it is non-zero; the next
  // pwrite_interruptions calls fail with EINTR first, and the next
  // pwrite_writes_nothing calls then write nothing (and return 0); a call
  // writes at most pwrite_max bytes when it is non-zero, as a write may
  // stop short.
  static int fail_pwrite_errno;
  static int pwrite_interruptions;
  static int pwrite_writes_nothing;
  static size_t pwrite_max;

  // Called on the calling thread after every reservation (fallocate that
  // reserves, madvise populating for writing) with 0 or the errno it failed
  // with, before the call returns; it may block that thread. Cleared by
  // install; a test clears it again once the allocator's worker is done.
  static std::function<void (int error)> after_reserve;

  // Resets every setting and count, then makes the allocator use the fake.
  // The test's TearDown gives it the system's calls back
  // (gst_cache_file_ops_set (NULL)).
  static void install ();
};

} // namespace cachetest
