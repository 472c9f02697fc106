// SPDX-License-Identifier: LicenseRef-Proprietary
// Helper process of the space tests: sets the cache's "directory" before
// the plugin registers (so that the allocator starts without a backing file
// when it names a missing directory), runs a small writing pipeline, then
// sets a working directory and runs it again. Prints one line per run:
//   <run>: error: <message>    or    <run>: eos, <n> stored
#include "gstcache.h"
#include "gstcacheplugin.h"

#include <stdio.h>

static void
run (const char *name, GstCache *cache)
{
  GError *error = NULL;
  GstElement *pipeline = gst_parse_launch (
      "fakesrc num-buffers=5 sizetype=fixed sizemax=100 filltype=zero "
      "datarate=1000 ! cachesink key=3",
      &error);
  if (pipeline == NULL) {
    printf ("%s: launch failed: %s\n", name, error->message);
    g_error_free (error);
    return;
  }
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, 20 * GST_SECOND,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (msg == NULL) {
    printf ("%s: timeout\n", name);
  } else if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
    gst_message_parse_error (msg, &error, NULL);
    printf ("%s: error: %s\n", name, error->message);
    g_error_free (error);
  } else {
    GstCacheFormat *format = GST_CACHE_GET_CLASS (cache)->get_format (cache, 3,
        NULL);
    guint n = 0;
    if (format) {
      g_mutex_lock (&format->lock);
      n = format->n_buffers;
      g_mutex_unlock (&format->lock);
      gst_cache_format_unref (format);
    }
    printf ("%s: eos, %u stored\n", name, n);
  }
  if (msg)
    gst_message_unref (msg);
  gst_object_unref (bus);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
}

int
main (int argc, char **argv)
{
  if (argc != 3) {
    fprintf (stderr, "usage: %s BAD-DIRECTORY GOOD-DIRECTORY\n", argv[0]);
    return 2;
  }
  gst_init (NULL, NULL);
  GstCache *cache = gst_cache_get_instance ();
  g_object_set (cache, "directory", argv[1], NULL);
  gst_plugin_cache_register ();
  run ("first", cache);
  g_object_set (cache, "directory", argv[2], NULL);
  run ("second", cache);
  g_object_unref (cache);
  fflush (stdout);
  return 0;
}
