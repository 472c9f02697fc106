// The plugin entry: one descriptor serves both ways of loading the plugin,
// statically from a host program (gst_plugin_cache_register) and
// dynamically from GST_PLUGIN_PATH (gst_plugin_cache_get_desc).
#include "gstcacheplugin.h"
#include "gstcacheplugin-private.h"

#include "gstcachememory.h"
#include "gstcachesink.h"
#include "gstcachesrc.h"

static const GstCacheElementEntry elements[] = {
  { "cachesrc", GST_RANK_NONE, gst_cache_src_get_type },
  { "cachesink", GST_RANK_NONE, gst_cache_sink_get_type },
  { NULL, 0, NULL },
};

gboolean
gst_cache_register_elements (GstPlugin *plugin,
    const GstCacheElementEntry *table)
{
  for (const GstCacheElementEntry *e = table; e->name != NULL; e++) {
    if (!gst_element_register (plugin, e->name, e->rank, e->get_type ()))
      return FALSE;
  }
  return TRUE;
}

static gboolean
plugin_init (GstPlugin *plugin)
{
  // The allocator comes first: creating it brings the cache instance into
  // being, and the elements rely on both.
  gst_cache_allocator_register ();
  return gst_cache_register_elements (plugin, elements);
}

GST_PLUGIN_DEFINE (1, 18, cache, "seekable data cache", plugin_init, "0.0.0",
    "Proprietary", "gstcache", "gstcache")
