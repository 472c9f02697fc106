// The "CacheMemory" allocator.
//
// Every root block owns a fixed 64 MiB slot of a sparse, unnamed backing
// file: slot n starts at file offset n * CACHE_MAX_FILE_SIZE. The slot is
// mapped only while somebody maps the block; the last unmap trims the block
// to the pages its data needs and punches the rest of the slot. Freeing a
// root block punches its whole slot and gives its id back.
//
// Backing files are reference counted: the allocator holds the current one,
// and every root block and clone holds the one its slot lives in. A change
// of the cache's "directory" opens a new file for new blocks while existing
// blocks keep reading and writing their own file, which is closed when the
// last of them is gone.
#include "gstcachememory-private.h"

#include "gstcache-private.h"
#include "gstcacheutils.h"

#include <errno.h>
#include <fcntl.h>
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

struct _GstCacheBackingFile
{
  gint refcount; /* atomic */
  gint fd;       /* open for reading and writing; closed with the last ref */
  gboolean using_tarn;
};

struct _GstCacheAllocator
{
  GstAllocator parent;

  GMutex lock; /* lock order 4: everything below */
  gchar *directory;          /* where the current file was created */
  GstCacheBackingFile *file; /* where new blocks go; NULL if none could be
                              * set up */
  gchar *file_error;         /* why file is NULL */
  gint next_id;              /* lowest id never handed out */
  GQueue *free_ids;          /* id + 1 of freed ids, last freed at the head */
};

struct _GstCacheAllocatorClass
{
  GstAllocatorClass parent_class;
};

static GstAllocator *cache_allocator = NULL;
static GQuark fd_quark;
static GQuark pgoffset_quark;
// Populating a clone's mapping in the mmap call measured slower than
// faulting its pages on first touch, for every block size (see
// bench/README.md); it stays available for measuring on other machines.
static gboolean populate_clones = FALSE;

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
gst_cache_memory_set_populate_clones (gboolean populate)
{
  populate_clones = populate;
}

static void gst_cache_allocator_finalize (GObject *object);
static GstMemory *_alloc (GstAllocator *allocator, gsize size,
    GstAllocationParams *params);
static void _free (GstAllocator *allocator, GstMemory *mem);
static gpointer _map (GstMemory *mem, gsize maxsize, GstMapFlags flags);
static void _unmap (GstMemory *mem);
static GstMemory *_share (GstMemory *mem, gssize offset, gssize size);
static void _directory_set_cb (GstCacheAllocator *allocator,
    GParamSpec *pspec, GstCache *cache);

G_DEFINE_TYPE_WITH_CODE (GstCacheAllocator, gst_cache_allocator,
    GST_TYPE_ALLOCATOR,
    if (gst_cache_memory_debug == NULL)
      GST_DEBUG_CATEGORY_INIT (gst_cache_memory_debug, "cachememory", 0,
          "cache memory and allocator");
    fd_quark = g_quark_from_static_string ("fd");
    pgoffset_quark = g_quark_from_static_string ("pgoffset"));

/* ----- backing files ----- */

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
  GST_DEBUG ("closing backing file %d", file->fd);
  close (file->fd);
  g_slice_free (GstCacheBackingFile, file);
}

static inline off_t
slot_offset (gint id)
{
  return (off_t) id << 26;
}

