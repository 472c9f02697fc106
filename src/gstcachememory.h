// SPDX-License-Identifier: LicenseRef-Proprietary
// The "CacheMemory" allocator: every root block owns a slot of one sparse,
// unnamed backing file, of a size class that fits it. Slots of a class lie
// densely in regions of the file, each mapped once while anything lives in
// it, so mapping a block is pointer arithmetic and the address space grows
// with the stored bytes; freed slots keep their pages for a later block. A
// new block's bytes are unspecified (they may be a previous block's), as
// with any GStreamer allocator; its pages are reserved before anyone can
// write them.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_CACHE_MEMORY_ALLOCATOR_NAME "CacheMemory"

/* Largest maxsize of one block. */
#define CACHE_MAX_FILE_SIZE 0x4000000
#define CACHE_FILE_LENGTH 0x7FFFFFFFFFFLL
#define CACHE_TARN_MAGIC 0x5441524E

#define GST_TYPE_CACHE_ALLOCATOR (gst_cache_allocator_get_type ())
G_DECLARE_FINAL_TYPE (GstCacheAllocator, gst_cache_allocator, GST,
    CACHE_ALLOCATOR, GstAllocator)

typedef struct _GstCacheMemory GstCacheMemory;
typedef struct _GstCacheBackingFile GstCacheBackingFile;

/* One block. Each field has one writer: the allocator's GstAllocator side
 * (gstcachememory.cpp), its slots (gstcachebackingfile.cpp: the fields that
 * say where the slot is and what of it is reserved or kept), or, for
 * live_clones alone, the hand-out (gstcachelookup.cpp). What the store
 * records on a block goes through the gst_cache_memory_set_* functions
 * below. */
struct _GstCacheMemory
{
  GstMemory mem;

  gsize last_size;   /* data size last recorded by the allocator */
  gsize last_offset; /* data offset last recorded */
  gsize padding;     /* bytes reserved behind the data */
  gint id;           /* slots: where the slot starts in the backing file,
                      * in pages (its "pgoffset"); -1 in a share */
  GMutex lock;       /* lock order 5: data and map_count */
  guint8 *data;      /* where the slot is mapped, from the first map on;
                      * NULL before it */
  gint map_count;
  gboolean is_clone;

  /* Slots: the backing file this block's slot lives in. A change of the cache's
   * directory opens a new file for new blocks; this one stays open until
   * its last block and clone are gone. NULL in a share. */
  GstCacheBackingFile *file;
  /* The region of the file that holds the slot (a reference, which keeps
   * it mapped and the file open), and the slot's place in it. */
  struct _GstCacheRegion *region;
  guint slot;
  /* Live hand-out clones of this (stored, root) block. Written only by the
   * hand-out (gstcachelookup.cpp), under the lock of the format that stores
   * it; 0 whenever the block is freed. */
  gint live_clones;
  /* Slots: bytes from the slot start that are reserved in the backing file
   * (root blocks; at least maxsize, up to the slot's size class). */
  gsize reserved;
  /* Slots: TRUE when the block took a kept slot: the pages of a block freed
   * before, or a fresh slot prepared ahead of the writer. */
  gboolean recycled;
  /* Slots: TRUE when all its pages are resident and mapped (kept, or populated
   * when they were reserved): writing them through the mapping costs no
   * fault. */
  gboolean resident;
  /* Where the buffer this block is the first memory of stands in the order
   * of its format's stored buffers (1, 2, ...); 0 when not stored first in
   * one (gst_cache_memory_set_stored_seq). A clone carries its block's, so
   * a reader can tell a gap left in the stream behind its back. */
  guint64 stored_seq;
  /* A reader's hand-out clone: the format its return goes to and the stored
   * block it was cloned from, a reference of each, handed back through the
   * hooks when the clone is freed (gst_cache_memory_set_hand_out); NULL in
   * every other block. */
  gpointer hand_out_format;
  GstMemory *hand_out_block;
  /* The first clone of a hand-out also carries the share of the reader it
   * was charged to (a reference) and the bytes charged
   * (gst_cache_memory_charge); NULL otherwise. */
  gpointer hand_out_share;
  guint hand_out_charge;
  /* TRUE while freeing the (root) block takes its bytes out of the store's
   * size: from its allocation until a format stores it, which calls
   * gst_cache_memory_stop_counting and deducts the bytes itself when it
   * removes it. */
  gboolean counts_size;
  /* The owner of the hooks whose size the block was counted in when it was
   * allocated (no reference: an owner outlives its blocks). */
  gpointer counted_in;

