// SPDX-License-Identifier: LicenseRef-Proprietary
// cachesrc: reads a stored stream from the shared cache, seeks into its
// past and follows it live (element documentation in gstcachesrc.cpp).
//
// A fresh reader starts at the newest stored key unit and follows the
// writer. A seek moves it back into the stored past; it plays the stored
// buffers from there and switches to live following once it has caught up.
#pragma once

#include <gst/gst.h>
#include <gst/base/gstbasesrc.h>

#include "gstcache.h"

G_BEGIN_DECLS

#define GST_TYPE_CACHE_SRC (gst_cache_src_get_type ())
G_DECLARE_FINAL_TYPE (GstCacheSrc, gst_cache_src, GST, CACHE_SRC, GstBaseSrc)

#define GST_TYPE_CACHE_SRC_DROP_METHOD (gst_cache_src_drop_method_get_type ())

typedef enum
{
  CACHE_SRC_DROP_METHOD_DELTA_UNIT = 0,
  CACHE_SRC_DROP_METHOD_NONE = 2,
} GstCacheSrcDropMethod;

GType gst_cache_src_drop_method_get_type (void);

G_END_DECLS
