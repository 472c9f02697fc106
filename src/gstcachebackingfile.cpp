// SPDX-License-Identifier: LicenseRef-Proprietary
// The slots behind the "CacheMemory" allocator: backing files, size
// classes and regions, the reservation of pages, kept slots and the worker
// that prepares fresh ones (see gstcachememory.cpp for the design).
#include "gstcachebackingfile.h"

#include "gstcache-platform.h"

#include "gstcachememory-private.h"
#include "gstcacheutils.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

GST_DEBUG_CATEGORY_EXTERN (gst_cache_memory_debug);
#define GST_CAT_DEFAULT gst_cache_memory_debug

using gstcache::MutexLock;

namespace {

// Regions take their file offsets in chunks of the largest block's size:
// a region never spans more than one chunk.
constexpr gsize CHUNK_SIZE = CACHE_MAX_FILE_SIZE;
constexpr guint N_CHUNKS = (guint) (CACHE_FILE_LENGTH / CHUNK_SIZE);
// Size classes of slots, in pages: 1 to 8, then four per doubling (10, 12,
// 14, 16, 20, ...), up to 64 MiB in 4 KiB pages. A block takes at most a
// quarter more than its pages.
constexpr guint N_CLASSES = 64;
// A region is a few MiB for a small store and up to a chunk for a large
// one (see region_bytes): a mapping count in the tens to hundreds, far
// below the kernel's limit on mappings per process, and address space
// close to the bytes stored.
constexpr gsize MIN_REGION = 2 << 20;

} // namespace

struct _GstCacheBackingFile
{
  gint refcount;        /* atomic */
  GstCacheSlots *slots; /* whose lock guards the regions */
  gint fd; /* open for reading and writing; closed with the last ref */
  gboolean using_tarn;
  gchar *directory; /* where the file was created, for messages */
  /* Set (atomically, once) when the file system refuses fallocate
   * reservations and posix_fallocate has to write the pages instead. */
  gint cannot_fallocate;
  /* The file system takes the space of a page at its first write fault,
   * and fails that fault when it has none (see reserve_pages). */
  gboolean reserves_at_write;
  /* The rest is guarded by the allocator's lock. */
  GQueue regions[N_CLASSES]; /* live regions of each class, newest first */
  guint next_chunk;          /* lowest chunk never used */
  GArray *free_chunks;       /* chunks of regions that are gone */
};

struct _GstCacheSlots
{
  GstAllocator *allocator; /* no reference: the allocator owns the slots */
  GstMiniObjectDisposeFunction dispose; /* of root records */
  GMutex lock;               /* lock order 4: everything below, and the
                              * regions of every file */
  gchar *directory;          /* where the current file was created */
  GstCacheBackingFile *file; /* where new blocks go; NULL if none could be
                              * set up. Set atomically: once there is one
                              * there always is one, and allocations look
                              * without the lock. */
  gchar *file_error;         /* why file is NULL */
  /* Records of freed root blocks whose slots keep their pages (linked
   * through kept_link, each holding the record's reference), last freed at
   * the head; and the same records by the class of their slots (through
   * class_link). All of them live in the current file: a new file gives
   * the old one's back at once. */
  GQueue kept;
  GQueue kept_by_class[N_CLASSES];
  gsize kept_bytes; /* sum of their reserved bytes */
  /* Fresh slots made ready ahead of the writer (see prepare_slots). */
  gboolean preparing;     /* a preparation is queued or running */
  GCond prepared;         /* with lock: preparing became FALSE */
  guint prepare_size;     /* maxsize of the blocks to prepare */
  guint preparations;     /* ended so far; changed under lock, read
                           * atomically */
  guint reserve_failures; /* allocations failed for want of space;
                           * changed under lock, read atomically */
  gchar *reserve_error;   /* the last of them */
  gint64 limit_warned;    /* monotonic time of the last warning of a limit
                           * of the process or the file met */
  gint limit_shortage;    /* such a limit failed the last allocation that
                           * needed a new region; atomic */
};

static gboolean recycling = TRUE;
static gboolean preparing_ahead = TRUE;
static GThreadPool *prepare_pool = NULL; /* runs prepare_slots */
static void prepare_slots (gpointer data, gpointer unused);

static int
system_open (const char *path, int flags, mode_t mode)
{
  return open (path, flags, mode);
}

static const GstCacheFileOps system_file_ops = {
  system_open,
  ftruncate,
  fstatfs,
  fallocate,
  unlink,
  mmap,
  munmap,
  madvise,
  pwrite,
};
static const GstCacheFileOps *file_ops = &system_file_ops;

const GstCacheFileOps *
gst_cache_file_ops_system (void)
{
  return &system_file_ops;
}

void
gst_cache_file_ops_set (const GstCacheFileOps *ops)
{
  file_ops = ops ? ops : &system_file_ops;
}

const GstCacheFileOps *
gst_cache_file_ops_current (void)
{
  return file_ops;
}

void
gst_cache_memory_set_recycling (gboolean recycle)
{
  recycling = recycle;
}

void
gst_cache_memory_set_preparing (gboolean prepare)
{
  preparing_ahead = prepare;
}

/* ----- backing files, size classes and regions ----- */

static GstCacheBackingFile *
backing_file_ref (GstCacheBackingFile *file)
{
  gstcache::atomic_inc (&file->refcount);
  return file;
}

static void
backing_file_unref (GstCacheBackingFile *file)
{
  if (!gstcache::atomic_dec_and_test (&file->refcount))
    return;
  GST_DEBUG ("closing backing file %d in '%s'", file->fd, file->directory);
  // Every region holds a reference: none is left.
  for (guint c = 0; c < N_CLASSES; c++)
    g_assert (g_queue_is_empty (&file->regions[c]));
  if (close (file->fd) < 0)
    GST_ERROR ("could not close the backing file in '%s': %s", file->directory,
        g_strerror (errno));
  g_array_unref (file->free_chunks);
  g_free (file->directory);
  g_free (file);
}