  /* A root block's record outlives the block: it is kept with its slot for
   * a later block, so its "fd" and "pgoffset" qdata, its lock and its
   * reference of the allocator are set up once per record. */
  gboolean named; /* "fd" and "pgoffset" are set */
  /* Slots: */
  gboolean releasing; /* the record goes for good at its last unref */
  GList kept_link;    /* in the allocator's list of kept slots */
  GList class_link;   /* in its list of kept slots of the slot's class */
};

/* What the allocator needs of the store its blocks count in. The store
 * hands the table over with gst_cache_memory_set_owner; owner is its own
 * pointer, passed back as it is. Every hook is called with no lock of the
 * allocator held. */
typedef struct
{
  /* Brings an owner into being when none is set (it then calls
   * gst_cache_memory_set_owner). */
  void (*make_owner) (void);
  /* The directory new backing files go to (a new string). */
  gchar *(*directory) (gpointer owner);
  /* Counts an allocation: adds amount (signed) to the owner's size. A
   * positive amount may make room first, and wait for it, and FALSE then
   * refuses it with nothing added; a negative one never waits. */
  gboolean (*count) (gpointer owner, gint amount);
  /* A block that no format stored is freed: its bytes leave the size, and
   * whoever waits for room hears of it. */
  void (*uncount) (gpointer owner, guint bytes);
  /* The backing file's file system is full: stored data goes to make room
   * for bytes more. TRUE when anything went. */
  gboolean (*make_room) (gpointer owner, guint bytes);
  /* The owner's size now. */
  guint (*size) (gpointer owner);
  /* A hand-out clone is freed: releases what gst_cache_memory_set_hand_out
   * and gst_cache_memory_charge recorded on it. */
  void (*hand_out_returned) (gpointer format, GstMemory *block, guint maxsize);
  void (*charge_returned) (gpointer share, guint bytes);
} GstCacheMemoryHooks;

/* The store that new blocks count in from now on, its hooks (which stay
 * set when the owner is cleared: blocks counted before still return
 * through them) and its settings; owner NULL when it goes away. Takes no
 * lock, so the store may call it with its own held. */
void gst_cache_memory_set_owner (const GstCacheMemoryHooks *hooks,
    gpointer owner, guint max_size);
/* The owner's new "max-size": kept slots beyond what it leaves go. */
void gst_cache_memory_set_max_size (guint max_size);
/* TRUE once an allocator was made: from then on a new "directory" goes
 * through gst_cache_memory_set_directory, before that it is taken as it
 * is. */
gboolean gst_cache_memory_opens_files (void);
/* The owner's new "directory": a new backing file there for the new blocks
 * of every allocator. FALSE, with *error set to a new string naming the
 * directory and the system's error, when the directory cannot hold one;
 * the files in use then stay. */
gboolean gst_cache_memory_set_directory (const gchar *directory, gchar **error);

/* What the store records on a block, inline (every stored buffer and every
 * hand-out does it). A format stores mem: freeing it no longer takes its
 * bytes out of the size. */
static inline void
gst_cache_memory_stop_counting (GstMemory *mem)
{
  ((GstCacheMemory *) mem)->counts_size = FALSE;
}

/* Where the buffer mem is the first memory of stands among its format's
 * stored buffers. */
