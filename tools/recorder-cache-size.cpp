// SPDX-License-Identifier: LicenseRef-Proprietary
#include "recorder-cache-size.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace recorder {

namespace {

constexpr const char *RAM_DIRECTORY = "/dev/shm";
// "max-size" follows what --keep needs of the sources, between these
// (the upper one unless --max-size sets it), with a margin for the
// memory's block granularity and key frames.
constexpr guint MIN_MAX_SIZE = 20 << 20;
constexpr guint DEFAULT_CEILING = 1u << 30;
constexpr double KEEP_MARGIN = 1.25;

} // namespace

guint
cache_size (GObject *cache)
{
  guint size = 0;
  g_object_get (cache, "size", &size, nullptr);
  return size;
}

guint
cache_max_size (GObject *cache)
{
  guint bytes = 0;
  g_object_get (cache, "max-size", &bytes, nullptr);
  return bytes;
}

guint
cache_reader_bytes (GObject *cache)
{
  guint bytes = 0;
  g_signal_emit_by_name (cache, "get-usage-bytes", &bytes);
  return bytes;
}

void
CacheSizer::start (GObject *cache, Options &opt)
{
  // The cache is rewritten all the time: in RAM it wears no SSD or SD
  // card, and it is gone after a crash as it should be.
  if (opt.directory.empty () &&
      g_file_test (RAM_DIRECTORY, G_FILE_TEST_IS_DIR) &&
      access (RAM_DIRECTORY, W_OK | X_OK) == 0)
    opt.directory = RAM_DIRECTORY;
  ceiling_ = opt.max_size_set ? opt.max_size : DEFAULT_CEILING;
  // Without --max-size, half of the free room where the cache lives (a
  // container's /dev/shm may be small).
  std::string where = opt.directory;
  if (where.empty ()) {
    g_autofree gchar *current = nullptr;
    g_object_get (cache, "directory", &current, nullptr);
    where = current ? current : "/tmp";
  }
  struct statvfs room = {};
  if (!opt.max_size_set && statvfs (where.c_str (), &room) == 0) {
    const guint64 half = (guint64) room.f_bavail * room.f_frsize / 2;
    if (half < ceiling_)
      ceiling_ = (guint) half;
  }
  g_object_set (cache, "max-size", std::min (ceiling_, MIN_MAX_SIZE), nullptr);
  if (!opt.directory.empty ())
    g_object_set (cache, "directory", opt.directory.c_str (), nullptr);
}

double
CacheSizer::need (const Sources &sources, GstClockTime keep)
{
  // What a second of each stream costs in the cache, measured on what it
  // holds (overheads included), times the seconds to keep.
  double need = 0;
  for (auto &source : sources)
    for (auto &st : source->writer.streams ()) {
      const Depth d = st->depth ();
      if (d.span () < GST_SECOND)
        return -1; // not measured yet
      need += d.bytes / ((double) d.span () / GST_SECOND) *
          ((double) keep / GST_SECOND);
    }
  return need * KEEP_MARGIN;
}

void
CacheSizer::resize (Console &out, GObject *cache, const Sources &sources,
    GstClockTime keep)
{
  const double need = CacheSizer::need (sources, keep);
  if (need < 0)
    return;
  const guint floor = std::min (ceiling_, MIN_MAX_SIZE);
  const guint target = need >= ceiling_ ? ceiling_
      : need <= floor                   ? floor
                                        : (guint) need;
  const guint current = cache_max_size (cache);
  if (need > ceiling_ && !ceiling_told_) {
    ceiling_told_ = true;
    out.say ("cache max-size %s, the ceiling: %s would keep %s of every "
             "source (a larger --max-size allows it)",
        format_bytes (ceiling_).c_str (),
        format_bytes ((guint64) need).c_str (), format_seconds (keep).c_str ());
  }
  // Rates wander a little; only a real change resizes.
  if (target == current ||
      (target > floor && target < ceiling_ &&
          std::abs ((double) target - current) < current * 0.1))
    return;
  g_object_set (cache, "max-size", target, nullptr);
  if (need <= ceiling_)
    out.say ("cache max-size %s: every source keeps %s at its measured rate",
        format_bytes (target).c_str (), format_seconds (keep).c_str ());
}

} // namespace recorder
