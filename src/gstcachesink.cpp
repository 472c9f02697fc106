// SPDX-License-Identifier: LicenseRef-Proprietary
/**
 * SECTION:element-cachesink
 * @title: cachesink
 * @see_also: cachesrc
 *
 * Stores every buffer that reaches it in the process's shared cache under
 * the numeric "key", together with the stream's caps, tags, end of stream
 * and any error the application reports with "set-error". Any number of
 * cachesrc elements in the same process read the stream back from there,
 * from a point in its stored past onward and then live.
 *
 * Buffers are stored as fast as they arrive (no clock synchronisation).
 * Upstream is offered the "CacheMemory" allocator, and a buffer pool for
 * raw video, so that producers write straight into cache memory and nothing
 * is copied when a buffer is stored. Buffers that would break the stream's
 * time order are discarded; their count is reported when the element stops.
 * "rendered" is emitted for every stored key unit.
 *
 * A writer that starts again on a key (the element is started again, or its
 * timestamps restart more than 10 seconds before the newest stored buffer)
 * begins a new run instead of being discarded as out of order: the stored
 * history stays, and the new run's timestamps are offset to continue right
 * after the stored newest (by its duration, or 1 ms without one), with the
 * DISCONT flag on the first buffer of the join. A reader following live
 * goes on with the new run at once, and a reader in the past plays across
 * the join. Buffers out of order within one run are still discarded.
 *
 * Only a writer that can wait is ever held back by its readers. The
 * element asks upstream whether it is live (the latency query): a live
 * pipeline (a camera) is never slowed by what a reader does. Readers that
 * fall behind lose the oldest data they have yet to read, and data that
 * readers hold is counted over "max-size" rather than waited for (each
 * reader bounds what it holds). A writer that is not live (a file, a
 * transcode) may wait for readers with "drop-method" none, within the
 * cache's bounded wait.
 *
 * When the backing file's file system is full, the oldest stored data that
 * nobody holds makes room for the new, as in a full cache, and the sink
 * posts one warning per shortage. A buffer of any size is stored whole:
 * memory that is not cache memory is copied into as many blocks as it
 * needs. Raw video frames larger than one block (64 MiB, such as 8K RGBA)
 * get no pool or allocator proposed; the producer writes them into its own
 * memory. A buffer that cannot be copied is counted with the discarded
 * ones.
 *
 * A store has nothing to preroll, so the element is not "async" by default:
 * a pipeline that both writes and reads the cache, like the ones below,
 * goes to PLAYING at once. Setting "async" to true makes it wait for a first
 * buffer in PAUSED again.
 *
 * ## The element's own properties and signals
 *
 * * "key": the stream this element writes (default 1). One writer per key:
 *   a second cachesink on a key whose writer runs fails to start with an
 *   error naming the key. The key is taken at start; setting it in PAUSED
 *   or PLAYING is refused with a warning and it reads back the key in use.
 * * "caps": what the element accepts (NULL means ANY, the default); reads
 *   back the negotiated caps once a stream runs. Readers get the caps of
 *   the stream itself.
 * * "stats": a #GstStructure of what became of the buffers of the current
 *   (or last) run: "stored", "discarded" (out of time order, or without a
 *   timestamp), "refused" (lost on its way into the store: no room in the
 *   cache or its file system, or its bytes could not be copied in), "bytes"
 *   (stored), "first-time" and "newest-time" (of the stored buffers, in the
 *   time the stream is stored by); what the cache holds of the key now,
 *   also once the element stopped: "cached-buffers", "cached-bytes", and
 *   "oldest-time", "oldest-pts" and "cached-newest-time" of the stored
 *   stream (how far back a reader can seek); and the base sink's own
 *   "rendered", "dropped" and "average-rate".
 * * "error-received": TRUE while the stream carries an error set with
 *   "set-error" or "error".
 * * "rendered" (signal): a key unit was stored.
 * * "set-error" (action signal, with a #GError): marks the stored stream as
 *   failed; readers post that error once they have read what is stored. The
 *   first error stays; NULL clears it.
 * * "error" (action signal, deprecated): the same with the fixed message
 *   "Cachesink pipeline encountered an error".
 *
 * From #GstBaseSink: "async" (off by default, see above) works as usual,
 * and so do "enable-last-sample" and "last-sample". The element never
 * waits for a buffer's clock time, so the clock settings "sync",
 * "max-lateness", "qos", "ts-offset", "render-delay", "processing-deadline",
 * "throttle-time" and "max-bitrate" have no effect; "blocksize" is for pull
 * mode, which the element does not use.
 *
 * ## The cache
 *
 * All elements of a process share one cache object. It is the element's
 * child "cache" (#GstChildProxy) and also its read-only "cache" property,
 * so a launch description configures it like the element itself
 * (gst-inspect-1.0 shows the child only as an object):
 *
 * * cache::max-size: the bytes of cache memory it may hold (default
 *   20971520); when storing would exceed it, the oldest stored data that
 *   no reader holds is removed to make room. A value that cannot hold the
 *   stream's newest buffer (0 included; a launch line wraps 4294967296 to
 *   0) puts a warning on the bus;
 * * cache::directory: where its unnamed, sparse backing file is created
 *   (default /tmp); a tmpfs such as /dev/shm keeps it in memory. A
 *   directory that cannot hold the file is refused: the cache stays where
 *   it is, and every cachesink posts a warning naming the directory and
 *   the system's error (an error at start when there is no file at all);
 * * cache::threshold: stored and reported, nothing else: pruning works
 *   against max-size alone;
 * * cache::size and cache::usage-bytes (read-only): the bytes of cache
 *   memory in use now, and the stored bytes that readers hold now.
 *
 * Its signals, for applications that connect to the object of the "cache"
 * property: "full" (pruning found nothing it may remove; a handler may
 * drop buffers it holds or raise max-size), "entry-removed" (the stored
 * stream of a key went away; the handler gets the key) and
 * "get-usage-bytes", whose emission returns the bytes readers hold now.
 *
 * ## Example launch lines
 * |[
 * gst-launch-1.0 videotestsrc is-live=true num-buffers=150 \
 *     ! video/x-raw,width=640,height=480,framerate=30/1 \
 *     ! vp8enc deadline=1 keyframe-max-dist=30 ! cachesink key=7 \
 *     cachesrc key=7 ! fakesink sync=true
 * ]| Writes five seconds of a live VP8 test stream into the cache under key 7
 * while a reader of the same key follows it; both end with the writer's end
 * of stream. Writer and readers must live in one process, since the cache
 * does.
 * |[
 * gst-launch-1.0 -e videotestsrc is-live=true ! vp8enc deadline=1 \
 *     ! cachesink cache::max-size=64000000 cache::directory=/dev/shm \
 *     cachesrc ! matroskamux ! filesink location=live.mkv
 * ]| Keeps up to 64 MB of the stream in shared memory and records what a
 * reader gets into live.mkv until Ctrl-C.
 */
