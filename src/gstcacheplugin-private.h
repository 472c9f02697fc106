// The plugin's element table, kept apart so that tests can walk other
// tables through the same registration code.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

typedef struct
{
  const gchar *name; /* NULL ends the table */
  guint rank;
  GType (*get_type) (void);
} GstCacheElementEntry;

/* Registers every entry from the top until the empty one; stops at the
 * first failure and returns FALSE. */
gboolean gst_cache_register_elements (GstPlugin *plugin,
    const GstCacheElementEntry *table);

G_END_DECLS