static inline void
gst_cache_memory_set_stored_seq (GstMemory *mem, guint64 seq)
{
  ((GstCacheMemory *) mem)->stored_seq = seq;
}

/* Makes clone, made by gst_cache_memory_clone, a hand-out of block from
 * format: both references go to it and come back through
 * hand_out_returned when it is freed. */
static inline void
gst_cache_memory_set_hand_out (GstMemory *clone, gpointer format,
    GstMemory *block)
{
  ((GstCacheMemory *) clone)->hand_out_format = format;
  ((GstCacheMemory *) clone)->hand_out_block = block;
}

/* Charges a hand-out to share (whose reference the caller takes for it):
 * TRUE when clone is a hand-out clone not charged before; bytes and share
 * come back through charge_returned when it is freed. */
static inline gboolean
gst_cache_memory_charge (GstMemory *clone, gpointer share, guint bytes)
{
  GstCacheMemory *cmem = (GstCacheMemory *) clone;
  if (!cmem->is_clone || cmem->hand_out_share != NULL)
    return FALSE;
  cmem->hand_out_share = share;
  cmem->hand_out_charge = bytes;
  return TRUE;
}

/* The system's page size, and a byte count rounded up to it in 32-bit
 * unsigned arithmetic (0 stays 0). */
guint gst_cache_page_size (void);
guint gst_cache_page_round (guint x);

/* Creates the allocator and registers it as "CacheMemory". */
void gst_cache_allocator_register (void);

/* TRUE when mem comes from the "CacheMemory" allocator (any kind of block:
 * root, share or clone). mem must not be NULL. */
gboolean gst_is_cache_memory (GstMemory *mem);

/* TRUE for a block that owns its slot: cache memory, no parent, no clone. */
gboolean gst_cache_memory_is_root (GstMemory *mem);

/* A read-only block of its own over the same slot; the caller keeps mem
 * alive while the clone lives (the slot is recycled once mem is freed).
 * All clones of a block map it through one read-only mapping. NULL for
 * foreign memory and shares. */
GstMemory *gst_cache_memory_clone (GstMemory *mem);

/* Trims a root block's maxsize to the bytes its layout needs and punches the
 * rest of its slot. TRUE when the maxsize was lowered. Takes the block's
 * lock (lock order 5, see gstcache.h), so it may be called with any lock
 * above that held; a mapping of the block stays valid. */
gboolean gst_cache_memory_resize (GstMemory *mem);

/* A new root block of size bytes (default parameters) whose pages are
 * reserved, or NULL with the reason logged. Unlike gst_allocator_alloc on
 * the allocator, it never falls back to system memory. */
GstMemory *gst_cache_memory_alloc (gsize size);

/* TRUE for the system memory (or a share of it) that the allocator hands a
 * producer instead of cache memory when it has no room (full file system,
 * or a cache full of data that readers hold): such a buffer cannot be
 * stored as it is, and copying it would meet the same shortage. */
gboolean gst_cache_memory_is_fallback (GstMemory *mem);

/* Writes size bytes at offset of the data of a root block that nobody
 * reads yet: through the mapping when the slot's pages are resident, else
 * with one positioned write, so that no page faults in. FALSE, with the
 * reason logged, when the write failed. */
gboolean gst_cache_memory_write (GstMemory *mem, gsize offset,
    gconstpointer src, gsize size);

/* TRUE when the allocator has a backing file to serve blocks from; else
 * FALSE with *error (if not NULL) set to a new string that names the
 * directory and the system's error. */
gboolean gst_cache_memory_check_file (gchar **error);

/* How many allocations failed so far for want of space: the backing file's
 * file system could not reserve their pages (full, or out of quota), or the
 * process could not map more of the file (its address space or number of
 * mappings exhausted). When message is not NULL it gets a new string
 * describing the last failure (NULL if there was none). */
guint gst_cache_memory_reserve_failures (gchar **message);

G_END_DECLS
