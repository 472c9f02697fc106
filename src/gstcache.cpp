// SPDX-License-Identifier: LicenseRef-Proprietary
// The cache object, its formats and the size accounting.
//
// GstCache is a process-wide singleton: both elements fetch it with
// gst_cache_get_instance() and call its operations through the slots of
// GstCacheClass. The allocator knows it only through the hooks it hands the
// allocator when it is made (gst_cache_memory_set_owner).
#include "gstcache-private.h"
#include "gstcachereadershare.h"
#include "gstcacheutils.h"

#include <errno.h>

#include <vector>

GST_DEBUG_CATEGORY (gst_cache_debug);
#define GST_CAT_DEFAULT gst_cache_debug

using gstcache::MutexLock;

enum
{
  PROP_0,
  PROP_MAX_SIZE,
  PROP_THRESHOLD,
  PROP_DIRECTORY,
  PROP_SIZE,
  PROP_USAGE_BYTES,
  N_PROPERTIES
};

enum
{
  SIGNAL_FULL,
  SIGNAL_GET_USAGE_BYTES,
  SIGNAL_ENTRY_REMOVED,
  N_SIGNALS
};

static GParamSpec *properties[N_PROPERTIES];
static guint signals[N_SIGNALS];

// The one instance of the process. instance_lock makes the first
// check-and-create safe when elements are constructed on several threads.
static GstCache *cache_instance = NULL;
static GMutex instance_lock;

namespace {

struct GstCacheWatch
{
  GWeakRef element;
  GObject *key; /* compared only */
  GstCacheNoticeFunc func;
};

} // namespace

G_DEFINE_TYPE_WITH_CODE (GstCache, gst_cache, G_TYPE_OBJECT,
    if (gst_cache_debug == NULL)
      GST_DEBUG_CATEGORY_INIT (gst_cache_debug, "cache", 0, "buffer cache"));

static void gst_cache_dispose (GObject *object);
static void gst_cache_finalize (GObject *object);
static void gst_cache_set_property (GObject *object, guint prop_id,
    const GValue *value, GParamSpec *pspec);
static void gst_cache_get_property (GObject *object, guint prop_id,
    GValue *value, GParamSpec *pspec);
static guint gst_cache_get_size (GstCache *self);
static guint gst_cache_get_usage_bytes (GstCache *self);
static void removed_format (gpointer data);
static void gst_cache_set_directory (GstCache *self, const gchar *directory);

/* ----- size accounting ----- */

void
gst_cache_log_size (GstCache *self, guint size)
{
  // Every change of the total is reported under one function name, so
  // "add_size" in a debug log shows the whole history of the size.
#ifndef GST_DISABLE_GST_DEBUG
  if (gst_debug_category_get_threshold (gst_cache_debug) >= GST_LEVEL_DEBUG)
    gst_debug_log (gst_cache_debug, GST_LEVEL_DEBUG, __FILE__, "add_size",
        __LINE__, G_OBJECT (self), "size %u", size);
#endif
}

void
gst_cache_count_size (GstCache *self, gint amount)
{
  // Unsigned wrap-around turns the signed amount into the right sum.
  guint size = gstcache::atomic_add (&self->size, amount) + (guint) amount;
  gst_cache_log_size (self, size);
}

gboolean
add_size (GstCache *self, gint amount)
{
  if (amount >= 0)
    return prune_and_add_size (self, (guint) amount);
  gst_cache_count_size (self, amount);
  // Trimming gives bytes back that a waiting pass may be waiting for.
  gst_cache_notify_returned (self);
  return TRUE;
}

void
gst_cache_notify_returned (GstCache *self)
{
  // Every hand-out return comes here, from many reader threads at once:
  // without a sleeping pass it costs two atomic operations and no lock.
  // A pass counts itself as a waiter before it reads the sequence (both
  // sequentially consistent), so either it sees this change before it
  // sleeps, or this sees it counted and wakes it under the lock.
  gstcache::atomic_inc (&self->return_seq);
  if (gstcache::atomic_get (&self->return_waiters) > 0) {
    MutexLock guard (&self->return_lock, MutexLock::Sleep ());
    g_cond_broadcast (&self->return_cond);
  }
}

void
gst_cache_interrupt_allocations (GstCache *self, gboolean interrupt)
{
  g_return_if_fail (GST_IS_CACHE (self));
  MutexLock guard (&self->return_lock, MutexLock::Sleep ());
  if (interrupt) {
    self->interrupts++;
    gstcache::atomic_inc (&self->interrupt_seq);
    // Wakes waiting passes like a return does, those that wait for readers
    // too; they see the interruption.
    gstcache::atomic_inc (&self->return_seq);
    gstcache::atomic_inc (&self->behind_seq);
    g_cond_broadcast (&self->return_cond);
  } else if (self->interrupts > 0) {
    self->interrupts--;
  }
}

