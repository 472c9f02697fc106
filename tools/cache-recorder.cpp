// Host program (placeholder until it lands).
#include <gst/gst.h>
#include "gstcacheplugin.h"

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  gst_plugin_cache_register ();
  return 0;
}