#include "gstcachesink.h"

#include <gst/video/video.h>

#include "gstcache-private.h"
#include "gstcachebufferpool.h"
#include "gstcachechildproxy.h"
#include "gstcachememory.h"
#include "gstcacheplugin-private.h"
#include "gstcacheutils.h"

#include <initializer_list>

GST_DEBUG_CATEGORY_STATIC (gst_cache_sink_debug);
#define GST_CAT_DEFAULT gst_cache_sink_debug

struct _GstCacheSink
{
  GstBaseSink parent;

  GstCache *cache; /* one reference, from init to dispose */
  /* Held from start to stop. Changed and read under the object lock, except
   * by render and events, which the base class runs only in between. */
  GstCacheFormat *format;
  /* Both under the object lock: the streaming thread replaces caps, caps
   * queries and the application read them.
   * allowed: the property "caps", what the sink accepts (ANY by default).
   * Negotiation never narrows it, or a stream could never change its
   * format, not even in a later run of the element.
   * caps: the property, then the negotiated caps; reported at stop. */
  GstCaps *allowed;
  GstCaps *caps;
  gulong key; /* object lock; takes effect at the next start */
  /* Streaming thread only: the allocator's count of allocations that found
   * no space in the backing file's file system, when last looked at, and
   * whether the application was told of the current shortage. */
  guint space_failures;
  gboolean space_warned;
  /* Set (atomically) once the application was told that "max-size" cannot
   * hold the stream's newest buffer; cleared by a buffer that fits. */
  gint too_small_warned;
  /* Under the object lock: the cache's warnings that came while the element
   * had no bus to post them on (a launch line sets the cache up as it makes
   * the element); posted at start. */
  GSList *pending; /* GstMessage* */
  /* Under the object lock: what this element did with the buffers of its
   * last (or current) run, for "stats". */
  guint64 n_stored;
  guint64 n_discarded;
  guint64 n_refused;
  guint64 bytes;
  GstClockTime first_time;
  GstClockTime newest_time;
  /* Streaming thread: the format's count of buffers lost for want of room
   * when last looked at, to tell why a buffer was not stored. */
  guint format_refused;
  /* Atomic: whether upstream is live, and whether that was asked in this
   * run. Asked on the streaming thread and on the producer's (allocation
   * query). */
  gint live;
  gint live_known;
  /* Streaming thread only. What is added to the timestamps of this run so
   * that they continue after what the key stored before (0: nothing), and
   * whether the next buffer begins a run (the element started again), to
   * be joined on the stored newest. */
  GstClockTime ts_offset;
  gboolean joining;
  GstClockTime last_time; /* of the last buffer of this run, moved */
};

/* A buffer this much earlier than the newest stored one is a writer that
 * starts again (a source whose timestamps restart), not a late buffer. */
#define RESTART_DISTANCE (10 * GST_SECOND)
/* The step from the stored newest to a joining run when the newest has no
 * duration. */
#define JOIN_STEP GST_MSECOND

enum
{
  PROP_0,
  PROP_CACHE,
  PROP_CAPS,
  PROP_KEY,
  PROP_ERROR_RECEIVED,
  PROP_STATS,
  N_PROPERTIES
};

enum
{
  SIGNAL_RENDERED,
  SIGNAL_ERROR,
  SIGNAL_SET_ERROR,
  LAST_SIGNAL
};

#define DEFAULT_KEY 1

static GParamSpec *properties[N_PROPERTIES];
static guint signals[LAST_SIGNAL];

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

#define gst_cache_sink_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE (GstCacheSink, gst_cache_sink, GST_TYPE_BASE_SINK,
    GST_DEBUG_CATEGORY_INIT (gst_cache_sink_debug, "cachesink", 0,
        "cachesink element");
    G_IMPLEMENT_INTERFACE (GST_TYPE_CHILD_PROXY, gst_cache_child_proxy_init))
GST_ELEMENT_REGISTER_DEFINE_WITH_CODE (cachesink, "cachesink", GST_RANK_NONE,
    GST_TYPE_CACHE_SINK, gst_cache_element_init (plugin));

static void gst_cache_sink_set_property (GObject *object, guint prop_id,
    const GValue *value, GParamSpec *pspec);
static void gst_cache_sink_get_property (GObject *object, guint prop_id,
    GValue *value, GParamSpec *pspec);
static void gst_cache_sink_dispose (GObject *object);
static GstCaps *gst_cache_sink_get_caps (GstBaseSink *bsink, GstCaps *filter);
static gboolean gst_cache_sink_set_caps (GstBaseSink *bsink, GstCaps *caps);
static gboolean gst_cache_sink_propose_allocation (GstBaseSink *bsink,
    GstQuery *query);