void
gst_cache_warn_limited (GstCacheWarningLimit *limit, const gchar *format, ...)
{
  static GMutex limit_lock;
  const gint64 now = g_get_monotonic_time ();
  guint count = 0;
  {
    MutexLock guard (&limit_lock);
    if (limit->reported) {
      limit->suppressed++;
      if (now - limit->last_report < G_TIME_SPAN_SECOND)
        return;
      count = limit->suppressed;
    }
    limit->reported = TRUE;
    limit->suppressed = 0;
    limit->last_report = now;
  }

  va_list args;
  va_start (args, format);
  g_autofree gchar *message = g_strdup_vprintf (format, args);
  va_end (args);
  if (count == 0)
    g_log (NULL, G_LOG_LEVEL_WARNING, "%s", message);
  else
    g_log (NULL, G_LOG_LEVEL_WARNING, "%s (%u times since the last report)",
        message, count);
}

/* ----- the cache object ----- */

static void
gst_cache_class_init (GstCacheClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);

  gobject_class->dispose = gst_cache_dispose;
  gobject_class->finalize = gst_cache_finalize;
  gobject_class->set_property = gst_cache_set_property;
  gobject_class->get_property = gst_cache_get_property;

  const GParamFlags flags = (GParamFlags) (G_PARAM_READWRITE |
      GST_PARAM_MUTABLE_PLAYING | G_PARAM_STATIC_STRINGS);
  properties[PROP_MAX_SIZE] = g_param_spec_uint ("max-size", "max-size",
      "Maximum size", 0, G_MAXUINT, GST_CACHE_DEFAULT_MAX_SIZE, flags);
  properties[PROP_THRESHOLD] = g_param_spec_uint ("threshold", "threshold",
      "Size threshold when buffer pruning begins", 0, G_MAXUINT,
      GST_CACHE_DEFAULT_THRESHOLD, flags);
  // A directory that cannot hold a backing file is refused, and nothing
  // changed is notified.
  properties[PROP_DIRECTORY] = g_param_spec_string ("directory", "directory",
      "Directory to save mmaped buffers in", GST_CACHE_DEFAULT_DIRECTORY,
      (GParamFlags) (flags | G_PARAM_EXPLICIT_NOTIFY));
  const GParamFlags read_only = (GParamFlags) (G_PARAM_READABLE |
      G_PARAM_STATIC_STRINGS);
  properties[PROP_SIZE] = g_param_spec_uint ("size", "Size",
      "Bytes of cache memory in use now, stored or being filled", 0, G_MAXUINT,
      0, read_only);
  properties[PROP_USAGE_BYTES] = g_param_spec_uint ("usage-bytes",
      "Usage bytes", "Bytes of stored buffers that readers hold now", 0,
      G_MAXUINT, 0, read_only);
  g_object_class_install_properties (gobject_class, N_PROPERTIES, properties);

  signals[SIGNAL_FULL] = g_signal_new ("full", G_TYPE_FROM_CLASS (klass),
      G_SIGNAL_RUN_FIRST, G_STRUCT_OFFSET (GstCacheClass, full), NULL, NULL,
      NULL, G_TYPE_NONE, 0);
  signals[SIGNAL_GET_USAGE_BYTES] = g_signal_new ("get-usage-bytes",
      G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
      G_STRUCT_OFFSET (GstCacheClass, get_usage_bytes), NULL, NULL, NULL,
      G_TYPE_UINT, 0);
  signals[SIGNAL_ENTRY_REMOVED] = g_signal_new ("entry-removed",
      G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_FIRST,
      G_STRUCT_OFFSET (GstCacheClass, entry_removed), NULL, NULL, NULL,
      G_TYPE_NONE, 1, G_TYPE_ULONG);

  klass->put_buffer = gst_cache_put_buffer;
  klass->create_format = gst_cache_create_format;
  klass->get_format = gst_cache_get_format;
  klass->get_prev_buffer = gst_cache_get_prev_buffer;
  klass->get_next_buffer = gst_cache_get_next_buffer;
  klass->get_next_buffer_wait = gst_cache_get_next_buffer_wait;
  klass->get_latest_buffer = gst_cache_get_latest_buffer;
  klass->get_size = gst_cache_get_size;
  klass->get_usage_bytes = gst_cache_get_usage_bytes;

  (void) gst_cache_page_size ();
}

