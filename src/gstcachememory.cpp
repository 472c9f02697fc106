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
// This file is the allocator's GstAllocator side: its blocks, their
// mapping, shares, clones and trimming, and what it asks of its owner (the
// cache) through the hooks the owner handed it. The slots themselves
// (backing files, regions, reservation, kept slots, the preparing worker)
// are gstcachebackingfile.cpp's.
//
// Backing files and regions are reference counted: the allocator holds the
// current file, every region the file it lies in, and every root block,
// kept slot and clone its region. A change of the cache's "directory" opens
// a new file for new blocks while existing blocks keep reading and writing
// their own file, which is closed when the last of them is gone. A region
// that nothing lives in any more is unmapped at once, and its part of the
// file serves a later region.
#include "gstcachememory-private.h"

#include "gstcachebackingfile.h"

#include "gstcacheutils.h"

#include <errno.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string.h>
#include <unistd.h>

GST_DEBUG_CATEGORY (gst_cache_memory_debug);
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

struct _GstCacheAllocator
{
  GstAllocator parent;

  GstCacheSlots *slots; /* the slots its blocks live in */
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
void
gst_cache_memory_wait_prepared (void)
{
  if (cache_allocator == NULL)
    return;
  gst_cache_slots_wait_prepared (GST_CACHE_ALLOCATOR (cache_allocator)->slots);
}

static void gst_cache_allocator_finalize (GObject *object);
static GstMemory *_alloc (GstAllocator *allocator, gsize size,
    GstAllocationParams *params);
static void _free (GstAllocator *allocator, GstMemory *mem);
static gpointer _map (GstMemory *mem, gsize maxsize, GstMapFlags flags);
static void _unmap (GstMemory *mem);
static GstMemory *_share (GstMemory *mem, gssize offset, gssize size);
static gboolean root_dispose (GstMiniObject *obj);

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
  gstcache::atomic_set (&hooks, table);
  gstcache::atomic_set (&owner_max_size, max_size);
  gstcache::atomic_set (&owner, store);
}

