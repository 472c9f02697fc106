// SPDX-License-Identifier: LicenseRef-Proprietary
// The cache is a plain GObject, not a GstObject, so GstChildProxy's default
// lookup by object name cannot find it: name and index lookups are answered
// here. The child is fetched through the element's own "cache" property,
// which keeps this code free of either element's instance layout.
#include "gstcachechildproxy.h"

#include <string.h>

#define CACHE_CHILD_NAME "cache"

static GObject *
get_cache (GstChildProxy *parent)
{
  GObject *cache = NULL;
  g_object_get (parent, CACHE_CHILD_NAME, &cache, NULL);
  return cache; /* the new reference that the interface hands out */
}

static GObject *
gst_cache_child_proxy_get_child_by_name (GstChildProxy *parent,
    const gchar *name)
{
  if (name == NULL || strcmp (name, CACHE_CHILD_NAME) != 0)
    return NULL;
  return get_cache (parent);
}

static GObject *
gst_cache_child_proxy_get_child_by_index (GstChildProxy *parent, guint index)
{
  return index == 0 ? get_cache (parent) : NULL;
}

static guint
gst_cache_child_proxy_get_children_count (GstChildProxy *)
{
  return 1;
}

void
gst_cache_child_proxy_init (gpointer g_iface, gpointer)
{
  GstChildProxyInterface *iface = (GstChildProxyInterface *) g_iface;

  iface->get_child_by_name = gst_cache_child_proxy_get_child_by_name;
  iface->get_child_by_index = gst_cache_child_proxy_get_child_by_index;
  iface->get_children_count = gst_cache_child_proxy_get_children_count;
}
