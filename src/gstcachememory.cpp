// SPDX-License-Identifier: LicenseRef-Proprietary
// The "CacheMemory" allocator.
//
// Root blocks live in slots of a sparse, unnamed backing file. Slots come in
// size classes (every page count up to 8 pages, then four classes per
// doubling), and each region of the file holds slots of one class densely,
// so the address space, page tables and mappings of the store grow with the
// bytes it holds, not with the number of its blocks. A block's "pgoffset"
// (and its id) is where its slot starts in the file, in pages.
//
// The store's steady state makes no system call and takes no page fault per
// block:
// - A region is mapped twice when it is made, read-write for root blocks and
//   read-only for clones, and stays mapped while any block, kept slot or
//   clone lives in it. Mapping a block is pointer arithmetic, and all clones
//   of a block share the read-only mapping, so readers still cannot write
//   through a clone. The kernel is told that the mappings are accessed at
//   random: its read-ahead would otherwise fill megabytes of page cache with
//   zeros around the first touch of a hole on a disk file system.
// - Every slot's pages (all of its class, so that any later block of the
//   class fits them) are reserved when it is first used, so a full file
//   system fails the allocation cleanly instead of killing the process with
//   SIGBUS at the first write into a hole: by populating its mappings where
//   the file system takes a page's space at its first write (the pages are
//   then resident before the producer writes), else with fallocate.
// - A freed root block's slot keeps its reserved, resident pages in a list
//   of kept slots, and a later allocation takes one that its size fits (of
//   its own class, the slot freed last first, else of the smallest larger
//   class up to twice its own), overwriting those pages instead of faulting
//   into holes. Frames whose sizes change therefore reuse slots without a
//   system call; pages are reserved or punched only when a slot changes
//   class. Kept pages are bounded: with the cache's size they never exceed
//   "max-size" and an eighth of it (the size alone may exceed "max-size",
//   by what is held or counted over the limit). A smaller
//   "max-size", a new "directory" or a block larger than the room left
//   punches kept slots out of the file.
// - On the store's first pass, when every block needs a fresh slot, a
//   worker beside the writer makes a few fresh slots of the writer's block
//   size ready (reserved, populated) and keeps them like freed ones, within
//   the same bound (see prepare_slots).
// - The block's record stays with its kept slot: a root block's last unref
//   comes to the allocator first, which takes the reference back instead of
//   letting GStreamer free it. A later block in the slot then costs no new
//   record, lock, allocator reference or "fd" / "pgoffset" qdata; like the
//   buffers of a GStreamer buffer pool, it also keeps what others attached
//   to the block before (qdata, weak references) until the record goes.
//   An unstored block's bytes leave the cache's size in that same path.
// - The last unmap of a root block still trims it to the pages its data
//   needs, without unmapping anything, and punches the rest of its slot
//   when the data went down by more than a class.
//
// Backing files and regions are reference counted: the allocator holds the
// current file, every region the file it lies in, and every root block,
// kept slot and clone its region. A change of the cache's "directory" opens
// a new file for new blocks while existing blocks keep reading and writing
// their own file, which is closed when the last of them is gone. A region
// that nothing lives in any more is unmapped at once, and its part of the
// file serves a later region.
#include "gstcachememory-private.h"

#include "gstcache-platform.h"

#include "gstcacheutils.h"

#include <errno.h>
#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

GST_DEBUG_CATEGORY_STATIC (gst_cache_memory_debug);
#define GST_CAT_DEFAULT gst_cache_memory_debug

using gstcache::MutexLock;

