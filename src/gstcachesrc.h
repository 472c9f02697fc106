// cachesrc: reads a stored stream from the shared cache, seeks into its
// past and follows it live.
#pragma once

#include <gst/gst.h>
#include <gst/base/gstbasesrc.h>

#include "gstcache.h"

G_BEGIN_DECLS

#define GST_TYPE_CACHE_SRC (gst_cache_src_get_type ())
#define GST_CACHE_SRC(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_CACHE_SRC, GstCacheSrc))
#define GST_IS_CACHE_SRC(obj) \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_CACHE_SRC))

typedef struct _GstCacheSrc GstCacheSrc;
typedef struct _GstCacheSrcClass GstCacheSrcClass;

typedef enum
{
  CACHE_SRC_DROP_METHOD_DELTA_UNIT = 0,
  CACHE_SRC_DROP_METHOD_NONE = 2,
} GstCacheSrcDropMethod;

struct _GstCacheSrc
{
  GstBaseSrc parent;

  GstCache *cache;
  gulong key;
  GstCacheFormat *format;
  GstClockTime last_ts;
  GstBuffer *first_buffer;
  gboolean live;
  gboolean seekable;
  gboolean wakeup;
  GstCacheSrcDropMethod drop_method;
  guint64 max_lag_time;
  gboolean key_unit;
  gboolean need_segment;
  GstPadEventFunction pad_event_func;
  gboolean update_stop_only;
  GstSeekFlags seek_flags;
  gboolean tags_sent;
};

struct _GstCacheSrcClass
{
  GstBaseSrcClass parent_class;
};

GType gst_cache_src_get_type (void);

G_END_DECLS
