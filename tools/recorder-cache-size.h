// SPDX-License-Identifier: LicenseRef-Proprietary
// Where the cache lives and how large it may grow: "max-size" follows
// what --keep needs of the sources at their measured rates, up to a
// ceiling (--max-size, else half of the free room where the cache lives).
#pragma once

#include "recorder-console.h"
#include "recorder-options.h"
#include "recorder-source.h"

#include <glib-object.h>

namespace recorder {

// The cache's "size", "max-size", and the bytes its readers hold.
guint cache_size (GObject *cache);
guint cache_max_size (GObject *cache);
guint cache_reader_bytes (GObject *cache);

class CacheSizer
{
public:
  // Places the cache (in RAM where there is a RAM folder and no
  // --directory) and gives it its first, smallest size.
  void start (GObject *cache, Options &options);
  // Resizes the cache where the sources' rates ask for a real change.
  void resize (Console &out, GObject *cache, const Sources &sources,
      GstClockTime keep);
  guint ceiling () const { return ceiling_; }

private:
  // The size that keeps --keep of every source; negative until every
  // stream holds a second to measure.
  static double need (const Sources &sources, GstClockTime keep);

  guint ceiling_ = 0; // of "max-size"
  bool ceiling_told_ = false;
};

} // namespace recorder