static gboolean gst_cache_sink_start (GstBaseSink *bsink);
static gboolean gst_cache_sink_stop (GstBaseSink *bsink);
static gboolean gst_cache_sink_unlock (GstBaseSink *bsink);
static gboolean gst_cache_sink_unlock_stop (GstBaseSink *bsink);
static gboolean gst_cache_sink_event (GstBaseSink *bsink, GstEvent *event);
static GstFlowReturn gst_cache_sink_render (GstBaseSink *bsink,
    GstBuffer *buffer);
static void gst_cache_sink_error (GstCacheSink *sink);
static void gst_cache_sink_set_error (GstCacheSink *sink, GError *error);
static void gst_cache_sink_notice (GObject *object, GstCacheNotice notice,
    const gchar *message, const gchar *debug);
static void gst_cache_sink_release_format (GstCacheSink *sink);
static GstStructure *gst_cache_sink_stats (GstCacheSink *sink);
static GstStructure *gst_cache_sink_own_stats_locked (GstCacheSink *sink);

static void
gst_cache_sink_class_init (GstCacheSinkClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseSinkClass *basesink_class = GST_BASE_SINK_CLASS (klass);

  gobject_class->set_property = gst_cache_sink_set_property;
  gobject_class->get_property = gst_cache_sink_get_property;
  gobject_class->dispose = gst_cache_sink_dispose;

  properties[PROP_CACHE] = g_param_spec_object ("cache", "Cache object",
      "The cache to store buffers in", GST_TYPE_CACHE,
      (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  properties[PROP_CAPS] = g_param_spec_boxed ("caps", "Buffer caps",
      "Capabilities of allocated buffers (NULL means ANY)", GST_TYPE_CAPS,
      (GParamFlags) (G_PARAM_READWRITE | GST_PARAM_MUTABLE_PLAYING |
          G_PARAM_STATIC_STRINGS));
  properties[PROP_KEY] = g_param_spec_ulong ("key",
      "Cache key of stored buffers",
      "Address to use as unique key when storing buffers in cache", 1,
      G_MAXULONG, DEFAULT_KEY,
      (GParamFlags) (G_PARAM_READWRITE | G_PARAM_CONSTRUCT |
          GST_PARAM_MUTABLE_READY | G_PARAM_STATIC_STRINGS));
  properties[PROP_ERROR_RECEIVED] = g_param_spec_boolean ("error-received",
      "Error received", "The error signal has been received.", FALSE,
      (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  properties[PROP_STATS] = g_param_spec_boxed ("stats", "Statistics",
      "What the element did with the buffers of its current or last run: "
      "stored, discarded (out of order or untimed), refused (no room), "
      "bytes (stored), first-time and newest-time (of the stored buffers, "
      "none before the first), and the base sink's rendered, dropped and "
      "average-rate",
      GST_TYPE_STRUCTURE,
      (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties (gobject_class, N_PROPERTIES, properties);

  // The type is final, so the default handlers of the action signals are
  // class closures rather than slots a subclass could override.
  signals[SIGNAL_RENDERED] = g_signal_new ("rendered",
      G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_FIRST, 0, NULL, NULL,
      g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
  // Kept for applications written before "set-error" existed.
  signals[SIGNAL_ERROR] = g_signal_new_class_handler ("error",
      G_TYPE_FROM_CLASS (klass),
      (GSignalFlags) (G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
      G_CALLBACK (GST_DEBUG_FUNCPTR (gst_cache_sink_error)), NULL, NULL, NULL,
      G_TYPE_NONE, 0);
  signals[SIGNAL_SET_ERROR] = g_signal_new_class_handler ("set-error",
      G_TYPE_FROM_CLASS (klass),
      (GSignalFlags) (G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
      G_CALLBACK (GST_DEBUG_FUNCPTR (gst_cache_sink_set_error)), NULL, NULL,
      NULL, G_TYPE_NONE, 1, G_TYPE_ERROR);

  gst_element_class_set_static_metadata (element_class, "Cache Sink",
      "Sink/Cache", "Write stream to a cache", "The gstcache authors");
  gst_element_class_add_static_pad_template (element_class, &sink_template);

  basesink_class->get_caps = GST_DEBUG_FUNCPTR (gst_cache_sink_get_caps);
  basesink_class->set_caps = GST_DEBUG_FUNCPTR (gst_cache_sink_set_caps);
  // Without get_times the base class never waits for a buffer's clock time.
  basesink_class->get_times = NULL;
  basesink_class->propose_allocation =
      GST_DEBUG_FUNCPTR (gst_cache_sink_propose_allocation);
  basesink_class->start = GST_DEBUG_FUNCPTR (gst_cache_sink_start);
  basesink_class->stop = GST_DEBUG_FUNCPTR (gst_cache_sink_stop);
  basesink_class->unlock = GST_DEBUG_FUNCPTR (gst_cache_sink_unlock);
  basesink_class->unlock_stop = GST_DEBUG_FUNCPTR (gst_cache_sink_unlock_stop);
  basesink_class->event = GST_DEBUG_FUNCPTR (gst_cache_sink_event);
  basesink_class->render = GST_DEBUG_FUNCPTR (gst_cache_sink_render);
}

static void
gst_cache_sink_init (GstCacheSink *sink)
{
  sink->cache = gst_cache_get_instance ();
  sink->format = NULL;
  sink->allowed = gst_caps_new_any ();
  sink->caps = gst_caps_ref (sink->allowed);
  sink->key = DEFAULT_KEY;
  sink->first_time = sink->newest_time = GST_CLOCK_TIME_NONE;
  gst_cache_watch (sink->cache, G_OBJECT (sink), gst_cache_sink_notice);
  // Buffers are stored as fast as they arrive.
  gst_base_sink_set_sync (GST_BASE_SINK (sink), FALSE);
  // A store has nothing to preroll. Waiting for a first buffer keeps a
  // pipeline that both writes and reads the cache (cachesink ... cachesrc !
  // sink) from ever reaching PLAYING, as its reader only has data once the
  // live writer runs. The "async" property can still turn prerolling on.
  gst_base_sink_set_async_enabled (GST_BASE_SINK (sink), FALSE);
}

static void
gst_cache_sink_dispose (GObject *object)
{
  GstCacheSink *sink = GST_CACHE_SINK (object);

  // stop has normally released the format already; an element disposed
  // without going back to NULL must still not keep it alive.
  gst_cache_sink_release_format (sink);
  gst_clear_caps (&sink->caps);
  gst_clear_caps (&sink->allowed);
  if (sink->cache)
    gst_cache_unwatch (sink->cache, G_OBJECT (sink));
  g_slist_free_full (g_steal_pointer (&sink->pending),
      (GDestroyNotify) gst_message_unref);
  g_clear_object (&sink->cache);

  G_OBJECT_CLASS (parent_class)->dispose (object);
}

static void
gst_cache_sink_set_property (GObject *object, guint prop_id,
    const GValue *value, GParamSpec *pspec)
{
  GstCacheSink *sink = GST_CACHE_SINK (object);

  switch (prop_id) {
    case PROP_CAPS: {
      GstCaps *caps = (GstCaps *) g_value_get_boxed (value);
      if (caps) {
        GST_CACHE_OBJECT_LOCK_SCOPE (sink);
        gst_caps_replace (&sink->allowed, caps);
        gst_caps_replace (&sink->caps, caps);
      }
      GST_DEBUG_OBJECT (sink, "set new caps %" GST_PTR_FORMAT, caps);
      break;
    }
    case PROP_KEY: {
      gulong key = g_value_get_ulong (value);
      {
        GST_CACHE_OBJECT_LOCK_SCOPE (sink);
        // A running element writes to the format of the key it started
        // with: reading back another key would name a stream that gets
        // nothing.
        if (GST_STATE (sink) >= GST_STATE_PAUSED) {
          GST_WARNING_OBJECT (sink,
              "refusing key %lu in state %s: the element writes to key %lu "
              "until it stops",
              key, gst_element_state_get_name (GST_STATE (sink)), sink->key);
          break;
        }
        sink->key = key;
      }
      GST_DEBUG_OBJECT (sink, "set new key %lu", key);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_cache_sink_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  GstCacheSink *sink = GST_CACHE_SINK (object);

  switch (prop_id) {
    case PROP_CACHE:
      g_value_set_object (value, sink->cache);
      break;
    case PROP_CAPS: {
      GST_CACHE_OBJECT_LOCK_SCOPE (sink);
      g_value_set_boxed (value, sink->caps);
      break;
    }
    case PROP_KEY: {
      GST_CACHE_OBJECT_LOCK_SCOPE (sink);
      g_value_set_ulong (value, sink->key);
      break;
    }
    case PROP_STATS:
      g_value_take_boxed (value, gst_cache_sink_stats (sink));
      break;
    case PROP_ERROR_RECEIVED: {
      gboolean received = FALSE;
      {
        GST_CACHE_OBJECT_LOCK_SCOPE (sink);
        if (sink->format) {
          g_autoptr (GError) error = gst_cache_format_get_error (sink->format);
          received = error != NULL;
        }
      }
      g_value_set_boolean (value, received);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static GstCaps *
gst_cache_sink_get_caps (GstBaseSink *bsink, GstCaps *filter)
{
  GstCacheSink *sink = GST_CACHE_SINK (bsink);
  g_autoptr (GstCaps) caps = NULL;
  {
    GST_CACHE_OBJECT_LOCK_SCOPE (sink);
    caps = gst_caps_ref (sink->allowed);
  }
  // Producers take the answer as a subset of what they asked about: a plain
  // ANY would leave a source like videotestsrc without caps at all.
  if (filter)
    return gst_caps_intersect_full (filter, caps, GST_CAPS_INTERSECT_FIRST);
  return g_steal_pointer (&caps);
}

static gboolean
gst_cache_sink_set_caps (GstBaseSink *bsink, GstCaps *caps)
{
  GstCacheSink *sink = GST_CACHE_SINK (bsink);
  GST_CACHE_OBJECT_LOCK_SCOPE (sink);
  gst_caps_replace (&sink->caps, caps);
  return TRUE;
}

/* Asks upstream whether it is live, once per run, and tells the cache for
 * the calling thread and for the format. A live writer is never held back
 * by readers; one that can wait (a file, a test, a transcode) may be. */
static void
gst_cache_sink_update_live (GstCacheSink *sink)
{
  if (!gstcache::atomic_get (&sink->live_known)) {
    gboolean live = FALSE, upstream_live = FALSE;
    GstClockTime min = 0, max = GST_CLOCK_TIME_NONE;
    if (!gst_base_sink_query_latency (GST_BASE_SINK (sink), &live,
            &upstream_live, &min, &max))
      upstream_live = FALSE;
    GST_DEBUG_OBJECT (sink, "upstream is %slive", upstream_live ? "" : "not ");
    gstcache::atomic_set (&sink->live, upstream_live);
    gstcache::atomic_set (&sink->live_known, TRUE);
    GST_CACHE_OBJECT_LOCK_SCOPE (sink);
    if (sink->format)
      gst_cache_format_set_writer_live (sink->format, upstream_live);
  }
  gst_cache_set_thread_writer_live (gstcache::atomic_get (&sink->live));
}

/* A live writer's clock and where its stored times lie on it, for readers
 * on the same clock that start at the live edge. Streaming thread. */
static void
gst_cache_sink_publish_clock (GstCacheSink *sink)
{
  GstBaseSink *base = GST_BASE_SINK (sink);
  GstClock *clock;
  GstClockTime base_time;
  {
    GST_CACHE_OBJECT_LOCK_SCOPE (sink);
    clock = GST_ELEMENT_CLOCK (sink);
    base_time = GST_ELEMENT_CAST (sink)->base_time;
  }
  const GstSegment *segment = &base->segment;
  if (clock == NULL || segment->format != GST_FORMAT_TIME ||
      segment->rate != 1.0) {
    gst_cache_format_set_writer_clock (sink->format, NULL, 0);
    return;
  }
  // Running time = ts - start + base; a restarted run's times are stored
  // shifted by ts_offset.
  const GstClockTimeDiff offset = (GstClockTimeDiff) base_time +
      (GstClockTimeDiff) segment->base - (GstClockTimeDiff) segment->start -
      (GstClockTimeDiff) sink->ts_offset;
  gst_cache_format_set_writer_clock (sink->format, clock, offset);
}

static gboolean
gst_cache_sink_propose_allocation (GstBaseSink *bsink, GstQuery *query)
{
  GstCacheSink *sink = GST_CACHE_SINK (bsink);
  GstCaps *caps = NULL;
  gboolean need_pool = FALSE;

  gst_query_parse_allocation (query, &caps, &need_pool);
  // The producer allocates on this thread: tell the cache whether it may
  // wait for readers.
  gst_cache_sink_update_live (sink);

  // Raw video frames larger than one block cannot come from the allocator:
  // the producer writes them into its own memory, and the store copies
  // them into as many blocks as they need.
  GstVideoInfo info;
  const gboolean is_raw_video = caps && gst_caps_get_size (caps) > 0 &&
      gst_structure_has_name (gst_caps_get_structure (caps, 0),
          "video/x-raw") &&
      gst_caps_is_fixed (caps) && gst_video_info_from_caps (&info, caps);
  if (is_raw_video && info.size > CACHE_MAX_FILE_SIZE) {
    GST_DEBUG_OBJECT (sink,
        "frames of %" G_GSIZE_FORMAT " bytes do not fit into one block of "
        "cache memory: proposing nothing",
        info.size);
    return TRUE;
  }

  GST_DEBUG_OBJECT (sink, "propose cache memory allocator");
  // The plugin registers the allocator before any element exists.
  g_autoptr (GstAllocator) allocator =
      gst_allocator_find (GST_CACHE_MEMORY_ALLOCATOR_NAME);
  g_assert (allocator != NULL);
  GstAllocationParams params;
  gst_allocation_params_init (&params);
  gst_query_add_allocation_param (query, allocator, &params);

  if (!need_pool) {
    GST_DEBUG_OBJECT (sink, "no need for allocation pool");
    return TRUE;
  }

  GST_DEBUG_OBJECT (sink, "need allocation pool");
  if (caps == NULL || gst_caps_get_size (caps) == 0) {
    GST_WARNING_OBJECT (sink, "need pool but invalid caps");
    return TRUE;
  }

  // A frame size needs fixed caps; video info would complain about others.
  if (is_raw_video) {
    GST_DEBUG_OBJECT (sink, "propose cache buffer pool");
    // The pool's allocator is left to the producer, which configures it with
    // the allocator of this same query, so its buffers are cache memory.
    g_autoptr (GstBufferPool) pool = gst_cache_buffer_pool_new (caps,
        (guint) info.size);
    g_assert (pool != NULL);
    gst_query_add_allocation_pool (query, pool, (guint) info.size, 1, 0);
    return TRUE;
  }

  GST_DEBUG_OBJECT (sink, "need pool but buffer size is not known");
  return TRUE;
}

/* The format no longer has this element as its writer. */
static void
gst_cache_sink_leave_format (GstCacheSink *sink, GstCacheFormat *format)
{
  gstcache::MutexLock guard (&format->lock);
  if (format->writer == sink) {
    format->writer = NULL;
    // Until a writer says otherwise, the stream's readers hold nobody back
    // but a writer that can wait.
    gst_cache_format_set_writer_live (format, FALSE);
  }
}

/* Releases a format an element disposed of without stopping still held. */
static void
gst_cache_sink_release_format (GstCacheSink *sink)
{
  g_autoptr (GstCacheFormat) format = g_steal_pointer (&sink->format);
  if (format)
    gst_cache_sink_leave_format (sink, format);
}

/* What the cache holds now of the element's key: how far back it reaches
 * and what it takes, for an application that shows the depth of its
 * history, also once the element stopped. Nothing while no stream is
 * stored under the key. */
static void
gst_cache_sink_add_stored (GstStructure *stats, GstCacheFormat *format)
{
  guint n_buffers = 0;
  guint64 bytes = 0;
  GstClockTime oldest = GST_CLOCK_TIME_NONE, oldest_pts = GST_CLOCK_TIME_NONE;
  GstClockTime newest = GST_CLOCK_TIME_NONE;
  if (format) {
    gstcache::MutexLock guard (&format->lock);
    n_buffers = format->n_buffers;
    bytes = format->size;
    GstBuffer *first = gst_cache_format_oldest (format);
    if (first != NULL) {
      GstBuffer *last = gst_cache_format_newest (format);
      oldest = gstcache::buffer_time (first);
      oldest_pts = GST_BUFFER_PTS (first);
      newest = gstcache::buffer_time (last);
    }
  }
  gst_structure_set (stats, "cached-buffers", G_TYPE_UINT, n_buffers,
      "cached-bytes", G_TYPE_UINT64, bytes, "oldest-time", G_TYPE_UINT64,
      oldest, "oldest-pts", G_TYPE_UINT64, oldest_pts, "cached-newest-time",
      G_TYPE_UINT64, newest, NULL);
}

static GstStructure *
gst_cache_sink_stats (GstCacheSink *sink)
{
  // The base sink's own figures, which this property shadows, come along.
  GstStructure *base = gst_base_sink_get_stats (GST_BASE_SINK (sink));
  GstStructure *stats;
  g_autoptr (GstCacheFormat) format = NULL;
  gulong key;
  {
    GST_CACHE_OBJECT_LOCK_SCOPE (sink);
    stats = gst_cache_sink_own_stats_locked (sink);
    if (sink->format)
      format = gst_cache_format_ref (sink->format);
    key = sink->key;
  }
  // The stored stream outlives its writer: a stopped element still tells
  // what the cache keeps of its key.
  if (!format)
    format =
        GST_CACHE_GET_CLASS (sink->cache)->get_format (sink->cache, key, NULL);
  gst_cache_sink_add_stored (stats, format);
  for (const char *field : { "average-rate", "dropped", "rendered" }) {
    const GValue *value = gst_structure_get_value (base, field);
    if (value)
      gst_structure_set_value (stats, field, value);
  }
  gst_structure_free (base);
  return stats;
}

static GstStructure *
gst_cache_sink_own_stats_locked (GstCacheSink *sink)
{
  return gst_structure_new ("application/x-cachesink-stats", "stored",
      G_TYPE_UINT64, sink->n_stored, "discarded", G_TYPE_UINT64,
      sink->n_discarded, "refused", G_TYPE_UINT64, sink->n_refused, "bytes",
      G_TYPE_UINT64, sink->bytes, "first-time", G_TYPE_UINT64, sink->first_time,
      "newest-time", G_TYPE_UINT64, sink->newest_time, NULL);
}

/* Posts a warning of the cache's on the element's bus; FALSE when the
 * element has no bus yet. */
static gboolean
gst_cache_sink_post_warning (GstCacheSink *sink, GstMessage *message)
{
  if (gst_element_post_message (GST_ELEMENT (sink),
          gst_message_ref (message))) {
    gst_message_unref (message);
    return TRUE;
  }
  GST_CACHE_OBJECT_LOCK_SCOPE (sink);
  sink->pending = g_slist_append (sink->pending, message);
  return FALSE;
}

/* A setting of the cache that this element cannot work with (the cache
 * tells every element that watches it). */
static void
gst_cache_sink_notice (GObject *object, GstCacheNotice notice,
    const gchar *message, const gchar *debug)
{
  GstCacheSink *sink = GST_CACHE_SINK (object);
  GST_WARNING_OBJECT (sink, "%s (%s)", message, debug);
  if (notice == GST_CACHE_NOTICE_TOO_SMALL)
    gstcache::atomic_set (&sink->too_small_warned, TRUE);
  g_autoptr (GError) error = g_error_new_literal (GST_RESOURCE_ERROR,
      GST_RESOURCE_ERROR_SETTINGS, message);
  gst_cache_sink_post_warning (sink,
      gst_message_new_warning (GST_OBJECT (sink), error, debug));
}

static gboolean
gst_cache_sink_start (GstBaseSink *bsink)
{
  GstCacheSink *sink = GST_CACHE_SINK (bsink);

  GST_DEBUG_OBJECT (sink, "start");
  // Without a backing file nothing can be stored: say so now rather than
  // drop every buffer. A later "directory" that works sets one up.
  g_autofree gchar *error = NULL;
  if (!gst_cache_memory_check_file (&error)) {
    g_autofree gchar *directory = NULL;
    g_object_get (sink->cache, "directory", &directory, NULL);
    GST_ELEMENT_ERROR (sink, RESOURCE, OPEN_WRITE,
        ("Cannot store buffers: %s", error),
        ("no backing file for cache memory; the cache's directory is "
         "'%s'",
            directory ? directory : "(none)"));
    return FALSE;
  }
  sink->space_failures = gst_cache_memory_reserve_failures (NULL);
  sink->space_warned = FALSE;
  gstcache::atomic_set (&sink->live_known, FALSE);
  sink->ts_offset = 0;
  sink->joining = TRUE;
  sink->last_time = GST_CLOCK_TIME_NONE;
  gulong key;
  {
    GST_CACHE_OBJECT_LOCK_SCOPE (sink);
    key = sink->key;
  }
  // Without the object lock: creating the format may evict another one,
  // and a handler of "entry-removed" may look at this element.
  GstCacheFormat *format =
      GST_CACHE_GET_CLASS (sink->cache)->create_format (sink->cache, key);
  gpointer writer = NULL;
  {
    // Two streams under one key would interleave into neither, and one
    // writer's end of stream would end the readers of the other.
    gstcache::MutexLock guard (&format->lock);
    if (format->writer == NULL)
      format->writer = sink;
    else
      writer = format->writer;
    sink->format_refused = format->refused;
  }
  if (writer) {
    gst_cache_format_unref (format);
    GST_ELEMENT_ERROR (sink, RESOURCE, BUSY,
        ("Another cachesink writes to key %lu already", key),
        ("cache key %lu has a running writer (element %p); a key holds one "
         "stream, so this one cannot start on it",
            key, writer));
    return FALSE;
  }
  // A writer that starts again on the same key continues the stream: left
  // marked as ended, readers joining it would stop after one frame.
  gst_cache_format_set_eos (format, FALSE);
  GSList *pending;
  {
    GST_CACHE_OBJECT_LOCK_SCOPE (sink);
    sink->format = format;
    sink->n_stored = sink->n_discarded = sink->n_refused = sink->bytes = 0;
    sink->first_time = sink->newest_time = GST_CLOCK_TIME_NONE;
    pending = g_steal_pointer (&sink->pending);
  }
  for (GSList *l = pending; l; l = l->next)
    gst_element_post_message (GST_ELEMENT (sink), GST_MESSAGE (l->data));
  g_slist_free (pending);
  return TRUE;
}

static gboolean
gst_cache_sink_stop (GstBaseSink *bsink)
{
  GstCacheSink *sink = GST_CACHE_SINK (bsink);
  g_autoptr (GstCacheFormat) format = NULL;
  g_autofree gchar *caps_str = NULL;

  GST_DEBUG_OBJECT (sink, "stop");
  {
    GST_CACHE_OBJECT_LOCK_SCOPE (sink);
    format = g_steal_pointer (&sink->format);
    if (format)
      caps_str = gst_caps_to_string (sink->caps);
  }
  if (!format)
    return TRUE;
  gst_cache_sink_leave_format (sink, format);
  gstcache::atomic_set (&sink->live_known, FALSE);

  // The format stays in the cache for its readers and for a later writer;
  // only this element's reference goes. The reports come after the object
  // lock is released, so a log handler may look at the element.
  guint discarded;
  {
    gstcache::MutexLock guard (&format->lock);
    discarded = format->discarded;
  }
  if (discarded != 0) {
    GST_WARNING_OBJECT (sink,
        "sink dispose with caps '%s' , total buffers discarded %u", caps_str,
        discarded);
    g_log (NULL, G_LOG_LEVEL_WARNING,
        "%u buffers were discarded in cache format with caps '%s'", discarded,
        caps_str);
  }
  return TRUE;
}

// A flush or stop must not wait for an allocation that is waiting for
// readers to make room in a full cache: it fails at once (the buffer is
// dropped) instead.
static gboolean
gst_cache_sink_unlock (GstBaseSink *bsink)
{
  GstCacheSink *sink = GST_CACHE_SINK (bsink);
  gst_cache_interrupt_allocations (sink->cache, TRUE);
  return TRUE;
}

static gboolean
gst_cache_sink_unlock_stop (GstBaseSink *bsink)
{
  GstCacheSink *sink = GST_CACHE_SINK (bsink);
  gst_cache_interrupt_allocations (sink->cache, FALSE);
  return TRUE;
}

static gboolean
gst_cache_sink_event (GstBaseSink *bsink, GstEvent *event)
{
  GstCacheSink *sink = GST_CACHE_SINK (bsink);

  // Tags, caps and EOS are serialized: the base class delivers them on the
  // streaming thread, between start and stop, so format is set and stable.
  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_TAG: {
      GstTagList *tags = NULL;
      gst_event_parse_tag (event, &tags);
      GST_DEBUG_OBJECT (sink, "received tags %" GST_PTR_FORMAT, tags);
      if (sink->format)
        gst_cache_format_merge_tags (sink->format, tags);
      break;
    }
    case GST_EVENT_CAPS: {
      GstCaps *caps = NULL;
      gst_event_parse_caps (event, &caps);
      GST_DEBUG_OBJECT (sink, "received caps %" GST_PTR_FORMAT, caps);
      // Readers negotiate from the format's caps, which therefore never
      // become ANY.
      if (sink->format && !gst_caps_is_any (caps))
        gst_cache_format_set_caps (sink->format, caps);
      break;
    }
    case GST_EVENT_EOS:
      GST_DEBUG_OBJECT (sink, "received EOS");
      if (sink->format)
        gst_cache_format_set_eos (sink->format, TRUE);
      break;
    default:
      break;
  }

  return GST_BASE_SINK_CLASS (parent_class)->event (bsink, event);
}

// Whether an allocation failed for want of space since the last buffer.
static gboolean
failures_changed (GstCacheSink *sink)
{
  return gst_cache_memory_reserve_failures (NULL) != sink->space_failures;
}

// A full file system under the backing file makes reservations fail (the
// cache logs each, and makes room by removing the oldest stored data); the
// application hears of it once per shortage, with a warning on the bus, and
// the stream goes on.
static void
gst_cache_sink_check_space (GstCacheSink *sink, gboolean stored)
{
  g_autofree gchar *message = NULL;
  guint failures = gst_cache_memory_reserve_failures (failures_changed (sink)
          ? &message
          : NULL);
  if (failures == sink->space_failures) {
    // Nothing failed for want of space since the last buffer.
    if (stored)
      sink->space_warned = FALSE;
    return;
  }
  sink->space_failures = failures;
  if (!sink->space_warned) {
    // The oldest stored data makes room for new buffers; only when nothing
    // can go are they lost.
    GST_ELEMENT_WARNING (sink, RESOURCE, NO_SPACE_LEFT,
        ("No space for cache memory, %s: %s",
            stored ? "the oldest stored data makes room"
                   : "buffers are discarded",
            message ? message : "the backing file's file system is full"),
        ("key %lu: %u allocations of cache memory failed for want of space "
         "so far",
            sink->format->key, failures));
    sink->space_warned = TRUE;
  }
}

// A "max-size" that cannot hold the stream's newest buffer: the
// application hears of it once per shortage, with a warning on the bus
// (the cache logs every such allocation, and says so in GLib's log).
static void
gst_cache_sink_check_max_size (GstCacheSink *sink, GstBuffer *buffer)
{
  // What storing the buffer takes at least: whole pages per memory.
  guint needed = 0;
  const guint n = gst_buffer_n_memory (buffer);
  for (guint i = 0; i < n; i++)
    needed += gst_cache_page_round ((guint) gst_memory_get_sizes (
        gst_buffer_peek_memory (buffer, i), NULL, NULL));
  const guint max_size = gstcache::atomic_get (&sink->cache->max_size);
  if (needed <= max_size) {
    gstcache::atomic_set (&sink->too_small_warned, FALSE);
    return;
  }
  if (!gstcache::atomic_swap_if (&sink->too_small_warned, FALSE, TRUE))
    return;
  GST_ELEMENT_WARNING (sink, RESOURCE, SETTINGS,
      ("The cache's max-size of %u bytes cannot hold a buffer of %u bytes "
       "of the stream",
          max_size, needed),
      ("key %lu: a buffer of %" G_GSIZE_FORMAT " bytes in %u memories needs "
       "%u bytes of cache memory, max-size is %u",
          sink->format->key, gst_buffer_get_size (buffer), n, needed,
          max_size));
}

/* Counts what became of a rendered buffer, for "stats". */
static void
gst_cache_sink_count (GstCacheSink *sink, GstBuffer *buffer, gboolean stored)
{
  gboolean refused = FALSE;
  if (!stored) {
    // One writer per format: whatever its counters moved by is this
    // buffer's.
    gstcache::MutexLock guard (&sink->format->lock);
    refused = sink->format->refused != sink->format_refused;
    sink->format_refused = sink->format->refused;
  }
  const GstClockTime time = gstcache::buffer_time (buffer);
  GST_CACHE_OBJECT_LOCK_SCOPE (sink);
  if (stored) {
    sink->n_stored++;
    sink->bytes += gst_buffer_get_size (buffer);
    if (sink->first_time == GST_CLOCK_TIME_NONE)
      sink->first_time = time;
    sink->newest_time = time;
  } else if (refused) {
    sink->n_refused++;
  } else {
    sink->n_discarded++;
  }
}

/* The time the stored stream is ordered by of its newest buffer, and the
 * time right after it; FALSE when nothing is stored. */
static gboolean
gst_cache_sink_newest_stored (GstCacheFormat *format, GstClockTime *newest,
    GstClockTime *after)
{
  gstcache::MutexLock guard (&format->lock);
  GstBuffer *buf = gst_cache_format_newest (format);
  if (buf == NULL)
    return FALSE;
  *newest = gstcache::buffer_time (buf);
  const GstClockTime duration = GST_BUFFER_DURATION (buf);
  *after = *newest +
      (GST_CLOCK_TIME_IS_VALID (duration) && duration > 0 ? duration
                                                          : JOIN_STEP);
  return TRUE;
}

/* Decides where a buffer at time (its stored order) goes on the stored
 * timeline. A run that starts anew (the element started again, or
 * timestamps that restart far before the stored newest) and would fall
 * at or before the stored newest is moved to continue right after it: the
 * history stays, readers following live go on, and the join is marked as a
 * discontinuity. TRUE when buffer is the first one of a moved run. */
static gboolean
gst_cache_sink_join_run (GstCacheSink *sink, GstClockTime time)
{
  if (!GST_CLOCK_TIME_IS_VALID (time))
    return FALSE;
  // Within a run only a jump far back needs a look at the store.
  if (!sink->joining &&
      (!GST_CLOCK_TIME_IS_VALID (sink->last_time) ||
          time + sink->ts_offset >= sink->last_time ||
          sink->last_time - (time + sink->ts_offset) <= RESTART_DISTANCE))
    return FALSE;
  GstClockTime newest, after;
  if (!gst_cache_sink_newest_stored (sink->format, &newest, &after)) {
    sink->joining = FALSE;
    return FALSE;
  }
  const gboolean restarts = sink->joining ||
      (time + sink->ts_offset < newest &&
          newest - (time + sink->ts_offset) > RESTART_DISTANCE);
  sink->joining = FALSE;
  if (!restarts)
    return FALSE;
  if (time > newest) {
    // Later than everything stored, as it is.
    sink->ts_offset = 0;
    return FALSE;
  }
  sink->ts_offset = after - time;
  GST_INFO_OBJECT (sink,
      "a new run starts at %" GST_TIME_FORMAT ", before the stored newest "
      "%" GST_TIME_FORMAT " of key %lu: continuing it at %" GST_TIME_FORMAT,
      GST_TIME_ARGS (time), GST_TIME_ARGS (newest), sink->format->key,
      GST_TIME_ARGS (after));
  return TRUE;
}

/* buffer moved by the run's offset, as a new buffer that shares its
 * memories; marked as a discontinuity at a join. */
static GstBuffer *
gst_cache_sink_shift (GstCacheSink *sink, GstBuffer *buffer, gboolean join)
{
  GstBuffer *shifted = gst_buffer_copy (buffer);
  if (GST_BUFFER_PTS_IS_VALID (shifted))
    GST_BUFFER_PTS (shifted) += sink->ts_offset;
  if (GST_BUFFER_DTS_IS_VALID (shifted))
    GST_BUFFER_DTS (shifted) += sink->ts_offset;
  if (join)
    GST_BUFFER_FLAG_SET (shifted, GST_BUFFER_FLAG_DISCONT);
  return shifted;
}

static GstFlowReturn
gst_cache_sink_render (GstBaseSink *bsink, GstBuffer *buffer)
{
  GstCacheSink *sink = GST_CACHE_SINK (bsink);

  gst_cache_sink_update_live (sink);
  if (gstcache::atomic_get (&sink->live))
    gst_cache_sink_publish_clock (sink);
  const gboolean join = gst_cache_sink_join_run (sink,
      gstcache::buffer_time (buffer));
  g_autoptr (GstBuffer) shifted = NULL;
  if (sink->ts_offset != 0)
    shifted = gst_cache_sink_shift (sink, buffer, join);
  GstBuffer *to_store = shifted ? shifted : buffer;

  gst_cache_sink_check_max_size (sink, to_store);
  gboolean stored = GST_CACHE_GET_CLASS (sink->cache)
                        ->put_buffer (sink->cache, sink->format, to_store);
  gst_cache_sink_count (sink, to_store, stored);
  if (stored)
    sink->last_time = gstcache::buffer_time (to_store);
  gst_cache_sink_check_space (sink, stored);
  if (stored && !gstcache::is_delta_unit (buffer)) {
    GST_DEBUG_OBJECT (sink, "emitting rendered signal for key %lu",
        sink->format->key);
    g_signal_emit (sink, signals[SIGNAL_RENDERED], 0);
    GST_DEBUG_OBJECT (sink, "rendered signal done");
  }
  // A discarded or uncopyable buffer has been reported by the cache; the
  // stream goes on with the next one.
  return GST_FLOW_OK;
}

static void
gst_cache_sink_set_error (GstCacheSink *sink, GError *error)
{
  GST_DEBUG_OBJECT (sink, "got set-error signal");
  GST_CACHE_OBJECT_LOCK_SCOPE (sink);
  if (sink->format)
    gst_cache_format_set_error (sink->format, error);
}

static void
gst_cache_sink_error (GstCacheSink *sink)
{
  GST_FIXME_OBJECT (sink, "got deprecated error signal");
  GST_CACHE_OBJECT_LOCK_SCOPE (sink);
  if (sink->format) {
    g_autoptr (GError) error = g_error_new_literal (GST_RESOURCE_ERROR,
        GST_RESOURCE_ERROR_FAILED, "Cachesink pipeline encountered an error");
    gst_cache_format_set_error (sink->format, error);
  }
}