static inline guint
pages_of (gsize bytes)
{
  const gsize page = gst_cache_page_size ();
  return (guint) MAX ((bytes + page - 1) / page, 1);
}

// The class of a block of bytes (at least one page).
static guint
class_of (gsize bytes)
{
  const guint p = pages_of (bytes);
  if (p <= 8)
    return p - 1;
  const guint k = g_bit_storage (p - 1) - 1; // 2^k < p <= 2^(k+1)
  const guint step = 1u << (k - 2);
  const guint q = (p + step - 1) / step; // 5 to 8
  const guint cls = 8 + (k - 3) * 4 + (q - 5);
  g_assert (cls < N_CLASSES);
  return cls;
}

// The bytes of a slot of class cls.
static gsize
class_bytes (guint cls)
{
  guint pages;
  if (cls < 8) {
    pages = cls + 1;
  } else {
    const guint j = cls - 8;
    pages = (j % 4 + 5) << (j / 4 + 1);
  }
  return (gsize) pages * gst_cache_page_size ();
}

// The id of a block: where its slot starts, in pages. Unique among the
// slots of a file, and below 2^31 for every file offset.
static inline gint
block_id (const GstCacheRegion *region, guint slot)
{
  return (gint) (gst_cache_region_slot_start (region, slot) /
      (off_t) gst_cache_page_size ());
}

// Bytes of a new region's slots: about a sixty-fourth of "max-size"
// (a power of two from MIN_REGION to a chunk), and one slot at least.
static gsize
region_bytes (gsize slot_size, guint max_size)
{
  gsize base = MIN_REGION;
  while (base < CHUNK_SIZE && base < (gsize) max_size / 64)
    base <<= 1;
  return MAX (base / slot_size, 1) * slot_size;
}

// With the allocator's lock held: a new region of class cls in file,
// mapped, with one reference for the caller's first slot. NULL with
// *error set when the file has no chunk left or the process cannot map it.
static GstCacheRegion *
region_new_unlocked (GstCacheBackingFile *file, guint cls, guint max_size,
    gchar **error)
{
  guint chunk;
  if (file->free_chunks->len > 0) {
    chunk = g_array_index (file->free_chunks, guint,
        file->free_chunks->len - 1);
    g_array_set_size (file->free_chunks, file->free_chunks->len - 1);
  } else if (file->next_chunk < N_CHUNKS) {
    chunk = file->next_chunk++;
  } else {
    *error = g_strdup_printf ("the backing file in '%s' has no room for "
                              "another region of %" G_GSIZE_FORMAT " bytes",
        file->directory, class_bytes (cls));
    return NULL;
  }
  const gsize slot_size = class_bytes (cls);
  const gsize bytes = region_bytes (slot_size, max_size);
  const off_t offset = (off_t) chunk * (off_t) CHUNK_SIZE;
  void *rw = file_ops->mmap (NULL, bytes, PROT_READ | PROT_WRITE,
      MAP_SHARED | MAP_NORESERVE, file->fd, offset);
  void *ro = rw == MAP_FAILED
      ? MAP_FAILED
      : file_ops->mmap (NULL, bytes, PROT_READ, MAP_SHARED | MAP_NORESERVE,
            file->fd, offset);
  if (ro == MAP_FAILED) {
    const int err = errno;
    if (rw != MAP_FAILED && file_ops->munmap (rw, bytes) < 0)
      GST_ERROR ("could not munmap: %s", g_strerror (errno));
    g_array_append_val (file->free_chunks, chunk);
    *error = g_strdup_printf ("could not map %" G_GSIZE_FORMAT " bytes of the "
                              "backing file in '%s': %s (the process's "
                              "address space or number of mappings is "
                              "exhausted)",
        bytes, file->directory, g_strerror (err));
    errno = err;
    return NULL;
  }
  // Each block is touched where it is used; read-ahead around a fault
  // would zero-fill megabytes of holes on a disk file system.
  if (file_ops->madvise (rw, bytes, MADV_RANDOM) < 0 ||
      file_ops->madvise (ro, bytes, MADV_RANDOM) < 0)
    GST_WARNING ("could not advise random access: %s", g_strerror (errno));

  GstCacheRegion *region = g_new0 (GstCacheRegion, 1);
  region->file = backing_file_ref (file);
  region->offset = offset;
  region->slot_size = slot_size;
  region->cls = cls;
  region->n_slots = (guint) (bytes / slot_size);
  region->rw = (guint8 *) rw;
  region->ro = (guint8 *) ro;
  region->refs = 1;
  region->free = g_array_new (FALSE, FALSE, sizeof (guint));
  region->link.data = region;
  g_queue_push_head_link (&file->regions[cls], &region->link);
  GST_DEBUG ("fd %d: region of %u slots of %" G_GSIZE_FORMAT " bytes at "
             "%#llx, mapped at %p and %p",
      file->fd, region->n_slots, slot_size, (unsigned long long) offset, rw,
      ro);
  return region;
}

