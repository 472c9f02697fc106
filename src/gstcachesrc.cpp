// SPDX-License-Identifier: LicenseRef-Proprietary
/**
 * SECTION:element-cachesrc
 * @title: cachesrc
 * @see_also: cachesink
 *
 * Reads the stream that a cachesink of the same process stores under the
 * numeric "key" back out of the shared cache. It is a live source in time
 * format: the buffers it pushes are the stored ones, timestamps, flags and
 * data unchanged (the data is shared, not copied), preceded by the caps and
 * tags the writer stored with them. A reader may start before its writer;
 * it then waits for the key (and says so once in the debug log after a few
 * seconds).
 *
 * A fresh reader starts at the newest stored key unit and follows the
 * writer live. When it falls behind, it skips ahead to the newest key unit
 * instead of falling further behind: with "drop-method" delta-unit (the
 * default) whenever a newer key unit is stored than the buffer it would
 * hand out next, and with either method when that key unit lies more than
 * "max-lag-time" ahead. A skip (and a start at the live end) continues the
 * running time where the previous buffer left off, so a sink that
 * synchronises to the clock renders the new key unit at once and the
 * reader's latency drops by the stretch it skipped. When the live writer
 * runs on the same clock, such a reader (with "drop-method" delta-unit)
 * then moves back to the running times of the captures of the buffers
 * that follow, at up to twice their pace, so that it renders each frame
 * as a sink in the writer's own pipeline would, however late its thread
 * got to run; with "drop-method" none the buffers keep their spacing. With
 * "drop-method" none and no "max-lag-time" every stored buffer is handed
 * out. Behind a writer
 * that is not live (a file, a transcode), pruning keeps the buffers such a
 * reader has yet to read while it reads on, and a writer that outruns it
 * waits for it, as tee waits for its slowest branch, but no longer than
 * the cache's bounded wait (2 seconds). A reader that reads nothing for
 * that long (stuck downstream) loses that claim, with a warning, until it
 * reads again, and a paused one gives it up as it pauses; the writer then
 * goes on and the reader resumes at a key unit after what was pruned. A
 * live writer never waits: a reader that falls further behind than the
 * cache keeps loses the oldest data it has yet to read and goes on from
 * the next key unit with DISCONT and a continued running time; it says so
 * once with a warning on the bus (the key and the number of buffers), and
 * the total in the log at most once a second after that.
 *
 * A reader never pins the store: when downstream holds more of its
 * hand-outs than a quarter of the cache's "max-size" (two of them at least,
 * so a sink keeping its last frame costs one frame), such as an
 * application that stopped pulling from an appsink or an encoder's
 * look-ahead, what it hands out is a copy in memory of its own until
 * downstream gives enough back; nobody waits for it.
 *
 * Seeks never wait for the stream: a seek without the FLUSH flag
 * (stop-only and rate seeks too) returns at once, and its result applies
 * to the next buffer chosen.
 *
 * A cache whose "max-size" drops below what its readers hold removes
 * unused buffers regardless of key units, and may so take buffers that a
 * reader has yet to read. A reader that finds such a gap before a delta
 * unit, with either method, goes on from the next key unit after it
 * (waiting for one if need be) like a skip, so that it never hands out a
 * delta unit whose predecessor it did not hand out.
 *
 * When the writer's caps change mid-stream, the new caps go downstream
 * before the first buffer stored under them; a reader that plays older
 * buffers gets the caps those were stored under.
 *
 * ## Time shifts without events
 *
 * "pre-time" starts a run that long before the newest stored buffer, at the
 * key unit at or before that time, and plays the stored buffers from there
 * before following live. "post-time" ends a run with end of stream after
 * the buffer that lies that long after the newest buffer stored at start
 * (or after the first buffer, when nothing was stored yet). Both apply
 * when the element starts, and again on every restart (READY to PAUSED). A
 * seek overrides both for the rest of that run: a seek event sent before
 * the start with a position other than 0 replaces the start, and any seek
 * during the run, stop-only ones included, drops the end of "post-time"
 * (give the seek a stop instead).
 *
 * ## Seek positions
 *
 * Seeks are in time at rate 1.0 (a seek at any other rate is refused: the
 * seek returns FALSE and reading goes on) and otherwise succeed. Positions
 * are the stream times of
 * the stored buffers: their timestamps as the writer stamped them (for a
 * live writer its running time), on the timeline the stream is stored in
 * (the decoding timestamp where buffers carry one, else the presentation
 * timestamp). A seek starts at the newest stored buffer at or before the
 * position (the oldest one after it when none is before), with the
 * KEY_UNIT flag at the key unit at or before that, and with the ACCURATE
 * flag at the first buffer at or after the position. Position 0 means the
 * live end: the newest key unit, as at a fresh start. A position of 1 ns
 * selects the oldest stored buffer (the oldest key unit with KEY_UNIT). A
 * position after the newest buffer selects the newest one. A seek whose
 * start is none (GST_SEEK_TYPE_NONE) only changes the stop: playing goes
 * on where it is. The first buffer at or after the stop ends the stream.
 *
 * ## Properties and signals
 *
 * * "key": the stream to read (default 1); may change in PAUSED, where the
 *   reader goes on after the same time in the new key's stream.
 * * "drop-method", "max-lag-time", "pre-time", "post-time": see above;
 *   they can change in NULL and READY only.
 * * "stats": a #GstStructure of what the current (or last) run handed out:
 *   "delivered" (buffers), "skipped" (stored buffers left out to catch up
 *   or to go on from a key unit), "lost" (stored buffers removed, or never
 *   stored, before the reader got to them), "gaps" (how often buffers were
 *   left out: the buffer after each gap carries GST_BUFFER_FLAG_DISCONT)
 *   and "lag" (nanoseconds from the buffer handed out last to the newest
 *   stored one).
 * * "cache" (read-only): the shared cache, also the child "cache"; its
 *   properties and signals are listed in the cachesink documentation.
 *
 * The element's caps are the stored stream's as soon as the key has a
 * stream, also before it plays, so that linking by caps (to a muxer's
 * request pads, say) picks the right pad.
 *
 * From #GstBaseSrc: "num-buffers" ends the stream after that many buffers
 * as usual. "do-timestamp" replaces the stored timestamps with the clock's
 * (not what a reader of stored media wants), "blocksize" has no effect
 * (buffers are the stored ones) and "typefind" none either (deprecated in
 * GStreamer). The element has no signals of its own.
 *
 * Writer and readers must live in one process, since the cache does. The
 * lines below end on their own: the writer stops after a number of frames,
 * and its end of stream ends the readers.
 *
 * ## Example launch lines
 * |[
 * gst-launch-1.0 videotestsrc is-live=true num-buffers=60 ! vp8enc deadline=1 \
 *     ! cachesink key=1 async=false  cachesrc key=1 ! fakesink sync=true
 * ]| A live writer and a reader that follows it, in one pipeline.
 * |[
 * gst-launch-1.0 videotestsrc is-live=true num-buffers=60 ! cachesink key=3 \
 *     async=false  cachesrc key=3 max-lag-time=300000000 ! videoconvert \
 *     ! fakesink sync=true
 * ]| Raw video, with a reader that never lags more than 300 ms behind the
 * newest key unit.
 * |[
 * gst-launch-1.0 -e videotestsrc is-live=true num-buffers=90 \
 *     ! video/x-raw,framerate=30/1 ! vp8enc deadline=1 keyframe-max-dist=30 \
 *     ! cachesink key=1 async=false  cachesrc key=1 post-time=1000000000 \
 *     ! matroskamux ! filesink location=clip.mkv
 * ]| Records one second of the live stream to a file, then ends.
 *
 * A host program that keeps a writer running records a pre-event clip
 * (three seconds before the moment it starts the reader and three after)
 * by starting a reading pipeline such as
 * |[
 * cachesrc key=1 pre-time=3000000000 post-time=3000000000 ! matroskamux
 *     ! filesink location=event.mkv
 * ]| with gst_parse_launch() when the event happens: no seek event is
 * needed, so an RTSP media factory's launch description works the same
 * way.
 */
// cachesrc: a live source in time format that hands out the stored buffers
// of one key of the shared cache, from a seek position onward, and then
// follows the writer live.
#include "gstcachesrc-private.h"

#include "gstcache-private.h"
#include "gstcachechildproxy.h"
#include "gstcachereadershare.h"
#include "gstcacheplugin-private.h"
#include "gstcacheutils.h"

#include <functional>

GST_DEBUG_CATEGORY_STATIC (gst_cache_src_debug);
#define GST_CAT_DEFAULT gst_cache_src_debug

enum
{
  PROP_0,
  PROP_CACHE,
  PROP_KEY,
  PROP_DROP_METHOD,
  PROP_MAX_LAG_TIME,
  PROP_PRE_TIME,
  PROP_POST_TIME,
  PROP_STATS,
  N_PROPERTIES
};

#define DEFAULT_KEY 1
#define DEFAULT_DROP_METHOD CACHE_SRC_DROP_METHOD_DELTA_UNIT
#define DEFAULT_MAX_LAG_TIME G_MAXUINT64
#define DEFAULT_PRE_TIME 0
#define DEFAULT_POST_TIME GST_CLOCK_TIME_NONE

static GParamSpec *properties[N_PROPERTIES];

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

GType
gst_cache_src_drop_method_get_type (void)
{
  static gsize type = 0;
  static const GEnumValue values[] = {
    { CACHE_SRC_DROP_METHOD_DELTA_UNIT, "CACHE_SRC_DROP_METHOD_DELTA_UNIT",
        "delta-unit" },
    { CACHE_SRC_DROP_METHOD_NONE, "CACHE_SRC_DROP_METHOD_NONE", "none" },
    { 0, NULL, NULL },
  };
  if (g_once_init_enter (&type)) {
    GType t = g_enum_register_static ("GstCacheSrcDropMethod", values);
    g_once_init_leave (&type, t);
  }
  return (GType) type;
}

#define gst_cache_src_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE (GstCacheSrc, gst_cache_src, GST_TYPE_BASE_SRC,
    GST_DEBUG_CATEGORY_INIT (gst_cache_src_debug, "cachesrc", 0,
        "cachesrc element");
    G_IMPLEMENT_INTERFACE (GST_TYPE_CHILD_PROXY, gst_cache_child_proxy_init))
GST_ELEMENT_REGISTER_DEFINE_WITH_CODE (cachesrc, "cachesrc", GST_RANK_NONE,
    GST_TYPE_CACHE_SRC, gst_cache_element_init (plugin));

static void gst_cache_src_set_property (GObject *object, guint prop_id,
    const GValue *value, GParamSpec *pspec);
static void gst_cache_src_get_property (GObject *object, guint prop_id,
    GValue *value, GParamSpec *pspec);
static void gst_cache_src_finalize (GObject *object);
static gboolean gst_cache_src_send_event (GstElement *element, GstEvent *event);
static GstStateChangeReturn gst_cache_src_change_state (GstElement *element,
    GstStateChange transition);
static gboolean gst_cache_src_event (GstPad *pad, GstObject *parent,
    GstEvent *event);
static gboolean gst_cache_src_seek_flushes (GstEvent *seek);
static gboolean gst_cache_src_seek_without_flush (GstCacheSrc *self,
    const std::function<gboolean ()> &perform);
static gboolean gst_cache_src_seek_done_locked (GstCacheSrc *self,
    gstcache::MutexLock &guard);
static GstCaps *gst_cache_src_get_caps (GstBaseSrc *src, GstCaps *filter);
static GstCaps *gst_cache_src_fixate (GstBaseSrc *src, GstCaps *caps);
static gboolean gst_cache_src_start (GstBaseSrc *src);
static gboolean gst_cache_src_stop (GstBaseSrc *src);
static gboolean gst_cache_src_is_seekable (GstBaseSrc *src);
static gboolean gst_cache_src_do_seek (GstBaseSrc *src, GstSegment *segment);
static gboolean gst_cache_src_unlock (GstBaseSrc *src);
static gboolean gst_cache_src_unlock_stop (GstBaseSrc *src);
static gboolean gst_cache_src_query (GstBaseSrc *src, GstQuery *query);
static GstFlowReturn gst_cache_src_create (GstBaseSrc *src, guint64 offset,
    guint size, GstBuffer **buf);