// Creates an unnamed backing file in directory. On failure returns NULL
// and describes the failure, naming the directory, in *error.
static GstCacheBackingFile *
open_cachefile (GstCacheAllocator *self, const gchar *directory,
    gchar **error)
{
  // O_EXCL keeps the unnamed file from ever being linked into the
  // directory.
  int fd = file_ops->open (directory,
      O_RDWR | O_EXCL | O_NOATIME | O_CLOEXEC | O_TMPFILE | O_LARGEFILE,
      0660);
  if (fd < 0 && errno == EOPNOTSUPP) {
    // No unnamed files on this file system: take a named one and remove
    // its name at once.
    char tmpl[4096];
    if (g_snprintf (tmpl, sizeof tmpl, "%s/XXXXXX", directory) >=
        (gint) sizeof tmpl) {
      errno = ENAMETOOLONG;
    } else {
      fd = mkostemp (tmpl, O_CLOEXEC);
      if (fd >= 0)
        unlink (tmpl);
    }
  }
  if (fd < 0) {
    *error = g_strdup_printf ("could not create a backing file in '%s': %s",
        directory, g_strerror (errno));
    return NULL;
  }

  // One hole over the slots of all ids: takes no disk space.
  if (file_ops->ftruncate (fd, CACHE_FILE_LENGTH) < 0) {
    *error = g_strdup_printf (
        "could not set the length of the backing file in '%s': %s",
        directory, g_strerror (errno));
    close (fd);
    return NULL;
  }

  struct statfs st;
  if (file_ops->fstatfs (fd, &st) < 0) {
    *error = g_strdup_printf (
        "could not query the file system of the backing file in '%s': %s",
        directory, g_strerror (errno));
    close (fd);
    return NULL;
  }

  GstCacheBackingFile *file = g_slice_new (GstCacheBackingFile);
  file->refcount = 1;
  file->fd = fd;
  file->using_tarn = (st.f_type == CACHE_TARN_MAGIC);
  GST_DEBUG_OBJECT (self, "%susing tarn", file->using_tarn ? "" : "not ");
  return file;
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
  self->free_ids = g_queue_new ();
  self->next_id = 0;

  // The connection holds a reference of the allocator, so it lives as long
  // as the cache does.
  GstCache *cache = gst_cache_get_instance ();
  g_signal_connect_data (cache, "notify::directory",
      G_CALLBACK (_directory_set_cb), gst_object_ref (self),
      (GClosureNotify) (void (*) (void)) gst_object_unref,
      G_CONNECT_SWAPPED);
  gchar *directory = NULL;
  g_object_get (cache, "directory", &directory, NULL);
  g_object_unref (cache);
  self->directory = directory ? directory : g_strdup ("/tmp");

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

  if (self->file)
    backing_file_unref (self->file);
  g_free (self->file_error);
  g_free (self->directory);
  g_mutex_clear (&self->lock);
  g_queue_free (self->free_ids);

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

static void
_directory_set_cb (GstCacheAllocator *self, GParamSpec *, GstCache *cache)
{
  gchar *directory = NULL;
  g_object_get (cache, "directory", &directory, NULL);
  CACHE_RETURN_IF_FAIL (directory != NULL);

  GST_DEBUG_OBJECT (self, "new template directory '%s'", directory);

  gchar *error = NULL;
  GstCacheBackingFile *file = open_cachefile (self, directory, &error);
  if (file == NULL) {
    // New blocks keep going to the previous file, if there is one.
    GST_ERROR_OBJECT (self, "%s", error);
    MutexLock guard (&self->lock);
    if (self->file == NULL) {
      g_free (self->file_error);
      self->file_error = error;
    } else {
      g_free (error);
    }
    g_free (directory);
    return;
  }

  GstCacheBackingFile *old;
  {
    MutexLock guard (&self->lock);
    old = self->file;
    self->file = file;
    g_free (self->directory);
    self->directory = directory;
    g_clear_pointer (&self->file_error, g_free);
  }
  // Blocks in the old file hold references of their own.
  if (old)
    backing_file_unref (old);
}

/* ----- allocation and freeing ----- */

static GstMemory *
_alloc (GstAllocator *allocator, gsize size, GstAllocationParams *params)
{
  GstCacheAllocator *self = GST_CACHE_ALLOCATOR (allocator);
  GstAllocationParams defaults;
  if (params == NULL) {
    gst_allocation_params_init (&defaults);
    params = &defaults;
  }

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
  {
    MutexLock guard (&self->lock);
    if (self->file == NULL) {
      GST_ERROR_OBJECT (self, "could not allocate: %s", self->file_error);
      return NULL;
    }
  }

  // May prune, and so free blocks and ids, before the id is chosen.
  GstCache *cache = gst_cache_get_instance ();
  if (!add_size (cache, (gint) maxsize)) {
    GST_WARNING_OBJECT (self, "no room for %u bytes", maxsize);
    g_object_unref (cache);
    return NULL;
  }

  gint id = -1;
  GstCacheBackingFile *file;
  {
    MutexLock guard (&self->lock);
    if (!g_queue_is_empty (self->free_ids))
      id = GPOINTER_TO_INT (g_queue_pop_head (self->free_ids)) - 1;
    else if (self->next_id < CACHE_MAX_ID)
      id = self->next_id++;
    // A file, once set up, is only ever replaced, never removed.
    file = backing_file_ref (self->file);
  }

  if (id < 0) {
    GST_ERROR_OBJECT (self, "could not find free id");
    backing_file_unref (file);
    add_size (cache, -(gint) maxsize);
    g_object_unref (cache);
    return NULL;
  }

  if (file->using_tarn && maxsize > 0 &&
      file_ops->fallocate (file->fd, FALLOC_FL_KEEP_SIZE, slot_offset (id),
          maxsize) < 0) {
    GST_ERROR ("could not fallocate (%d): %s", id, g_strerror (errno));
    {
      MutexLock guard (&self->lock);
      g_queue_push_head (self->free_ids, GINT_TO_POINTER (id + 1));
    }
    backing_file_unref (file);
    add_size (cache, -(gint) maxsize);
    g_object_unref (cache);
    return NULL;
  }

  GST_LOG_OBJECT (self, "created '%d'", id);

  GstCacheMemory *cmem = g_slice_new (GstCacheMemory);
  gst_memory_init (GST_MEMORY_CAST (cmem), (GstMemoryFlags) params->flags,
      allocator, NULL, maxsize, params->align, params->prefix, size);
  cmem->last_size = size;
  cmem->last_offset = params->prefix;
  cmem->padding = params->padding;
  cmem->id = id;
  g_mutex_init (&cmem->lock);
  cmem->data = NULL;
  cmem->map_count = 0;
  cmem->is_clone = FALSE;
  cmem->file = file;
  cmem->live_clones = 0;
  cmem->mapped_size = 0;

  GST_LOG_OBJECT (self, "maxsize %u", maxsize);

  // A plain pointer: the cache instance lives as long as the process.
  gst_mini_object_weak_ref (GST_MINI_OBJECT_CAST (cmem), memory_freed_notify,
      cache);
  g_object_unref (cache);
  return GST_MEMORY_CAST (cmem);
}

static inline gsize
map_length (const GstCacheMemory *cmem)
{
  // An empty block still maps: one page of its slot, which reads as zeros.
  return cmem->mem.maxsize ? cmem->mem.maxsize : gst_cache_page_size ();
}

static void
_free (GstAllocator *allocator, GstMemory *mem)
{
  GstCacheAllocator *self = GST_CACHE_ALLOCATOR (allocator);
  GstCacheMemory *cmem = (GstCacheMemory *) mem;

  GST_LOG_OBJECT (self, "free %u", (guint) mem->size);

  if (mem->parent) {
    g_slice_free (GstCacheMemory, cmem);
    return;
  }

  // Freed while still mapped: do not leave the mapping behind.
  if (cmem->data)
    munmap (cmem->data, cmem->mapped_size);
  g_mutex_clear (&cmem->lock);

  if (cmem->is_clone) {
    backing_file_unref (cmem->file);
    g_slice_free (GstCacheMemory, cmem);
    return;
  }

  GST_LOG_OBJECT (self, "free '%d'", cmem->id);
  // The whole slot, whatever the maxsize was: the next block with this id
  // starts on a clean hole.
  if (file_ops->fallocate (cmem->file->fd,
          FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, slot_offset (cmem->id),
          CACHE_MAX_FILE_SIZE) < 0)
    GST_ERROR ("could not free with fallocate: %s", g_strerror (errno));

  if (cmem->id >= 0) {
    MutexLock guard (&self->lock);
    g_queue_push_head (self->free_ids, GINT_TO_POINTER (cmem->id + 1));
  }
  backing_file_unref (cmem->file);
  g_slice_free (GstCacheMemory, cmem);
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
  GST_LOG ("map%s %p, id %d, maxsize %u", cmem->is_clone ? " clone " : "",
      mem, cmem->id, (guint) maxsize);

  cmem = mapping_root (cmem);
  // A clone's mapping is read-only: writing through it would fault.
  if (flags & GST_MAP_WRITE)
    g_assert (!cmem->is_clone);

  MutexLock guard (&cmem->lock);
  if (cmem->data) {
    GST_LOG ("already mapped '%d' at %p", cmem->id, cmem->data);
  } else {
    g_assert (cmem->id != -1);
    off_t offset = slot_offset (cmem->id);
    GST_LOG ("map '%d' offset %#llx", cmem->id, (unsigned long long) offset);

    // Root blocks map writable from the first map, so that a later write
    // map nested in a read map gets a writable address. Clones only read.
    int prot = cmem->is_clone ? PROT_READ : PROT_READ | PROT_WRITE;
    int mflags = MAP_SHARED;
    if (cmem->is_clone && populate_clones)
      mflags |= MAP_POPULATE;
    gsize length = map_length (cmem);
    void *data = mmap (NULL, length, prot, mflags, cmem->file->fd, offset);
    if (data == MAP_FAILED) {
      GST_ERROR ("could not mmap%s: %s", cmem->is_clone ? " clone" : "",
          g_strerror (errno));
      return NULL;
    }
    GstMiniObject *obj = GST_MINI_OBJECT_CAST (cmem);
    gst_mini_object_set_qdata (obj, fd_quark,
        GINT_TO_POINTER (cmem->file->fd), NULL);
    gst_mini_object_set_qdata (obj, pgoffset_quark,
        (gpointer) (gintptr) (offset / (off_t) gst_cache_page_size ()), NULL);
    GST_LOG ("fd %d mapped at %p", cmem->file->fd, data);
    cmem->data = (guint8 *) data;
    cmem->mapped_size = length;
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
  GST_LOG ("unmap%s %p, id %d", cmem->is_clone ? " clone" : "", mem,
      cmem->id);

  cmem = mapping_root (cmem);
  MutexLock guard (&cmem->lock);
  g_assert (cmem->map_count > 0);
  if (--cmem->map_count > 0)
    return;

  GST_LOG ("munmap%s, data %p", cmem->is_clone ? " clone" : "", cmem->data);
  if (munmap (cmem->data, cmem->mapped_size) < 0) {
    GST_ERROR ("could not munmap: %s", g_strerror (errno));
    cmem->map_count++;
    return;
  }
  cmem->data = NULL;
  cmem->mapped_size = 0;
  // A producer is done with the block: give back what it did not use.
  if (!cmem->is_clone && resize_unlocked (cmem))
    GST_LOG ("changed maxsize to %u", (guint) cmem->mem.maxsize);
  GstMiniObject *obj = GST_MINI_OBJECT_CAST (cmem);
  gst_mini_object_set_qdata (obj, fd_quark, NULL, NULL);
  gst_mini_object_set_qdata (obj, pgoffset_quark, NULL, NULL);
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
  GstCacheMemory *share = g_slice_new0 (GstCacheMemory);
  gst_memory_init (GST_MEMORY_CAST (share),
      (GstMemoryFlags) (GST_MINI_OBJECT_FLAGS (parent) |
          GST_MEMORY_FLAG_READONLY),
      mem->allocator, parent, mem->maxsize, mem->align,
      mem->offset + offset, (gsize) size);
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
  GstCacheMemory *clone = g_slice_new (GstCacheMemory);
  gst_memory_init (GST_MEMORY_CAST (clone),
      (GstMemoryFlags) (GST_MINI_OBJECT_FLAGS (mem) |
          GST_MEMORY_FLAG_READONLY),
      mem->allocator, NULL, mem->maxsize, mem->align, mem->offset,
      mem->size);
  clone->last_size = src->last_size;
  clone->last_offset = src->last_offset;
  clone->padding = src->padding;
  clone->id = src->id;
  g_mutex_init (&clone->lock);
  clone->data = NULL;
  clone->map_count = 0;
  clone->is_clone = TRUE;
  // The clone may outlive a change of directory: it keeps its file open.
  clone->file = backing_file_ref (src->file);
  clone->live_clones = 0;
  clone->mapped_size = 0;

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
  off_t start = slot_offset (cmem->id) + maxsize;
  GST_LOG ("decreasing maxsize from %u to %u", old, maxsize);
  GST_LOG ("punch %u bytes hole at %#llx", old - maxsize,
      (unsigned long long) start);
  if (file_ops->fallocate (cmem->file->fd,
          FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start, old - maxsize) < 0)
    GST_ERROR ("could not reduce size with fallocate: %s",
        g_strerror (errno));

  GstCache *cache = gst_cache_get_instance ();
  add_size (cache, (gint) maxsize - (gint) old);
  g_object_unref (cache);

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
  // its data and padding go, and its mapping stays whole until the last
  // unmap.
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
