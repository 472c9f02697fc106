// cachesink: writes a stream into the shared cache under a key.
#pragma once

#include <gst/gst.h>
#include <gst/base/gstbasesink.h>

#include "gstcache.h"

G_BEGIN_DECLS

#define GST_TYPE_CACHE_SINK (gst_cache_sink_get_type ())
#define GST_CACHE_SINK(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_CACHE_SINK, GstCacheSink))
#define GST_CACHE_SINK_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST ((klass), GST_TYPE_CACHE_SINK, GstCacheSinkClass))
#define GST_IS_CACHE_SINK(obj) \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_CACHE_SINK))
#define GST_CACHE_SINK_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), GST_TYPE_CACHE_SINK, GstCacheSinkClass))

typedef struct _GstCacheSink GstCacheSink;
typedef struct _GstCacheSinkClass GstCacheSinkClass;

struct _GstCacheSinkClass
{
  GstBaseSinkClass parent_class;

  /* signals */
  void (*rendered) (GstCacheSink *sink);
  void (*error) (GstCacheSink *sink);
  void (*set_error) (GstCacheSink *sink, GError *error);
};

GType gst_cache_sink_get_type (void);

G_END_DECLS