// With the allocator's lock held: unmaps a region that nothing lives in and
// gives its chunk back. Its slots are holes by then.
static void
region_free_unlocked (GstCacheRegion *region)
{
  g_assert (gstcache::atomic_get (&region->refs) == 0);
  GstCacheBackingFile *file = region->file;
  const gsize bytes = (gsize) region->n_slots * region->slot_size;
  GST_DEBUG ("fd %d: unmapping the region at %#llx", file->fd,
      (unsigned long long) region->offset);
  if (file_ops->munmap (region->rw, bytes) < 0 ||
      file_ops->munmap (region->ro, bytes) < 0)
    GST_ERROR ("could not munmap: %s", g_strerror (errno));
  g_queue_unlink (&file->regions[region->cls], &region->link);
  const guint chunk = (guint) (region->offset / (off_t) CHUNK_SIZE);
  g_array_append_val (file->free_chunks, chunk);
  g_array_unref (region->free);
  g_free (region);
  backing_file_unref (file);
}

// With the allocator's lock held: drops a reference of a region. The last
// one unmaps it, unless it is the only region of its class in the current
// file: that one stays mapped, empty, so that a class whose blocks come
// and go (a key frame now and then among smaller frames) does not map and
// unmap a region every time.
static void
region_unref_unlocked (GstCacheRegion *region)
{
  if (!gstcache::atomic_dec_and_test (&region->refs))
    return;
  GstCacheBackingFile *file = region->file;
  if (file == file->slots->file && file->regions[region->cls].length == 1)
    return;
  region_free_unlocked (region);
}

// With the allocator's lock held: unmaps the regions of file that nothing
// lives in (before the file stops being the current one).
static void
drop_empty_regions_unlocked (GstCacheBackingFile *file)
{
  for (guint c = 0; c < N_CLASSES; c++) {
    for (GList *l = file->regions[c].head; l;) {
      GstCacheRegion *region = (GstCacheRegion *) l->data;
      l = l->next;
      if (gstcache::atomic_get (&region->refs) == 0)
        region_free_unlocked (region);
    }
  }
}

// A reference for a clone: its source holds one, so the count is above 0.
static void
region_ref (GstCacheRegion *region)
{
  gstcache::atomic_inc (&region->refs);
}

static void region_unref (GstCacheRegion *region);

// With the allocator's lock held: a slot of class cls in file that nobody
// uses (a hole), with a reference of its region; FALSE with *error set
// when no region can be made for it.
static gboolean
take_fresh_slot_unlocked (GstCacheBackingFile *file, guint cls,
    GstCacheRegion **region_out, guint *slot_out, gchar **error)
{
  for (GList *l = file->regions[cls].head; l; l = l->next) {
    GstCacheRegion *region = (GstCacheRegion *) l->data;
    if (region->free->len > 0) {
      *slot_out = g_array_index (region->free, guint, region->free->len - 1);
      g_array_set_size (region->free, region->free->len - 1);
    } else if (region->next_slot < region->n_slots) {
      *slot_out = region->next_slot++;
    } else {
      continue;
    }
    gstcache::atomic_inc (&region->refs);
    *region_out = region;
    return TRUE;
  }
  GstCacheRegion *region = region_new_unlocked (file, cls,
      gst_cache_memory_max_size (), error);
  if (region == NULL)
    return FALSE;
  *slot_out = region->next_slot++;
  *region_out = region;
  return TRUE;
}

// Reserves the bytes from..to of the slot that starts at start. FALSE with
// errno set when the file system has no room for them.
static gboolean
reserve_range (GstCacheBackingFile *file, off_t slot, gsize from, gsize to)
{
  if (to <= from)
    return TRUE;
  const off_t start = slot + (off_t) from;
  const off_t len = (off_t) (to - from);
  if (!gstcache::atomic_get (&file->cannot_fallocate)) {
    if (file_ops->fallocate (file->fd, FALLOC_FL_KEEP_SIZE, start, len) == 0)
      return TRUE;
    if (errno != EOPNOTSUPP)
      return FALSE;
    GST_WARNING ("the file system of '%s' cannot reserve space with "
                 "fallocate: reserving by writing, which is slower",
        file->directory);
    gstcache::atomic_set (&file->cannot_fallocate, 1);
  }
  // Writes the pages (and keeps the file's length, which covers all slots).
  int err = posix_fallocate (file->fd, start, len);
  if (err != 0) {
    errno = err;
    return FALSE;
  }
  return TRUE;
}

// Set once the kernel turned out not to know MADV_POPULATE_*.
static gint cannot_populate = 0;

// Faults in the pages from..to of a slot in both mappings at once, in the
// kernel: the writer then writes and every reader reads them without a
// fault per page, and readers that come to a new block together do not
// queue for its page tables. FALSE with errno set when they could not be
// populated (EFAULT: a write there would have raised SIGBUS, which on the
// file systems that reserve at the first write means no space).
static gboolean
populate_range (GstCacheRegion *region, guint slot, gsize from, gsize to)
{
  if (to <= from)
    return TRUE;
  if (gstcache::atomic_get (&cannot_populate)) {
    errno = EINVAL;
    return FALSE;
  }
  guint8 *rw = gst_cache_region_slot_address (region, slot, TRUE);
  guint8 *ro = gst_cache_region_slot_address (region, slot, FALSE);
  if (file_ops->madvise (rw + from, to - from, MADV_POPULATE_WRITE) == 0 &&
      file_ops->madvise (ro + from, to - from, MADV_POPULATE_READ) == 0)
    return TRUE;
  if (errno == EINVAL) {
    GST_DEBUG ("the kernel cannot populate mappings: pages fault in as "
               "they are touched");
    gstcache::atomic_set (&cannot_populate, 1);
  }
  return FALSE;
}

