// SPDX-License-Identifier: LicenseRef-Proprietary
// The instance data of cachesrc, for the element itself and for tests that
// look at its state; nothing outside the library includes this.
#pragma once

#include "gstcachesrc.h"

G_BEGIN_DECLS

struct _GstCacheSrc
{
  GstBaseSrc parent;

  /* Set by init, kept until finalize: read from any thread without a lock. */
  GstCache *cache; /* one reference */
  GstPadEventFunction pad_event_func;
  /* What this reader handed out and has not got back (hand-outs keep it
   * alive past finalize). */
  struct _GstCacheReaderShare *share;

  /* The properties: written with the object lock, and only in NULL and
   * READY, except key, which a change in PAUSED also sets (interrupting the
   * create that reads the old one). So the streaming thread, which runs from
   * PAUSED on, reads them without the lock; key it reads with it. */
  struct
  {
    gulong key;
    GstCacheSrcDropMethod drop_method;
    guint64 max_lag_time; /* G_MAXUINT64: no lag check */
    /* "pre-time" and "post-time", applied by the first seek after start. */
    guint64 pre_time;
    guint64 post_time;
  } settings;

  /* Shared by the streaming thread with the threads that unlock it, change
   * the key, seek, and ask for caps or "stats": the object lock (lock order
   * 1), never held around a cache call. */
  struct
  {
    /* One reference; create and do_seek work on a reference of their own. */
    GstCacheFormat *format;
    /* Time of the buffer reading goes on from (none: the newest), whose
     * caps the caps query answers with. */
    GstClockTime caps_ts;
    /* An unlock is in force until unlock_stop, and a key change in PAUSED
     * has interrupted (or will interrupt) the create that works on the old
     * key's format. */
    gboolean unlocking;
    gboolean key_changed;
    /* Wakes that have begun and not landed yet; the cache calls themselves
     * run without the object lock. wake_cond (with the object lock) is
     * signalled when the count drops to 0. */
    guint waking;
    GCond wake_cond;
    /* What this run handed out: buffers delivered; stored buffers left out
     * by a skip of the reader's own (skipped) or gone before it read them
     * (lost); runs of left-out buffers, each marked DISCONT on the buffer
     * after it (gaps). */
    guint64 n_delivered;
    guint64 n_skipped;
    guint64 n_lost;
    guint64 n_gaps;
    /* The flags of the last seek event, noted by the thread that sends it
     * (the base class hands do_seek only the segment), and whether it
     * moves only the stop; do_seek takes and clears them. */
    GstSeekFlags seek_flags;
    gboolean update_stop_only;
    /* A non-flushing seek waits for the streaming thread, and a create
     * gave way to it by returning FLUSHING (which pauses the base class's
     * task until the seek starts it again). seek_pending is also read
     * without the lock, once per buffer, so it is stored atomically. */
    gboolean seek_pending;
    gboolean seek_flushed;
  } shared;

  /* Written with atomic operations only. */
  struct
  {
    /* Interruption flag of the waiting cache operations: set by the cache's
     * wakeup functions, under the lock that the waiter sleeps on, and
     * cleared under the object lock while no create runs and no wake is
     * under way (shared.waking 0). */
    gboolean wakeup;
    /* Set once the log said that the wait for state.format_wait_key's
     * format lasts; the timer that says so runs on the clock's thread. */
    gint format_wait_noted;
  } atomic;

  /* The streaming thread's own, also used by start, stop and do_seek,
   * which run while it is stopped or with its stream lock. */
  struct
  {
    /* Read position: the time the stream is ordered by (DTS, else PTS) of
     * the last buffer handed out; none: no position yet. */
    GstClockTime last_ts;
    GstBuffer *first_buffer; /* found by the last seek, for the next create */
    gboolean live;
    gboolean seekable;
    gboolean key_unit;
    gboolean need_segment;
    gboolean tags_sent;
    /* Set while choosing a buffer that leaves stored buffers out, so that
     * its hand-out continues the running time. */
    gboolean skipped;
    /* The running time at which the create that starts a segment began to
     * look for its buffer (none: unknown). */
    GstClockTime segment_asked;
    /* The running time of the segment's start lies after the capture of
     * its buffer (a live start on a key unit stored before the reader
     * asked, or a skip), and the buffers after it move it back. */
    gboolean behind_capture;
    /* Stored order (gst_cache_buffer_stored_seq) of the last buffer handed
     * out, and the format it came from (compared only, no reference); 0: no
     * such buffer. */
    guint64 last_seq;
    GstCacheFormat *last_seq_format;
    /* With drop method none, from start to stop: keeps what this reader has
     * yet to read from pruning while it reads on. */
    GstCacheReaderMark *mark;
    /* The caps in force are the newest of caps_format (compared only, no
     * reference) as numbered by its caps_seq, for every buffer from
     * caps_newest_from on; caps_seq 0: look them up again. */
    GstCacheFormat *caps_format;
    guint caps_seq;
    GstClockTime caps_newest_from;
    gboolean starting; /* from start to the base class's first seek */
    /* Time of the last buffer to hand out before end of stream (none: no
     * end), or, with end_pending, still to be counted from the first one. */
    GstClockTime end_ts;
    gboolean end_pending;
    /* Since when (system clock) it has waited for the format of
     * format_wait_key (none: not waiting). */
    GstClockTime format_wait_start;
    gulong format_wait_key;
    /* Stored buffers that the gap being stepped over had lost, before the
     * skip to a key unit after it. */
    guint64 gap_lost;
    guint64 share_copies; /* copies handed out instead of hand-outs */
    /* Buffers a drop-method none reader found removed before it could read
     * them (since start), whether the bus was told, and when (monotonic
     * microseconds) the log last gave the count. */
    guint64 lost_buffers;
    gboolean lost_warned;
    gint64 lost_logged;
  } state;
};

G_END_DECLS
