// SPDX-License-Identifier: LicenseRef-Proprietary
// The plugin entry: one descriptor serves both ways of loading the plugin,
// statically from a host program (gst_plugin_cache_register) and
// dynamically from GST_PLUGIN_PATH (gst_plugin_cache_get_desc).
#include "gstcacheplugin.h"
#include "gstcacheplugin-private.h"

#include "gstcache.h"
#include "gstcachememory.h"

void
gst_cache_element_init (GstPlugin *)
{
  // The type of both elements' child "cache", documented with the plugin.
  gst_type_mark_as_plugin_api (GST_TYPE_CACHE, (GstPluginAPIFlags) 0);
  // The cache instance comes first: the allocator counts its blocks in it.
  // The allocator guards itself against a second registration.
  g_object_unref (gst_cache_get_instance ());
  gst_cache_allocator_register ();
}

static gboolean
plugin_init (GstPlugin *plugin)
{
  // The plugin fails as a whole when one of its elements does not register.
  return GST_ELEMENT_REGISTER (cachesrc, plugin) &&
      GST_ELEMENT_REGISTER (cachesink, plugin);
}

GST_PLUGIN_DEFINE (1, 18, cache, "seekable data cache", plugin_init, "0.0.0",
    "Proprietary", "gstcache", "gstcache")