// Reserves the pages from..to of a slot. Where the file system takes the
// space for a page at its first write (tmpfs, and the disk file systems
// with delayed allocation), populating the mappings for writing is that
// reservation, and the block's pages are resident at once: no fallocate
// call (which on a disk file system also allocates scattered blocks, one
// extent per slot). Elsewhere, or when populating fails (a full file
// system, whose error fallocate then tells), fallocate reserves. FALSE with
// errno set when the file system has no room.
static gboolean
reserve_pages (GstCacheRegion *region, guint slot, gsize from, gsize to,
    gboolean *resident)
{
  *resident = FALSE;
  if (region->file->reserves_at_write &&
      populate_range (region, slot, from, to)) {
    *resident = TRUE;
    return TRUE;
  }
  return reserve_range (region->file,
      gst_cache_region_slot_start (region, slot), from, to);
}

static gboolean
punch_range (GstCacheBackingFile *file, off_t slot, gsize from, gsize to)
{
  if (to <= from)
    return TRUE;
  return file_ops->fallocate (file->fd,
             FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, slot + (off_t) from,
             (off_t) (to - from)) == 0;
}

// Closes a file descriptor at the end of a scope unless it was released.
class FdGuard
{
public:
  explicit FdGuard (int fd) : fd_ (fd) {}
  ~FdGuard ()
  {
    if (fd_ >= 0)
      close (fd_);
  }
  FdGuard (const FdGuard &) = delete;
  FdGuard &operator= (const FdGuard &) = delete;

