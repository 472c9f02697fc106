// The "CacheMemory" allocator.
// (placeholder until the allocator module lands)
#include "gstcachememory.h"

void
gst_cache_allocator_register (void)
{
}

gboolean
gst_is_cache_memory (GstMemory *)
{
  return FALSE;
}

gboolean
gst_cache_memory_is_root (GstMemory *)
{
  return FALSE;
}

GstMemory *
gst_cache_memory_clone (GstMemory *)
{
  return NULL;
}

gboolean
gst_cache_memory_resize (GstMemory *)
{
  return FALSE;
}
