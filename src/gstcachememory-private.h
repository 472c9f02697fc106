// SPDX-License-Identifier: LicenseRef-Proprietary
// Seams of the "CacheMemory" allocator for tests and benchmarks. Nothing
// here is exported from the plugin, and the library itself never calls the
// setters.
#pragma once

#include "gstcachememory.h"

#include <sys/types.h>
#include <sys/vfs.h>

G_BEGIN_DECLS

/* The file-system calls through which the allocator sets up and reserves
 * its backing files. Tests swap single entries to reach paths this machine
 * does not take by itself: a file system without unnamed temporary files
 * (open failing with EOPNOTSUPP), the tarn file system (fstatfs reporting
 * CACHE_TARN_MAGIC), a failing reservation or punch (fallocate, or
 * madvise populating for writing: a full file system), or a name that
 * cannot be removed (unlink), a write of a block's bytes that fails or
 * stops short (pwrite); benchmarks count the calls (mmap, munmap,
 * fallocate). */
typedef struct
{
  int (*open) (const char *path, int flags, mode_t mode);
  int (*ftruncate) (int fd, off_t length);
  int (*fstatfs) (int fd, struct statfs *buf);
  int (*fallocate) (int fd, int mode, off_t offset, off_t len);
  int (*unlink) (const char *path);
  void *(*mmap) (void *addr, size_t length, int prot, int flags, int fd,
      off_t offset);
  int (*munmap) (void *addr, size_t length);
  int (*madvise) (void *addr, size_t length, int advice);
  ssize_t (*pwrite) (int fd, const void *buf, size_t count, off_t offset);
} GstCacheFileOps;

/* The system's own calls. */
const GstCacheFileOps *gst_cache_file_ops_system (void);

/* Makes the allocator use ops (NULL: the system's) from now on. Set it
 * while no block is being allocated or freed. */
void gst_cache_file_ops_set (const GstCacheFileOps *ops);

/* The calls in use: the system's, or a test's. */
const GstCacheFileOps *gst_cache_file_ops_current (void);

/* Whether freed slots keep their pages for later blocks (default TRUE).
 * Off, every freed slot is punched at once; for tests of that path and for
 * benchmarks that compare both. */
void gst_cache_memory_set_recycling (gboolean recycle);

/* Whether fresh slots are made ready ahead of a writer on its first pass
 * (default TRUE). Off, every fresh block is reserved when it is allocated;
 * for tests that follow ids and kept slots one by one. */
void gst_cache_memory_set_preparing (gboolean prepare);
/* Returns once no slot is being prepared: a test's end waits for the
 * worker, which may still log. */
void gst_cache_memory_wait_prepared (void);

/* Bytes of freed (or prepared) slots kept for later blocks, and their
 * number. */
guint gst_cache_memory_kept_bytes (guint *n_slots);

/* The hooks and the owner set now (gst_cache_memory_set_owner), and its
 * "max-size": a test that sets an owner of its own puts them back. */
const GstCacheMemoryHooks *gst_cache_memory_get_owner (gpointer *owner,
    guint *max_size);

G_END_DECLS