static void
gst_cache_init (GstCache *self)
{
  g_mutex_init (&self->lock);
  g_cond_init (&self->cond);
  g_mutex_init (&self->return_lock);
  g_cond_init (&self->return_cond);
  g_mutex_init (&self->watch_lock);
  self->formats = g_hash_table_new_full (g_direct_hash, g_direct_equal, NULL,
      removed_format);
  self->directory = g_strdup (GST_CACHE_DEFAULT_DIRECTORY);
  self->max_size = GST_CACHE_DEFAULT_MAX_SIZE;
  self->threshold = GST_CACHE_DEFAULT_THRESHOLD;
  self->size = 0;
  self->full_wait = GST_CACHE_DEFAULT_FULL_WAIT;
  gst_cache_prune_index_init (self);
}

/* ----- what the allocator asks of the cache ----- */

static void
memory_make_owner (void)
{
  g_object_unref (gst_cache_get_instance ());
}

static gchar *
memory_directory (gpointer owner)
{
  gchar *directory = NULL;
  g_object_get (owner, "directory", &directory, NULL);
  return directory;
}

static gboolean
memory_count (gpointer owner, gint amount)
{
  return add_size ((GstCache *) owner, amount);
}

static void
memory_uncount (gpointer owner, guint bytes)
{
  gst_cache_count_size ((GstCache *) owner, -(gint) bytes);
  gst_cache_notify_returned ((GstCache *) owner);
}

static gboolean
memory_make_room (gpointer owner, guint bytes)
{
  return gst_cache_prune_for_space ((GstCache *) owner, bytes);
}

static guint
memory_size (gpointer owner)
{
  return gstcache::atomic_get (&((GstCache *) owner)->size);
}

static void
memory_hand_out_returned (gpointer format, GstMemory *block, guint maxsize)
{
  gst_cache_hand_out_returned ((GstCacheFormat *) format, block, maxsize);
}

static void
memory_charge_returned (gpointer share, guint bytes)
{
  gst_cache_reader_share_returned ((GstCacheReaderShare *) share, bytes);
}

static const GstCacheMemoryHooks memory_hooks = {
  memory_make_owner,
  memory_directory,
  memory_count,
  memory_uncount,
  memory_make_room,
  memory_size,
  memory_hand_out_returned,
  memory_charge_returned,
};

GstCache *
gst_cache_get_instance (void)
{
  MutexLock guard (&instance_lock);
  if (cache_instance == NULL) {
    gstcache::atomic_set (&cache_instance,
        GST_CACHE (g_object_new (GST_TYPE_CACHE, NULL)));
    // New cache memory counts in the new instance from now on.
    gst_cache_memory_set_owner (&memory_hooks, cache_instance,
        cache_instance->max_size);
  }
  // The first reference belongs to cache_instance and is never released.
  return GST_CACHE (g_object_ref (cache_instance));
}

GstCache *
gst_cache_peek_instance (void)
{
  return (GstCache *) gstcache::atomic_get (&cache_instance);
}

static void
gst_cache_dispose (GObject *object)
{
  GstCache *self = GST_CACHE (object);

  if (self->allocator) {
    gst_object_unref (self->allocator);
    self->allocator = NULL;
  }
  if (self->formats) {
    gst_cache_prune_index_remove_all (self);
    // Runs removed_format for every remaining format: one "entry-removed"
    // per key, emitted without the cache lock.
    g_hash_table_destroy (self->formats);
    self->formats = NULL;
  }
  {
    MutexLock guard (&instance_lock);
    if (cache_instance == self) {
      gstcache::atomic_set (&cache_instance, NULL);
      gst_cache_memory_set_owner (&memory_hooks, NULL, 0);
      GST_DEBUG ("disposed cache_instance");
    }
  }
  G_OBJECT_CLASS (gst_cache_parent_class)->dispose (object);
}

static void
gst_cache_finalize (GObject *object)
{
  GstCache *self = GST_CACHE (object);

  g_free (self->directory);
  gst_cache_prune_index_free (self);
  g_cond_clear (&self->cond);
  g_mutex_clear (&self->lock);
  g_cond_clear (&self->return_cond);
  g_mutex_clear (&self->return_lock);
  for (GSList *l = self->watchers; l; l = l->next) {
    GstCacheWatch *watch = (GstCacheWatch *) l->data;
    g_weak_ref_clear (&watch->element);
    g_free (watch);
  }
  g_slist_free (self->watchers);
  g_mutex_clear (&self->watch_lock);
  G_OBJECT_CLASS (gst_cache_parent_class)->finalize (object);
}

