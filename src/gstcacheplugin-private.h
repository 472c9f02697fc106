// SPDX-License-Identifier: LicenseRef-Proprietary
// The plugin's elements, each of which registers on its own: plugin_init
// registers both, and a program or test may register one of them without
// the plugin, with GST_ELEMENT_REGISTER (cachesink, NULL).
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

/* What every element's registration runs first: the "CacheMemory"
 * allocator, and with it the cache instance, on which both elements rely,
 * and the mark of the cache's type as plugin API. Calls after the first
 * change nothing. */
void gst_cache_element_init (GstPlugin *plugin);

GST_ELEMENT_REGISTER_DECLARE (cachesrc);
GST_ELEMENT_REGISTER_DECLARE (cachesink);

G_END_DECLS
