// The pruning pass that keeps the cache within "max-size".
// (placeholder: adds the amount without pruning until the pruning module
// lands)
#include "gstcache-private.h"
#include "gstcacheutils.h"

#define GST_CAT_DEFAULT gst_cache_debug

void
prune_and_add_size (GstCache *self, guint add)
{
  gstcache::MutexLock guard (&self->lock);
  guint size = (guint) g_atomic_int_add ((gint *) &self->size, (gint) add) + add;
  gst_cache_log_size (self, size);
}
