/* SPDX-License-Identifier: LicenseRef-Proprietary */
/* A host program that links the cache library and registers the plugin
 * statically: a live writer fills the cache, a reader joins later at the
 * newest key frame and follows the stream live, and the program reports
 * what the cache holds.
 *
 * Build against an installed library:
 *   cc cache-host.c -o cache-host $(pkg-config --cflags --libs gstcache)
 * Run:
 *   ./cache-host [SECONDS]
 */
#include <gst/gst.h>
#include <gstcacheplugin.h>

#include <stdlib.h>

static gint frames_read = 0;

static void
on_handoff (GstElement *sink, GstBuffer *buffer, GstPad *pad, gpointer data)
{
  (void) sink;
  (void) buffer;
  (void) pad;
  (void) data;
  g_atomic_int_inc (&frames_read);
}

static void
on_full (GObject *cache, gpointer data)
{
  (void) cache;
  (void) data;
  g_print ("the cache is full of data that readers still hold\n");
}

/* Ends the main loop after the given time or at the first error. */
static gboolean
on_bus_message (GstBus *bus, GstMessage *message, gpointer loop)
{
  (void) bus;
  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR) {
    g_autoptr (GError) error = NULL;
    gst_message_parse_error (message, &error, NULL);
    g_printerr ("error from %s: %s\n", GST_OBJECT_NAME (message->src),
        error->message);
    g_main_loop_quit ((GMainLoop *) loop);
  }
  return G_SOURCE_CONTINUE;
}

static gboolean
quit_loop (gpointer loop)
{
  g_main_loop_quit ((GMainLoop *) loop);
  return G_SOURCE_REMOVE;
}

static gboolean
start_reader (gpointer reader)
{
  g_print ("reader joins\n");
  gst_element_set_state (GST_ELEMENT (reader), GST_STATE_PLAYING);
  return G_SOURCE_REMOVE;
}

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  gst_plugin_cache_register ();

  guint seconds = argc > 1 ? (guint) atoi (argv[1]) : 4;
  if (seconds < 2)
    seconds = 2;

  /* The cache is the child "cache" of either element, so its properties
   * are set in the description like the element's own. */
  g_autoptr (GError) error = NULL;
  g_autoptr (GstElement) writer =
      gst_parse_launch ("videotestsrc is-live=true "
                        "! video/x-raw,width=320,height=240,framerate=30/1 "
                        "! vp8enc deadline=1 keyframe-max-dist=15 "
                        "! cachesink name=store key=7 cache::max-size=8000000",
          &error);
  if (writer == NULL) {
    g_printerr ("writer: %s\n", error->message);
    return 1;
  }
  g_autoptr (GstElement) reader =
      gst_parse_launch ("cachesrc key=7 "
                        "! fakesink name=out signal-handoffs=true",
          &error);
  if (reader == NULL) {
    g_printerr ("reader: %s\n", error->message);
    return 1;
  }

  g_autoptr (GstElement) store = gst_bin_get_by_name (GST_BIN (writer),
      "store");
  g_autoptr (GObject) cache = NULL;
  g_object_get (store, "cache", &cache, NULL);
  g_signal_connect (cache, "full", G_CALLBACK (on_full), NULL);

  g_autoptr (GstElement) out = gst_bin_get_by_name (GST_BIN (reader), "out");
  g_signal_connect (out, "handoff", G_CALLBACK (on_handoff), NULL);

  g_autoptr (GMainLoop) loop = g_main_loop_new (NULL, FALSE);
  g_autoptr (GstBus) writer_bus = gst_element_get_bus (writer);
  g_autoptr (GstBus) reader_bus = gst_element_get_bus (reader);
  gst_bus_add_watch (writer_bus, on_bus_message, loop);
  gst_bus_add_watch (reader_bus, on_bus_message, loop);

  gst_element_set_state (writer, GST_STATE_PLAYING);
  g_timeout_add_seconds (seconds / 2, start_reader, reader);
  g_timeout_add_seconds (seconds, quit_loop, loop);
  g_main_loop_run (loop);

  guint max_size = 0, held = 0;
  g_object_get (cache, "max-size", &max_size, NULL);
  g_signal_emit_by_name (cache, "get-usage-bytes", &held);
  gint frames = g_atomic_int_get (&frames_read);
  g_print ("reader got %d frames; cache limit %u bytes, "
           "%u bytes held by readers\n",
      frames, max_size, held);

  gst_element_set_state (reader, GST_STATE_NULL);
  gst_element_set_state (writer, GST_STATE_NULL);
  gst_bus_remove_watch (writer_bus);
  gst_bus_remove_watch (reader_bus);

  return frames > 0 && max_size == 8000000 ? 0 : 1;
}
