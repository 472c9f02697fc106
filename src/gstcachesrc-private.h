// SPDX-License-Identifier: LicenseRef-Proprietary
// The instance data of cachesrc, for the element itself and for tests that
// look at its state; nothing outside the library includes this.
#pragma once

#include "gstcachesrc.h"

G_BEGIN_DECLS

struct _GstCacheSrc
{
  GstBaseSrc parent;

  GstCache *cache; /* one reference from init to finalize */
  gulong key;
  /* One reference. Written under the object lock (lock order 1) because
   * unlock, caps queries and key changes use it from other threads; create
   * and do_seek work on a reference of their own. The object lock is never
   * held around a cache call. */
  GstCacheFormat *format;
  /* Read position: the time the stream is ordered by (DTS, else PTS) of
   * the last buffer handed out; none: no position yet. */
  GstClockTime last_ts;
  GstBuffer *first_buffer; /* found by the last seek, for the next create */
  gboolean live;
  gboolean seekable;
  /* Interruption flag of the waiting cache operations: set only by the
   * cache's wakeup functions under the lock the waiter sleeps on, cleared
   * only while no create runs. */
  gboolean wakeup;
  GstCacheSrcDropMethod drop_method;
  guint64 max_lag_time; /* G_MAXUINT64: no lag check */
  gboolean key_unit;
  gboolean need_segment;
  GstPadEventFunction pad_event_func;
  gboolean update_stop_only;
  GstSeekFlags seek_flags;
  gboolean tags_sent;
  /* Set while choosing a buffer that leaves stored buffers out, so that
   * its hand-out continues the running time. */
  gboolean skipped;
  /* The running time at which the create that starts a segment began to
   * look for its buffer (none: unknown). Streaming thread. */
  GstClockTime segment_asked;
  /* Streaming thread: the running time of the segment's start lies after
   * the capture of its buffer (a live start on a key unit stored before the
   * reader asked, or a skip), and the buffers after it move it back. */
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
   * caps_newest_from on; caps_seq 0: look them up again. Streaming thread
   * and start only. */
  GstCacheFormat *caps_format;
  guint caps_seq;
  GstClockTime caps_newest_from;
  /* "pre-time" and "post-time", applied by the first seek after start. */
  guint64 pre_time;
  guint64 post_time;
  gboolean starting; /* from start to the base class's first seek */
  /* Time of the last buffer to hand out before end of stream (none: no
   * end), or, with end_pending, still to be counted from the first one. */
  GstClockTime end_ts;
  gboolean end_pending;
  /* Under the object lock: time of the buffer reading goes on from (none:
   * the newest), whose caps the caps query answers with. */
  GstClockTime caps_ts;
  /* Streaming thread: since when (system clock) it has waited for the
   * format of format_wait_key (none: not waiting); format_wait_noted
   * (atomic) once the log has said so. */
  GstClockTime format_wait_start;
  gulong format_wait_key;
  gint format_wait_noted;

  /* Under the object lock: an unlock is in force until unlock_stop, and a
   * key change in PAUSED has interrupted (or will interrupt) the create
   * that works on the old key's format. */
  gboolean unlocking;
  gboolean key_changed;
  /* Under the object lock: wakes that have begun and not landed yet; the
   * cache calls themselves run without the object lock. wake_cond (with
   * the object lock) is signalled when the count drops to 0. */
  guint waking;
  GCond wake_cond;

  /* Under the object lock: what this run handed out, for "stats":
   * buffers delivered; stored buffers left out by a skip of the reader's
   * own (skipped) or gone before it read them (lost); runs of left-out
   * buffers, each marked DISCONT on the buffer after it (gaps). */
  guint64 n_delivered;
  guint64 n_skipped;
  guint64 n_lost;
  guint64 n_gaps;
  /* Streaming thread: stored buffers that the gap being stepped over had
   * lost, before the skip to a key unit after it. */
  guint64 gap_lost;
  /* What this reader handed out and has not got back, from init to
   * finalize (hand-outs keep it alive past that). */
  struct _GstCacheReaderShare *share;
  guint64 share_copies; /* streaming thread: copies handed out instead */
  /* Streaming thread: buffers a drop-method none reader found removed
   * before it could read them (since start), whether the bus was told, and
   * when (monotonic microseconds) the log last gave the count. */
  guint64 lost_buffers;
  gboolean lost_warned;
  gint64 lost_logged;
  /* Under the object lock: a non-flushing seek waits for the streaming
   * thread, and a create gave way to it by returning FLUSHING (which pauses
   * the base class's task until the seek starts it again). */
  gboolean seek_pending;
  gboolean seek_flushed;
};

G_END_DECLS
