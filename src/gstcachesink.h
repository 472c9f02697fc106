// SPDX-License-Identifier: LicenseRef-Proprietary
// cachesink: writes a stream into the shared cache under a key.
#pragma once

#include <gst/gst.h>
#include <gst/base/gstbasesink.h>

G_BEGIN_DECLS

#define GST_TYPE_CACHE_SINK (gst_cache_sink_get_type ())
G_DECLARE_FINAL_TYPE (GstCacheSink, gst_cache_sink, GST, CACHE_SINK,
    GstBaseSink)

G_END_DECLS