static void gst_cache_src_parse_seek (GstCacheSrc *self, GstEvent *event);
static GstStructure *gst_cache_src_stats (GstCacheSrc *self);
static gboolean gst_cache_src_seek_playable (GstCacheSrc *self,
    GstEvent *event);
static GstBuffer *gst_cache_src_get_best_key_unit (GstCacheSrc *src,
    GstCacheFormat *format, GstBuffer *buf);

static void
gst_cache_src_class_init (GstCacheSrcClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseSrcClass *basesrc_class = GST_BASE_SRC_CLASS (klass);

  gobject_class->set_property = gst_cache_src_set_property;
  gobject_class->get_property = gst_cache_src_get_property;
  gobject_class->finalize = gst_cache_src_finalize;

  properties[PROP_CACHE] = g_param_spec_object ("cache", "Cache object",
      "The cache to fetch buffers from", GST_TYPE_CACHE,
      (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  properties[PROP_KEY] = g_param_spec_ulong ("key", "Cache key",
      "Cache key when retreiving buffers", 1, G_MAXULONG, DEFAULT_KEY,
      (GParamFlags) (G_PARAM_READWRITE | G_PARAM_CONSTRUCT |
          GST_PARAM_MUTABLE_PAUSED | G_PARAM_STATIC_STRINGS));
  properties[PROP_DROP_METHOD] = g_param_spec_enum ("drop-method",
      "Drop method", "The drop method", GST_TYPE_CACHE_SRC_DROP_METHOD,
      DEFAULT_DROP_METHOD,
      (GParamFlags) (G_PARAM_READWRITE | GST_PARAM_MUTABLE_READY |
          G_PARAM_STATIC_STRINGS));
  properties[PROP_MAX_LAG_TIME] = g_param_spec_uint64 ("max-lag-time",
      "Max. lag (ns)",
      "Max. amount of lag before dropping buffers (in ns, maximum=disable)", 0,
      G_MAXUINT64, DEFAULT_MAX_LAG_TIME,
      (GParamFlags) (G_PARAM_READWRITE | GST_PARAM_MUTABLE_READY |
          G_PARAM_STATIC_STRINGS));
  properties[PROP_PRE_TIME] = g_param_spec_uint64 ("pre-time", "Pre-time (ns)",
      "Start this long before the newest stored buffer, at the key unit at "
      "or before that time (in ns of the stored stream's time; 0 = at the "
      "newest key unit). Applied when the element starts; a seek overrides "
      "it for the rest of that run",
      0, G_MAXUINT64, DEFAULT_PRE_TIME,
      (GParamFlags) (G_PARAM_READWRITE | GST_PARAM_MUTABLE_READY |
          G_PARAM_STATIC_STRINGS));
  properties[PROP_POST_TIME] = g_param_spec_uint64 ("post-time",
      "Post-time (ns)",
      "End of stream after the buffer this long after the newest buffer "
      "stored at start (in ns; maximum = follow live for ever). Applied when "
      "the element starts; a seek overrides it for the rest of that run",
      0, G_MAXUINT64, DEFAULT_POST_TIME,
      (GParamFlags) (G_PARAM_READWRITE | GST_PARAM_MUTABLE_READY |
          G_PARAM_STATIC_STRINGS));
  properties[PROP_STATS] = g_param_spec_boxed ("stats", "Statistics",
      "What the element handed out in its current or last run: delivered "
      "(buffers), skipped (stored buffers left out to catch up), lost "
      "(stored buffers removed before they were read), gaps (runs of "
      "left-out buffers; the buffer after each is marked DISCONT) and lag "
      "(ns from the last buffer handed out to the newest stored one)",
      GST_TYPE_STRUCTURE,
      (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties (gobject_class, N_PROPERTIES, properties);
  gst_type_mark_as_plugin_api (GST_TYPE_CACHE_SRC_DROP_METHOD,
      (GstPluginAPIFlags) 0);

  gst_element_class_set_static_metadata (element_class, "Cache Source",
      "Source/Cache", "Read from arbitrary point in a cache",
      "The gstcache authors");
  gst_element_class_add_static_pad_template (element_class, &src_template);

  element_class->send_event = GST_DEBUG_FUNCPTR (gst_cache_src_send_event);
  element_class->change_state = GST_DEBUG_FUNCPTR (gst_cache_src_change_state);

  basesrc_class->get_caps = GST_DEBUG_FUNCPTR (gst_cache_src_get_caps);
  basesrc_class->fixate = GST_DEBUG_FUNCPTR (gst_cache_src_fixate);
  basesrc_class->start = GST_DEBUG_FUNCPTR (gst_cache_src_start);
  basesrc_class->stop = GST_DEBUG_FUNCPTR (gst_cache_src_stop);
  basesrc_class->is_seekable = GST_DEBUG_FUNCPTR (gst_cache_src_is_seekable);
  basesrc_class->do_seek = GST_DEBUG_FUNCPTR (gst_cache_src_do_seek);
  basesrc_class->unlock = GST_DEBUG_FUNCPTR (gst_cache_src_unlock);
  basesrc_class->unlock_stop = GST_DEBUG_FUNCPTR (gst_cache_src_unlock_stop);
  basesrc_class->query = GST_DEBUG_FUNCPTR (gst_cache_src_query);
  basesrc_class->create = GST_DEBUG_FUNCPTR (gst_cache_src_create);
}

static void
gst_cache_src_init (GstCacheSrc *self)
{
  self->cache = gst_cache_get_instance ();
  self->settings.key = DEFAULT_KEY;
  self->settings.max_lag_time = DEFAULT_MAX_LAG_TIME;
  self->state.last_ts = GST_CLOCK_TIME_NONE;
  self->settings.drop_method = DEFAULT_DROP_METHOD;
  self->settings.pre_time = DEFAULT_PRE_TIME;
  self->settings.post_time = DEFAULT_POST_TIME;
  self->state.end_ts = GST_CLOCK_TIME_NONE;
  self->shared.caps_ts = GST_CLOCK_TIME_NONE;
  self->state.format_wait_start = GST_CLOCK_TIME_NONE;
  self->state.segment_asked = GST_CLOCK_TIME_NONE;

  g_cond_init (&self->shared.wake_cond);
  self->share = gst_cache_reader_share_new ();

  gst_base_src_set_format (GST_BASE_SRC (self), GST_FORMAT_TIME);
  gst_base_src_set_live (GST_BASE_SRC (self), TRUE);

  // Seek events that arrive from downstream must be recorded before the
  // base class acts on them, so its own pad handler runs behind ours.
  GstPad *pad = GST_BASE_SRC_PAD (self);
  self->pad_event_func = GST_PAD_EVENTFUNC (pad);
  gst_pad_set_event_function (pad, gst_cache_src_event);
}

/* ----- the held format ----- */

/* Releases the held format; a last reference frees the stored stream,
 * which is not done under the object lock. */
static void
gst_cache_src_release_format (GstCacheSrc *self)
{
  g_autoptr (GstCacheFormat) old = NULL;
  GST_CACHE_OBJECT_LOCK_SCOPE (self);
  old = g_steal_pointer (&self->shared.format);
}

/* A new reference to the held format, or NULL, and the key it belongs to;
 * safe from any thread. */
static GstCacheFormat *
gst_cache_src_ref_format (GstCacheSrc *self, gulong *key = NULL)
{
  GST_CACHE_OBJECT_LOCK_SCOPE (self);
  if (key)
    *key = self->settings.key;
  return self->shared.format ? gst_cache_format_ref (self->shared.format)
                             : NULL;
}

/* Holds format, looked up for key, unless a format is held already. FALSE
 * when the key has changed while the look-up ran (the format belongs to
 * the old key then) or when an unlock is in force: that unlock may have
 * looked for a held format to wake before this one was stored, so the
 * caller must not wait on it. */
static gboolean
gst_cache_src_keep_format (GstCacheSrc *self, gulong key,
    GstCacheFormat *format)
{
  GST_CACHE_OBJECT_LOCK_SCOPE (self);
  if (self->settings.key != key || self->shared.unlocking)
    return FALSE;
  if (self->shared.format == NULL)
    self->shared.format = gst_cache_format_ref (format);
  return TRUE;
}

/* ----- properties ----- */

/* Wakes whatever waits with the element's flag: the readers of format (the
 * one held when the wake began) and the format look-up.
 *
 * Called without the object lock, which it takes last (lock order: see
 * gstcache.h). The waking count, under the object lock, tells create and
 * unlock_stop that a wake is still to land, so that they do not clear the
 * flag before it has. */
static void
gst_cache_src_wake (GstCacheSrc *self, GstCacheFormat *format)
{
  if (format)
    gst_cache_format_new_buffer_wakeup (format, &self->atomic.wakeup);
  gst_cache_new_format_wakeup (self->cache, &self->atomic.wakeup);

  GST_CACHE_OBJECT_LOCK_SCOPE (self);
  if (--self->shared.waking == 0)
    g_cond_broadcast (&self->shared.wake_cond);
}

/* Must be called with the object lock held, as guard: returns once no wake
 * is under way. */
static void
gst_cache_src_wait_wakes_locked (GstCacheSrc *self, gstcache::MutexLock &guard)
{
  while (self->shared.waking > 0)
    g_cond_wait (&self->shared.wake_cond, guard.mutex ());
}

/* A non-flushing seek has run, or will not: the wake it made is over. With
 * the object lock held (guard) and no create running. TRUE when a create
 * gave way to it. */
static gboolean
gst_cache_src_seek_done_locked (GstCacheSrc *self, gstcache::MutexLock &guard)
{
  if (!self->shared.seek_pending)
    return FALSE;
  gst_cache_src_wait_wakes_locked (self, guard);
  gstcache::atomic_set (&self->shared.seek_pending, FALSE);
  if (!self->shared.unlocking && !self->shared.key_changed)
    gstcache::atomic_set (&self->atomic.wakeup, FALSE);
  const gboolean flushed = self->shared.seek_flushed;
  self->shared.seek_flushed = FALSE;
  return flushed;
}

/* The read position is kept: the next create goes on from it in the
 * stream of the new key. */
static void
gst_cache_src_set_key (GstCacheSrc *self, gulong key, gboolean paused)
{
  g_autoptr (GstCacheFormat) old = NULL;
  {
    GST_CACHE_OBJECT_LOCK_SCOPE (self);
    self->settings.key = key;
    // Pausing a live source does not interrupt a create that waits for a
    // buffer: it goes on waiting on the old key's format. Interrupt it, so
    // that the next create looks for the new key's format.
    if (paused) {
      self->shared.key_changed = TRUE;
      self->shared.waking++;
    }
    old = g_steal_pointer (&self->shared.format);
  }
  GST_DEBUG_OBJECT (self, "set new key %lu", key);
  if (paused)
    gst_cache_src_wake (self, old);
}

/* Stores a property other than the key, with the object lock. */
static void
gst_cache_src_set_setting (GstCacheSrc *self, guint prop_id,
    const GValue *value)
{
  GST_CACHE_OBJECT_LOCK_SCOPE (self);
  switch (prop_id) {
    case PROP_DROP_METHOD:
      self->settings.drop_method =
          (GstCacheSrcDropMethod) g_value_get_enum (value);
      GST_DEBUG_OBJECT (self, "set new drop-method %d",
          self->settings.drop_method);
      break;
    case PROP_MAX_LAG_TIME:
      self->settings.max_lag_time = g_value_get_uint64 (value);
      GST_DEBUG_OBJECT (self, "set new max-lag-time %" GST_TIME_FORMAT,
          GST_TIME_ARGS (self->settings.max_lag_time));
      break;
    case PROP_PRE_TIME:
      self->settings.pre_time = g_value_get_uint64 (value);
      GST_DEBUG_OBJECT (self, "set new pre-time %" GST_TIME_FORMAT,
          GST_TIME_ARGS (self->settings.pre_time));
      break;
    case PROP_POST_TIME:
      self->settings.post_time = g_value_get_uint64 (value);
      GST_DEBUG_OBJECT (self, "set new post-time %" GST_TIME_FORMAT,
          GST_TIME_ARGS (self->settings.post_time));
      break;
    default:
      g_assert_not_reached ();
  }
}

static void
gst_cache_src_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  g_return_if_fail (GST_IS_CACHE_SRC (object));
  GstCacheSrc *self = GST_CACHE_SRC (object);

  GstState state;
  {
    GST_CACHE_OBJECT_LOCK_SCOPE (self);
    state = GST_STATE (self);
  }
  // The streaming thread reads the settings without a lock; it runs only
  // from PAUSED on, and a key change in PAUSED interrupts it.
  gboolean allowed = state == GST_STATE_NULL || state == GST_STATE_READY ||
      (state == GST_STATE_PAUSED && prop_id == PROP_KEY);
  if (!allowed) {
    GST_WARNING_OBJECT (self, "wrong state");
    return;
  }

  switch (prop_id) {
    case PROP_KEY:
      gst_cache_src_set_key (self, g_value_get_ulong (value),
          state == GST_STATE_PAUSED);
      break;
    case PROP_DROP_METHOD:
    case PROP_MAX_LAG_TIME:
    case PROP_PRE_TIME:
    case PROP_POST_TIME:
      gst_cache_src_set_setting (self, prop_id, value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_cache_src_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  g_return_if_fail (GST_IS_CACHE_SRC (object));
  GstCacheSrc *self = GST_CACHE_SRC (object);

  if (prop_id == PROP_STATS) {
    g_value_take_boxed (value, gst_cache_src_stats (self));
    return;
  }
  GST_CACHE_OBJECT_LOCK_SCOPE (self);
  switch (prop_id) {
    case PROP_CACHE:
      g_value_set_object (value, self->cache);
      break;
    case PROP_KEY:
      g_value_set_ulong (value, self->settings.key);
      break;
    case PROP_DROP_METHOD:
      g_value_set_enum (value, self->settings.drop_method);
      break;
    case PROP_MAX_LAG_TIME:
      g_value_set_uint64 (value, self->settings.max_lag_time);
      break;
    case PROP_PRE_TIME:
      g_value_set_uint64 (value, self->settings.pre_time);
      break;
    case PROP_POST_TIME:
      g_value_set_uint64 (value, self->settings.post_time);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

/* The time of the newest buffer stored in format, or none. */
static GstClockTime
gst_cache_src_newest_time (GstCacheFormat *format)
{
  gstcache::MutexLock guard (&format->lock);
  GstBuffer *last = gst_cache_format_newest (format);
  return last ? gstcache::buffer_time (last) : GST_CLOCK_TIME_NONE;
}

static GstStructure *
gst_cache_src_stats (GstCacheSrc *self)
{
  guint64 delivered, skipped, lost, gaps;
  GstClockTime position;
  g_autoptr (GstCacheFormat) format = NULL;
  {
    GST_CACHE_OBJECT_LOCK_SCOPE (self);
    delivered = self->shared.n_delivered;
    skipped = self->shared.n_skipped;
    lost = self->shared.n_lost;
    gaps = self->shared.n_gaps;
    // Where reading goes on from: the last buffer handed out, or a seek's.
    position = self->shared.caps_ts;
    if (self->shared.format)
      format = gst_cache_format_ref (self->shared.format);
  }
  guint64 lag = 0;
  if (format && position != GST_CLOCK_TIME_NONE) {
    const GstClockTime newest = gst_cache_src_newest_time (format);
    if (newest != GST_CLOCK_TIME_NONE && newest > position)
      lag = newest - position;
  }
  return gst_structure_new ("application/x-cachesrc-stats", "delivered",
      G_TYPE_UINT64, delivered, "skipped", G_TYPE_UINT64, skipped, "lost",
      G_TYPE_UINT64, lost, "gaps", G_TYPE_UINT64, gaps, "lag", G_TYPE_UINT64,
      lag, NULL);
}

static void
gst_cache_src_finalize (GObject *object)
{
  GstCacheSrc *self = GST_CACHE_SRC (object);

  gst_clear_buffer (&self->state.first_buffer);
  gst_cache_src_release_format (self);
  g_clear_object (&self->cache);
  g_cond_clear (&self->shared.wake_cond);
  g_clear_pointer (&self->share, gst_cache_reader_share_unref);

  G_OBJECT_CLASS (parent_class)->finalize (object);
}

/* ----- events and seek recording ----- */

static gboolean
gst_cache_src_send_event (GstElement *element, GstEvent *event)
{
  g_return_val_if_fail (event != NULL, FALSE);

  GST_DEBUG_OBJECT (element, "got event %s", GST_EVENT_TYPE_NAME (event));
  if (GST_EVENT_TYPE (event) != GST_EVENT_SEEK)
    return GST_ELEMENT_CLASS (parent_class)->send_event (element, event);

  GstCacheSrc *self = GST_CACHE_SRC (element);
  if (!gst_cache_src_seek_playable (self, event))
    return FALSE;
  gst_cache_src_parse_seek (self, event);
  if (gst_cache_src_seek_flushes (event))
    return GST_ELEMENT_CLASS (parent_class)->send_event (element, event);
  return gst_cache_src_seek_without_flush (self, [element, event] {
    return GST_ELEMENT_CLASS (parent_class)->send_event (element, event);
  });
}

/* A paused reader reads nothing until it plays again: with drop method
 * none its claim on what it has yet to read would hold a live writer back
 * for the cache's whole bounded wait. It gives the claim up while it is
 * paused. */
static GstStateChangeReturn
gst_cache_src_change_state (GstElement *element, GstStateChange transition)
{
  GstCacheSrc *self = GST_CACHE_SRC (element);
  // The mark lives from start to stop, both on this thread.
  if (self->state.mark &&
      (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED ||
          transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING))
    gst_cache_reader_mark_set_paused (self->state.mark, self->cache,
        transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED);
  return GST_ELEMENT_CLASS (parent_class)->change_state (element, transition);
}

static gboolean
gst_cache_src_event (GstPad *pad, GstObject *parent, GstEvent *event)
{
  g_autoptr (GstElement) element = gst_pad_get_parent_element (pad);
  if (element == NULL) {
    // A pad without its element has nobody to handle the event.
    gst_event_unref (event);
    return FALSE;
  }
  GstCacheSrc *self = GST_CACHE_SRC (element);

  GST_DEBUG_OBJECT (self, "got event %s", GST_EVENT_TYPE_NAME (event));
  if (GST_EVENT_TYPE (event) != GST_EVENT_SEEK)
    return self->pad_event_func (pad, parent, event);

  if (!gst_cache_src_seek_playable (self, event))
    return FALSE;
  gst_cache_src_parse_seek (self, event);
  if (gst_cache_src_seek_flushes (event))
    return self->pad_event_func (pad, parent, event);
  return gst_cache_src_seek_without_flush (self, [self, pad, parent, event] {
    return self->pad_event_func (pad, parent, event);
  });
}

static gboolean
gst_cache_src_seek_flushes (GstEvent *seek)
{
  GstSeekFlags flags;
  gst_event_parse_seek (seek, NULL, NULL, &flags, NULL, NULL, NULL, NULL);
  return (flags & GST_SEEK_FLAG_FLUSH) != 0;
}

/* A seek that does not flush waits for the streaming thread to let go of
 * its lock, and a reader at the live edge waits for the stream: for ever
 * when the writer is idle. Such a create is woken instead and gives way
 * (returning FLUSHING, which pauses the base class's task); the seek then
 * runs at once and starts the task again, and its result applies to the
 * next buffer chosen. */
static gboolean
gst_cache_src_seek_without_flush (GstCacheSrc *self,
    const std::function<gboolean ()> &perform)
{
  GstPad *pad = GST_BASE_SRC_PAD (self);
  g_autoptr (GstCacheFormat) format = NULL;
  {
    GST_CACHE_OBJECT_LOCK_SCOPE (self);
    gstcache::atomic_set (&self->shared.seek_pending, TRUE);
    self->shared.waking++;
    format = self->shared.format ? gst_cache_format_ref (self->shared.format)
                                 : NULL;
  }
  gst_cache_src_wake (self, format);
  const gboolean res = perform ();

  gboolean pending;
  {
    GST_CACHE_OBJECT_LOCK_SCOPE (self);
    pending = self->shared.seek_pending;
  }
  if (!pending)
    return res;
  // The base class did not get to do_seek (refused, or not started): undo
  // the wake with the streaming thread held, which was woken and so lets go
  // soon, and start its task again if it gave way.
  GST_PAD_STREAM_LOCK (pad);
  gboolean restart;
  {
    gstcache::MutexLock guard (GST_OBJECT_GET_LOCK (self),
        gstcache::MutexLock::Sleep ());
    restart = gst_cache_src_seek_done_locked (self, guard);
  }
  if (restart && GST_PAD_TASK (pad) &&
      gst_task_get_state (GST_PAD_TASK (pad)) == GST_TASK_PAUSED)
    gst_task_start (GST_PAD_TASK (pad));
  GST_PAD_STREAM_UNLOCK (pad);
  return res;
}

/* Whether the reader can play a seek: it hands out the stored buffers
 * forwards, as they were stored, and nothing else. A seek it cannot play
 * is refused (and dropped) before anything flushes, so reading goes on. */
static gboolean
gst_cache_src_seek_playable (GstCacheSrc *self, GstEvent *event)
{
  gdouble rate;
  GstFormat format;
  gst_event_parse_seek (event, &rate, &format, NULL, NULL, NULL, NULL, NULL);
  if (rate == 1.0)
    return TRUE;
  GST_WARNING_OBJECT (self,
      "refusing a seek at rate %g: the stored stream plays forwards at rate "
      "1 only",
      rate);
  gst_event_unref (event);
  return FALSE;
}

/* Notes the flags of a seek event: the base class hands do_seek only the
 * resulting segment. */
static void
gst_cache_src_parse_seek (GstCacheSrc *self, GstEvent *event)
{
  g_return_if_fail (event != NULL && GST_EVENT_TYPE (event) == GST_EVENT_SEEK);

  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  GstSeekType start_type, stop_type;
  gint64 start, stop;
  gst_event_parse_seek (event, &rate, &format, &flags, &start_type, &start,
      &stop_type, &stop);

  // Only do_seek consumes this: a later seek with a start must not cancel
  // one that is still to be performed.
  GST_CACHE_OBJECT_LOCK_SCOPE (self);
  if ((GstClockTime) start == GST_CLOCK_TIME_NONE)
    self->shared.update_stop_only = TRUE;
  self->shared.seek_flags = flags;
}

/* ----- caps, queries ----- */

/* Notes where reading goes on, for caps queries from other threads: the
 * caps of the buffers there are the ones to negotiate. */
static void
gst_cache_src_set_caps_ts (GstCacheSrc *self, GstClockTime ts)
{
  GST_CACHE_OBJECT_LOCK_SCOPE (self);
  self->shared.caps_ts = ts;
}

static GstCaps *
gst_cache_src_get_caps (GstBaseSrc *src, GstCaps *filter)
{
  GstCacheSrc *self = GST_CACHE_SRC (src);

  GstClockTime ts;
  gulong key;
  g_autoptr (GstCacheFormat) format = NULL;
  {
    GST_CACHE_OBJECT_LOCK_SCOPE (self);
    ts = self->shared.caps_ts;
    key = self->settings.key;
    if (self->shared.format)
      format = gst_cache_format_ref (self->shared.format);
  }
  // Before the element reads (in NULL, READY, or PAUSED before its first
  // buffer), the key's stream tells its caps as soon as it exists, so that
  // linking by caps, to a muxer's request pads say, picks the right pad.
  // The format is only looked at here, not held.
  if (format == NULL)
    format =
        GST_CACHE_GET_CLASS (self->cache)->get_format (self->cache, key, NULL);
  g_autoptr (GstCaps) caps = NULL;
  if (format && ts != GST_CLOCK_TIME_NONE)
    caps = gst_cache_format_get_caps_at (format, ts);
  else if (format)
    caps = gst_cache_format_get_caps (format);
  if (caps == NULL)
    return GST_BASE_SRC_CLASS (parent_class)->get_caps (src, filter);

  GST_DEBUG_OBJECT (self, "caps has been set");
  if (filter == NULL)
    return g_steal_pointer (&caps);
  return gst_caps_intersect_full (filter, caps, GST_CAPS_INTERSECT_FIRST);
}

static GstCaps *
gst_cache_src_fixate (GstBaseSrc *src, GstCaps *caps)
{
  GST_DEBUG_OBJECT (src, "will fixate %" GST_PTR_FORMAT, caps);

  // The caps the writer stored win over what negotiation proposed.
  g_autoptr (GstCaps) cached = gst_cache_src_get_caps (src, NULL);
  if (gst_caps_is_fixed (cached)) {
    gst_caps_unref (caps);
    GST_DEBUG_OBJECT (src, "fixated %" GST_PTR_FORMAT, cached);
    return g_steal_pointer (&cached);
  }

  GST_WARNING_OBJECT (src,
      "non-fixed caps %" GST_PTR_FORMAT " in cache, using negotiated caps "
      "instead",
      cached);
  return gst_caps_fixate (caps);
}

static gboolean
gst_cache_src_query (GstBaseSrc *src, GstQuery *query)
{
  GST_LOG_OBJECT (src, "query %" GST_PTR_FORMAT, query);

  if (GST_QUERY_TYPE (query) == GST_QUERY_LATENCY) {
    GST_DEBUG_OBJECT (src,
        "setting latency min %" GST_TIME_FORMAT " max %" GST_TIME_FORMAT,
        GST_TIME_ARGS ((GstClockTime) 0), GST_TIME_ARGS (GST_CLOCK_TIME_NONE));
    gst_query_set_latency (query, TRUE, 0, GST_CLOCK_TIME_NONE);
    return TRUE;
  }

  return GST_BASE_SRC_CLASS (parent_class)->query (src, query);
}

/* ----- lifecycle ----- */

static gboolean
gst_cache_src_start (GstBaseSrc *src)
{
  GstCacheSrc *self = GST_CACHE_SRC (src);

  GST_DEBUG_OBJECT (self, "start");
  self->state.seekable = TRUE;
  self->state.last_ts = GST_CLOCK_TIME_NONE;
  self->state.last_seq = 0;
  self->state.gap_lost = 0;
  {
    GST_CACHE_OBJECT_LOCK_SCOPE (self);
    self->shared.n_delivered = self->shared.n_skipped = self->shared.n_lost =
        self->shared.n_gaps = 0;
  }
  self->state.caps_seq = 0;
  if (self->settings.drop_method == CACHE_SRC_DROP_METHOD_NONE)
    self->state.mark = gst_cache_reader_mark_new ();
  gst_cache_src_set_caps_ts (self, GST_CLOCK_TIME_NONE);
  {
    gstcache::MutexLock guard (GST_OBJECT_GET_LOCK (self),
        gstcache::MutexLock::Sleep ());
    gst_cache_src_wait_wakes_locked (self, guard);
    gstcache::atomic_set (&self->atomic.wakeup, FALSE);
    self->shared.unlocking = FALSE;
    self->shared.key_changed = FALSE;
  }
  self->state.need_segment = FALSE;
  self->state.behind_capture = FALSE;
  // seek_flags is not cleared here: a seek sent before the start is kept by
  // the base class and performed right after this, and a key-unit seek must
  // stay one (the flags of the last run are cleared at stop).
  // The base class's first seek, right after this, applies "pre-time" and
  // "post-time".
  self->state.starting = TRUE;
  self->state.format_wait_start = GST_CLOCK_TIME_NONE;
  self->state.end_ts = GST_CLOCK_TIME_NONE;
  self->state.end_pending = FALSE;
  self->state.lost_buffers = 0;
  self->state.share_copies = 0;
  self->state.lost_warned = FALSE;
  self->state.lost_logged = 0;
  return TRUE;
}

static gboolean
gst_cache_src_stop (GstBaseSrc *src)
{
  GstCacheSrc *self = GST_CACHE_SRC (src);

  GST_DEBUG_OBJECT (self, "stop");
  gst_clear_buffer (&self->state.first_buffer);
  gst_cache_reader_mark_free (self->state.mark);
  self->state.mark = NULL;
  gst_cache_src_release_format (self);
  self->state.tags_sent = FALSE;
  {
    GST_CACHE_OBJECT_LOCK_SCOPE (self);
    self->shared.seek_flags = (GstSeekFlags) 0;
    self->shared.update_stop_only = FALSE;
  }
  return TRUE;
}

static gboolean
gst_cache_src_is_seekable (GstBaseSrc *src)
{
  return GST_CACHE_SRC (src)->state.seekable;
}

static gboolean
gst_cache_src_unlock (GstBaseSrc *src)
{
  GstCacheSrc *self = GST_CACHE_SRC (src);

  GST_DEBUG_OBJECT (self, "unlock");
  g_autoptr (GstCacheFormat) format = NULL;
  {
    GST_CACHE_OBJECT_LOCK_SCOPE (self);
    self->shared.unlocking = TRUE;
    self->shared.waking++;
    format = self->shared.format ? gst_cache_format_ref (self->shared.format)
                                 : NULL;
  }
  // The format look-up is woken in every case, since create may be about
  // to store a format it is still waiting for; it will not keep it while
  // unlocking is set.
  gst_cache_src_wake (self, format);
  return TRUE;
}

static gboolean
gst_cache_src_unlock_stop (GstBaseSrc *src)
{
  GstCacheSrc *self = GST_CACHE_SRC (src);

  GST_DEBUG_OBJECT (self, "unlock_stop");
  gstcache::MutexLock guard (GST_OBJECT_GET_LOCK (self),
      gstcache::MutexLock::Sleep ());
  gst_cache_src_wait_wakes_locked (self, guard);
  gstcache::atomic_set (&self->atomic.wakeup, FALSE);
  self->shared.unlocking = FALSE;
  self->shared.key_changed = FALSE;
  return TRUE;
}

/* ----- streaming ----- */

namespace {

/* What one create works on: the format it took at its start, which a key
 * change in PAUSED cannot take away from under it. */
struct Reading
{
  GstCacheSrc *self;
  GstCache *cache;
  GstCacheClass *ops;
  GstCacheFormat *format;

  gboolean lag_check_on () const
  {
    return self->settings.max_lag_time != G_MAXUINT64;
  }
};

} // namespace

/* The reader's one skip rule: from next, the buffer after the read
 * position, it jumps to the newest key unit stored after next when that
 * lies more than bound ahead of next (G_MAXUINT64: never). Takes over next;
 * a jump leaves stored buffers out, which the hand-out is told. */
static GstBuffer *
gst_cache_src_skip_ahead (const Reading &r, GstBuffer *next, guint64 bound)
{
  if (bound == G_MAXUINT64)
    return next;
  const GstClockTime next_ts = gstcache::buffer_time (next);
  g_autoptr (GstBuffer) key = gst_cache_get_key_unit_after (r.cache, r.format,
      next_ts);
  if (key == NULL || gstcache::buffer_time (key) - next_ts <= bound)
    return next;
  gst_buffer_unref (next);
  r.self->state.skipped = TRUE;
  return g_steal_pointer (&key);
}

/* The buffer to go on from when following live, after the read position
 * (none: no position yet, start at the newest key unit).
 *
 * The cache reads a timestamp of 0 as "no position", so position 0 is
 * answered here: once a buffer at pts 0 has been handed out, asking the
 * cache with 0 would give that same key unit again. Instead, wait for the
 * buffer after 0 and go on from it, or from a newer key unit. */
static GstBuffer *
gst_cache_src_get_latest (const Reading &r, GstClockTime position)
{
  gboolean *wakeup = &r.self->atomic.wakeup;

  if (position == GST_CLOCK_TIME_NONE)
    return r.ops->get_latest_buffer (r.cache, r.format, 0, wakeup);
  if (position != 0)
    return r.ops->get_latest_buffer (r.cache, r.format, position, wakeup);

  GstBuffer *next = r.ops->get_next_buffer_wait (r.cache, r.format, 0, wakeup);
  return next ? gst_cache_src_skip_ahead (r, next, 0) : NULL;
}

/* After a waiting lookup gave nothing: an error of the writer wins over the
 * end of its stream. GST_FLOW_OK means neither is set. */
static GstFlowReturn
gst_cache_src_check_end (const Reading &r)
{
  g_autoptr (GError) error = gst_cache_format_get_error (r.format);
  if (error) {
    GST_ERROR_OBJECT (r.self, "got error on cached format: %s", error->message);
    GST_ELEMENT_ERROR (r.self, RESOURCE, FAILED, ("%s", error->message),
        ("the writer of key %lu reported this error (%s, code %d)",
            r.format->key, g_quark_to_string (error->domain), error->code));
    return GST_FLOW_ERROR;
  }
  if (gst_cache_format_is_eos (r.format)) {
    GST_INFO_OBJECT (r.self, "got EOS on cached format");
    return GST_FLOW_EOS;
  }
  return GST_FLOW_OK;
}

/* Why a waiting lookup that has to give a buffer gave nothing: the end or
 * the error of the stream, else an interruption. */
static GstFlowReturn
gst_cache_src_nothing_left (const Reading &r)
{
  GstFlowReturn ret = gst_cache_src_check_end (r);
  return ret != GST_FLOW_OK ? ret : GST_FLOW_FLUSHING;
}

/* Whether handing out latest after the read position leaves stored
 * buffers out: the live start from no position always jumps; otherwise only
 * a key unit can lie further ahead than the buffer right after position. */
static gboolean
gst_cache_src_skips_to (const Reading &r, GstClockTime position,
    GstBuffer *latest)
{
  if (position == GST_CLOCK_TIME_NONE)
    return TRUE;
  if (gstcache::is_delta_unit (latest))
    return FALSE;
  g_autoptr (GstBuffer) before = r.ops->get_prev_buffer (r.cache, r.format,
      gstcache::buffer_time (latest));
  return before && gstcache::buffer_time (before) > position;
}

/* The latest buffer from the position, or why there is none. */
static GstFlowReturn
gst_cache_src_take_latest (const Reading &r, GstClockTime position,
    GstBuffer **out)
{
  GstBuffer *latest = gst_cache_src_get_latest (r, position);
  if (latest == NULL)
    return gst_cache_src_nothing_left (r);
  GST_LOG_OBJECT (r.self, "got latest buffer");
  if (gst_cache_src_skips_to (r, position, latest))
    r.self->state.skipped = TRUE;
  *out = latest;
  return GST_FLOW_OK;
}

static GstFlowReturn
gst_cache_src_take_next (const Reading &r, GstBuffer *next, GstBuffer **out)
{
  if (r.self->state.key_unit)
    next = gst_cache_src_get_best_key_unit (r.self, r.format, next);
  GST_LOG_OBJECT (r.self, "got next buffer");
  *out = next;
  return GST_FLOW_OK;
}

/* Live following: the cache's latest-buffer rule picks the buffer, unless
 * a lag bound with the delta-unit method lets the reader keep to the next
 * buffer until it lags too far behind. */
static GstFlowReturn
gst_cache_src_live_step (const Reading &r, GstBuffer **out)
{
  GstCacheSrc *self = r.self;

  self->state.live = TRUE;
  GstBuffer *next = NULL;
  if (r.lag_check_on () &&
      self->settings.drop_method == CACHE_SRC_DROP_METHOD_DELTA_UNIT)
    next = r.ops->get_next_buffer (r.cache, r.format, self->state.last_ts);
  if (next == NULL)
    return gst_cache_src_take_latest (r, self->state.last_ts, out);

  *out = gst_cache_src_skip_ahead (r, next, self->settings.max_lag_time);
  GST_LOG_OBJECT (self, "%s",
      self->state.skipped ? "got latest buffer" : "got next buffer");
  return GST_FLOW_OK;
}

/* The buffer after the read position by the drop method: with none it is
 * waited for and the lag rule applies to it, with delta-unit it is taken if
 * stored. NULL with GST_FLOW_OK: there is none to take, follow live. */
static GstFlowReturn
gst_cache_src_get_next (const Reading &r, GstBuffer **next)
{
  GstCacheSrc *self = r.self;

  if (self->settings.drop_method != CACHE_SRC_DROP_METHOD_NONE) {
    *next = r.ops->get_next_buffer (r.cache, r.format, self->state.last_ts);
    return GST_FLOW_OK;
  }
  *next = r.ops->get_next_buffer_wait (r.cache, r.format, self->state.last_ts,
      &self->atomic.wakeup);
  if (*next == NULL)
    return gst_cache_src_check_end (r);
  *next = gst_cache_src_skip_ahead (r, *next, self->settings.max_lag_time);
  return GST_FLOW_OK;
}

/* The buffer the last seek found, if it is still to be handed out. */
static gboolean
gst_cache_src_take_first_buffer (GstCacheSrc *self, GstBuffer **out)
{
  if (self->state.first_buffer == NULL)
    return FALSE;
  GST_DEBUG_OBJECT (self, "got first buffer");
  *out = g_steal_pointer (&self->state.first_buffer);
  return TRUE;
}

/* Chooses the buffer to hand out: the seek's result, else the one after
 * the read position by the drop method's rules, else the live one. */
static GstFlowReturn
gst_cache_src_choose (const Reading &r, GstBuffer **out)
{
  GstCacheSrc *self = r.self;

  if (gst_cache_src_take_first_buffer (self, out))
    return GST_FLOW_OK;

  self->state.skipped = FALSE;
  GST_LOG_OBJECT (self, "last timestamp was %" GST_TIME_FORMAT,
      GST_TIME_ARGS (self->state.last_ts));
  if (self->state.last_ts == GST_CLOCK_TIME_NONE) {
    self->state.live = TRUE;
    return gst_cache_src_take_latest (r, GST_CLOCK_TIME_NONE, out);
  }
  if (self->state.live &&
      self->settings.drop_method != CACHE_SRC_DROP_METHOD_NONE)
    return gst_cache_src_live_step (r, out);

  GstBuffer *next = NULL;
  GstFlowReturn ret = gst_cache_src_get_next (r, &next);
  if (ret != GST_FLOW_OK)
    return ret;
  if (next)
    return gst_cache_src_take_next (r, next, out);
  GST_DEBUG_OBJECT (self, "no next buffer available, switching to live");
  return gst_cache_src_live_step (r, out);
}

/* Goes on from the first key unit after chosen, a delta unit, waiting for
 * one when none is stored yet (as a live start does); takes over chosen.
 * What is handed out then leaves stored buffers out, as a skip does. */
static GstFlowReturn
gst_cache_src_on_to_key_unit (const Reading &r, GstBuffer **chosen)
{
  GstCacheSrc *self = r.self;
  g_autoptr (GstBuffer) buf = g_steal_pointer (chosen);
  while (gstcache::is_delta_unit (buf)) {
    const GstClockTime ts = gstcache::buffer_time (buf);
    gst_clear_buffer (&buf);
    buf = r.ops->get_next_buffer_wait (r.cache, r.format, ts,
        &self->atomic.wakeup);
    if (buf == NULL)
      return gst_cache_src_nothing_left (r);
  }
  self->state.skipped = TRUE;
  *chosen = g_steal_pointer (&buf);
  return GST_FLOW_OK;
}

/* Whether chosen, a delta unit of a stream this reader was re-keyed onto
 * without a seek, follows on what the reader had: its predecessor in the
 * new stream must still be stored, at or before the read position. */
static gboolean
gst_cache_src_joins_new_key (const Reading &r, GstBuffer *chosen, guint64 seq)
{
  g_autoptr (GstBuffer) prev = r.ops->get_prev_buffer (r.cache, r.format,
      gstcache::buffer_time (chosen));
  return prev && gst_cache_buffer_stored_seq (prev) + 1 == seq &&
      gstcache::buffer_time (prev) <= r.self->state.last_ts;
}

/* How often the log gives the count of buffers a reader lost, at most. */
#define LOST_LOG_INTERVAL_US G_TIME_SPAN_SECOND

/* A reader that hands out every buffer lost n of them: it fell further
 * behind than the cache keeps, and pruning took what it had yet to read
 * (a live writer never waits for it). Says so once on the bus, with the
 * key and the count, and then the total in the log at most once a second. */
static void
gst_cache_src_note_lost (const Reading &r, guint64 n)
{
  GstCacheSrc *self = r.self;
  self->state.lost_buffers += n;
  const gint64 now = g_get_monotonic_time ();
  if (!self->state.lost_warned) {
    self->state.lost_warned = TRUE;
    self->state.lost_logged = now;
    GST_ELEMENT_WARNING (self, STREAM, FAILED,
        ("The reader of key %lu fell further behind than the cache keeps and "
         "lost %" G_GUINT64_FORMAT " buffers; it goes on from the next key "
         "unit",
            r.format->key, n),
        ("key %lu: %" G_GUINT64_FORMAT " stored buffers after the one "
         "handed out last (at %" GST_TIME_FORMAT ") were removed before "
         "this reader read them",
            r.format->key, n, GST_TIME_ARGS (self->state.last_ts)));
    return;
  }
  if (now - self->state.lost_logged < LOST_LOG_INTERVAL_US)
    return;
  self->state.lost_logged = now;
  GST_WARNING_OBJECT (self,
      "the reader of key %lu has lost %" G_GUINT64_FORMAT " buffers so far",
      r.format->key, self->state.lost_buffers);
}

/* When the buffer chosen after the read position is a delta unit but not
 * the one stored right after the last buffer handed out, buffers between
 * them were removed while this reader had yet to read them: the delta unit
 * cannot be decoded without them. Goes on from the next key unit after it
 * instead. */
static GstFlowReturn
gst_cache_src_step_over_gap (const Reading &r, GstBuffer **chosen)
{
  GstCacheSrc *self = r.self;
  const guint64 seq = gst_cache_buffer_stored_seq (*chosen);
  if (seq == 0 || self->state.last_seq == 0)
    return GST_FLOW_OK;
  if (!gstcache::is_delta_unit (*chosen)) {
    // A key unit needs nothing before it; a reader that hands out every
    // buffer still says what it lost, and the join is a discontinuity.
    if (self->settings.drop_method == CACHE_SRC_DROP_METHOD_NONE &&
        self->state.last_seq_format == r.format &&
        seq > self->state.last_seq + 1) {
      gst_cache_src_note_lost (r, seq - self->state.last_seq - 1);
      self->state.gap_lost = seq - self->state.last_seq - 1;
      self->state.skipped = TRUE;
    }
    return GST_FLOW_OK;
  }
  if (self->state.last_seq_format != r.format) {
    if (gst_cache_src_joins_new_key (r, *chosen, seq))
      return GST_FLOW_OK;
    GST_INFO_OBJECT (self,
        "the buffers before stored buffer %" G_GUINT64_FORMAT
        " of the new key are gone; going on from the next "
        "key unit",
        seq);
    return gst_cache_src_on_to_key_unit (r, chosen);
  }
  if (seq == self->state.last_seq + 1)
    return GST_FLOW_OK;

  GST_INFO_OBJECT (self,
      "stored buffers %" G_GUINT64_FORMAT " to %" G_GUINT64_FORMAT
      " were removed before they were read; going on from "
      "the next key unit",
      self->state.last_seq + 1, seq - 1);
  // What follows up to the key unit is left out on purpose.
  self->state.gap_lost = seq - self->state.last_seq - 1;
  const guint64 last_seq = self->state.last_seq;
  GstFlowReturn ret = gst_cache_src_on_to_key_unit (r, chosen);
  if (ret == GST_FLOW_OK &&
      self->settings.drop_method == CACHE_SRC_DROP_METHOD_NONE) {
    const guint64 at = gst_cache_buffer_stored_seq (*chosen);
    if (at > last_seq + 1)
      gst_cache_src_note_lost (r, at - last_seq - 1);
  }
  return ret;
}

/* Chooses the buffer to hand out and makes sure that it can be decoded
 * from. A seek's buffer and a skip of the reader's own leave out what they
 * leave out on purpose. A seek to a key unit (or to the live end) that
 * found none stored in a stream that has them, all of them removed by
 * force, goes on from the next one; a stream without key units starts
 * where the seek found it. */
static GstFlowReturn
gst_cache_src_choose_decodable (const Reading &r, GstBuffer **chosen)
{
  GstCacheSrc *self = r.self;
  self->state.gap_lost = 0;
  const gboolean sought = self->state.first_buffer != NULL;
  const gboolean wants_key = sought &&
      (self->state.key_unit || self->state.live) &&
      gstcache::atomic_get (&r.format->had_key_unit);

  GstFlowReturn ret = gst_cache_src_choose (r, chosen);
  if (ret != GST_FLOW_OK)
    return ret;
  if (wants_key && gstcache::is_delta_unit (*chosen))
    return gst_cache_src_on_to_key_unit (r, chosen);
  if (!sought && !self->state.skipped)
    return gst_cache_src_step_over_gap (r, chosen);
  return GST_FLOW_OK;
}

/* The running time the pipeline's clock has reached, or none without a
 * clock. */
static GstClockTime
gst_cache_src_running_time_now (GstCacheSrc *self)
{
  g_autoptr (GstClock) clock = gst_element_get_clock (GST_ELEMENT (self));
  if (clock == NULL)
    return GST_CLOCK_TIME_NONE;
  GstClockTime now = gst_clock_get_time (clock);
  GstClockTime base_time = gst_element_get_base_time (GST_ELEMENT (self));
  return now > base_time ? now - base_time : 0;
}

/* How long before now a buffer that was stored already when the reader
 * asked may have been captured and still be given its capture time as
 * running time at a live start. Below the 20 ms that a clock-synced sink
 * allows for processing by default, so that such a buffer is not late
 * there. A buffer captured while the reader waited for it always is, as in
 * the writer's own pipeline. */
constexpr GstClockTime kLiveEdgeSlack = 15 * GST_MSECOND;

/* The running time on this element's clock at which the live writer
 * captured the buffer stored at ts, or none when the writer runs on
 * another clock, or that lies before this element's base time. on_clock,
 * if given, tells the two apart: TRUE when the writer runs on this
 * element's clock. */
static GstClockTime
gst_cache_src_capture_running_time (GstCacheSrc *self, GstClockTime ts,
    gboolean *on_clock = NULL)
{
  if (on_clock)
    *on_clock = FALSE;
  g_autoptr (GstCacheFormat) format = gst_cache_src_ref_format (self);
  g_autoptr (GstClock) clock = gst_element_get_clock (GST_ELEMENT (self));
  if (format == NULL || clock == NULL)
    return GST_CLOCK_TIME_NONE;
  GstClockTime captured = gst_cache_format_capture_time (format, clock, ts);
  if (captured == GST_CLOCK_TIME_NONE)
    return GST_CLOCK_TIME_NONE;
  if (on_clock)
    *on_clock = TRUE;
  GstClockTime base_time = gst_element_get_base_time (GST_ELEMENT (self));
  return captured < base_time ? GST_CLOCK_TIME_NONE : captured - base_time;
}

/* The running time for the buffer that continue_segment starts segment
 * at: see there. */
static GstClockTime
gst_cache_src_continued_running_time (GstCacheSrc *self,
    const GstSegment *segment, GstClockTime now, GstClockTime captured)
{
  // The base class has moved the position to the end of the buffer it
  // pushed last.
  GstClockTime left_off = gst_segment_to_running_time (segment, GST_FORMAT_TIME,
      segment->position);
  GstClockTime running_time = left_off;
  if (running_time == GST_CLOCK_TIME_NONE ||
      (now != GST_CLOCK_TIME_NONE && now > running_time))
    running_time = now;
  if (running_time == GST_CLOCK_TIME_NONE)
    running_time = segment->base;
  const gboolean waited_for = captured != GST_CLOCK_TIME_NONE &&
      self->state.segment_asked != GST_CLOCK_TIME_NONE &&
      captured >= self->state.segment_asked;
  if (captured != GST_CLOCK_TIME_NONE && captured <= now &&
      (waited_for || now - captured <= kLiveEdgeSlack) &&
      (left_off == GST_CLOCK_TIME_NONE || captured > left_off))
    running_time = captured;
  return running_time;
}

/* Starts a segment at ts in which a buffer at ts gets the running time
 * where the previous buffer left off, or the clock's running time when that
 * is later: a clock-synced sink renders it at once instead of waiting out
 * the stretch that was skipped (or the time spent waiting for the stream),
 * and the reader's latency drops by that much. A buffer the live writer
 * captured while this reader waited for it (or only just before) keeps the
 * running time of its capture instead, as a sink in the writer's own
 * pipeline would see it: the time this reader took to wake up and take
 * it, which grows with the load of the machine, then does not stay in
 * every later buffer's running time. */
static void
gst_cache_src_continue_segment (GstCacheSrc *self, GstClockTime ts)
{
  GstBaseSrc *src = GST_BASE_SRC (self);
  GstClockTime now = gst_cache_src_running_time_now (self);
  gboolean on_clock = FALSE;
  const GstClockTime captured = now == GST_CLOCK_TIME_NONE
      ? GST_CLOCK_TIME_NONE
      : gst_cache_src_capture_running_time (self, ts, &on_clock);

  GstSegment segment;
  {
    GST_CACHE_OBJECT_LOCK_SCOPE (self);
    gst_segment_copy_into (&src->segment, &segment);
  }
  const GstClockTime running_time = gst_cache_src_continued_running_time (self,
      &segment, now, captured);
  // Captured before this element's base time, or later than it plays.
  self->state.behind_capture = self->state.live && on_clock &&
      (captured == GST_CLOCK_TIME_NONE || running_time > captured) &&
      self->settings.drop_method != CACHE_SRC_DROP_METHOD_NONE;

  segment.start = segment.time = segment.position = ts;
  segment.base = running_time;
  GST_INFO_OBJECT (self,
      "continuing at %" GST_TIME_FORMAT " with running time %" GST_TIME_FORMAT,
      GST_TIME_ARGS (ts), GST_TIME_ARGS (running_time));
  gst_base_src_new_segment (src, &segment);
}

/* Moves a live reader that plays behind the capture of its buffers back
 * to the live edge, buffer by buffer: the buffer at ts gets the running
 * time of its capture, but at least half of the stretch from the one
 * handed out before it (at prev_ts) after that one's, so that what lies
 * between the key unit it started on and the live edge plays at up to
 * twice its pace, running times still increasing, instead of keeping every
 * later buffer late on screen. A reader that hands out every buffer is
 * never moved: it keeps the spacing of what it records. */
static void
gst_cache_src_catch_up (GstCacheSrc *self, GstClockTime prev_ts,
    GstClockTime ts)
{
  gboolean on_clock = FALSE;
  const GstClockTime captured = gst_cache_src_capture_running_time (self, ts,
      &on_clock);
  if (captured == GST_CLOCK_TIME_NONE) {
    // Still captured before this element started, or the writer has moved
    // to another clock.
    self->state.behind_capture = on_clock;
    return;
  }
  GstSegment segment;
  {
    GST_CACHE_OBJECT_LOCK_SCOPE (self);
    gst_segment_copy_into (&GST_BASE_SRC (self)->segment, &segment);
  }
  const GstClockTime planned = gst_segment_to_running_time (&segment,
      GST_FORMAT_TIME, ts);
  if (planned == GST_CLOCK_TIME_NONE || captured >= planned) {
    self->state.behind_capture = FALSE;
    return;
  }
  const GstClockTime prev = gst_segment_to_running_time (&segment,
      GST_FORMAT_TIME, prev_ts);
  GstClockTime running_time = captured;
  if (prev != GST_CLOCK_TIME_NONE && ts > prev_ts) {
    const GstClockTime floor = prev + (ts - prev_ts) / 2;
    if (floor > captured)
      running_time = floor;
  }
  if (running_time == captured)
    self->state.behind_capture = FALSE;
  if (running_time >= planned)
    return;
  segment.start = segment.time = segment.position = ts;
  segment.base = running_time;
  GST_DEBUG_OBJECT (self,
      "catching up at %" GST_TIME_FORMAT " with running time %" GST_TIME_FORMAT
      ", captured at %" GST_TIME_FORMAT,
      GST_TIME_ARGS (ts), GST_TIME_ARGS (running_time),
      GST_TIME_ARGS (captured));
  gst_base_src_new_segment (GST_BASE_SRC (self), &segment);
}

/* ts + duration, none when that does not fit. */
static GstClockTime
gst_cache_src_time_after (GstClockTime ts, guint64 duration)
{
  if (duration >= GST_CLOCK_TIME_NONE - ts)
    return GST_CLOCK_TIME_NONE;
  return ts + duration;
}

/* Whether a buffer at ts lies beyond where this run ends: at or after the
 * segment's stop, or after the end that "post-time" set. */
static gboolean
gst_cache_src_past_end (GstCacheSrc *self, GstClockTime ts)
{
  // A stop of none is the largest time, so only a buffer without a
  // timestamp ends an open segment.
  if (ts >= GST_BASE_SRC (self)->segment.stop) {
    GST_DEBUG_OBJECT (self, "buffer is outside current segment, dropping it");
    return TRUE;
  }
  if (ts == GST_CLOCK_TIME_NONE)
    return FALSE;
  if (self->state.end_pending) {
    // Nothing was stored at start: the end counts from the first buffer.
    self->state.end_ts = gst_cache_src_time_after (ts,
        self->settings.post_time);
    self->state.end_pending = FALSE;
  }
  if (self->state.end_ts == GST_CLOCK_TIME_NONE || ts <= self->state.end_ts)
    return FALSE;
  GST_DEBUG_OBJECT (self,
      "buffer at %" GST_TIME_FORMAT " is after the end "
      "at %" GST_TIME_FORMAT ", dropping it",
      GST_TIME_ARGS (ts), GST_TIME_ARGS (self->state.end_ts));
  return TRUE;
}

/* Starts the output segment at start, with the same stop. */
static void
gst_cache_src_start_segment_at (GstCacheSrc *self, GstClockTime start)
{
  GstBaseSrc *src = GST_BASE_SRC (self);
  GST_INFO_OBJECT (self, "setting segment start and position %" GST_TIME_FORMAT,
      GST_TIME_ARGS (start));
  if (!gst_base_src_new_seamless_segment (src, (gint64) start,
          (gint64) src->segment.stop, (gint64) start))
    GST_WARNING_OBJECT (self,
        "segment at %" GST_TIME_FORMAT " refused, keeping %" GST_SEGMENT_FORMAT,
        GST_TIME_ARGS (start), &src->segment);
}

/* Places buf, handed out at ts after a buffer at prev_ts, in the segment
 * that buffer was in: after a skip the running time goes on where it left
 * off, and a live reader behind the capture catches up. */
static void
gst_cache_src_follow_on (GstCacheSrc *self, GstBuffer *buf,
    GstClockTime prev_ts, GstClockTime ts, gboolean skipped)
{
  // The common case, a buffer that follows the one before, takes no lock.
  if (!skipped && !self->state.behind_capture)
    return;
  if (ts == GST_CLOCK_TIME_NONE ||
      gst_element_get_base_time (GST_ELEMENT (self)) == 0)
    return;
  if (skipped) {
    gst_cache_src_continue_segment (self, ts);
    if (gst_buffer_is_writable (buf))
      GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DISCONT);
  } else if (prev_ts != GST_CLOCK_TIME_NONE) {
    gst_cache_src_catch_up (self, prev_ts, ts);
  }
}

/* Places buf, handed out at ts, in the output segment: after a seek the
 * segment is re-based on the first buffer, and after a skip or a live start
 * the running time goes on where it left off. */
static void
gst_cache_src_place_in_segment (GstCacheSrc *self, GstBuffer *buf,
    GstClockTime prev_ts, GstClockTime ts, gboolean skipped)
{
  if (!self->state.need_segment) {
    gst_cache_src_follow_on (self, buf, prev_ts, ts, skipped);
    return;
  }

  self->state.need_segment = FALSE;
  self->state.behind_capture = FALSE;
  GstClockTime base_time = gst_element_get_base_time (GST_ELEMENT (self));
  GST_DEBUG_OBJECT (self, "base time %" GST_TIME_FORMAT,
      GST_TIME_ARGS (base_time));
  if (base_time == 0)
    gst_cache_src_start_segment_at (self, 0);
  else if (ts == GST_CLOCK_TIME_NONE)
    return;
  else if (self->state.live)
    // A start at the live end: the newest key unit plays now, however long
    // the reader waited for it.
    gst_cache_src_continue_segment (self, ts);
  else if (GST_BASE_SRC (self)->segment.start == 0)
    gst_cache_src_start_segment_at (self, ts);
  // Else the seek found its buffer and set the segment already.
}

/* Hands out buf: ends the stream where this run ends, else places the
 * buffer in the output segment. */
static GstFlowReturn
gst_cache_src_hand_out (GstCacheSrc *self, GstBuffer *buf, GstBuffer **out)
{
  // Positions, the stop and the segment live on the timeline the stream is
  // stored and searched by.
  GstClockTime ts = gstcache::buffer_time (buf);
  // A writer's new run joined on the stored stream carries a discontinuity:
  // the running time goes on from the clock there, as after a skip.
  gboolean skipped = self->state.skipped ||
      (self->state.live &&
          GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DISCONT));
  const GstClockTime prev_ts = self->state.last_ts;

  self->state.last_ts = ts;
  gst_cache_src_set_caps_ts (self, ts);
  self->state.key_unit = FALSE;
  self->state.skipped = FALSE;

  if (gst_cache_src_past_end (self, ts)) {
    gst_buffer_unref (buf);
    self->state.last_ts = GST_CLOCK_TIME_NONE;
    self->state.need_segment = FALSE;
    return GST_FLOW_EOS;
  }
  *out = buf;
  gst_cache_src_place_in_segment (self, buf, prev_ts, ts, skipped);
  return GST_FLOW_OK;
}

/* Before the buffer goes downstream, the caps it was stored under go
 * first: a reader that started before the writer stored caps had nothing
 * to negotiate when the base class first asked, a writer may change its
 * caps mid-stream, and a reader in the past plays buffers stored under
 * older caps than the newest. */
static gboolean gst_cache_src_apply_caps (const Reading &r, GstCaps *wanted);

static gboolean
gst_cache_src_ensure_caps (const Reading &r, GstBuffer *buf)
{
  GstCacheSrc *self = r.self;
  const GstClockTime time = gstcache::buffer_time (buf);
  // Reading on under the newest caps, with no change since: nothing to
  // look up, no lock to take, for nearly every buffer of a stream.
  if (self->state.caps_seq != 0 && r.format == self->state.caps_format &&
      gstcache::atomic_get (&r.format->caps_seq) == self->state.caps_seq &&
      time >= self->state.caps_newest_from)
    return TRUE;
  self->state.caps_seq = 0;

  guint caps_seq;
  gboolean newest;
  g_autoptr (GstCaps) wanted = gst_cache_format_get_caps_at_full (r.format,
      time, &caps_seq, &newest);
  if (wanted == NULL)
    return TRUE;
  if (!gst_cache_src_apply_caps (r, wanted))
    return FALSE;
  if (newest && caps_seq != 0 && GST_CLOCK_TIME_IS_VALID (time)) {
    self->state.caps_format = r.format;
    self->state.caps_seq = caps_seq;
    self->state.caps_newest_from = time;
  }
  return TRUE;
}

/* Makes wanted the caps in force on the pad, unless they already are. */
static gboolean
gst_cache_src_apply_caps (const Reading &r, GstCaps *wanted)
{
  g_autoptr (GstCaps) current =
      gst_pad_get_current_caps (GST_BASE_SRC_PAD (r.self));
  if (current && gst_caps_is_equal (current, wanted))
    return TRUE; // already in force
  if (!gst_caps_is_fixed (wanted)) {
    // Only negotiation can make something of them, and only once.
    if (current != NULL)
      return TRUE;
    GST_DEBUG_OBJECT (r.self, "negotiating the caps stored by the writer");
    return gst_base_src_negotiate (GST_BASE_SRC (r.self));
  }
  GST_DEBUG_OBJECT (r.self, "buffer stored under caps %" GST_PTR_FORMAT,
      wanted);
  return gst_base_src_set_caps (GST_BASE_SRC (r.self), wanted);
}

/* The format this create works on, as a new reference, or NULL when the
 * key's format is still to be looked up. An interruption by a key change
 * is over once a create starts over; one by unlock lasts until
 * unlock_stop. */
static GstCacheFormat *
gst_cache_src_begin (GstCacheSrc *self, gulong *key)
{
  // One hold of the object lock per buffer for both.
  gstcache::MutexLock guard (GST_OBJECT_GET_LOCK (self),
      gstcache::MutexLock::Sleep ());
  gst_cache_src_wait_wakes_locked (self, guard);
  if (self->shared.key_changed) {
    if (!self->shared.unlocking)
      gstcache::atomic_set (&self->atomic.wakeup, FALSE);
    self->shared.key_changed = FALSE;
    // Found in the old key's stream; the new one goes on after it.
    gst_clear_buffer (&self->state.first_buffer);
  }
  *key = self->settings.key;
  return self->shared.format ? gst_cache_format_ref (self->shared.format)
                             : NULL;
}

/* Whether an interruption came from a key change alone, so that the call
 * goes on with the new key instead of stopping the streaming thread. */
static gboolean
gst_cache_src_key_changed (GstCacheSrc *self)
{
  GST_CACHE_OBJECT_LOCK_SCOPE (self);
  return self->shared.key_changed && !self->shared.unlocking;
}

/* Whether a create that was interrupted gives way to a non-flushing seek:
 * it then returns, and the seek starts the streaming again. */
static gboolean
gst_cache_src_gives_way (GstCacheSrc *self)
{
  GST_CACHE_OBJECT_LOCK_SCOPE (self);
  if (self->shared.seek_pending)
    self->shared.seek_flushed = TRUE;
  return self->shared.seek_pending;
}

/* How long a reader waits for a key's format before it says so. */
#define FORMAT_WAIT_NOTE_SECONDS 5

namespace {

struct WaitNote
{
  GstCacheSrc *self; /* one reference */
  gulong key;
};

} // namespace

static gboolean
gst_cache_src_note_waiting (GstClock *, GstClockTime, GstClockID, gpointer data)
{
  WaitNote *note = (WaitNote *) data;
  GstCacheSrc *self = note->self;
  // Once per wait for a key, however often flushes interrupt it.
  if (gstcache::atomic_swap_if (&self->atomic.format_wait_noted, FALSE, TRUE))
    GST_WARNING_OBJECT (self,
        "no stream is stored under key %lu: still "
        "waiting for a writer after %u s",
        note->key, FORMAT_WAIT_NOTE_SECONDS);
  return TRUE;
}

static void
gst_cache_src_wait_note_free (gpointer data)
{
  WaitNote *note = (WaitNote *) data;
  gst_object_unref (note->self);
  g_free (note);
}

/* Starts the timer that says, once, that the wait for key's format lasts;
 * the timer to cancel when the wait ends, or NULL when none was started. */
static GstClockID
gst_cache_src_schedule_wait_note (GstCacheSrc *self, gulong key)
{
  g_autoptr (GstClock) clock = gst_system_clock_obtain ();
  GstClockTime now = gst_clock_get_time (clock);
  if (self->state.format_wait_key != key ||
      self->state.format_wait_start == GST_CLOCK_TIME_NONE) {
    self->state.format_wait_key = key;
    self->state.format_wait_start = now;
    gstcache::atomic_set (&self->atomic.format_wait_noted, FALSE);
  }
  if (gstcache::atomic_get (&self->atomic.format_wait_noted))
    return NULL;

  WaitNote *note = g_new (WaitNote, 1);
  note->self = (GstCacheSrc *) gst_object_ref (self);
  note->key = key;
  GstClockID timer = gst_clock_new_single_shot_id (clock,
      self->state.format_wait_start + FORMAT_WAIT_NOTE_SECONDS * GST_SECOND);
  if (gst_clock_id_wait_async (timer, gst_cache_src_note_waiting, note,
          gst_cache_src_wait_note_free) != GST_CLOCK_OK) {
    gst_clock_id_unref (timer);
    return NULL;
  }
  return timer;
}

/* The key's format, waiting until a writer creates it; NULL when
 * interrupted. A wait that lasts says so once in the log, since nothing
 * else shows that the reader has no writer. */
static GstCacheFormat *
gst_cache_src_wait_for_format (GstCacheSrc *self, gulong key)
{
  GstCacheClass *ops = GST_CACHE_GET_CLASS (self->cache);
  GstCacheFormat *format = ops->get_format (self->cache, key, NULL);
  if (format == NULL) {
    GstClockID timer = gst_cache_src_schedule_wait_note (self, key);
    format = ops->get_format (self->cache, key, &self->atomic.wakeup);
    if (timer) {
      gst_clock_id_unschedule (timer);
      gst_clock_id_unref (timer);
    }
  }
  if (format)
    self->state.format_wait_start = GST_CLOCK_TIME_NONE;
  return format;
}

/* The format this create reads, as a new reference: the held one, else
 * the key's, waited for. GST_FLOW_FLUSHING when interrupted. */
static GstFlowReturn
gst_cache_src_take_format (GstCacheSrc *self, GstCacheFormat **out)
{
  gulong key;
  g_autoptr (GstCacheFormat) format = gst_cache_src_begin (self, &key);
  if (format == NULL) {
    format = gst_cache_src_wait_for_format (self, key);
    if (format == NULL || !gst_cache_src_keep_format (self, key, format))
      return GST_FLOW_FLUSHING;
    // The flag is written under the cache's lock by another thread.
    if (gstcache::atomic_get (&self->atomic.wakeup))
      return GST_FLOW_FLUSHING;
  }
  *out = g_steal_pointer (&format);
  return GST_FLOW_OK;
}

/* The stream's tags, once per start, ahead of the first buffer. */
static void
gst_cache_src_send_tags_once (const Reading &r)
{
  GstCacheSrc *self = r.self;
  if (self->state.tags_sent)
    return;
  GstTagList *tags = gst_cache_format_get_tags (r.format);
  if (tags) {
    GST_LOG_OBJECT (self, "sending tags %" GST_PTR_FORMAT, tags);
    if (!gst_cache_src_send_event (GST_ELEMENT (self),
            gst_event_new_tag (tags)))
      GST_ERROR_OBJECT (self, "failed to send tag event");
  }
  self->state.tags_sent = TRUE;
}

/* Counts a buffer handed out, for "stats": the stored buffers between it
 * and the last one are a gap, which downstream learns from the DISCONT
 * flag. A seek begins a new run, with no gap before its first buffer. */
static void
gst_cache_src_count (GstCacheSrc *self, GstCacheFormat *format, GstBuffer *buf,
    guint64 seq, gboolean skipped)
{
  guint64 missing = 0;
  if (seq != 0 && self->state.last_seq != 0 &&
      self->state.last_seq_format == format && seq > self->state.last_seq + 1)
    missing = seq - self->state.last_seq - 1;
  const guint64 lost = skipped ? MIN (self->state.gap_lost, missing) : missing;
  self->state.gap_lost = 0;
  if (missing > 0) {
    GST_DEBUG_OBJECT (self,
        "%" G_GUINT64_FORMAT
        " stored buffers left out before this one (%" G_GUINT64_FORMAT
        " of them lost)",
        missing, lost);
    if (gst_buffer_is_writable (buf))
      GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DISCONT);
  }
  GST_CACHE_OBJECT_LOCK_SCOPE (self);
  self->shared.n_delivered++;
  if (missing > 0) {
    self->shared.n_gaps++;
    self->shared.n_lost += lost;
    self->shared.n_skipped += missing - lost;
  }
}
static GstBuffer *gst_cache_src_charge (GstCacheSrc *self, GstBuffer *chosen);

/* Hands chosen out and sends the caps it was stored under ahead of it. */
static GstFlowReturn
gst_cache_src_deliver (const Reading &r, GstBuffer *chosen, GstBuffer **buf)
{
  GstCacheSrc *self = r.self;
  const guint64 seq = gst_cache_buffer_stored_seq (chosen);
  const gboolean skipped = self->state.skipped;
  chosen = gst_cache_src_charge (self, chosen);
  GstFlowReturn ret = gst_cache_src_hand_out (self, chosen, buf);
  if (ret != GST_FLOW_OK) {
    self->state.gap_lost = 0;
    return ret;
  }
  gst_cache_src_count (self, r.format, *buf, seq, skipped);
  // A buffer without memory has no number and breaks no run.
  if (seq != 0) {
    self->state.last_seq = seq;
    self->state.last_seq_format = r.format;
    if (self->state.mark)
      gst_cache_reader_mark_read (self->state.mark, r.format, seq);
  }
  if (!gst_cache_src_ensure_caps (r, *buf)) {
    gst_clear_buffer (buf);
    g_autoptr (GstCaps) stored = gst_cache_format_get_caps_at (r.format,
        self->state.last_ts);
    g_autoptr (GstCaps) accepted =
        gst_pad_peer_query_caps (GST_BASE_SRC_PAD (self), NULL);
    GST_ELEMENT_ERROR (self, CORE, NEGOTIATION,
        ("Downstream does not accept the stream stored under key %lu",
            r.format->key),
        ("stored caps %" GST_PTR_FORMAT ", downstream accepts %" GST_PTR_FORMAT,
            stored, accepted));
    return GST_FLOW_NOT_NEGOTIATED;
  }
  return GST_FLOW_OK;
}

/* The most of the store a reader's downstream may hold in hand-outs that
 * have not come back (two of them at least, so a sink keeping its last
 * frame costs one frame): a part of "max-size". */
#define SHARE_OF_MAX_SIZE 4

/* Whether a non-flushing seek waits for this create to let go. */
static gboolean
gst_cache_src_seek_waits (GstCacheSrc *self)
{
  // Stored atomically under the object lock; read without it for every
  // buffer.
  return gstcache::atomic_get (&self->shared.seek_pending);
}

/* What goes downstream for chosen, a hand-out: chosen itself, counted
 * against this reader's share of the store, or, once downstream holds more
 * than that share, a copy in memory of its own that pins nothing in the
 * store. A live writer never waits for what readers hold, so each reader
 * bounds it: an application that stopped pulling, or an encoder's
 * look-ahead, costs the store no more than the share, and neither the
 * reader nor the downstream ever waits for it. Takes over chosen. */
/* buf's metadata and bytes in one block of system memory, or NULL. A deep
 * copy would allocate from the buffer's own allocator: the store. */
static GstBuffer *
gst_cache_src_copy_out (GstBuffer *buf)
{
  const gsize size = gst_buffer_get_size (buf);
  g_autoptr (GstMemory) mem = gst_allocator_alloc (NULL, size, NULL);
  if (mem == NULL)
    return NULL;
  GstMapInfo map;
  if (!gst_memory_map (mem, &map, GST_MAP_WRITE))
    return NULL;
  const gsize got = gst_buffer_extract (buf, 0, map.data, size);
  gst_memory_unmap (mem, &map);
  if (got != size)
    return NULL;
  GstBuffer *copy = gst_buffer_copy_region (buf, GST_BUFFER_COPY_METADATA, 0,
      (gsize) -1);
  if (copy)
    gst_buffer_append_memory (copy, (GstMemory *) g_steal_pointer (&mem));
  return copy;
}

static GstBuffer *
gst_cache_src_charge (GstCacheSrc *self, GstBuffer *chosen)
{
  const guint limit = gstcache::atomic_get (&self->cache->max_size) /
      SHARE_OF_MAX_SIZE;
  if (gst_cache_reader_share_over (self->share, limit)) {
    GstBuffer *copy = gst_cache_src_copy_out (chosen);
    if (copy) {
      if (self->state.share_copies++ == 0)
        GST_INFO_OBJECT (self,
            "downstream holds %u bytes of the store, more than this "
            "reader's share of %u: handing out copies",
            gst_cache_reader_share_bytes (self->share), limit);
      gst_buffer_unref (chosen);
      return copy;
    }
  }
  gst_cache_reader_share_charge (self->share, chosen);
  return chosen;
}

static GstFlowReturn
gst_cache_src_create_once (GstCacheSrc *self, GstBuffer **buf)
{
  if (gst_cache_src_seek_waits (self))
    return GST_FLOW_FLUSHING;
  g_autoptr (GstCacheFormat) format = NULL;
  GstFlowReturn ret = gst_cache_src_take_format (self, &format);
  if (ret != GST_FLOW_OK)
    return ret;
  const Reading r = { self, self->cache, GST_CACHE_GET_CLASS (self->cache),
    format };

  gst_cache_src_send_tags_once (r);
  // Only a create that starts a segment needs the time, once.
  self->state.segment_asked = self->state.need_segment
      ? gst_cache_src_running_time_now (self)
      : GST_CLOCK_TIME_NONE;
  GstBuffer *chosen = NULL;
  ret = gst_cache_src_choose_decodable (r, &chosen);
  if (ret != GST_FLOW_OK)
    return ret;
  return gst_cache_src_deliver (r, chosen, buf);
}

static GstFlowReturn
gst_cache_src_create (GstBaseSrc *src, guint64, guint, GstBuffer **buf)
{
  GstCacheSrc *self = GST_CACHE_SRC (src);

  *buf = NULL;
  for (;;) {
    GstFlowReturn ret = gst_cache_src_create_once (self, buf);
    if (ret == GST_FLOW_FLUSHING && gst_cache_src_gives_way (self))
      return ret;
    if (ret != GST_FLOW_FLUSHING || !gst_cache_src_key_changed (self))
      return ret;
  }
}

/* The first key unit that the previous- or next-buffer lookup meets,
 * stepping from ts; NULL when the stored stream ends first. */
static GstBuffer *
gst_cache_src_walk_to_key_unit (GstCacheSrc *src, GstCacheFormat *format,
    GstClockTime ts,
    GstBuffer *(*lookup) (GstCache *, GstCacheFormat *, GstClockTime))
{
  for (;;) {
    GstBuffer *buf = lookup (src->cache, format, ts);
    if (buf == NULL || !gstcache::is_delta_unit (buf))
      return buf;
    ts = gstcache::buffer_time (buf);
    gst_buffer_unref (buf);
  }
}

/* The nearest key unit before buf, else after it, else buf itself. Takes
 * over the reference to buf. */
static GstBuffer *
gst_cache_src_get_best_key_unit (GstCacheSrc *src, GstCacheFormat *format,
    GstBuffer *buf)
{
  g_assert (src != NULL);
  g_assert (buf != NULL);

  if (!gstcache::is_delta_unit (buf))
    return buf;

  GstCacheClass *ops = GST_CACHE_GET_CLASS (src->cache);
  const GstClockTime ts = gstcache::buffer_time (buf);
  GST_DEBUG_OBJECT (src, "got delta unit, trying to before instead");
  GstBuffer *key = gst_cache_src_walk_to_key_unit (src, format, ts,
      ops->get_prev_buffer);
  if (key) {
    GST_DEBUG_OBJECT (src, "found key unit before");
  } else {
    GST_DEBUG_OBJECT (src, "no previous key unit found, trying after instead");
    key = gst_cache_src_walk_to_key_unit (src, format, ts,
        ops->get_next_buffer);
    if (key)
      GST_DEBUG_OBJECT (src, "found key unit after");
  }
  if (key == NULL) {
    GST_INFO_OBJECT (src, "found no key unit");
    return buf;
  }
  gst_buffer_unref (buf);
  return key;
}

/* ----- seeking ----- */

/* Applies "pre-time" and "post-time" at start: the end counts from the
 * newest stored buffer, and a start before it becomes a key-unit seek. The
 * position to seek to, 0 for the live end. */
static GstClockTime
gst_cache_src_time_shift (GstCacheSrc *self, GstCacheFormat *format)
{
  GstCacheClass *ops = GST_CACHE_GET_CLASS (self->cache);
  g_autoptr (GstBuffer) newest = ops->get_prev_buffer (self->cache, format,
      GST_CLOCK_TIME_NONE);
  if (newest == NULL) {
    // Nothing stored yet: start live, and count the end from the first
    // buffer.
    self->state.end_pending = self->settings.post_time != GST_CLOCK_TIME_NONE;
    return 0;
  }
  const GstClockTime newest_ts = gstcache::buffer_time (newest);

  if (self->settings.post_time != GST_CLOCK_TIME_NONE) {
    self->state.end_ts = gst_cache_src_time_after (newest_ts,
        self->settings.post_time);
    GST_DEBUG_OBJECT (self, "ending after %" GST_TIME_FORMAT,
        GST_TIME_ARGS (self->state.end_ts));
  }
  if (self->settings.pre_time == 0)
    return 0;

  // 1 ns rather than 0, which would mean the live end: the oldest stored
  // key unit then.
  GstClockTime position = newest_ts > self->settings.pre_time
      ? newest_ts - self->settings.pre_time
      : 1;
  if (position == 0)
    position = 1;
  GST_DEBUG_OBJECT (self,
      "starting %" GST_TIME_FORMAT " before the newest "
      "buffer at %" GST_TIME_FORMAT
      ", at the key unit at or before %" GST_TIME_FORMAT,
      GST_TIME_ARGS (self->settings.pre_time), GST_TIME_ARGS (newest_ts),
      GST_TIME_ARGS (position));
  self->state.key_unit = TRUE;
  return position;
}

/* The format a seek searches: the held one, else the key's if it exists
 * now (held from here on); a new reference, or NULL. */
static GstCacheFormat *
gst_cache_src_seek_format (GstCacheSrc *self)
{
  gulong key;
  GstCacheFormat *format = gst_cache_src_ref_format (self, &key);
  if (format)
    return format;
  GstCacheClass *ops = GST_CACHE_GET_CLASS (self->cache);
  format = ops->get_format (self->cache, key, NULL);
  // After a key change meanwhile, the next create drops what is found
  // here in the old key's stream.
  if (format)
    gst_cache_src_keep_format (self, key, format);
  return format;
}

/* The buffer a seek to position starts from, or NULL: the newest at or
 * before it (with the live end or the key-unit flag, its key unit), else
 * the oldest after it. Position 0 is the live end. */
static GstBuffer *
gst_cache_src_find_first (GstCacheSrc *self, GstCacheFormat *format,
    GstClockTime position)
{
  GstCacheClass *ops = GST_CACHE_GET_CLASS (self->cache);
  GstClockTime ts;
  if (position == 0) {
    GST_DEBUG_OBJECT (self, "seek to 0 modified to seek to latest buffer");
    self->state.live = TRUE;
    ts = GST_CLOCK_TIME_NONE;
  } else {
    ts = position + 1;
  }

  GstBuffer *buf = ops->get_prev_buffer (self->cache, format, ts);
  if (buf && (self->state.key_unit || self->state.live))
    return gst_cache_src_get_best_key_unit (self, format, buf);
  if (buf || self->state.live)
    return buf;

  GST_DEBUG_OBJECT (self,
      "no buffer found at or before seek position, trying after instead");
  buf = ops->get_next_buffer (self->cache, format, position);
  if (buf && self->state.key_unit)
    buf = gst_cache_src_get_best_key_unit (self, format, buf);
  return buf;
}

/* Finds the buffer a seek to position starts from and leaves it for the
 * next create; the first seek after start applies the time shift. */
static void
gst_cache_src_get_first_buffer (GstCacheSrc *self, GstSegment *segment,
    GstClockTime position, gboolean time_shift)
{
  g_autoptr (GstCacheFormat) format = gst_cache_src_seek_format (self);
  self->state.need_segment = TRUE;
  if (format == NULL) {
    GST_INFO_OBJECT (self, "could not find a buffer");
    self->state.end_pending = time_shift &&
        self->settings.post_time != GST_CLOCK_TIME_NONE;
    return;
  }

  if (time_shift)
    position = gst_cache_src_time_shift (self, format);
  GstBuffer *buf = gst_cache_src_find_first (self, format, position);
  if (buf == NULL) {
    GST_DEBUG_OBJECT (self, "no buffer found");
    self->state.last_ts = GST_CLOCK_TIME_NONE;
    gst_cache_src_set_caps_ts (self, GST_CLOCK_TIME_NONE);
    GST_INFO_OBJECT (self, "could not find a buffer");
    return;
  }

  GstClockTime ts = gstcache::buffer_time (buf);
  GST_DEBUG_OBJECT (self, "found buffer at %" GST_TIME_FORMAT,
      GST_TIME_ARGS (ts));
  self->state.last_ts = ts;
  gst_cache_src_set_caps_ts (self, ts);
  self->state.first_buffer = buf;
  segment->position = segment->time = segment->start = ts;
}

static gboolean
gst_cache_src_do_seek (GstBaseSrc *src, GstSegment *segment)
{
  GstCacheSrc *self = GST_CACHE_SRC (src);

  // The noted seek's flags, taken for this seek: a later one notes its own.
  GstSeekFlags flags;
  gboolean update_stop_only;
  {
    gstcache::MutexLock guard (GST_OBJECT_GET_LOCK (self),
        gstcache::MutexLock::Sleep ());
    gst_cache_src_seek_done_locked (self, guard);
    flags = self->shared.seek_flags;
    update_stop_only = self->shared.update_stop_only;
    self->shared.seek_flags = (GstSeekFlags) 0;
    self->shared.update_stop_only = FALSE;
  }
  // Back in the past the caps may be older ones.
  self->state.caps_seq = 0;
  self->state.key_unit = (flags & GST_SEEK_FLAG_KEY_UNIT) != 0;
  // Only the base class's own first seek applies the time shift; any other
  // seek replaces it, end included, for the rest of the run.
  const gboolean starting = self->state.starting;
  self->state.starting = FALSE;

  if (segment->format != GST_FORMAT_TIME) {
    GST_WARNING_OBJECT (self, "ignoring invalid seek, not GST_FORMAT_TIME");
    return TRUE;
  }

  if (segment->position == GST_CLOCK_TIME_NONE) {
    GST_DEBUG_OBJECT (self,
        "seek without a position, seeking to the live end instead");
    segment->position = 0;
  }
  GstClockTime position = segment->position;

  GST_DEBUG_OBJECT (self, "start %sseek to %" GST_SEGMENT_FORMAT,
      self->state.key_unit ? "key unit " : "", segment);

  const gboolean time_shift = starting && position == 0 && !update_stop_only &&
      !(flags & GST_SEEK_FLAG_ACCURATE);
  if (!time_shift) {
    self->state.end_ts = GST_CLOCK_TIME_NONE;
    self->state.end_pending = FALSE;
  }

  if (update_stop_only) {
    // The playing position does not move, and a seek result that has not
    // been handed out yet is still where playing goes on from.
    GST_DEBUG_OBJECT (self, "update segment stop only");
    segment->position = src->segment.position;
  } else {
    gst_clear_buffer (&self->state.first_buffer);
    self->state.live = FALSE;
    // Whatever the seek starts with begins a new run.
    self->state.last_seq = 0;
    if (flags & GST_SEEK_FLAG_ACCURATE) {
      // No search: the next create starts with the first buffer at or
      // after the position (an accurate seek to 0 has no position).
      segment->start = segment->time = position;
      self->state.last_ts = position - 1;
      gst_cache_src_set_caps_ts (self, position);
    } else {
      gst_cache_src_get_first_buffer (self, segment, position, time_shift);
    }
  }

  if (segment->stop != GST_CLOCK_TIME_NONE &&
      segment->position != GST_CLOCK_TIME_NONE &&
      segment->stop < segment->position)
    segment->stop = segment->position;

  GST_DEBUG_OBJECT (self, "finished seek to %" GST_SEGMENT_FORMAT, segment);
  return TRUE;
}