  int get () const { return fd_; }
  int release ()
  {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

// File systems known to reserve a page's space when it is first written
// through a shared mapping (a write fault that finds no room raises SIGBUS,
// which populating reports as EFAULT): tmpfs, and ext2/3/4, XFS and Btrfs
// with their page_mkwrite reservations.
static gboolean
reserves_at_write (__fsword_t type)
{
  switch ((unsigned long) type) {
    case 0x01021994: // tmpfs
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // XFS
    case 0x9123683E: // Btrfs
      return TRUE;
    default:
      return FALSE;
  }
}

// Creates an unnamed backing file in directory. On failure returns NULL
// and describes the failure, naming the directory, in *error.
static GstCacheBackingFile *
open_cachefile (GstCacheSlots *self, const gchar *directory, gchar **error)
{
  // O_EXCL keeps the unnamed file from ever being linked into the
  // directory.
  int opened = file_ops->open (directory,
      O_RDWR | O_EXCL | O_NOATIME | O_CLOEXEC | O_TMPFILE | O_LARGEFILE, 0660);
  if (opened < 0 && errno == EOPNOTSUPP) {
    // No unnamed files on this file system: take a named one and remove
    // its name at once.
    char tmpl[4096];
    if (g_snprintf (tmpl, sizeof tmpl, "%s/XXXXXX", directory) >=
        (gint) sizeof tmpl) {
      errno = ENAMETOOLONG;
    } else {
      opened = mkostemp (tmpl, O_CLOEXEC);
      if (opened >= 0 && file_ops->unlink (tmpl) < 0) {
        // A file with a name would outlive the process and take the
        // space of everything written to it: never use it.
        int err = errno;
        close (opened);
        *error = g_strdup_printf ("could not remove the name '%s' of the "
                                  "backing file in '%s': %s",
            tmpl, directory, g_strerror (err));
        return NULL;
      }
    }
  }
  if (opened < 0) {
    *error = g_strdup_printf ("could not create a backing file in '%s': %s",
        directory, g_strerror (errno));
    return NULL;
  }
  FdGuard fd (opened);

  // One hole over all regions there may be: takes no disk space.
  if (file_ops->ftruncate (fd.get (), CACHE_FILE_LENGTH) < 0) {
    *error = g_strdup_printf (
        "could not set the length of the backing file in '%s': %s", directory,
        g_strerror (errno));
    return NULL;
  }

  struct statfs st;
  if (file_ops->fstatfs (fd.get (), &st) < 0) {
    *error = g_strdup_printf (
        "could not query the file system of the backing file in '%s': %s",
        directory, g_strerror (errno));
    return NULL;
  }

  GstCacheBackingFile *file = g_new0 (GstCacheBackingFile, 1);
  file->refcount = 1;
  file->slots = self;
  file->fd = fd.release ();
  file->using_tarn = (st.f_type == CACHE_TARN_MAGIC);
  file->reserves_at_write = reserves_at_write (st.f_type);
  file->directory = g_strdup (directory);
  for (guint c = 0; c < N_CLASSES; c++)
    g_queue_init (&file->regions[c]);
  file->free_chunks = g_array_new (FALSE, FALSE, sizeof (guint));
  GST_DEBUG_OBJECT (self->allocator, "%susing tarn",
      file->using_tarn ? "" : "not ");
  return file;
}

/* ----- kept slots ----- */

// Room that kept slots may take: what "max-size" leaves beside the cache's
// size.
static gsize
kept_allowance (void)
{
  return gst_cache_memory_room ();
}

// What kept slots may take in all: that room, and an eighth of "max-size"
// beside it. Blocks of many sizes find one that fits them among the slots
// pruning freed: a key frame finds the slot of the last key frame, which
// pruning freed a while before, among the slots of smaller frames, and a
// frame a page larger than the one before finds a slot of its class.
// Without that margin they would take fresh slots while the kept ones of
// other classes are punched, a few system calls per frame.
static gsize
kept_bound (void)
{
  return kept_allowance () + gst_cache_memory_max_size () / 8;
}

// Frees the records of a chain of kept slots (linked through kept_link, as
// take_excess_kept_unlocked returns them) for good: their slots are punched
// out of their files and their ids given back (_free). Takes the
// allocator's lock; call it without.
static void
release_kept (GList *slots)
{
  for (GList *l = slots; l;) {
    GList *next = l->next;
    l->next = l->prev = NULL;
    GstCacheMemory *cmem = (GstCacheMemory *) l->data;
    GST_LOG ("giving back kept slot '%d' (%" G_GSIZE_FORMAT " bytes)", cmem->id,
        cmem->reserved);
    cmem->releasing = TRUE;
    gst_memory_unref (GST_MEMORY_CAST (cmem));
    l = next;
  }
}

// With the allocator's lock held: takes kept slots off the list, the oldest
// first, until the rest fits into allowance (all of them for an allowance
// of 0). Returns them, chained through their kept_link, for release_kept.
static GList *
take_excess_kept_unlocked (GstCacheSlots *self, gsize allowance)
{
  GList *out = NULL;
  while (self->kept_bytes > allowance || (allowance == 0 && self->kept.tail)) {
    GList *l = self->kept.tail;
    GstCacheMemory *cmem = (GstCacheMemory *) l->data;
    self->kept_bytes -= cmem->reserved;
    g_queue_unlink (&self->kept, l);
    g_queue_unlink (&self->kept_by_class[cmem->region->cls], &cmem->class_link);
    l->next = out;
    if (out)
      out->prev = l;
    out = l;
  }
  return out;
}

gboolean
gst_cache_slots_open (GstCacheSlots *self, const gchar *dir, gchar **error)
{
  g_autofree gchar *directory = g_strdup (dir);
  GST_DEBUG_OBJECT (self->allocator, "new template directory '%s'", directory);

  GstCacheBackingFile *file = open_cachefile (self, directory, error);
  if (file == NULL) {
    // New blocks keep going to the previous file, if there is one.
    GST_ERROR_OBJECT (self->allocator, "%s", *error);
    MutexLock guard (&self->lock, MutexLock::Sleep ());
    if (self->file == NULL) {
      g_free (self->file_error);
      self->file_error = g_strdup (*error);
    }
    return FALSE;
  }

  GstCacheBackingFile *old;
  GList *kept;
  {
    MutexLock guard (&self->lock, MutexLock::Sleep ());
    old = self->file;
    gstcache::atomic_set (&self->file, file);
    g_free (self->directory);
    self->directory = g_steal_pointer (&directory);
    g_clear_pointer (&self->file_error, g_free);
    // Slots kept in the old file cannot serve new blocks, and its empty
    // regions none at all.
    kept = take_excess_kept_unlocked (self, 0);
    if (old)
      drop_empty_regions_unlocked (old);
  }
  release_kept (kept);
  // Blocks in the old file hold references of their own.
  if (old)
    backing_file_unref (old);
  return TRUE;
}

void
gst_cache_slots_trim_kept (GstCacheSlots *self)
{
  GList *kept;
  {
    MutexLock guard (&self->lock, MutexLock::Sleep ());
    kept = take_excess_kept_unlocked (self, kept_bound ());
  }
  if (kept)
    GST_DEBUG_OBJECT (self->allocator,
        "giving back %u kept slots for the new max-size", g_list_length (kept));
  release_kept (kept);
}

/* ----- allocation and freeing ----- */

// With the allocator's lock held: the record of a kept slot that a new
// block of maxsize bytes fits, taken off the lists with the list's
// reference: of the block's own class, the one freed last, else of the
// smallest larger class up to twice its own that has one; NULL when none
// is kept. A much larger slot stays for a block of its size: punching it
// to fit a small one would only make the next large block reserve again,
// while a fresh slot for the small one adds to the kept slots of its class
// once it is freed.
static GstCacheMemory *
take_kept_unlocked (GstCacheSlots *self, gsize maxsize)
{
  const guint own = class_of (maxsize);
  const gsize limit = 2 * class_bytes (own);
  for (guint c = own; c < N_CLASSES && class_bytes (c) <= limit; c++) {
    GList *l = self->kept_by_class[c].head;
    if (l == NULL)
      continue;
    GstCacheMemory *cmem = (GstCacheMemory *) l->data;
    g_queue_unlink (&self->kept_by_class[c], l);
    g_queue_unlink (&self->kept, &cmem->kept_link);
    self->kept_bytes -= cmem->reserved;
    return cmem;
  }
  return NULL;
}

// Drops a clone's (or any holder's without the lock) reference of a
// region: only the last one takes the allocator's lock.
static void
region_unref (GstCacheRegion *region)
{
  gint refs = gstcache::atomic_get (&region->refs);
  while (refs > 1) {
    if (gstcache::atomic_swap_if_seen (&region->refs, &refs, refs - 1))
      return;
  }
  MutexLock guard (&region->file->slots->lock, MutexLock::Sleep ());
  region_unref_unlocked (region);
}

// Gives a root block's slot back to its region, with all its pages punched
// out of the file first: the next block there starts on a clean hole, and
// under a full file system every page counts.
static void
give_back_slot (GstCacheSlots *self, GstCacheRegion *region, guint slot)
{
  if (!punch_range (region->file, gst_cache_region_slot_start (region, slot), 0,
          region->slot_size))
    GST_ERROR ("could not free with fallocate: %s", g_strerror (errno));
  MutexLock guard (&self->lock, MutexLock::Sleep ());
  g_array_append_val (region->free, slot);
  region_unref_unlocked (region);
}

// A new record for a root block in a slot of region (the caller's
// reference of the region goes to it).
static GstCacheMemory *
new_root_record (GstCacheSlots *self, GstCacheRegion *region, guint slot,
    guint maxsize, gsize size, const GstAllocationParams *params)
{
  GstCacheMemory *cmem = g_new0 (GstCacheMemory, 1);
  gst_memory_init (GST_MEMORY_CAST (cmem), (GstMemoryFlags) params->flags,
      self->allocator, NULL, maxsize, params->align, params->prefix, size);
  // The last unref comes to the allocator first, which keeps the record
  // with its slot when it can.
  GST_MINI_OBJECT_CAST (cmem)->dispose = self->dispose;
  g_mutex_init (&cmem->lock);
  cmem->region = region;
  cmem->slot = slot;
  cmem->id = block_id (region, slot);
  cmem->file = region->file;
  cmem->kept_link.data = cmem;
  cmem->class_link.data = cmem;
  return cmem;
}

// Makes the record of a kept slot, taken off the list with its reference,
// a new block. What gst_memory_init does, without what a record keeps
// (qdata, the allocator's reference, the lock).
static void
reuse_root_record (GstCacheMemory *cmem, guint maxsize, gsize size,
    const GstAllocationParams *params)
{
  GstMemory *mem = GST_MEMORY_CAST (cmem);
  g_assert (GST_MINI_OBJECT_REFCOUNT_VALUE (mem) == 1);
  g_assert (mem->parent == NULL);
  // Flags and locks of the block before (a reader's read-only mark, the
  // store's claim) are no part of the new one.
  GST_MINI_OBJECT_FLAGS (mem) = params->flags | GST_MINI_OBJECT_FLAG_LOCKABLE;
  GST_MINI_OBJECT_CAST (mem)->lockstate = 0;
  mem->maxsize = maxsize;
  mem->align = params->align;
  mem->offset = params->prefix;
  mem->size = size;
}

// How many bytes of a slot a block of maxsize bytes keeps reserved: its
// class, so that any later block of the class fits them without a system
// call; within its slot, whose class may be larger.
gsize
gst_cache_slots_reserve_target (const GstCacheMemory *cmem, gsize maxsize)
{
  return MIN (class_bytes (class_of (maxsize)), cmem->region->slot_size);
}

// Whether reserved bytes are more than a block of maxsize bytes should
// keep: over twice its class (as a kept slot it may take). Up to that the
// pages stay, so that blocks whose sizes change across class boundaries
// make no system call.
gboolean
gst_cache_slots_reserved_too_much (gsize reserved, gsize maxsize)
{
  return reserved > 2 * class_bytes (class_of (maxsize));
}

// A limit of the process (address space, mappings) or of the file was met:
// counted with the full file systems, so that the sink reports it on the
// bus, and said in GLib's log once per shortage (and once a minute while
// it lasts).
static void
limit_reached (GstCacheSlots *self, gchar *message)
{
  GST_ERROR_OBJECT (self->allocator, "%s", message);
  gboolean warn;
  {
    MutexLock guard (&self->lock, MutexLock::Sleep ());
    gstcache::atomic_inc (&self->reserve_failures);
    g_free (self->reserve_error);
    self->reserve_error = message;
    const gint64 now = g_get_monotonic_time ();
    warn = !gstcache::atomic_get (&self->limit_shortage) ||
        now - self->limit_warned > 60 * G_USEC_PER_SEC;
    gstcache::atomic_set (&self->limit_shortage, 1);
    if (warn) {
      self->limit_warned = now;
      message = g_strdup (message);
    }
  }
  if (warn) {
    g_warning ("cache memory: %s; buffers are not stored", message);
    g_free (message);
  }
}

// Fresh slots made ready ahead of the writer: at most this many kept slots
// in all, and no more than kPrepareBytes of them (one slot at least).
constexpr guint kPrepareSlots = 8;
constexpr gsize kPrepareBytes = 16 << 20;

// With the allocator's lock held: puts a record, with its reference, at the
// head of the kept slots.
static void
keep_unlocked (GstCacheSlots *self, GstCacheMemory *cmem)
{
  g_queue_push_head_link (&self->kept, &cmem->kept_link);
  g_queue_push_head_link (&self->kept_by_class[cmem->region->cls],
      &cmem->class_link);
  self->kept_bytes += cmem->reserved;
}

// With the allocator's lock held: whether another slot of size may be
// prepared now. Prepared slots wait among the kept ones, within the same
// room: what "max-size" leaves beside the cache's size.
static gboolean
may_prepare_unlocked (GstCacheSlots *self, gsize size)
{
  return recycling && self->file && self->kept.length < kPrepareSlots &&
      (self->kept_bytes == 0 || self->kept_bytes + size <= kPrepareBytes) &&
      self->kept_bytes + size <= kept_allowance ();
}

// With the allocator's lock held: the preparation is over, for now.
static void
stop_preparing_unlocked (GstCacheSlots *self)
{
  self->preparing = FALSE;
  gstcache::atomic_inc (&self->preparations);
  g_cond_broadcast (&self->prepared);
}

// A fresh slot costs the writer more than anything else it does per block:
// the kernel allocates, zeroes and maps every page (in both mappings) and
// page tables for the slot. On the store's first pass every block is
// fresh, so a worker makes a few slots of the writer's block size ready
// beside it, reserved, populated and kept like freed ones, while there is
// room for them; the writer then takes them as it takes recycled slots. A
// slot that no longer fits (a new "directory", a lower "max-size", the
// store grown meanwhile) is given back at once. Runs in the shared pool;
// holds a reference of the allocator.
static void
prepare_slots (gpointer data, gpointer)
{
  GstCacheSlots *self = (GstCacheSlots *) data;
  gboolean go_on = TRUE;
  while (go_on) {
    GstCacheRegion *region = NULL;
    guint slot = 0;
    guint size;
    gsize bytes;
    GstCacheBackingFile *file = NULL;
    {
      MutexLock guard (&self->lock, MutexLock::Sleep ());
      size = self->prepare_size;
      bytes = class_bytes (class_of (size));
      g_autofree gchar *error = NULL;
      // No region for it ends the preparation quietly too.
      if (!may_prepare_unlocked (self, bytes) ||
          !take_fresh_slot_unlocked (self->file, class_of (size), &region,
              &slot, &error)) {
        stop_preparing_unlocked (self);
        break;
      }
      file = self->file;
    }
    GstAllocationParams params;
    gst_allocation_params_init (&params);
    GstCacheMemory *cmem = new_root_record (self, region, slot, size, size,
        &params);
    // No room in the file system ends the preparation quietly: the
    // writer's own allocation reports it, if it comes to that.
    gboolean resident;
    go_on = reserve_pages (region, slot, 0, bytes, &resident);
    if (go_on) {
      cmem->reserved = bytes;
      // Reserved by fallocate: the pages still have to be faulted in, and
      // that is the worker's job too.
      cmem->resident = resident || populate_range (region, slot, 0, bytes);
      MutexLock guard (&self->lock, MutexLock::Sleep ());
      if (file == self->file && self->kept_bytes + bytes <= kept_allowance ()) {
        // The record's first reference is the list's.
        keep_unlocked (self, cmem);
        GST_LOG_OBJECT (self->allocator, "prepared '%d', maxsize %u", cmem->id,
            size);
        continue;
      }
    }
    cmem->releasing = TRUE;
    gst_memory_unref (GST_MEMORY_CAST (cmem));
  }
  if (!go_on) {
    MutexLock guard (&self->lock, MutexLock::Sleep ());
    stop_preparing_unlocked (self);
  }
  gst_object_unref (self->allocator);
}

// A fresh slot of size was just taken: the writer is on a first pass, and
// the next blocks are likely of the same size.
void
gst_cache_slots_prepare_ahead (GstCacheSlots *self, guint size)
{
  if (!preparing_ahead || size == 0)
    return;
  MutexLock guard (&self->lock, MutexLock::Sleep ());
  self->prepare_size = size;
  if (self->preparing || !may_prepare_unlocked (self, size))
    return;
  self->preparing = TRUE;
  g_autoptr (GError) error = NULL;
  gst_object_ref (self->allocator);
  if (!g_thread_pool_push (prepare_pool, self, &error)) {
    // No thread for it: the writer reserves its fresh slots itself.
    GST_DEBUG_OBJECT (self->allocator, "cannot prepare slots ahead: %s",
        error->message);
    stop_preparing_unlocked (self);
    gst_object_unref (self->allocator);
  }
}

// Logs a reservation that failed and keeps its message for the sink.
static void
note_reserve_failure (GstCacheSlots *self, gint id, int err, guint maxsize,
    GstCacheBackingFile *file)
{
  gchar *message = g_strdup_printf ("could not fallocate (%d): %s, "
                                    "reserving %u bytes of the backing "
                                    "file in '%s'",
      id, g_strerror (err), maxsize, file->directory);
  GST_ERROR ("%s", message);
  MutexLock guard (&self->lock, MutexLock::Sleep ());
  gstcache::atomic_inc (&self->reserve_failures);
  g_free (self->reserve_error);
  self->reserve_error = message;
}

/* ----- the interface ----- */

GstCacheSlots *
gst_cache_slots_new (GstAllocator *allocator,
    GstMiniObjectDisposeFunction dispose, const gchar *directory)
{
  GstCacheSlots *self = g_new0 (GstCacheSlots, 1);
  self->allocator = allocator;
  self->dispose = dispose;
  g_mutex_init (&self->lock);
  g_cond_init (&self->prepared);
  // One worker at a time, from GLib's shared threads (which end when
  // idle).
  if (prepare_pool == NULL)
    prepare_pool = g_thread_pool_new (prepare_slots, NULL, 1, FALSE, NULL);
  g_queue_init (&self->kept);
  for (guint c = 0; c < N_CLASSES; c++)
    g_queue_init (&self->kept_by_class[c]);
  self->directory = g_strdup (directory);

  gchar *error = NULL;
  self->file = open_cachefile (self, self->directory, &error);
  if (self->file == NULL) {
    GST_ERROR_OBJECT (self->allocator, "%s", error);
    self->file_error = error;
  }
  return self;
}

void
gst_cache_slots_free (GstCacheSlots *self)
{
  gst_cache_slots_release_kept (self);
  if (self->file) {
    {
      MutexLock guard (&self->lock, MutexLock::Sleep ());
      GstCacheBackingFile *file = self->file;
      // No region stays for later: there is no later.
      gstcache::atomic_set (&self->file, NULL);
      drop_empty_regions_unlocked (file);
      self->file = file;
    }
    backing_file_unref (self->file);
  }
  g_free (self->file_error);
  g_free (self->reserve_error);
  g_free (self->directory);
  g_cond_clear (&self->prepared);
  g_mutex_clear (&self->lock);
  g_free (self);
}

gboolean
gst_cache_slots_has_file (GstCacheSlots *self)
{
  return gstcache::atomic_get (&self->file) != NULL;
}

gboolean
gst_cache_slots_check_file (GstCacheSlots *self, gchar **error)
{
  MutexLock guard (&self->lock, MutexLock::Sleep ());
  if (self->file)
    return TRUE;
  if (error)
    *error = g_strdup (self->file_error);
  return FALSE;
}

guint
gst_cache_slots_reserve_failures (GstCacheSlots *self, gchar **message)
{
  // The sink asks after every buffer: without the message, no lock.
  if (message == NULL)
    return gstcache::atomic_get (&self->reserve_failures);
  MutexLock guard (&self->lock, MutexLock::Sleep ());
  *message = g_strdup (self->reserve_error);
  return self->reserve_failures;
}

guint
gst_cache_slots_kept_bytes (GstCacheSlots *self, guint *n_slots)
{
  MutexLock guard (&self->lock, MutexLock::Sleep ());
  if (n_slots)
    *n_slots = self->kept.length;
  return (guint) self->kept_bytes;
}

gboolean
gst_cache_slots_release_kept (GstCacheSlots *self)
{
  GList *kept;
  {
    MutexLock guard (&self->lock, MutexLock::Sleep ());
    kept = take_excess_kept_unlocked (self, 0);
  }
  release_kept (kept);
  return kept != NULL;
}

void
gst_cache_slots_wait_prepared (GstCacheSlots *self)
{
  MutexLock guard (&self->lock, MutexLock::Sleep ());
  while (self->preparing)
    g_cond_wait (&self->prepared, &self->lock);
}

GstCacheMemory *
gst_cache_slots_take (GstCacheSlots *self, guint maxsize, gsize size,
    const GstAllocationParams *params)
{
  GstCacheMemory *cmem;
  GstCacheRegion *region = NULL;
  guint slot = 0;
  gchar *error = NULL;
  GList *excess;
  {
    MutexLock guard (&self->lock, MutexLock::Sleep ());
    cmem = take_kept_unlocked (self, maxsize);
    if (cmem == NULL)
      take_fresh_slot_unlocked (self->file, class_of (maxsize), &region, &slot,
          &error);
    // The store's size now holds the new block: kept pages beyond what
    // kept slots may take go.
    excess = take_excess_kept_unlocked (self, kept_bound ());
  }
  release_kept (excess);

  if (cmem) {
    reuse_root_record (cmem, maxsize, size, params);
    cmem->recycled = TRUE;
    return cmem;
  }
  if (region == NULL) {
    limit_reached (self, error);
    return NULL;
  }
  // A block served again: a shortage of regions is over.
  if (G_UNLIKELY (gstcache::atomic_get (&self->limit_shortage)))
    gstcache::atomic_set (&self->limit_shortage, 0);
  cmem = new_root_record (self, region, slot, maxsize, size, params);
  cmem->recycled = FALSE;
  cmem->reserved = 0;
  cmem->resident = FALSE;
  return cmem;
}

gboolean
gst_cache_slots_reserve (GstCacheMemory *cmem, gsize target)
{
  gboolean resident;
  if (!reserve_pages (cmem->region, cmem->slot, cmem->reserved, target,
          &resident))
    return FALSE;
  // Pages reserved by fallocate are populated at the first map, if the
  // block is mapped at all.
  cmem->resident = resident && (cmem->resident || cmem->reserved == 0);
  cmem->reserved = target;
  return TRUE;
}

void
gst_cache_slots_release (GstCacheMemory *cmem)
{
  cmem->releasing = TRUE;
  gst_memory_unref (GST_MEMORY_CAST (cmem));
}

guint
gst_cache_slots_preparations (GstCacheSlots *self)
{
  return gstcache::atomic_get (&self->preparations);
}

gboolean
gst_cache_slots_free_space (GstCacheSlots *self, guint preparations)
{
  GList *kept;
  gboolean worker_done;
  {
    MutexLock guard (&self->lock, MutexLock::Sleep ());
    while (self->preparing)
      g_cond_wait (&self->prepared, &self->lock);
    kept = take_excess_kept_unlocked (self, 0);
    worker_done = self->preparations != preparations;
  }
  release_kept (kept);
  return kept != NULL || worker_done;
}

void
gst_cache_slots_reserve_failed (GstCacheSlots *self, const GstCacheMemory *cmem,
    int err, guint maxsize)
{
  note_reserve_failure (self, cmem->id, err, maxsize, cmem->file);
}

gboolean
gst_cache_slots_keep (GstCacheSlots *self, GstCacheMemory *cmem)
{
  if (!recycling)
    return FALSE;
  GST_LOG_OBJECT (self->allocator, "keeping '%d'?", cmem->id);
  const gsize limit = gst_cache_memory_max_size ();
  MutexLock guard (&self->lock, MutexLock::Sleep ());
  if (cmem->file != self->file ||
      self->kept_bytes + cmem->reserved > limit + limit / 8 ||
      self->kept_bytes > kept_bound ())
    return FALSE;
  // Referenced before it is on the list, where the next allocation may
  // take it at once.
  gst_mini_object_ref (GST_MINI_OBJECT_CAST (cmem));
  keep_unlocked (self, cmem);
  return TRUE;
}

void
gst_cache_slots_give_back (GstCacheMemory *cmem)
{
  give_back_slot (cmem->region->file->slots, cmem->region, cmem->slot);
}

void
gst_cache_slots_share (GstCacheMemory *clone, const GstCacheMemory *src)
{
  if (src == NULL) {
    clone->id = -1;
    return;
  }
  clone->id = src->id;
  region_ref (src->region);
  clone->region = src->region;
  clone->slot = src->slot;
  clone->file = src->file;
}

void
gst_cache_slots_unref (GstCacheMemory *clone)
{
  region_unref (clone->region);
}

gint
gst_cache_slots_fd (const GstCacheMemory *cmem)
{
  return cmem->file->fd;
}

const gchar *
gst_cache_slots_directory (const GstCacheMemory *cmem)
{
  return cmem->file->directory;
}

gboolean
gst_cache_slots_populate (GstCacheMemory *cmem)
{
  cmem->resident = populate_range (cmem->region, cmem->slot, 0, cmem->reserved);
  return cmem->resident;
}

void
gst_cache_slots_trim (GstCacheMemory *cmem, gsize target)
{
  off_t start = gst_cache_slots_start (cmem) + (off_t) target;
  GST_LOG ("punch %u bytes hole at %#llx", (guint) (cmem->reserved - target),
      (unsigned long long) start);
  if (file_ops->fallocate (cmem->file->fd,
          FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start,
          (off_t) (cmem->reserved - target)) < 0)
    GST_ERROR ("could not reduce size with fallocate: %s", g_strerror (errno));
  cmem->reserved = target;
}
