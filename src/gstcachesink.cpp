// cachesink (placeholder until the element lands).
#include "gstcachesink.h"

G_DEFINE_TYPE (GstCacheSink, gst_cache_sink, GST_TYPE_BASE_SINK)

static void
gst_cache_sink_class_init (GstCacheSinkClass *klass)
{
  static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
      GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
  gst_element_class_add_static_pad_template (GST_ELEMENT_CLASS (klass),
      &sink_template);
  gst_element_class_set_static_metadata (GST_ELEMENT_CLASS (klass),
      "Cache Sink", "Sink/Cache", "Write stream to a cache", "gstcache");
}

static void
gst_cache_sink_init (GstCacheSink *)
{
}