// The owner new blocks count in. A host may dispose of it, and the next
// block brings a new one into being; from then on blocks count in that
// one. NULL only without hooks: then nothing is counted.
static gpointer
current_owner (void)
{
  gpointer store = gstcache::atomic_get (&owner);
  if (G_LIKELY (store != NULL))
    return store;
  const GstCacheMemoryHooks *table =
      (const GstCacheMemoryHooks *) gstcache::atomic_get (&hooks);
  if (table == NULL)
    return NULL;
  table->make_owner ();
  return gstcache::atomic_get (&owner);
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

guint
gst_cache_memory_max_size (void)
{
  return gstcache::atomic_get (&owner_max_size);
}

gsize
gst_cache_memory_room (void)
{
  const guint limit = gst_cache_memory_max_size ();
  const guint size = owner_size (current_owner ());
  return limit > size ? limit - size : 0;
}

const GstCacheMemoryHooks *
gst_cache_memory_get_owner (gpointer *store, guint *max_size)
{
  *store = gstcache::atomic_get (&owner);
  *max_size = gstcache::atomic_get (&owner_max_size);
  return (const GstCacheMemoryHooks *) gstcache::atomic_get (&hooks);
}

gboolean
gst_cache_memory_opens_files (void)
{
  return gstcache::atomic_get (&made_allocator);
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

  gpointer store = current_owner ();
  g_autofree gchar *directory = store ? hooks->directory (store) : NULL;
  self->slots = gst_cache_slots_new (allocator, root_dispose,
      directory ? directory : "/tmp");
  {
    MutexLock guard (&allocators_lock, MutexLock::Sleep ());
    allocators = g_list_prepend (allocators, self);
  }
  // From now on the owner asks before it takes a new directory.
  gstcache::atomic_set (&made_allocator, TRUE);
}

static void
gst_cache_allocator_finalize (GObject *object)
{
  GstCacheAllocator *self = GST_CACHE_ALLOCATOR (object);

  {
    MutexLock guard (&allocators_lock, MutexLock::Sleep ());
    allocators = g_list_remove (allocators, self);
  }
  gst_cache_slots_free (self->slots);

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

gboolean
gst_cache_memory_set_directory (const gchar *dir, gchar **error)
{
  MutexLock guard (&allocators_lock, MutexLock::Sleep ());
  gboolean ok = TRUE;
  for (GList *l = allocators; l; l = l->next) {
    gchar *why = NULL;
    if (!gst_cache_slots_open (GST_CACHE_ALLOCATOR (l->data)->slots, dir,
            &why)) {
      if (ok)
        *error = why;
      else
        g_free (why);
      ok = FALSE;
    }
  }
  return ok;
}

void
gst_cache_memory_set_max_size (guint limit)
{
  gstcache::atomic_set (&owner_max_size, limit);
  MutexLock guard (&allocators_lock, MutexLock::Sleep ());
  for (GList *l = allocators; l; l = l->next)
    gst_cache_slots_trim_kept (GST_CACHE_ALLOCATOR (l->data)->slots);
}

gboolean
gst_cache_memory_check_file (gchar **error)
{
  CACHE_RETURN_VAL_IF_FAIL (cache_allocator != NULL, FALSE);
  return gst_cache_slots_check_file (
      GST_CACHE_ALLOCATOR (cache_allocator)->slots, error);
}

guint
gst_cache_memory_reserve_failures (gchar **message)
{
  CACHE_RETURN_VAL_IF_FAIL (cache_allocator != NULL, 0);
  return gst_cache_slots_reserve_failures (
      GST_CACHE_ALLOCATOR (cache_allocator)->slots, message);
}

guint
gst_cache_memory_kept_bytes (guint *n_slots)
{
  return gst_cache_slots_kept_bytes (
      GST_CACHE_ALLOCATOR (cache_allocator)->slots, n_slots);
}

/* ----- allocation and freeing ----- */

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
  guint8 *slot = gst_cache_slots_address (cmem, TRUE);
  if (slot == NULL)
    return FALSE;
  if (prefix)
    memset (slot, 0, mem->offset);
  if (padding)
    memset (slot + mem->offset + mem->size, 0, cmem->padding);
  return TRUE;
}

// The file system under the backing file is full. Stored data that nobody
// holds goes, oldest first, as much as the block needs, as in a full
// cache: the cache's effective limit follows what the disk can hold. FALSE
// when that still left no room (a disk full of other data: the history
// then goes no faster than the buffers that are refused).
static gboolean
make_room_on_disk (GstCacheAllocator *self, GstCacheMemory *cmem, gsize target,
    guint maxsize)
{
  gpointer store = current_owner ();
  if (store == NULL || !hooks->make_room (store, maxsize))
    return FALSE;
  // Freed blocks may keep their pages for later ones: not now.
  gst_cache_slots_release_kept (self->slots);
  if (!gst_cache_slots_reserve (cmem, target))
    return FALSE;
  GST_INFO_OBJECT (self, "made room for %u bytes in the full file system",
      maxsize);
  return TRUE;
}

// The bytes a block of size with params takes, rounded to pages; G_MAXUINT
// when that is more than a block may take. Checked in full width first: a
// sum past 4 GiB would wrap in the 32-bit rounding and pass as a small
// block.
static guint
block_maxsize (gsize size, const GstAllocationParams *params)
{
  const gboolean fits = size <= CACHE_MAX_FILE_SIZE &&
      params->prefix <= CACHE_MAX_FILE_SIZE &&
      params->padding <= CACHE_MAX_FILE_SIZE &&
      size + params->prefix + params->padding <= CACHE_MAX_FILE_SIZE;
  return fits
      ? gst_cache_page_round ((guint) (size + params->prefix + params->padding))
      : G_MAXUINT;
}

// Sets up what a new block in the record starts with.
static void
start_block (GstCacheMemory *cmem, gsize size,
    const GstAllocationParams *params)
{
  cmem->last_size = size;
  cmem->last_offset = params->prefix;
  cmem->padding = params->padding;
  cmem->data = NULL;
  cmem->map_count = 0;
  cmem->is_clone = FALSE;
  cmem->stored_seq = 0;
}

// The first reservation of a block failed for want of space. Kept pages of
// other slots take space that this block can use, and so does a slot the
// worker is preparing meanwhile: kept once it is ready, or punched when its
// own reservation failed. Either way the space is free for one more try
// once the worker is done. Without it, the writer's next block would find
// that space and be stored, so that one shortage would look like two to
// the application. With nothing given back and no preparation over since
// the first try, a second one would only fail the same way. Still full,
// the shortage is told once (the sink warns), and the oldest stored data
// makes room, as in a full cache. FALSE when that failed too.
static gboolean
retry_reservation (GstCacheAllocator *self, GstCacheMemory *cmem, gsize target,
    guint maxsize, guint preparations)
{
  gboolean ok = FALSE;
  if (gst_cache_slots_free_space (self->slots, preparations))
    ok = gst_cache_slots_reserve (cmem, target);
  if (ok || errno != ENOSPC)
    return ok;
  gst_cache_slots_reserve_failed (self->slots, cmem, ENOSPC, maxsize);
  if (make_room_on_disk (self, cmem, target, maxsize))
    return TRUE;
  errno = ENOSPC;
  return FALSE;
}

// Reserves the block's pages before anybody can write them: a full file
// system fails here, cleanly, instead of with SIGBUS at the first write.
// FALSE when they could not be had (the failure is counted).
static gboolean
reserve_block (GstCacheAllocator *self, GstCacheMemory *cmem, guint maxsize)
{
  if (cmem->reserved >= maxsize)
    return TRUE;
  const gsize target = gst_cache_slots_reserve_target (cmem, maxsize);
  const guint preparations = gst_cache_slots_preparations (self->slots);
  gboolean ok = gst_cache_slots_reserve (cmem, target);
  if (!ok && errno == ENOSPC) {
    if (retry_reservation (self, cmem, target, maxsize, preparations))
      return TRUE;
    if (errno == ENOSPC)
      return FALSE; // told already
  }
  if (!ok)
    gst_cache_slots_reserve_failed (self->slots, cmem, errno, maxsize);
  return ok;
}

// A block that cannot be had after all goes with its slot: whatever a failed
// reservation left, and a kept slot's pages, are punched (_free); its bytes
// leave the size they were counted in.
static void
drop_block (GstCacheMemory *cmem, gpointer store, guint maxsize)
{
  gst_cache_slots_release (cmem);
  owner_count (store, -(gint) maxsize);
}

// NULL when the block cannot be had; *why then tells whether a producer may
// go on with system memory instead.
static GstCacheMemory *
alloc_block (GstCacheAllocator *self, gsize size,
    const GstAllocationParams *params, AllocFailure *why)
{
  *why = AllocFailure::kOther;
  GST_LOG_OBJECT (self, "alloc %u", (guint) size);

  const guint maxsize = block_maxsize (size, params);
  CACHE_RETURN_VAL_IF_FAIL (maxsize <= CACHE_MAX_FILE_SIZE, NULL);

  // Without a backing file nothing can be served; fail before pruning
  // makes room for a block that cannot exist.
  if (G_UNLIKELY (!gst_cache_slots_has_file (self->slots))) {
    g_autofree gchar *error = NULL;
    if (!gst_cache_slots_check_file (self->slots, &error)) {
      GST_ERROR_OBJECT (self, "could not allocate: %s", error);
      return NULL;
    }
  }

  // May prune, and so free blocks and ids, before the slot is chosen.
  gpointer cache = current_owner ();
  if (!owner_count (cache, (gint) maxsize)) {
    GST_WARNING_OBJECT (self, "no room for %u bytes", maxsize);
    *why = AllocFailure::kNoRoom;
    return NULL;
  }

  GstCacheMemory *cmem = gst_cache_slots_take (self->slots, maxsize, size,
      params);
  if (cmem == NULL) {
    owner_count (cache, -(gint) maxsize);
    *why = AllocFailure::kNoSpace;
    return NULL;
  }
  start_block (cmem, size, params);
  const gint id = cmem->id;
  const gboolean recycled = cmem->recycled;

  if (!reserve_block (self, cmem, maxsize)) {
    drop_block (cmem, cache, maxsize);
    *why = AllocFailure::kNoSpace;
    return NULL;
  }
  // A kept slot holds the bytes of the block before it; a fresh one reads
  // as zeros. What the flags promise holds for both.
  if (recycled && !zero_promised (cmem)) {
    GST_ERROR_OBJECT (self, "could not zero the prefix and padding of '%d'",
        id);
    drop_block (cmem, cache, maxsize);
    return NULL;
  }
  // From here on its bytes leave the cache's size when it is freed, unless
  // a format stores it first.
  cmem->counts_size = TRUE;
  cmem->counted_in = cache;

  GST_LOG_OBJECT (self, "created '%d'%s, maxsize %u", id,
      recycled ? " (recycled)" : "", maxsize);
  if (!recycled)
    gst_cache_slots_prepare_ahead (self->slots, maxsize);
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
  return !gst_cache_slots_keep (self->slots, cmem);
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
    gst_cache_slots_unref (cmem);
  } else {
    GST_LOG_OBJECT (self, "free '%d'", cmem->id);
    gst_cache_slots_give_back (cmem);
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

  MutexLock guard (&cmem->lock, MutexLock::Sleep ());
  if (cmem->data) {
    GST_LOG ("already mapped '%d' at %p", cmem->id, cmem->data);
  } else {
    g_assert (cmem->id != -1);
    off_t offset = gst_cache_slots_start (cmem);
    GST_LOG ("map '%d' offset %#llx", cmem->id, (unsigned long long) offset);

    // Root blocks map writable from the first map, so that a later write
    // map nested in a read map gets a writable address. Clones only read.
    guint8 *data = gst_cache_slots_address (cmem, !cmem->is_clone);
    // The mapping stays as long as the block: so does what names it. A
    // kept record names its slot already.
    if (!cmem->named) {
      GstMiniObject *obj = GST_MINI_OBJECT_CAST (cmem);
      gst_mini_object_set_qdata (obj, fd_quark,
          GINT_TO_POINTER (gst_cache_slots_fd (cmem)), NULL);
      gst_mini_object_set_qdata (obj, pgoffset_quark,
          (gpointer) (gintptr) (offset / (off_t) gst_cache_page_size ()), NULL);
      cmem->named = TRUE;
    }
    GST_LOG ("fd %d mapped at %p", gst_cache_slots_fd (cmem), data);
    cmem->data = data;
    if (!cmem->is_clone && !cmem->resident) {
      if (!gst_cache_slots_populate (cmem) && errno != EINVAL)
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
  MutexLock guard (&cmem->lock, MutexLock::Sleep ());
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
    guint8 *base = gst_cache_slots_address (cmem, TRUE);
    copy_bytes (base + at, (const guint8 *) src, size);
    return TRUE;
  }

  // Pages not mapped yet: one system call instead of a fault per page.
  const guint8 *p = (const guint8 *) src;
  off_t pos = gst_cache_slots_start (cmem) + (off_t) at;
  while (size > 0) {
    ssize_t n =
        gst_cache_file_ops_current ()->pwrite (gst_cache_slots_fd (cmem), p,
            size, pos);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      GST_ERROR ("could not write %" G_GSIZE_FORMAT " bytes to the backing "
                 "file in '%s': %s",
          size, gst_cache_slots_directory (cmem),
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
  gst_cache_slots_share (share, NULL);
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
  g_mutex_init (&clone->lock);
  clone->is_clone = TRUE;
  // The clone may outlive a change of directory, and even its source: it
  // keeps its region mapped and its file open.
  gst_cache_slots_share (clone, src);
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
  if (gst_cache_slots_reserved_too_much (cmem->reserved, maxsize))
    gst_cache_slots_trim (cmem, gst_cache_slots_reserve_target (cmem, maxsize));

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
  MutexLock guard (&cmem->lock, MutexLock::Sleep ());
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
