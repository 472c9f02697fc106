// SPDX-License-Identifier: LicenseRef-Proprietary
// Both elements show the shared cache object as their one child, "cache",
// so that launch descriptions and GstChildProxy users can configure it:
// "cachesink cache::max-size=64000000 cache::directory=/dev/shm".
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

/* Interface initialisation for GST_TYPE_CHILD_PROXY on an element that has
 * a readable object property "cache"; pass it to G_IMPLEMENT_INTERFACE. */
void gst_cache_child_proxy_init (gpointer g_iface, gpointer iface_data);

G_END_DECLS
