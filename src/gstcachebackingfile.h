// SPDX-License-Identifier: LicenseRef-Proprietary
// The slots behind the "CacheMemory" allocator: its backing files, their
// regions and slots, the reservation of their pages, the kept slots that
// later blocks recycle and the worker that prepares fresh ones. The
// allocator's GstAllocator side (gstcachememory.cpp) makes blocks of them;
// nothing else uses this interface.
#pragma once

#include "gstcachememory.h"

#include <sys/types.h>

/* One allocator's slots: its current backing file and directory, its kept
 * slots, its preparing worker and its counts of failures. Guarded by its
 * own lock (lock order 4, "the allocator's lock"). */
typedef struct _GstCacheSlots GstCacheSlots;
typedef struct _GstCacheRegion GstCacheRegion;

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
   * only reached, and only left, under the slots' lock. */
  gint refs;
  /* Guarded by the slots' lock: */
  guint next_slot; /* lowest slot never used */
  GArray *free;    /* slots given back, as holes; the last at the end */
  GList link;      /* in its file's regions of its class */
};

/* What the allocator side tells the slots: the owner's "max-size", and what
 * it leaves beside the owner's size (0 when nothing). */
guint gst_cache_memory_max_size (void);
gsize gst_cache_memory_room (void);

/* Slots of a new backing file in directory, for blocks of allocator, whose
 * root records dispose through dispose. Without a file (logged), blocks
 * fail until a directory that works comes (gst_cache_slots_open). */
GstCacheSlots *gst_cache_slots_new (GstAllocator *allocator,
    GstMiniObjectDisposeFunction dispose, const gchar *directory);
/* Gives every kept slot back and lets the file go (blocks in it hold it
 * open). */
void gst_cache_slots_free (GstCacheSlots *self);

/* Whether there is a backing file; without the lock. */
gboolean gst_cache_slots_has_file (GstCacheSlots *self);
/* The same with why there is none in *error (a new string). */
gboolean gst_cache_slots_check_file (GstCacheSlots *self, gchar **error);
/* A new backing file in dir for new blocks; FALSE with *error set (a new
 * string) when it cannot be made, and the file in use stays. */
gboolean gst_cache_slots_open (GstCacheSlots *self, const gchar *dir,
    gchar **error);
/* Allocations failed for want of space, and the last failure's message (a
 * new string, when message is not NULL). */
guint gst_cache_slots_reserve_failures (GstCacheSlots *self, gchar **message);
/* Bytes of kept slots and their number. */
guint gst_cache_slots_kept_bytes (GstCacheSlots *self, guint *n_slots);
/* Gives back kept slots beyond what the owner's "max-size" leaves them. */
void gst_cache_slots_trim_kept (GstCacheSlots *self);
/* Gives back every kept slot; TRUE when there was any. */
gboolean gst_cache_slots_release_kept (GstCacheSlots *self);
/* Returns once no slot is being prepared. */
void gst_cache_slots_wait_prepared (GstCacheSlots *self);

/* A root record of maxsize bytes (size of data, params) in a slot: a kept
 * one if one fits (cmem->recycled set, its reserved pages still there),
 * else a fresh one (nothing reserved). Gives back kept slots beyond what
 * the store leaves them afterwards. NULL when no region could be made for
 * it: the failure is counted and said (a limit of the process or file). */
GstCacheMemory *gst_cache_slots_take (GstCacheSlots *self, guint maxsize,
    gsize size, const GstAllocationParams *params);
/* Bytes a block of maxsize bytes keeps reserved in cmem's slot, and
 * whether reserved bytes are more than such a block should keep. */
gsize gst_cache_slots_reserve_target (const GstCacheMemory *cmem,
    gsize maxsize);
gboolean gst_cache_slots_reserved_too_much (gsize reserved, gsize maxsize);
/* Reserves cmem's slot from cmem->reserved up to target, and records the
 * reservation (reserved, resident). FALSE with errno set when the file
 * system has no room. */
gboolean gst_cache_slots_reserve (GstCacheMemory *cmem, gsize target);
/* Frees a root record for good, its slot punched, instead of keeping it. */
void gst_cache_slots_release (GstCacheMemory *cmem);
/* Preparations that ended so far (read atomically). */
guint gst_cache_slots_preparations (GstCacheSlots *self);
/* Waits for the preparing worker, then gives every kept slot back: TRUE
 * when that freed anything or a preparation ended since preparations was
 * read, so that a reservation may succeed now. */
gboolean gst_cache_slots_free_space (GstCacheSlots *self, guint preparations);
/* Counts and logs a reservation of maxsize bytes of cmem that failed with
 * err. */
void gst_cache_slots_reserve_failed (GstCacheSlots *self,
    const GstCacheMemory *cmem, int err, guint maxsize);
/* A fresh slot of size was just taken: fresh slots of that size are made
 * ready beside the writer. */
void gst_cache_slots_prepare_ahead (GstCacheSlots *self, guint size);

/* A root record's last reference is gone: TRUE when its slot is kept (the
 * list took a reference of the record). */
gboolean gst_cache_slots_keep (GstCacheSlots *self, GstCacheMemory *cmem);
/* Gives a freed root record's slot back to its region, punched. */
void gst_cache_slots_give_back (GstCacheMemory *cmem);
/* A clone of src shares its slot (its id) and its region's mapping; the
 * clone's reference of the region goes when it is freed
 * (gst_cache_slots_unref). src NULL: a share, which has no slot of its
 * own (id -1). */
void gst_cache_slots_share (GstCacheMemory *clone, const GstCacheMemory *src);
void gst_cache_slots_unref (GstCacheMemory *clone);

/* Where a slot starts in its file, and where it is mapped (read-write for
 * root blocks, read-only for clones); the same for a block's slot. Inline:
 * every map and write asks. */
static inline off_t
gst_cache_region_slot_start (const GstCacheRegion *region, guint slot)
{
  return region->offset + (off_t) ((gsize) slot * region->slot_size);
}

static inline guint8 *
gst_cache_region_slot_address (const GstCacheRegion *region, guint slot,
    gboolean writable)
{
  return (writable ? region->rw : region->ro) +
      (gsize) slot * region->slot_size;
}

static inline off_t
gst_cache_slots_start (const GstCacheMemory *cmem)
{
  return gst_cache_region_slot_start (cmem->region, cmem->slot);
}

static inline guint8 *
gst_cache_slots_address (const GstCacheMemory *cmem, gboolean writable)
{
  return gst_cache_region_slot_address (cmem->region, cmem->slot, writable);
}
/* The backing file's descriptor and directory. */
gint gst_cache_slots_fd (const GstCacheMemory *cmem);
const gchar *gst_cache_slots_directory (const GstCacheMemory *cmem);
/* Faults the reserved pages of a root block in: TRUE (and resident set)
 * when they are resident, else FALSE with errno set (EINVAL: the kernel
 * cannot). */
gboolean gst_cache_slots_populate (GstCacheMemory *cmem);
/* Punches the reserved bytes of a root block past target out of its file
 * (a block trimmed down). */
void gst_cache_slots_trim (GstCacheMemory *cmem, gsize target);