static void
gst_cache_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  g_return_if_fail (GST_IS_CACHE (object));
  GstCache *self = GST_CACHE (object);

  switch (prop_id) {
    case PROP_MAX_SIZE: {
      // Atomic: the pruning pass of any allocating thread reads it.
      const guint max_size = g_value_get_uint (value);
      gstcache::atomic_set (&self->max_size, max_size);
      // A lowered limit takes effect before the setter returns, as far as
      // readers let it; the setter never waits for them.
      gst_cache_prune_now (self);
      if (self == gst_cache_peek_instance ())
        gst_cache_memory_set_max_size (max_size);
      GST_DEBUG_OBJECT (self, "set new max_size %u", max_size);
      // A launch line's 4294967296 arrives here as 0, without a word from
      // the parser.
      if (max_size == 0) {
        gst_cache_tell_watchers (self, GST_CACHE_NOTICE_TOO_SMALL,
            "The cache's max-size is 0: it cannot hold any buffer",
            "max-size 0 (a value of 4294967296 or more wraps to 0)");
      }
      break;
    }
    case PROP_THRESHOLD:
      self->threshold = g_value_get_uint (value);
      GST_DEBUG_OBJECT (self, "set new threshold %u", self->threshold);
      break;
    case PROP_DIRECTORY:
      gst_cache_set_directory (self, g_value_get_string (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_cache_set_directory (GstCache *self, const gchar *directory)
{
  if (gst_cache_memory_opens_files ()) {
    if (directory == NULL) {
      g_return_if_fail_warning (G_LOG_DOMAIN, "gst_cache_set_directory",
          "directory != NULL");
      return;
    }
    g_autofree gchar *error = NULL;
    if (!gst_cache_memory_set_directory (directory, &error)) {
      // The file in use stays, and so does the directory it lies in.
      GST_ERROR_OBJECT (self, "refusing directory '%s': %s", directory, error);
      g_autofree gchar *message =
          g_strdup_printf ("Cannot keep the cache in '%s', it stays in '%s'",
              directory, self->directory ? self->directory : "(none)");
      gst_cache_tell_watchers (self, GST_CACHE_NOTICE_DIRECTORY_REFUSED,
          message, error);
      return;
    }
  }
  g_free (self->directory);
  self->directory = g_strdup (directory);
  g_object_notify_by_pspec (G_OBJECT (self), properties[PROP_DIRECTORY]);
}

void
gst_cache_watch (GstCache *self, GObject *element, GstCacheNoticeFunc func)
{
  g_return_if_fail (GST_IS_CACHE (self));
  GstCacheWatch *watch = g_new0 (GstCacheWatch, 1);
  g_weak_ref_init (&watch->element, element);
  watch->key = element;
  watch->func = func;
  MutexLock guard (&self->watch_lock, MutexLock::Sleep ());
  self->watchers = g_slist_prepend (self->watchers, watch);
}

void
gst_cache_unwatch (GstCache *self, GObject *element)
{
  g_return_if_fail (GST_IS_CACHE (self));
  GstCacheWatch *found = NULL;
  {
    MutexLock guard (&self->watch_lock, MutexLock::Sleep ());
    for (GSList *l = self->watchers; l; l = l->next) {
      GstCacheWatch *watch = (GstCacheWatch *) l->data;
      if (watch->key == element) {
        found = watch;
        self->watchers = g_slist_delete_link (self->watchers, l);
        break;
      }
    }
  }
  if (found) {
    g_weak_ref_clear (&found->element);
    g_free (found);
  }
}

void
gst_cache_tell_watchers (GstCache *self, GstCacheNotice notice,
    const gchar *message, const gchar *debug)
{
  // Strong references taken under the lock, the calls made without it: a
  // bus handler may well set the cache's properties again.
  GPtrArray *told = g_ptr_array_new_full (4, g_object_unref);
  std::vector<GstCacheNoticeFunc> funcs;
  {
    MutexLock guard (&self->watch_lock, MutexLock::Sleep ());
    for (GSList *l = self->watchers; l; l = l->next) {
      GstCacheWatch *watch = (GstCacheWatch *) l->data;
      GObject *element = (GObject *) g_weak_ref_get (&watch->element);
      if (element == NULL)
        continue;
      g_ptr_array_add (told, element);
      funcs.push_back (watch->func);
    }
  }
  for (guint i = 0; i < told->len; i++)
    funcs[i]((GObject *) g_ptr_array_index (told, i), notice, message, debug);
  g_ptr_array_unref (told);
}

static void
gst_cache_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  g_return_if_fail (GST_IS_CACHE (object));
  GstCache *self = GST_CACHE (object);

  switch (prop_id) {
    case PROP_MAX_SIZE:
      g_value_set_uint (value, gstcache::atomic_get (&self->max_size));
      break;
    case PROP_THRESHOLD:
      g_value_set_uint (value, self->threshold);
      break;
    case PROP_DIRECTORY:
      g_value_set_string (value, self->directory);
      break;
    case PROP_SIZE:
      g_value_set_uint (value, gstcache::atomic_get (&self->size));
      break;
    case PROP_USAGE_BYTES:
      g_value_set_uint (value, gstcache::atomic_get (&self->usage_bytes));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static guint
gst_cache_get_size (GstCache *self)
{
  return gstcache::atomic_get (&self->size);
}

static guint
gst_cache_get_usage_bytes (GstCache *self)
{
  return gstcache::atomic_get (&self->usage_bytes);
}

/* ----- formats ----- */

namespace {

/* A change of a format's caps: they hold for the buffers stored after the
 * buffer at time `after` (for every buffer with from_start). */
struct CapsChange
{
  GstClockTime after;
  gboolean from_start;
  GstCaps *caps;
};

void
caps_change_free (gpointer data)
{
  CapsChange *change = (CapsChange *) data;
  gst_caps_unref (change->caps);
  g_free (change);
}

} // namespace

static void
gst_cache_format_free (GstCacheFormat *format)
{
  GST_DEBUG ("freeing format with key %lu", format->key);

  gst_caps_replace (&format->caps, NULL);
  g_queue_clear_full (&format->caps_changes, caps_change_free);
  if (format->tags)
    gst_tag_list_unref (format->tags);
  g_clear_error (&format->error);

  // Nobody else can reach the format any more; the lock is taken only
  // because the removal expects it held.
  {
    MutexLock guard (&format->lock);
    format->search_hint = 0;
    while (format->ring_len > 0)
      gst_cache_format_remove_unlocked (format,
          gst_cache_format_unlink_unlocked (format,
              gst_cache_format_first (format)));
    gst_cache_format_ring_free (format);
  }

  g_mutex_clear (&format->lock);
  g_free (format);
}

GstCacheFormat *
gst_cache_format_ref (GstCacheFormat *format)
{
  g_return_val_if_fail (format != NULL, NULL);
  g_return_val_if_fail (GST_CACHE_FORMAT_REFCOUNT_VALUE (format) > 0, NULL);

  GST_DEBUG ("reffing format with key %lu", format->key);
  // The first reference beside the table's makes it a used format, which
  // pruning takes after the unused ones.
  if (gstcache::atomic_add (&format->refcount, 1) == 1)
    gst_cache_prune_index_update (format);
  return format;
}

void
gst_cache_format_unref (GstCacheFormat *format)
{
  g_return_if_fail (format != NULL);
  g_return_if_fail (GST_CACHE_FORMAT_REFCOUNT_VALUE (format) > 0);

  GST_DEBUG ("unreffing format with key %lu", format->key);
  // Told while this reference still keeps the format alive: once dropped,
  // the table's may be the only one, and it may go at any moment.
  if (GST_CACHE_FORMAT_REFCOUNT_VALUE (format) == 2)
    gst_cache_prune_index_update_before_unref (format);
  if (gstcache::atomic_dec_and_test (&format->refcount))
    gst_cache_format_free (format);
}

static void
removed_format (gpointer data)
{
  GstCacheFormat *format = (GstCacheFormat *) data;

  // Already out of the pruning order when it was stolen from the table; not
  // yet when the table drops it itself.
  gst_cache_prune_index_remove (format);
  GST_DEBUG_OBJECT (format->cache, "emitting entry-removed signal for key %lu",
      format->key);
  // create_format and pruning take formats out of the table under the
  // cache lock but emit only after releasing it (gst_cache_emit_removed);
  // this runs directly only when the table itself is destroyed, unlocked.
  g_signal_emit (format->cache, signals[SIGNAL_ENTRY_REMOVED], 0, format->key);
  GST_DEBUG_OBJECT (format->cache, "entry-removed signal done");
  gst_cache_format_unref (format);
}

void
gst_cache_steal_format_unlocked (GstCache *self, GstCacheFormat *format,
    GPtrArray **removed)
{
  if (!g_hash_table_steal (self->formats, GSIZE_TO_POINTER (format->key)))
    return;
  gst_cache_prune_index_remove (format);
  if (*removed == NULL)
    *removed = g_ptr_array_new ();
  g_ptr_array_add (*removed, format);
}

void
gst_cache_emit_removed (GPtrArray **removed)
{
  if (*removed == NULL)
    return;
  // Each format keeps the table's reference until its signal is done, so a
  // handler sees the record of a key that has just gone.
  for (guint i = 0; i < (*removed)->len; i++)
    removed_format (g_ptr_array_index (*removed, i));
  g_ptr_array_free (*removed, TRUE);
  *removed = NULL;
}

// The lines apart that the writers' and the readers' counts keep (see the
// structs): a field added between them must not bring them closer.
static_assert (offsetof (GstCache, usage_bytes) - offsetof (GstCache, size) >=
        64,
    "the readers' usage_bytes shares a cache line with the writers' size");
static_assert (offsetof (GstCache, size) - offsetof (GstCache, threshold) >= 64,
    "the writers' size shares a cache line with the cache lock");
static_assert (offsetof (GstCache, return_waiters) -
            offsetof (GstCache, return_seq) >=
        64,
    "the readers' return_seq shares a cache line with what follows it");
static_assert (offsetof (GstCacheFormat, n_waiters) -
            offsetof (GstCacheFormat, prune_pos) >=
        64,
    "the sequence readers poll shares a line with its writer's fields");
static_assert (offsetof (GstCacheFormat, refcount) -
            offsetof (GstCacheFormat, wake_seq) >=
        64 - sizeof (guint),
    "the sequence readers poll shares a line with their counts");
static_assert (sizeof (GstCacheFormat) -
            offsetof (GstCacheFormat, held_bytes) >=
        64 - sizeof (gint),
    "the readers' counts of a format share a line with what follows it");

static GstCacheFormat *
gst_cache_format_new (GstCache *self, gulong key)
{
  GstCacheFormat *format = g_new0 (GstCacheFormat, 1);
  format->refcount = 1;
  g_mutex_init (&format->lock);
  format->cache = self;
  format->key = key;
  format->first_pos = 1;
  return format;
}

struct UnusedMin
{
  GstCacheFormat *format;
  guint n_buffers; /* of format, read under its lock */
  guint n_unused;
};

static void
unused_min_func (gpointer, gpointer value, gpointer user_data)
{
  GstCacheFormat *format = (GstCacheFormat *) value;
  UnusedMin *unused_min = (UnusedMin *) user_data;

  if (GST_CACHE_FORMAT_REFCOUNT_VALUE (format) != 1)
    return;
  unused_min->n_unused++;

  guint n_buffers;
  {
    MutexLock guard (&format->lock);
    n_buffers = format->n_buffers;
  }
  // The first unused format visited wins ties.
  if (unused_min->format == NULL || n_buffers < unused_min->n_buffers) {
    unused_min->format = format;
    unused_min->n_buffers = n_buffers;
  }
}

GstCacheFormat *
gst_cache_create_format (GstCache *self, gulong key)
{
  g_assert (self);

  GstCacheFormat *format;
  GPtrArray *removed = NULL;
  {
    MutexLock guard (&self->lock, MutexLock::Sleep ());
    gpointer hkey = GSIZE_TO_POINTER (key);
    format = (GstCacheFormat *) g_hash_table_lookup (self->formats, hkey);
    if (format)
      return gst_cache_format_ref (format);

    if (g_hash_table_size (self->formats) >= GST_CACHE_MAX_FORMATS) {
      GST_DEBUG_OBJECT (self, "more than %d formats exists",
          GST_CACHE_MAX_FORMATS);
      UnusedMin unused_min = { NULL, 0, 0 };
      g_hash_table_foreach (self->formats, unused_min_func, &unused_min);
      if (unused_min.n_unused >= GST_CACHE_MAX_FORMATS) {
        GST_DEBUG_OBJECT (self,
            "removing the unused format with the least number of buffers");
        g_assert (unused_min.format != NULL);
        // Its "entry-removed" follows once the cache lock is released.
        gst_cache_steal_format_unlocked (self, unused_min.format, &removed);
      }
    }

    format = gst_cache_format_new (self, key);
    g_hash_table_insert (self->formats, hkey, format);
    gst_cache_prune_index_add (format);
    g_cond_broadcast (&self->cond);
    gst_cache_format_ref (format);
  }

  gst_cache_emit_removed (&removed);
  return format;
}

GstCacheFormat *
gst_cache_get_format (GstCache *self, gulong key, gboolean *wakeup)
{
  g_assert (self);
  g_assert (key);

  GST_DEBUG_OBJECT (self, "get format for key %lu", key);
  MutexLock guard (&self->lock, MutexLock::Sleep ());
  gpointer hkey = GSIZE_TO_POINTER (key);

  if (wakeup == NULL) {
    GstCacheFormat *format =
        (GstCacheFormat *) g_hash_table_lookup (self->formats, hkey);
    if (format) {
      GST_DEBUG_OBJECT (self, "got format for key %lu", key);
      return gst_cache_format_ref (format);
    }
    GST_DEBUG_OBJECT (self, "not waiting for new format for key %lu", key);
    return NULL;
  }

  for (;;) {
    // Read under the lock that new_format_wakeup sets it with; a format's
    // wakeup sets it under another one, so the read is atomic too.
    if (gstcache::atomic_get (wakeup)) {
      GST_DEBUG_OBJECT (self,
          "interrupted while waiting for format for key %lu", key);
      return NULL;
    }
    GstCacheFormat *format =
        (GstCacheFormat *) g_hash_table_lookup (self->formats, hkey);
    if (format) {
      GST_DEBUG_OBJECT (self, "got format for key %lu", key);
      return gst_cache_format_ref (format);
    }
    GST_DEBUG_OBJECT (self, "waiting for new format for key %lu", key);
    g_cond_wait (&self->cond, &self->lock);
  }
}

void
gst_cache_format_set_caps (GstCacheFormat *format, GstCaps *caps)
{
  g_return_if_fail (format != NULL);
  MutexLock guard (&format->lock);
  // Numbered across all formats, so that a reader that compares numbers
  // never takes a new format's first caps for an old one's.
  static guint caps_changes_made;
  gstcache::atomic_set (&format->caps_seq,
      gstcache::atomic_add (&caps_changes_made, 1) + 1);
  gst_caps_replace (&format->caps, caps);
  if (caps == NULL)
    return;

  GstBuffer *first = gst_cache_format_oldest (format);
  gboolean empty = first == NULL;
  GstClockTime after = empty
      ? 0
      : gstcache::buffer_time (gst_cache_format_newest (format));

  CapsChange *last = (CapsChange *) g_queue_peek_tail (&format->caps_changes);
  if (last && last->from_start == empty && (empty || last->after == after)) {
    // Nothing was stored under the caps it replaces.
    gst_caps_replace (&last->caps, caps);
    return;
  }
  CapsChange *change = g_new (CapsChange, 1);
  change->after = after;
  change->from_start = empty;
  change->caps = gst_caps_ref (caps);
  g_queue_push_tail (&format->caps_changes, change);

  // A change that the next one follows before the oldest stored buffer
  // holds for no stored buffer.
  if (empty)
    return;
  GstClockTime oldest = gstcache::buffer_time (first);
  while (format->caps_changes.length > 1) {
    CapsChange *next = (CapsChange *) g_queue_peek_nth (&format->caps_changes,
        1);
    if (next->from_start || next->after >= oldest)
      break;
    caps_change_free (g_queue_pop_head (&format->caps_changes));
  }
}

GstCaps *
gst_cache_format_get_caps (GstCacheFormat *format)
{
  g_return_val_if_fail (format != NULL, NULL);
  MutexLock guard (&format->lock);
  return format->caps ? gst_caps_ref (format->caps) : NULL;
}

GstCaps *
gst_cache_format_get_caps_at (GstCacheFormat *format, GstClockTime time)
{
  return gst_cache_format_get_caps_at_full (format, time, NULL, NULL);
}

GstCaps *
gst_cache_format_get_caps_at_full (GstCacheFormat *format, GstClockTime time,
    guint *caps_seq, gboolean *newest)
{
  g_return_val_if_fail (format != NULL, NULL);
  MutexLock guard (&format->lock);
  if (caps_seq)
    *caps_seq = format->caps_seq;
  if (newest)
    *newest = TRUE;
  for (GList *l = format->caps_changes.tail; l; l = l->prev) {
    CapsChange *change = (CapsChange *) l->data;
    if (change->from_start || change->after < time)
      return gst_caps_ref (change->caps);
    if (newest)
      *newest = FALSE;
  }
  return format->caps ? gst_caps_ref (format->caps) : NULL;
}

void
gst_cache_format_merge_tags (GstCacheFormat *format, const GstTagList *tags)
{
  g_return_if_fail (format != NULL);
  MutexLock guard (&format->lock);
  GstTagList *merged = gst_tag_list_merge (format->tags, tags,
      GST_TAG_MERGE_REPLACE);
  if (format->tags)
    gst_tag_list_unref (format->tags);
  format->tags = merged;
}

GstTagList *
gst_cache_format_get_tags (GstCacheFormat *format)
{
  g_return_val_if_fail (format != NULL, NULL);
  MutexLock guard (&format->lock);
  return format->tags ? gst_tag_list_ref (format->tags) : NULL;
}

void
gst_cache_format_set_error (GstCacheFormat *format, const GError *error)
{
  g_return_if_fail (format != NULL);
  MutexLock guard (&format->lock);

  if (error == NULL) {
    GST_DEBUG ("format %p unsetting error", format);
    g_clear_error (&format->error);
    return;
  }
  if (format->error) {
    // The first error wins; nobody needs waking for a second one.
    GST_DEBUG ("format %p already have an error", format);
    return;
  }
  GST_DEBUG ("format %p has new error: %s", format, error->message);
  format->error = g_error_copy (error);
  gst_cache_format_wake_unlocked (format);
}

// Readers sleep on a sequence number of their own (the wait protocol of
// gstcacheutils.h) rather than in g_cond_wait: a store wakes all of a
// format's readers at once, and g_cond_wait would retake the lock for each
// of them without spinning, so that they would go back to sleep on it one
// after the other, each wake-up a context switch later than the one before.
void
gst_cache_format_wake_unlocked (GstCacheFormat *format)
{
  if (gst_cache_format_move_wake_seq_unlocked (format))
    gst_cache_format_wake_sleepers (format);
}

// The number moves and n_waiters is read under the format's lock, which the
// waiter holds while it reads the number and counts itself.
gboolean
gst_cache_format_move_wake_seq_unlocked (GstCacheFormat *format)
{
  gstcache::atomic_inc (&format->wake_seq);
  return format->n_waiters > 0;
}

// A reader that starts to wait after the sequence moved sees the new
// number and does not sleep; one that waits from before is woken here.
void
gst_cache_format_wake_sleepers (GstCacheFormat *format)
{
  gstcache::wake_all (&format->wake_seq);
}

namespace {

// How long a reader polls for the next store before it sleeps. A reader at
// the live edge of a fast stream gets its next buffer within a few
// microseconds: polling that long costs less than the two context switches
// and the writer's wake-up call of a sleep, and the writer then needs no
// call at all. Longer gaps (a paced camera) make the polling back off.
constexpr gint64 kSpinMicroseconds = 10;
// After a poll that saw nothing, the next 2^n - 1 waits of the same thread
// sleep at once, n growing with every miss up to this.
constexpr guint kMaxSpinBackoff = 6;

// Per reader thread (each reader waits in its own streaming thread).
thread_local guint spin_misses;
thread_local guint spin_skips;

// Polls for the next wake without the format's lock, unless the last polls
// of this thread missed; TRUE when the sequence moved from seen.
bool
gst_cache_format_poll (GstCacheFormat *format, guint seen)
{
  if (spin_skips > 0) {
    spin_skips--;
    return false;
  }
  bool moved;
  {
    gstcache::MutexUnlock unlocked (&format->lock);
    moved = gstcache::poll_for_change (&format->wake_seq, seen,
        kSpinMicroseconds);
  }
  if (moved || gstcache::atomic_get (&format->wake_seq) != seen) {
    spin_misses = 0;
    return true;
  }
  spin_misses = MIN (spin_misses + 1, kMaxSpinBackoff);
  spin_skips = (1u << spin_misses) - 1;
  return false;
}

} // namespace

void
gst_cache_format_wait_unlocked (GstCacheFormat *format)
{
  // Read under the lock: a wake-up after the lock is released changes it,
  // and the kernel then returns at once.
  const guint seen = gstcache::atomic_get (&format->wake_seq);
  if (gst_cache_format_poll (format, seen))
    return;
  // Counted only now: a store wakes (with a system call) only readers that
  // really sleep, never one that polls.
  format->n_waiters++;
  {
    gstcache::MutexUnlock unlocked (&format->lock);
    gstcache::wait_for_change (&format->wake_seq, seen);
  }
  format->n_waiters--;
}

GError *
gst_cache_format_get_error (GstCacheFormat *format)
{
  g_return_val_if_fail (format != NULL, NULL);
  MutexLock guard (&format->lock);
  return format->error ? g_error_copy (format->error) : NULL;
}

void
gst_cache_format_set_eos (GstCacheFormat *format, gboolean eos)
{
  g_return_if_fail (format != NULL);
  MutexLock guard (&format->lock);
  format->eos = eos;
  gst_cache_format_wake_unlocked (format);
}

gboolean
gst_cache_format_is_eos (GstCacheFormat *format)
{
  g_return_val_if_fail (format != NULL, FALSE);
  MutexLock guard (&format->lock);
  return format->eos;
}

void
gst_cache_new_format_wakeup (GstCache *self, gboolean *wakeup)
{
  g_assert (self);
  g_assert (wakeup);
  MutexLock guard (&self->lock, MutexLock::Sleep ());
  // Atomic: the flag's owner clears it under a lock of its own.
  gstcache::atomic_set (wakeup, TRUE);
  g_cond_broadcast (&self->cond);
}

void
gst_cache_format_new_buffer_wakeup (GstCacheFormat *format, gboolean *wakeup)
{
  g_assert (format);
  g_assert (wakeup);
  MutexLock guard (&format->lock);
  // Atomic: the flag's owner clears it under a lock of its own.
  gstcache::atomic_set (wakeup, TRUE);
  gst_cache_format_wake_unlocked (format);
}
