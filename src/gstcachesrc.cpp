// cachesrc (placeholder until the element lands).
#include "gstcachesrc.h"

G_DEFINE_TYPE (GstCacheSrc, gst_cache_src, GST_TYPE_BASE_SRC)

static void
gst_cache_src_class_init (GstCacheSrcClass *klass)
{
  static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
      GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
  gst_element_class_add_static_pad_template (GST_ELEMENT_CLASS (klass),
      &src_template);
  gst_element_class_set_static_metadata (GST_ELEMENT_CLASS (klass),
      "Cache Source", "Source/Cache", "Read from arbitrary point in a cache",
      "gstcache");
}

static void
gst_cache_src_init (GstCacheSrc *)
{
}
