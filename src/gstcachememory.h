// The "CacheMemory" allocator: every root block owns a fixed 64 MiB slot of
// one sparse, unnamed backing file and maps it only while it is mapped.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_CACHE_MEMORY_ALLOCATOR_NAME "CacheMemory"

/* Largest maxsize of one block, and the size of one slot of the file. */
#define CACHE_MAX_FILE_SIZE 0x4000000
/* Ids run from 0 to CACHE_MAX_ID - 1. */
#define CACHE_MAX_ID 0x1ffff
#define CACHE_FILE_LENGTH 0x7FFFFFFFFFFLL
#define CACHE_TARN_MAGIC 0x5441524E

#define GST_TYPE_CACHE_ALLOCATOR (gst_cache_allocator_get_type ())
#define GST_CACHE_ALLOCATOR(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_CACHE_ALLOCATOR, \
      GstCacheAllocator))
#define GST_IS_CACHE_ALLOCATOR(obj) \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_CACHE_ALLOCATOR))

typedef struct _GstCacheAllocator GstCacheAllocator;
typedef struct _GstCacheAllocatorClass GstCacheAllocatorClass;
typedef struct _GstCacheMemory GstCacheMemory;
typedef struct _GstCacheBackingFile GstCacheBackingFile;

struct _GstCacheMemory
{
  GstMemory mem;

  gsize last_size;   /* data size last recorded by the allocator */
  gsize last_offset; /* data offset last recorded */
  gsize padding;     /* bytes reserved behind the data */
  gint id;           /* slot in the backing file; -1 in a share */
  GMutex lock;       /* lock order 5: data and map_count */
  guint8 *data;      /* current mapping of maxsize bytes, or NULL */
  gint map_count;
  gboolean is_clone;

  /* The backing file this block's slot lives in (a reference). A change of
   * the cache's directory opens a new file for new blocks; this one stays
   * open until its last block and clone are gone. NULL in a share. */
  GstCacheBackingFile *file;
  /* Live hand-out clones of this (stored, root) block; guarded by the lock
   * of the format that stores it. */
  gint live_clones;
  /* Length of the current mapping (with data, under lock): a trim while
   * mapped lowers maxsize, and the whole mapping must still go. */
  gsize mapped_size;
};

GType gst_cache_allocator_get_type (void);

/* Creates the allocator and registers it as "CacheMemory". */
void gst_cache_allocator_register (void);

/* TRUE when mem comes from the "CacheMemory" allocator (any kind of block:
 * root, share or clone). mem must not be NULL. */
gboolean gst_is_cache_memory (GstMemory *mem);

/* TRUE for a block that owns its slot: cache memory, no parent, no clone. */
gboolean gst_cache_memory_is_root (GstMemory *mem);

/* A read-only block of its own over the same slot; the caller keeps mem
 * alive while the clone lives. NULL for foreign memory and shares. */
GstMemory *gst_cache_memory_clone (GstMemory *mem);

/* Trims a root block's maxsize to the bytes its layout needs and punches the
 * rest of its slot. TRUE when the maxsize was lowered. Takes the block's
 * lock (the innermost lock), so it may be called with any other lock held;
 * a mapping of the block stays valid. */
gboolean gst_cache_memory_resize (GstMemory *mem);

G_END_DECLS
