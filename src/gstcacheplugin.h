// SPDX-License-Identifier: LicenseRef-Proprietary
// What a host program needs to register the "cache" plugin statically.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Registers the plugin with GStreamer; call it once after gst_init(). */
void gst_plugin_cache_register (void);

G_END_DECLS