// Argument checks that name the function plainly (G_STRFUNC would give the
// whole C++ signature).
#define CACHE_RETURN_IF_FAIL(expr) \
  G_STMT_START \
  { \
    if (G_UNLIKELY (!(expr))) { \
      g_return_if_fail_warning (G_LOG_DOMAIN, __func__, #expr); \
      return; \
    } \
  } \
  G_STMT_END
#define CACHE_RETURN_VAL_IF_FAIL(expr, val) \
  G_STMT_START \
  { \
    if (G_UNLIKELY (!(expr))) { \
      g_return_if_fail_warning (G_LOG_DOMAIN, __func__, #expr); \
      return (val); \
    } \
  } \
  G_STMT_END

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

// Why a block could not be allocated.
enum class AllocFailure
{
  kNoSpace, // the backing file's file system has no room for its pages, or
            // the process no address space for the file's mappings
  kNoRoom,  // the cache refused the addition (full of held data, or the
            // writer flushes or stops)
  kOther,   // no backing file, a bad size
};

} // namespace

typedef struct _GstCacheRegion GstCacheRegion;

struct _GstCacheBackingFile
{
  gint refcount; /* atomic */
  gint fd;       /* open for reading and writing; closed with the last ref */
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

// Slots of one class in one chunk of a backing file.
struct _GstCacheRegion
{
  GstCacheBackingFile *file; /* a reference */
  off_t offset;              /* where it starts in the file */
  gsize slot_size;           /* bytes of each slot: its class */
  guint cls;
  guint n_slots;
  guint8 *rw; /* its mappings, from its start to its end */
  guint8 *ro;
  /* Root records (live or kept) and clones in it. Atomic; a count of 0 is
   * only reached, and only left, under the allocator's lock. */
  gint refs;
  /* Guarded by the allocator's lock: */
  guint next_slot; /* lowest slot never used */
  GArray *free;    /* slots given back, as holes; the last at the end */
  GList link;      /* in its file's regions of its class */
};

struct _GstCacheAllocator
{
  GstAllocator parent;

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

static GstAllocator *cache_allocator = NULL;
// Every allocator instance (the registered one, and any a test makes),
// without references: finalize takes an allocator out, under
// allocators_lock (lock order: see gstcache.h).
static GMutex allocators_lock;
static GList *allocators = NULL;

static GQuark fd_quark;
static GQuark pgoffset_quark;
static GQuark fallback_quark;
// Set beside the qdata on the system memory handed out in place of cache
// memory, so that other memory is told apart without a qdata lookup. The
// store's own mark of claimed blocks uses a lower bit.
constexpr guint kFallbackHint = GST_MEMORY_FLAG_LAST << 5;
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

void
gst_cache_memory_wait_prepared (void)
{
  if (cache_allocator == NULL)
    return;
  GstCacheAllocator *self = GST_CACHE_ALLOCATOR (cache_allocator);
  MutexLock guard (&self->lock);
  while (self->preparing)
    g_cond_wait (&self->prepared, &self->lock);
}

static void gst_cache_allocator_finalize (GObject *object);
static GstMemory *_alloc (GstAllocator *allocator, gsize size,
    GstAllocationParams *params);
static void _free (GstAllocator *allocator, GstMemory *mem);
static gpointer _map (GstMemory *mem, gsize maxsize, GstMapFlags flags);
static void _unmap (GstMemory *mem);
static GstMemory *_share (GstMemory *mem, gssize offset, gssize size);

G_DEFINE_TYPE_WITH_CODE (GstCacheAllocator, gst_cache_allocator,
    GST_TYPE_ALLOCATOR,
    if (gst_cache_memory_debug == NULL)
      GST_DEBUG_CATEGORY_INIT (gst_cache_memory_debug, "cachememory", 0,
          "cache memory and allocator");
    fd_quark = g_quark_from_static_string ("fd");
    pgoffset_quark = g_quark_from_static_string ("pgoffset");
    fallback_quark = g_quark_from_static_string ("GstCacheFallback"));

/* ----- the owner: the store that blocks count in ----- */

// Set by the owner (gst_cache_memory_set_owner); the hooks stay once set.
static const GstCacheMemoryHooks *hooks = NULL;
static gpointer owner = NULL;       /* atomic */
static guint owner_max_size = 0;    /* atomic: its "max-size" */
static gint made_allocator = FALSE; /* atomic */

void
gst_cache_memory_set_owner (const GstCacheMemoryHooks *table, gpointer store,
    guint max_size)
{
  g_atomic_pointer_set (&hooks, table);
  gstcache::atomic_set (&owner_max_size, max_size);
  g_atomic_pointer_set (&owner, store);
}

// The owner new blocks count in. A host may dispose of it, and the next
// block brings a new one into being; from then on blocks count in that
// one. NULL only without hooks: then nothing is counted.
static gpointer
current_owner (void)
{
  gpointer store = g_atomic_pointer_get (&owner);
  if (G_LIKELY (store != NULL))
    return store;
  const GstCacheMemoryHooks *table =
      (const GstCacheMemoryHooks *) g_atomic_pointer_get (&hooks);
  if (table == NULL)
    return NULL;
  table->make_owner ();
  return g_atomic_pointer_get (&owner);
}

static gboolean
owner_count (gpointer store, gint amount)
{
  return store == NULL || hooks->count (store, amount);
}

static guint
owner_size (gpointer store)
{
  return store ? hooks->size (store) : 0;
}

static guint
max_size (void)
{
  return gstcache::atomic_get (&owner_max_size);
}

gboolean
gst_cache_memory_opens_files (void)
{
  return g_atomic_int_get (&made_allocator);
}

static guint
read_page_size (void)
{
  long page = sysconf (_SC_PAGESIZE);
  if (page <= 0) {
    // Not known to happen on Linux; the kernel hands every process its page
    // size anyway, and a wrong one would break every size.
    g_warning ("could not read the page size: %s; using %d", g_strerror (errno),
        getpagesize ());
    page = getpagesize ();
  }
  return (guint) page;
}

guint
gst_cache_page_size (void)
{
  static const guint page = read_page_size ();
  return page;
}

guint
gst_cache_page_round (guint x)
{
  const guint page = gst_cache_page_size ();
  // Unsigned 32-bit arithmetic on purpose: for 0 the sum wraps back to 0.
  return ((x - 1) / page + 1) * page;
}

/* ----- backing files, size classes and regions ----- */

static GstCacheBackingFile *
backing_file_ref (GstCacheBackingFile *file)
{
  g_atomic_int_inc (&file->refcount);
  return file;
}

static void
backing_file_unref (GstCacheBackingFile *file)
{
  if (!g_atomic_int_dec_and_test (&file->refcount))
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

// Where a block's slot starts in its file.
static inline off_t
slot_start (const GstCacheRegion *region, guint slot)
{
  return region->offset + (off_t) ((gsize) slot * region->slot_size);
}

static inline off_t
block_start (const GstCacheMemory *cmem)
{
  return slot_start (cmem->region, cmem->slot);
}

// Where the slot is mapped, writable for root blocks and read-only for
// clones.
static inline guint8 *
slot_address (const GstCacheRegion *region, guint slot, gboolean writable)
{
  return (writable ? region->rw : region->ro) +
      (gsize) slot * region->slot_size;
}

// The id of a block: where its slot starts, in pages. Unique among the
// slots of a file, and below 2^31 for every file offset.
static inline gint
block_id (const GstCacheRegion *region, guint slot)
{
  return (gint) (slot_start (region, slot) / (off_t) gst_cache_page_size ());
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
  g_assert (g_atomic_int_get (&region->refs) == 0);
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
  if (!g_atomic_int_dec_and_test (&region->refs))
    return;
  GstCacheBackingFile *file = region->file;
  if (file == GST_CACHE_ALLOCATOR (cache_allocator)->file &&
      file->regions[region->cls].length == 1)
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
      if (g_atomic_int_get (&region->refs) == 0)
        region_free_unlocked (region);
    }
  }
}

// A reference for a clone: its source holds one, so the count is above 0.
static void
region_ref (GstCacheRegion *region)
{
  g_atomic_int_inc (&region->refs);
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
    g_atomic_int_inc (&region->refs);
    *region_out = region;
    return TRUE;
  }
  GstCacheRegion *region = region_new_unlocked (file, cls, max_size (), error);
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
  if (!g_atomic_int_get (&file->cannot_fallocate)) {
    if (file_ops->fallocate (file->fd, FALLOC_FL_KEEP_SIZE, start, len) == 0)
      return TRUE;
    if (errno != EOPNOTSUPP)
      return FALSE;
    GST_WARNING ("the file system of '%s' cannot reserve space with "
                 "fallocate: reserving by writing, which is slower",
        file->directory);
    g_atomic_int_set (&file->cannot_fallocate, 1);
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
  if (g_atomic_int_get (&cannot_populate)) {
    errno = EINVAL;
    return FALSE;
  }
  guint8 *rw = slot_address (region, slot, TRUE);
  guint8 *ro = slot_address (region, slot, FALSE);
  if (file_ops->madvise (rw + from, to - from, MADV_POPULATE_WRITE) == 0 &&
      file_ops->madvise (ro + from, to - from, MADV_POPULATE_READ) == 0)
    return TRUE;
  if (errno == EINVAL) {
    GST_DEBUG ("the kernel cannot populate mappings: pages fault in as "
               "they are touched");
    g_atomic_int_set (&cannot_populate, 1);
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
  return reserve_range (region->file, slot_start (region, slot), from, to);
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
open_cachefile (GstCacheAllocator *self, const gchar *directory, gchar **error)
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
  file->fd = fd.release ();
  file->using_tarn = (st.f_type == CACHE_TARN_MAGIC);
  file->reserves_at_write = reserves_at_write (st.f_type);
  file->directory = g_strdup (directory);
  for (guint c = 0; c < N_CLASSES; c++)
    g_queue_init (&file->regions[c]);
  file->free_chunks = g_array_new (FALSE, FALSE, sizeof (guint));
  GST_DEBUG_OBJECT (self, "%susing tarn", file->using_tarn ? "" : "not ");
  return file;
}

/* ----- kept slots ----- */

// Room that kept slots may take: what "max-size" leaves beside the cache's
// size.
static gsize
kept_allowance (void)
{
  const guint limit = max_size ();
  const guint size = owner_size (current_owner ());
  return limit > size ? limit - size : 0;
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
  return kept_allowance () + max_size () / 8;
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
take_excess_kept_unlocked (GstCacheAllocator *self, gsize allowance)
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

guint
gst_cache_memory_kept_bytes (guint *n_slots)
{
  GstCacheAllocator *self = GST_CACHE_ALLOCATOR (cache_allocator);
  MutexLock guard (&self->lock);
  if (n_slots)
    *n_slots = self->kept.length;
  return (guint) self->kept_bytes;
}

/* ----- the allocator object ----- */

static void
gst_cache_allocator_class_init (GstCacheAllocatorClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstAllocatorClass *allocator_class = GST_ALLOCATOR_CLASS (klass);

  gobject_class->finalize = gst_cache_allocator_finalize;
  allocator_class->alloc = _alloc;
  allocator_class->free = _free;
}

static void
gst_cache_allocator_init (GstCacheAllocator *self)
{
  GstAllocator *allocator = GST_ALLOCATOR_CAST (self);

  allocator->mem_type = GST_CACHE_MEMORY_ALLOCATOR_NAME;
  allocator->mem_map = _map;
  allocator->mem_unmap = _unmap;
  allocator->mem_share = _share;

  g_mutex_init (&self->lock);
  g_cond_init (&self->prepared);
  // One worker at a time, from GLib's shared threads (which end when
  // idle).
  if (prepare_pool == NULL)
    prepare_pool = g_thread_pool_new (prepare_slots, NULL, 1, FALSE, NULL);
  g_queue_init (&self->kept);
  for (guint c = 0; c < N_CLASSES; c++)
    g_queue_init (&self->kept_by_class[c]);

  gpointer store = current_owner ();
  gchar *directory = store ? hooks->directory (store) : NULL;
  self->directory = directory ? directory : g_strdup ("/tmp");
  {
    MutexLock guard (&allocators_lock);
    allocators = g_list_prepend (allocators, self);
  }
  // From now on the owner asks before it takes a new directory.
  g_atomic_int_set (&made_allocator, TRUE);

  gchar *error = NULL;
  self->file = open_cachefile (self, self->directory, &error);
  if (self->file == NULL) {
    GST_ERROR_OBJECT (self, "%s", error);
    self->file_error = error;
  }
}

static void
gst_cache_allocator_finalize (GObject *object)
{
  GstCacheAllocator *self = GST_CACHE_ALLOCATOR (object);

  {
    MutexLock guard (&allocators_lock);
    allocators = g_list_remove (allocators, self);
  }
  GList *kept = NULL;
  {
    MutexLock guard (&self->lock);
    kept = take_excess_kept_unlocked (self, 0);
  }
  release_kept (kept);
  if (self->file) {
    {
      MutexLock guard (&self->lock);
      GstCacheBackingFile *file = self->file;
      // No region stays for later: there is no later.
      g_atomic_pointer_set (&self->file, NULL);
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

  G_OBJECT_CLASS (gst_cache_allocator_parent_class)->finalize (object);
}

void
gst_cache_allocator_register (void)
{
  static gsize registered = 0;

  if (!g_once_init_enter (&registered))
    return;
  GstAllocator *allocator =
      GST_ALLOCATOR_CAST (g_object_new (GST_TYPE_CACHE_ALLOCATOR, NULL));
  gst_object_ref_sink (allocator);
  cache_allocator = allocator;
  // The registry takes a reference of its own; ours is never dropped.
  gst_allocator_register (GST_CACHE_MEMORY_ALLOCATOR_NAME,
      GST_ALLOCATOR_CAST (gst_object_ref (allocator)));
  g_once_init_leave (&registered, 1);
}

static gboolean open_directory_for (GstCacheAllocator *self, const gchar *dir,
    gchar **error);

gboolean
gst_cache_memory_set_directory (const gchar *dir, gchar **error)
{
  MutexLock guard (&allocators_lock);
  gboolean ok = TRUE;
  for (GList *l = allocators; l; l = l->next) {
    gchar *why = NULL;
    if (!open_directory_for (GST_CACHE_ALLOCATOR (l->data), dir, &why)) {
      if (ok)
        *error = why;
      else
        g_free (why);
      ok = FALSE;
    }
  }
  return ok;
}

static gboolean
open_directory_for (GstCacheAllocator *self, const gchar *dir, gchar **error)
{
  g_autofree gchar *directory = g_strdup (dir);
  GST_DEBUG_OBJECT (self, "new template directory '%s'", directory);

  GstCacheBackingFile *file = open_cachefile (self, directory, error);
  if (file == NULL) {
    // New blocks keep going to the previous file, if there is one.
    GST_ERROR_OBJECT (self, "%s", *error);
    MutexLock guard (&self->lock);
    if (self->file == NULL) {
      g_free (self->file_error);
      self->file_error = g_strdup (*error);
    }
    return FALSE;
  }

  GstCacheBackingFile *old;
  GList *kept;
  {
    MutexLock guard (&self->lock);
    old = self->file;
    g_atomic_pointer_set (&self->file, file);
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

static void
max_size_changed (GstCacheAllocator *self)
{
  GList *kept;
  {
    MutexLock guard (&self->lock);
    kept = take_excess_kept_unlocked (self, kept_bound ());
  }
  if (kept)
    GST_DEBUG_OBJECT (self, "giving back %u kept slots for the new max-size",
        g_list_length (kept));
  release_kept (kept);
}

void
gst_cache_memory_set_max_size (guint limit)
{
  gstcache::atomic_set (&owner_max_size, limit);
  MutexLock guard (&allocators_lock);
  for (GList *l = allocators; l; l = l->next)
    max_size_changed (GST_CACHE_ALLOCATOR (l->data));
}

gboolean
gst_cache_memory_check_file (gchar **error)
{
  CACHE_RETURN_VAL_IF_FAIL (cache_allocator != NULL, FALSE);
  GstCacheAllocator *self = GST_CACHE_ALLOCATOR (cache_allocator);
  MutexLock guard (&self->lock);
  if (self->file)
    return TRUE;
  if (error)
    *error = g_strdup (self->file_error);
  return FALSE;
}

guint
gst_cache_memory_reserve_failures (gchar **message)
{
  CACHE_RETURN_VAL_IF_FAIL (cache_allocator != NULL, 0);
  GstCacheAllocator *self = GST_CACHE_ALLOCATOR (cache_allocator);
  // The sink asks after every buffer: without the message, no lock.
  if (message == NULL)
    return gstcache::atomic_get (&self->reserve_failures);
  MutexLock guard (&self->lock);
  *message = g_strdup (self->reserve_error);
  return self->reserve_failures;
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
take_kept_unlocked (GstCacheAllocator *self, gsize maxsize)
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
  gint refs = g_atomic_int_get (&region->refs);
  while (refs > 1) {
    if (g_atomic_int_compare_and_exchange (&region->refs, refs, refs - 1))
      return;
    refs = g_atomic_int_get (&region->refs);
  }
  GstCacheAllocator *self = GST_CACHE_ALLOCATOR (cache_allocator);
  MutexLock guard (&self->lock);
  region_unref_unlocked (region);
}

// Gives a root block's slot back to its region, with all its pages punched
// out of the file first: the next block there starts on a clean hole, and
// under a full file system every page counts.
static void
give_back_slot (GstCacheAllocator *self, GstCacheRegion *region, guint slot)
{
  if (!punch_range (region->file, slot_start (region, slot), 0,
          region->slot_size))
    GST_ERROR ("could not free with fallocate: %s", g_strerror (errno));
  MutexLock guard (&self->lock);
  g_array_append_val (region->free, slot);
  region_unref_unlocked (region);
}

static gboolean root_dispose (GstMiniObject *obj);

// A new record for a root block in a slot of region (the caller's
// reference of the region goes to it).
static GstCacheMemory *
new_root_record (GstCacheAllocator *self, GstCacheRegion *region, guint slot,
    guint maxsize, gsize size, const GstAllocationParams *params)
{
  GstCacheMemory *cmem = g_new0 (GstCacheMemory, 1);
  gst_memory_init (GST_MEMORY_CAST (cmem), (GstMemoryFlags) params->flags,
      GST_ALLOCATOR_CAST (self), NULL, maxsize, params->align, params->prefix,
      size);
  // The last unref comes to the allocator first, which keeps the record
  // with its slot when it can.
  GST_MINI_OBJECT_CAST (cmem)->dispose = root_dispose;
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
static gsize
reserve_target (const GstCacheMemory *cmem, gsize maxsize)
{
  return MIN (class_bytes (class_of (maxsize)), cmem->region->slot_size);
}

// Whether reserved bytes are more than a block of maxsize bytes should
// keep: over twice its class (as a kept slot it may take). Up to that the
// pages stay, so that blocks whose sizes change across class boundaries
// make no system call.
static gboolean
reserved_too_much (gsize reserved, gsize maxsize)
{
  return reserved > 2 * class_bytes (class_of (maxsize));
}

// A limit of the process (address space, mappings) or of the file was met:
// counted with the full file systems, so that the sink reports it on the
// bus, and said in GLib's log once per shortage (and once a minute while
// it lasts).
static void
limit_reached (GstCacheAllocator *self, gchar *message)
{
  GST_ERROR_OBJECT (self, "%s", message);
  gboolean warn;
  {
    MutexLock guard (&self->lock);
    gstcache::atomic_inc (&self->reserve_failures);
    g_free (self->reserve_error);
    self->reserve_error = message;
    const gint64 now = g_get_monotonic_time ();
    warn = !g_atomic_int_get (&self->limit_shortage) ||
        now - self->limit_warned > 60 * G_USEC_PER_SEC;
    g_atomic_int_set (&self->limit_shortage, 1);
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
keep_unlocked (GstCacheAllocator *self, GstCacheMemory *cmem)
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
may_prepare_unlocked (GstCacheAllocator *self, gsize size)
{
  return recycling && self->file && self->kept.length < kPrepareSlots &&
      (self->kept_bytes == 0 || self->kept_bytes + size <= kPrepareBytes) &&
      self->kept_bytes + size <= kept_allowance ();
}

// With the allocator's lock held: the preparation is over, for now.
static void
stop_preparing_unlocked (GstCacheAllocator *self)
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
  GstCacheAllocator *self = GST_CACHE_ALLOCATOR (data);
  gboolean go_on = TRUE;
  while (go_on) {
    GstCacheRegion *region = NULL;
    guint slot = 0;
    guint size;
    gsize bytes;
    GstCacheBackingFile *file = NULL;
    {
      MutexLock guard (&self->lock);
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
      MutexLock guard (&self->lock);
      if (file == self->file && self->kept_bytes + bytes <= kept_allowance ()) {
        // The record's first reference is the list's.
        keep_unlocked (self, cmem);
        GST_LOG_OBJECT (self, "prepared '%d', maxsize %u", cmem->id, size);
        continue;
      }
    }
    cmem->releasing = TRUE;
    gst_memory_unref (GST_MEMORY_CAST (cmem));
  }
  if (!go_on) {
    MutexLock guard (&self->lock);
    stop_preparing_unlocked (self);
  }
  gst_object_unref (self);
}

// A fresh slot of size was just taken: the writer is on a first pass, and
// the next blocks are likely of the same size.
static void
prepare_ahead (GstCacheAllocator *self, guint size)
{
  if (!preparing_ahead || size == 0)
    return;
  MutexLock guard (&self->lock);
  self->prepare_size = size;
  if (self->preparing || !may_prepare_unlocked (self, size))
    return;
  self->preparing = TRUE;
  g_autoptr (GError) error = NULL;
  if (!g_thread_pool_push (prepare_pool, gst_object_ref (self), &error)) {
    // No thread for it: the writer reserves its fresh slots itself.
    GST_DEBUG_OBJECT (self, "cannot prepare slots ahead: %s", error->message);
    stop_preparing_unlocked (self);
    gst_object_unref (self);
  }
}

// Zeroes the prefix and the padding of a new block in a kept slot where its
// flags say they are zero, as GStreamer's own allocator does. FALSE when
// the slot could not be mapped.
static gboolean
zero_promised (GstCacheMemory *cmem)
{
  GstMemory *mem = GST_MEMORY_CAST (cmem);
  const gboolean prefix = GST_MEMORY_FLAG_IS_SET (mem,
                              GST_MEMORY_FLAG_ZERO_PREFIXED) &&
      mem->offset > 0;
  const gboolean padding = GST_MEMORY_FLAG_IS_SET (mem,
                               GST_MEMORY_FLAG_ZERO_PADDED) &&
      cmem->padding > 0;
  if (!prefix && !padding)
    return TRUE;
  guint8 *slot = slot_address (cmem->region, cmem->slot, TRUE);
  if (slot == NULL)
    return FALSE;
  if (prefix)
    memset (slot, 0, mem->offset);
  if (padding)
    memset (slot + mem->offset + mem->size, 0, cmem->padding);
  return TRUE;
}

// Logs a reservation that failed and keeps its message for the sink.
static void
note_reserve_failure (GstCacheAllocator *self, gint id, int err, guint maxsize,
    GstCacheBackingFile *file)
{
  gchar *message = g_strdup_printf ("could not fallocate (%d): %s, "
                                    "reserving %u bytes of the backing "
                                    "file in '%s'",
      id, g_strerror (err), maxsize, file->directory);
  GST_ERROR ("%s", message);
  MutexLock guard (&self->lock);
  gstcache::atomic_inc (&self->reserve_failures);
  g_free (self->reserve_error);
  self->reserve_error = message;
}

// The file system under the backing file is full. Stored data that nobody
// holds goes, oldest first, as much as the block needs, as in a full
// cache: the cache's effective limit follows what the disk can hold. FALSE
// when that still left no room (a disk full of other data: the history
// then goes no faster than the buffers that are refused).
static gboolean
make_room_on_disk (GstCacheAllocator *self, GstCacheRegion *region, guint slot,
    GstCacheMemory *cmem, gsize target, guint maxsize, gboolean *resident)
{
  gpointer store = current_owner ();
  if (store == NULL || !hooks->make_room (store, maxsize))
    return FALSE;
  // Freed blocks may keep their pages for later ones: not now.
  GList *kept;
  {
    MutexLock guard (&self->lock);
    kept = take_excess_kept_unlocked (self, 0);
  }
  release_kept (kept);
  if (!reserve_pages (region, slot, cmem->reserved, target, resident))
    return FALSE;
  GST_INFO_OBJECT (self, "made room for %u bytes in the full file system",
      maxsize);
  return TRUE;
}

// NULL when the block cannot be had; *why then tells whether a producer may
// go on with system memory instead.
static GstCacheMemory *
alloc_block (GstCacheAllocator *self, gsize size,
    const GstAllocationParams *params, AllocFailure *why)
{
  *why = AllocFailure::kOther;
  GST_LOG_OBJECT (self, "alloc %u", (guint) size);

  // Checked in full width first: a sum past 4 GiB would wrap in the
  // 32-bit rounding and pass as a small block.
  gboolean fits = size <= CACHE_MAX_FILE_SIZE &&
      params->prefix <= CACHE_MAX_FILE_SIZE &&
      params->padding <= CACHE_MAX_FILE_SIZE &&
      size + params->prefix + params->padding <= CACHE_MAX_FILE_SIZE;
  guint maxsize = fits
      ? gst_cache_page_round ((guint) (size + params->prefix + params->padding))
      : G_MAXUINT;
  CACHE_RETURN_VAL_IF_FAIL (maxsize <= CACHE_MAX_FILE_SIZE, NULL);

  // Without a backing file nothing can be served; fail before pruning
  // makes room for a block that cannot exist.
  if (G_UNLIKELY (g_atomic_pointer_get (&self->file) == NULL)) {
    MutexLock guard (&self->lock);
    GST_ERROR_OBJECT (self, "could not allocate: %s", self->file_error);
    return NULL;
  }

  // May prune, and so free blocks and ids, before the slot is chosen.
  gpointer cache = current_owner ();
  if (!owner_count (cache, (gint) maxsize)) {
    GST_WARNING_OBJECT (self, "no room for %u bytes", maxsize);
    *why = AllocFailure::kNoRoom;
    return NULL;
  }

  GstCacheMemory *cmem;
  GstCacheRegion *region = NULL;
  guint slot = 0;
  gchar *error = NULL;
  GList *excess;
  {
    MutexLock guard (&self->lock);
    cmem = take_kept_unlocked (self, maxsize);
    if (cmem == NULL)
      take_fresh_slot_unlocked (self->file, class_of (maxsize), &region, &slot,
          &error);
    // The cache's size now holds the new block: kept pages beyond what
    // kept slots may take go.
    excess = take_excess_kept_unlocked (self, kept_bound ());
  }
  release_kept (excess);

  if (cmem == NULL && region == NULL) {
    limit_reached (self, error);
    owner_count (cache, -(gint) maxsize);
    *why = AllocFailure::kNoSpace;
    return NULL;
  }

  // A block served again: a shortage of regions is over.
  if (G_UNLIKELY (g_atomic_int_get (&self->limit_shortage)) && region)
    g_atomic_int_set (&self->limit_shortage, 0);

  const gboolean recycled = cmem != NULL;
  if (recycled) {
    reuse_root_record (cmem, maxsize, size, params);
    region = cmem->region;
    slot = cmem->slot;
  } else {
    cmem = new_root_record (self, region, slot, maxsize, size, params);
  }
  GstCacheBackingFile *file = region->file;
  const gint id = cmem->id;
  const gsize target = reserve_target (cmem, maxsize);
  cmem->last_size = size;
  cmem->last_offset = params->prefix;
  cmem->padding = params->padding;
  cmem->data = NULL;
  cmem->map_count = 0;
  cmem->is_clone = FALSE;
  cmem->recycled = recycled;
  cmem->stored_seq = 0;
  cmem->releasing = FALSE;
  if (!recycled) {
    cmem->reserved = 0;
    cmem->resident = FALSE;
  }

  // Pages are reserved before anybody can write them: a full file system
  // fails here, cleanly, instead of with SIGBUS at the first write.
  if (cmem->reserved < maxsize) {
    gboolean resident;
    const guint preparations = gstcache::atomic_get (&self->preparations);
    gboolean ok = reserve_pages (region, slot, cmem->reserved, target,
        &resident);
    if (!ok && errno == ENOSPC) {
      // Kept pages of other slots take space that this block can use, and
      // so does a slot the worker is preparing meanwhile: kept once it is
      // ready, or punched when its own reservation failed. Either way the
      // space is free for one more try once the worker is done. Without
      // it, the writer's next block would find that space and be stored,
      // so that one shortage would look like two to the application.
      // With nothing given back and no preparation over since the first
      // try, a second one would only fail the same way.
      GList *kept;
      gboolean worker_done;
      {
        MutexLock guard (&self->lock);
        while (self->preparing)
          g_cond_wait (&self->prepared, &self->lock);
        kept = take_excess_kept_unlocked (self, 0);
        worker_done = self->preparations != preparations;
      }
      if (kept || worker_done) {
        release_kept (kept);
        ok = reserve_pages (region, slot, cmem->reserved, target, &resident);
      }
      if (!ok && errno == ENOSPC) {
        // Still full: the shortage is told once (the sink warns), and the
        // oldest stored data makes room, as in a full cache.
        note_reserve_failure (self, id, ENOSPC, maxsize, file);
        ok = make_room_on_disk (self, region, slot, cmem, target, maxsize,
            &resident);
        if (!ok) {
          cmem->releasing = TRUE;
          gst_memory_unref (GST_MEMORY_CAST (cmem));
          owner_count (cache, -(gint) maxsize);
          *why = AllocFailure::kNoSpace;
          return NULL;
        }
      }
    }
    if (!ok) {
      note_reserve_failure (self, id, errno, maxsize, file);
      // The record goes with its slot: whatever the failed reservation
      // left, and a kept slot's pages, are punched (_free).
      cmem->releasing = TRUE;
      gst_memory_unref (GST_MEMORY_CAST (cmem));
      owner_count (cache, -(gint) maxsize);
      *why = AllocFailure::kNoSpace;
      return NULL;
    }
    // Pages reserved by fallocate are populated at the first map, if the
    // block is mapped at all.
    cmem->resident = resident && (cmem->resident || cmem->reserved == 0);
    cmem->reserved = target;
  }
  // A kept slot holds the bytes of the block before it; a fresh one reads
  // as zeros. What the flags promise holds for both.
  if (recycled && !zero_promised (cmem)) {
    GST_ERROR_OBJECT (self, "could not zero the prefix and padding of '%d'",
        id);
    cmem->releasing = TRUE;
    gst_memory_unref (GST_MEMORY_CAST (cmem));
    owner_count (cache, -(gint) maxsize);
    return NULL;
  }
  // From here on its bytes leave the cache's size when it is freed, unless
  // a format stores it first.
  cmem->counts_size = TRUE;
  cmem->counted_in = cache;

  GST_LOG_OBJECT (self, "created '%d'%s, maxsize %u", id,
      recycled ? " (recycled)" : "", maxsize);
  if (!recycled)
    prepare_ahead (self, maxsize);
  return cmem;
}

static GstMemory *
_alloc (GstAllocator *allocator, gsize size, GstAllocationParams *params)
{
  GstCacheAllocator *self = GST_CACHE_ALLOCATOR (allocator);
  GstAllocationParams defaults;
  if (params == NULL) {
    gst_allocation_params_init (&defaults);
    params = &defaults;
  }

  AllocFailure why;
  GstCacheMemory *cmem = alloc_block (self, size, params, &why);
  if (cmem)
    return GST_MEMORY_CAST (cmem);
  if (why == AllocFailure::kOther)
    return NULL;
  // The file system is full, or the cache is full of data that readers
  // hold and the wait for them ran out (or the writer flushes or stops). A
  // producer that fails an allocation stops its stream; with system memory
  // it goes on. The memory is marked so that the store drops the buffer at
  // once: copying it into the cache would meet the same shortage, and wait
  // out the bound a second time. Once there is room, blocks come from the
  // cache again.
  GST_WARNING_OBJECT (self,
      "%s: handing out %" G_GSIZE_FORMAT " bytes of "
      "system memory",
      why == AllocFailure::kNoSpace ? "no space for cache "
                                      "memory"
                                    : "no room in the cache",
      size);
  GstMemory *mem = gst_allocator_alloc (NULL, size, params);
  if (mem) {
    gst_mini_object_set_qdata (GST_MINI_OBJECT_CAST (mem), fallback_quark,
        GINT_TO_POINTER (1), NULL);
    GST_MINI_OBJECT_FLAG_SET (mem, kFallbackHint);
  }
  return mem;
}

gboolean
gst_cache_memory_is_fallback (GstMemory *mem)
{
  CACHE_RETURN_VAL_IF_FAIL (mem != NULL, FALSE);
  if (fallback_quark == 0)
    return FALSE;
  // A share of such memory maps through it and is just as unstorable.
  GstMemory *root = mem->parent ? mem->parent : mem;
  // Cache memory never is; asked for every stored buffer, and qdata goes
  // through one lock for all mini objects of the process. The hint alone
  // is not proof: another allocator may use the same bit of its own.
  if (gst_is_cache_memory (root) ||
      !GST_MEMORY_FLAG_IS_SET (root, kFallbackHint))
    return FALSE;
  return gst_mini_object_get_qdata (GST_MINI_OBJECT_CAST (root),
             fallback_quark) != NULL;
}

GstMemory *
gst_cache_memory_alloc (gsize size)
{
  CACHE_RETURN_VAL_IF_FAIL (cache_allocator != NULL, NULL);
  GstAllocationParams params;
  gst_allocation_params_init (&params);
  AllocFailure why;
  return GST_MEMORY_CAST (alloc_block (GST_CACHE_ALLOCATOR (cache_allocator),
      size, &params, &why));
}

// The last reference of a root block is gone. Nobody reads its slot any
// more: a stored block is freed only after its last hand-out came back.
// Its bytes leave the cache's size here unless a format stored it. Then the
// record is kept, with its slot's pages and mapping, for the next block if
// the pages fit into what "max-size" leaves: the list takes a reference,
// and GStreamer leaves a revived object as it is. The cache's size may
// still count this block (a stored block leaves it only after it is
// freed), so only the slots kept before are held against that room; the
// next allocation settles the rest. Otherwise the block is freed (_free).
static gboolean
root_dispose (GstMiniObject *obj)
{
  GstCacheMemory *cmem = (GstCacheMemory *) obj;
  if (cmem->releasing)
    return TRUE;
  GstCacheAllocator *self = GST_CACHE_ALLOCATOR (cmem->mem.allocator);
  if (cmem->counts_size) {
    cmem->counts_size = FALSE;
    if (cmem->counted_in)
      hooks->uncount (cmem->counted_in,
          gst_cache_page_round ((guint) cmem->mem.maxsize));
  }
  if (!recycling)
    return TRUE;

  GST_LOG_OBJECT (self, "keeping '%d'?", cmem->id);
  const gsize limit = max_size ();
  MutexLock guard (&self->lock);
  if (cmem->file != self->file ||
      self->kept_bytes + cmem->reserved > limit + limit / 8 ||
      self->kept_bytes > kept_bound ())
    return TRUE;
  // Referenced before it is on the list, where the next allocation may
  // take it at once.
  gst_mini_object_ref (obj);
  keep_unlocked (self, cmem);
  return FALSE;
}

static void
_free (GstAllocator *allocator, GstMemory *mem)
{
  GstCacheAllocator *self = GST_CACHE_ALLOCATOR (allocator);
  GstCacheMemory *cmem = (GstCacheMemory *) mem;

  GST_LOG_OBJECT (self, "free %u", (guint) mem->size);

  if (mem->parent) {
    g_free (cmem);
    return;
  }

  g_mutex_clear (&cmem->lock);
  if (cmem->is_clone) {
    if (cmem->hand_out_share)
      hooks->charge_returned (cmem->hand_out_share, cmem->hand_out_charge);
    if (cmem->hand_out_format)
      hooks->hand_out_returned (cmem->hand_out_format, cmem->hand_out_block,
          (guint) mem->maxsize);
    region_unref (cmem->region);
  } else {
    GST_LOG_OBJECT (self, "free '%d'", cmem->id);
    give_back_slot (self, cmem->region, cmem->slot);
  }
  g_free (cmem);
}

/* ----- mapping ----- */

// The block that holds the mapping: the first one without a parent.
static GstCacheMemory *
mapping_root (GstCacheMemory *cmem)
{
  while (cmem->mem.parent) {
    g_assert (cmem->id == -1);
    g_assert (cmem->data == NULL);
    g_assert (cmem->map_count == 0);
    GST_LOG ("mapping parent");
    cmem = (GstCacheMemory *) cmem->mem.parent;
  }
  return cmem;
}

static gpointer
_map (GstMemory *mem, gsize maxsize, GstMapFlags flags)
{
  CACHE_RETURN_VAL_IF_FAIL (flags != 0, NULL);

  GstCacheMemory *cmem = (GstCacheMemory *) mem;
  GST_LOG ("map%s %p, id %d, maxsize %u", cmem->is_clone ? " clone " : "", mem,
      cmem->id, (guint) maxsize);

  cmem = mapping_root (cmem);
  // A clone's mapping is read-only: writing through it would fault.
  if (flags & GST_MAP_WRITE)
    g_assert (!cmem->is_clone);

  MutexLock guard (&cmem->lock);
  if (cmem->data) {
    GST_LOG ("already mapped '%d' at %p", cmem->id, cmem->data);
  } else {
    g_assert (cmem->id != -1);
    off_t offset = block_start (cmem);
    GST_LOG ("map '%d' offset %#llx", cmem->id, (unsigned long long) offset);

    // Root blocks map writable from the first map, so that a later write
    // map nested in a read map gets a writable address. Clones only read.
    guint8 *data = slot_address (cmem->region, cmem->slot, !cmem->is_clone);
    // The mapping stays as long as the block: so does what names it. A
    // kept record names its slot already.
    if (!cmem->named) {
      GstMiniObject *obj = GST_MINI_OBJECT_CAST (cmem);
      gst_mini_object_set_qdata (obj, fd_quark,
          GINT_TO_POINTER (cmem->file->fd), NULL);
      gst_mini_object_set_qdata (obj, pgoffset_quark,
          (gpointer) (gintptr) (offset / (off_t) gst_cache_page_size ()), NULL);
      cmem->named = TRUE;
    }
    GST_LOG ("fd %d mapped at %p", cmem->file->fd, data);
    cmem->data = data;
    if (!cmem->is_clone && !cmem->resident) {
      cmem->resident = populate_range (cmem->region, cmem->slot, 0,
          cmem->reserved);
      if (!cmem->resident && errno != EINVAL)
        GST_WARNING ("could not populate the mapping of slot %d: %s", cmem->id,
            g_strerror (errno));
    }
  }
  cmem->map_count++;
  return cmem->data;
}

static gboolean resize_unlocked (GstCacheMemory *cmem);

static void
_unmap (GstMemory *mem)
{
  CACHE_RETURN_IF_FAIL (mem != NULL);

  GstCacheMemory *cmem = (GstCacheMemory *) mem;
  GST_LOG ("unmap%s %p, id %d", cmem->is_clone ? " clone" : "", mem, cmem->id);

  cmem = mapping_root (cmem);
  MutexLock guard (&cmem->lock);
  g_assert (cmem->map_count > 0);
  if (--cmem->map_count > 0)
    return;

  // The mapping stays (it belongs to the file); a producer is done with
  // the block: give back what it did not use.
  if (!cmem->is_clone && resize_unlocked (cmem))
    GST_LOG ("changed maxsize to %u", (guint) cmem->mem.maxsize);
}

// Copies of this size and more bypass the processor's caches: they would
// only push out what the writer and the readers work on, and streaming
// stores write a large block faster than memcpy does.
constexpr gsize kStreamingCopy = 256 << 10;

static void
copy_bytes (guint8 *dst, const guint8 *src, gsize size)
{
#if defined(__SSE2__)
  if (size >= kStreamingCopy) {
    // Up to the first 16-byte boundary of the destination, then 64 bytes
    // at a time, then the rest.
    const gsize head = (16 - ((guintptr) dst & 15)) & 15;
    memcpy (dst, src, head);
    dst += head;
    src += head;
    size -= head;
    const gsize body = size & ~(gsize) 63;
    for (gsize i = 0; i < body; i += 64) {
      const __m128i a = _mm_loadu_si128 ((const __m128i *) (src + i));
      const __m128i b = _mm_loadu_si128 ((const __m128i *) (src + i + 16));
      const __m128i c = _mm_loadu_si128 ((const __m128i *) (src + i + 32));
      const __m128i d = _mm_loadu_si128 ((const __m128i *) (src + i + 48));
      _mm_stream_si128 ((__m128i *) (dst + i), a);
      _mm_stream_si128 ((__m128i *) (dst + i + 16), b);
      _mm_stream_si128 ((__m128i *) (dst + i + 32), c);
      _mm_stream_si128 ((__m128i *) (dst + i + 48), d);
    }
    // Streaming stores are weakly ordered: readers must see them before
    // they see the block stored.
    _mm_sfence ();
    memcpy (dst + body, src + body, size - body);
    return;
  }
#endif
  memcpy (dst, src, size);
}

gboolean
gst_cache_memory_write (GstMemory *mem, gsize offset, gconstpointer src,
    gsize size)
{
  CACHE_RETURN_VAL_IF_FAIL (mem != NULL, FALSE);
  CACHE_RETURN_VAL_IF_FAIL (gst_cache_memory_is_root (mem), FALSE);
  CACHE_RETURN_VAL_IF_FAIL (offset + size <= mem->size, FALSE);

  GstCacheMemory *cmem = (GstCacheMemory *) mem;
  const gsize at = mem->offset + offset;
  if (cmem->resident) {
    // Resident pages, mapped already: a plain copy faults nothing in. The
    // block is not mapped for anybody by it, so it gets no "fd" and
    // "pgoffset" qdata (an array that GStreamer sizes for sixteen entries,
    // half a kilobyte kept with every record) and no trim.
    guint8 *base = slot_address (cmem->region, cmem->slot, TRUE);
    copy_bytes (base + at, (const guint8 *) src, size);
    return TRUE;
  }

  // Pages not mapped yet: one system call instead of a fault per page.
  const guint8 *p = (const guint8 *) src;
  off_t pos = block_start (cmem) + (off_t) at;
  while (size > 0) {
    ssize_t n = pwrite (cmem->file->fd, p, size, pos);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      GST_ERROR ("could not write %" G_GSIZE_FORMAT " bytes to the backing "
                 "file in '%s': %s",
          size, cmem->file->directory,
          n < 0 ? g_strerror (errno) : "nothing written");
      return FALSE;
    }
    p += n;
    pos += n;
    size -= (gsize) n;
  }
  return TRUE;
}

/* ----- shares and clones ----- */

static GstMemory *
_share (GstMemory *mem, gssize offset, gssize size)
{
  CACHE_RETURN_VAL_IF_FAIL (mem != NULL, NULL);

  GstCacheMemory *cmem = (GstCacheMemory *) mem;
  GST_LOG ("share '%d'", cmem->id);

  GstMemory *parent = mem->parent ? mem->parent : mem;
  if (size == -1)
    size = (gssize) mem->size - offset;

  // Zero-filled: id -1, no mapping, no file; a share maps through its
  // parent.
  GstCacheMemory *share = g_new0 (GstCacheMemory, 1);
  gst_memory_init (GST_MEMORY_CAST (share),
      (GstMemoryFlags) (GST_MINI_OBJECT_FLAGS (parent) |
          GST_MEMORY_FLAG_READONLY),
      mem->allocator, parent, mem->maxsize, mem->align, mem->offset + offset,
      (gsize) size);
  share->id = -1;
  return GST_MEMORY_CAST (share);
}

GstMemory *
gst_cache_memory_clone (GstMemory *mem)
{
  CACHE_RETURN_VAL_IF_FAIL (mem != NULL, NULL);
  CACHE_RETURN_VAL_IF_FAIL (gst_is_cache_memory (mem), NULL);
  CACHE_RETURN_VAL_IF_FAIL (mem->parent == NULL, NULL);

  GstCacheMemory *src = (GstCacheMemory *) mem;
  GstCacheMemory *clone = g_new0 (GstCacheMemory, 1);
  gst_memory_init (GST_MEMORY_CAST (clone),
      (GstMemoryFlags) (GST_MINI_OBJECT_FLAGS (mem) | GST_MEMORY_FLAG_READONLY),
      mem->allocator, NULL, mem->maxsize, mem->align, mem->offset, mem->size);
  clone->last_size = src->last_size;
  clone->last_offset = src->last_offset;
  clone->padding = src->padding;
  clone->id = src->id;
  g_mutex_init (&clone->lock);
  clone->is_clone = TRUE;
  // The clone may outlive a change of directory, and even its source: it
  // keeps its region mapped and its file open.
  region_ref (src->region);
  clone->region = src->region;
  clone->slot = src->slot;
  clone->file = src->file;
  clone->stored_seq = src->stored_seq;

  GST_LOG ("cloned%s %p => %p", src->is_clone ? " clone" : "", mem, clone);
  return GST_MEMORY_CAST (clone);
}

/* ----- trimming ----- */

// Called with the block's lock held.
static gboolean
resize_unlocked (GstCacheMemory *cmem)
{
  GstMemory *mem = GST_MEMORY_CAST (cmem);

  // Bring the recorded layout up to date with what GStreamer's resizing
  // may have done to offset and size.
  gsize recorded_end = cmem->last_offset + cmem->last_size;
  gsize current_end = mem->offset + mem->size;
  if (recorded_end < current_end) {
    // The data grew into the padding. It may also have grown past it, into
    // the slack of the last page: then no padding is left (never below 0).
    gsize grown = current_end - recorded_end;
    gsize padding = cmem->padding > grown ? cmem->padding - grown : 0;
    GST_LOG ("padding changed from %u to %u", (guint) cmem->padding,
        (guint) padding);
    cmem->padding = padding;
  }
  if (cmem->last_offset != mem->offset) {
    GST_LOG ("offset changed from %u to %u", (guint) cmem->last_offset,
        (guint) mem->offset);
    cmem->last_offset = mem->offset;
  }
  if (cmem->last_size != mem->size) {
    GST_LOG ("size changed from %u to %u", (guint) cmem->last_size,
        (guint) mem->size);
    cmem->last_size = mem->size;
  }

  guint maxsize =
      gst_cache_page_round ((guint) (mem->offset + cmem->padding + mem->size));
  if (maxsize == mem->maxsize)
    return FALSE;

  g_assert (maxsize < mem->maxsize);
  g_assert (!cmem->is_clone);

  guint old = (guint) mem->maxsize;
  GST_LOG ("decreasing maxsize from %u to %u", old, maxsize);
  // Pages of the class above stay reserved: a producer that allocates a
  // little more than it writes makes no system call per block.
  if (reserved_too_much (cmem->reserved, maxsize)) {
    const gsize target = reserve_target (cmem, maxsize);
    off_t start = block_start (cmem) + (off_t) target;
    GST_LOG ("punch %u bytes hole at %#llx", (guint) (cmem->reserved - target),
        (unsigned long long) start);
    if (file_ops->fallocate (cmem->file->fd,
            FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start,
            (off_t) (cmem->reserved - target)) < 0)
      GST_ERROR ("could not reduce size with fallocate: %s",
          g_strerror (errno));
    cmem->reserved = target;
  }

  owner_count (cmem->counted_in ? cmem->counted_in : current_owner (),
      (gint) maxsize - (gint) old);

  mem->maxsize = maxsize;
  return TRUE;
}

gboolean
gst_cache_memory_resize (GstMemory *mem)
{
  CACHE_RETURN_VAL_IF_FAIL (mem != NULL, FALSE);
  CACHE_RETURN_VAL_IF_FAIL (gst_is_cache_memory (mem), FALSE);

  GstCacheMemory *cmem = (GstCacheMemory *) mem;
  if (mem->parent) {
    GST_LOG ("not resizing shared memory");
    return FALSE;
  }
  if (cmem->is_clone) {
    GST_LOG ("not resizing cloned memory");
    return FALSE;
  }

  // The lock keeps a trim here from racing with the one of a last unmap on
  // another thread. A block still mapped is trimmed too: only bytes past
  // its data and padding go, and its mapping stays whole.
  MutexLock guard (&cmem->lock);
  return resize_unlocked (cmem);
}

/* ----- membership ----- */

gboolean
gst_is_cache_memory (GstMemory *mem)
{
  return cache_allocator != NULL && mem->allocator == cache_allocator;
}

gboolean
gst_cache_memory_is_root (GstMemory *mem)
{
  return mem != NULL && gst_is_cache_memory (mem) && mem->parent == NULL &&
      !((GstCacheMemory *) mem)->is_clone;
}

/* ----- what the owner records on blocks ----- */

void
gst_cache_memory_stop_counting (GstMemory *mem)
{
  ((GstCacheMemory *) mem)->counts_size = FALSE;
}

void
gst_cache_memory_set_stored_seq (GstMemory *mem, guint64 seq)
{
  ((GstCacheMemory *) mem)->stored_seq = seq;
}

void
gst_cache_memory_set_hand_out (GstMemory *clone, gpointer format,
    GstMemory *block)
{
  GstCacheMemory *cmem = (GstCacheMemory *) clone;
  cmem->hand_out_format = format;
  cmem->hand_out_block = block;
}

gboolean
gst_cache_memory_charge (GstMemory *clone, gpointer share, guint bytes)
{
  GstCacheMemory *cmem = (GstCacheMemory *) clone;
  if (!cmem->is_clone || cmem->hand_out_share != NULL)
    return FALSE;
  cmem->hand_out_share = share;
  cmem->hand_out_charge = bytes;
  return TRUE;
}
