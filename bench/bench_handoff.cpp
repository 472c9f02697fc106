// SPDX-License-Identifier: LicenseRef-Proprietary
// Hand-off benchmark: one writer, N readers, all in one process, through
// the cache and through the elements a user would pick instead:
//
//   tee    writer -> tee -> N x (queue -> reader)
//   proxy  writer -> tee -> N x proxysink; N pipelines proxysrc -> reader
//   app    writer -> tee -> N x appsink; N pipelines appsrc -> reader
//   cache  writer -> cachesink; N pipelines cachesrc -> reader
//
// The writer is a bare source pad in the benchmark's main thread that pushes
// stamped buffers (a sequence number in the data and in the offset) as fast
// as it can ("flood") or at a fixed rate ("paced"). For the cache it either
// allocates from what the sink proposes in the allocation query, so the
// store keeps the writer's very memory, or from a pool of its own, so the
// store has to copy every buffer. Each reader is a fakesink whose pad probe
// reads the stamp, optionally touches every page, and records the buffer.
//
// One run prints one CSV line: writer buffers/s, per-reader deliveries,
// latency from the writer's push to the reader's arrival, and per written
// buffer the CPU time, page faults (getrusage) and system calls. System
// calls are counted by the kernel: perf counters on the raw_syscalls and
// syscalls tracepoints, opened before the first thread starts and inherited
// by every thread of the process, so they count the process and nothing
// else. All counters cover the measured window only: from the first buffer
// after the warm-up to the moment the last reader has seen end of stream.
//
// bench/run-handoff.sh runs a matrix of these and prints ratios against tee.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <linux/perf_event.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gstcacheplugin.h"
#include "footprint.h"

namespace {

// Written at the head of a buffer ahead of its sequence number. Reader::take accepts the number
// from the data only when this value precedes it; otherwise the sequence number stays at -1 and
// the buffer counts as bad.
constexpr guint64 kMagic = 0x6666f6e642d6168ull;
// Used in the warm-up calculation of Run::write when --max-size is not given. It is not set on the
// cache, so it has to agree with the cache's own default for the warm-up to fill the store.
constexpr guint kDefaultMaxSize = 20u << 20;

// Sixteen bytes at the start of a buffer. main refuses a smaller --size, so the whole stamp fits.
// Writer and readers copy it with memcpy, which asks no alignment of the mapped memory.
struct Stamp
{
  guint64 magic;
  guint64 seq;
};

// The monotonic clock is also the one clock_nanosleep waits on in Run::write, so due times, push
// times and arrival times can be subtracted from each other across threads.
gint64
now_ns ()
{
  struct timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  return gint64 (ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---------------------------------------------------------------------------
// Options

struct Options
{
  // The strings are owned: GOption stores allocated copies here and main fills the ones left NULL
  // with g_strdup, so the destructor can free them all alike.
  gchar *label = nullptr;
  gchar *variant = nullptr;
  gchar *alloc = nullptr;
  gchar *mode = nullptr;
  gchar *touch = nullptr;
  gchar *fill = nullptr;
  gchar *drop_method = nullptr;
  gchar *directory = nullptr;
  gint readers = 1;
  gint64 size = 4096;
  gdouble rate = 1000;
  gint64 buffers = 2000000;
  gdouble seconds = 2;
  // A negative value means that Run::write derives the count from the store size, the buffer size
  // and the gop.
  gint64 warmup = -1;
  gdouble warmup_seconds = 3;
  gint gop = 30;
  // Zero leaves the cache's setting alone. main rejects values above G_MAXUINT, because the
  // property is set as a guint.
  gint64 max_size = 0;
  gdouble reader_timeout = 20;
  gboolean no_syscalls = FALSE;
  gboolean header = FALSE;
  gboolean header_only = FALSE;
  gboolean per_reader = FALSE;
  gboolean spread = FALSE;

  Options () = default;
  // A copy would hold the same string pointers and free them a second time.
  Options (const Options &) = delete;
  Options &operator= (const Options &) = delete;
  ~Options ()
  {
    // g_free accepts NULL, so this also holds when main returns early, before the defaults are
    // filled in.
    for (gchar *s :
        { label, variant, alloc, mode, touch, fill, drop_method, directory })
      g_free (s);
  }
};

// How much of a buffer Reader::take reads. None takes the sequence number from the buffer offset
// without mapping the data; the others map it and check the stamp, then go on to a byte per page
// or to the whole words.
enum class Touch
{
  None,
  Stamp,
  Pages,
  All,
};

Touch
touch_from (const char *s)
{
  if (g_str_equal (s, "none"))
    return Touch::None;
  if (g_str_equal (s, "pages"))
    return Touch::Pages;
  if (g_str_equal (s, "all"))
    return Touch::All;
  // An unknown word ends up here too and behaves like "stamp", while the CSV line still prints the
  // word as it was given.
  return Touch::Stamp;
}

// ---------------------------------------------------------------------------
// Counters of the whole process

enum Event
{
  EV_SYSCALLS,
  EV_MMAP,
  EV_MUNMAP,
  EV_FALLOCATE,
  EV_FUTEX,
  EV_MADVISE,
  N_EVENTS,
};

// Indexed by Event, so both lists must keep the same order; a swapped pair would put counts into
// the wrong CSV columns.
const char *const kTracepoints[N_EVENTS] = {
  "raw_syscalls/sys_enter",
  "syscalls/sys_enter_mmap",
  "syscalls/sys_enter_munmap",
  "syscalls/sys_enter_fallocate",
  "syscalls/sys_enter_futex",
  "syscalls/sys_enter_madvise",
};

class SyscallCounters
{
public:
  // Must run before any other thread exists: only threads created after the
  // counters are opened inherit them.
  void open ()
  {
    for (int i = 0; i < N_EVENTS; i++)
      fds_[i] = open_tracepoint (kTracepoints[i]);
  }

  // Lets the report tell a counter that could not be opened (empty column) from one that counted
  // nothing (0.000).
  bool available (int i) const { return fds_[i] >= 0; }

  // A closed or unreadable counter gives 0 in both snapshots, so its difference is 0 as well and
  // the run goes on without it.
  guint64 read_one (int i) const
  {
    guint64 value = 0;
    if (fds_[i] < 0 || ::read (fds_[i], &value, sizeof value) != sizeof value)
      return 0;
    return value;
  }

private:
  // Looks up the tracepoint's numeric id in the tracing file system, at either of its two usual
  // mount points, and opens a perf counter on it. Failure is reported on stderr and returned as a
  // negative descriptor, which the other methods take as "not counted".
  static int open_tracepoint (const char *name)
  {
    long id = -1;
    for (const char *root : { "/sys/kernel/tracing/events/",
             "/sys/kernel/debug/tracing/events/" }) {
      std::string path = std::string (root) + name + "/id";
      FILE *f = fopen (path.c_str (), "r");
      if (f == nullptr)
        continue;
      if (fscanf (f, "%ld", &id) != 1)
        id = -1;
      fclose (f);
      if (id >= 0)
        break;
    }
    if (id < 0) {
      g_printerr ("# no tracepoint %s: its count is left empty\n", name);
      return -1;
    }
    struct perf_event_attr attr;
    // The kernel reads the whole structure, so the fields not set below must be zero. With
    // "disabled" left at zero the counter runs from the moment it is opened, which is why the
    // results are differences between two snapshots.
    memset (&attr, 0, sizeof attr);
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = id;
    // Counted in every thread this one creates, and through them in every
    // thread of the process; a read adds up all of them.
    attr.inherit = 1;
    // Process 0 and processor -1 mean the calling thread on whichever processor it runs; the
    // second -1 means no counter group.
    int fd = int (syscall (SYS_perf_event_open, &attr, 0, -1, -1,
        PERF_FLAG_FD_CLOEXEC));
    if (fd < 0)
      g_printerr ("# cannot count %s (%s): its count is left empty\n", name,
          g_strerror (errno));
    return fd;
  }

  // Needs one -1 per event. A new event without its own initializer would start as descriptor 0,
  // which available() takes for an open counter.
  int fds_[N_EVENTS] = { -1, -1, -1, -1, -1, -1 };
};

SyscallCounters syscall_counters;

struct Snapshot
{
  gint64 t_ns = 0;
  double cpu_us = 0;
  long minflt = 0;
  long majflt = 0;
  guint64 events[N_EVENTS] = {};

  // The figures are running totals, so a single snapshot says little; report() subtracts the start
  // from the end. The clock is read last, which keeps the work of the opening snapshot out of the
  // measured time that begins at its t_ns.
  static Snapshot take ()
  {
    Snapshot s;
    for (int i = 0; i < N_EVENTS; i++)
      s.events[i] = syscall_counters.read_one (i);
    struct rusage ru;
    getrusage (RUSAGE_SELF, &ru);
    // User plus system time of all threads of the process, in microseconds.
    s.cpu_us = ru.ru_utime.tv_sec * 1e6 + ru.ru_utime.tv_usec +
        ru.ru_stime.tv_sec * 1e6 + ru.ru_stime.tv_usec;
    s.minflt = ru.ru_minflt;
    s.majflt = ru.ru_majflt;
    s.t_ns = now_ns ();
    return s;
  }
};

// ---------------------------------------------------------------------------
// Latency histogram: 64 buckets per power of two (1.6 % resolution), so that
// a reader records millions of buffers in a fixed, small array.

class Histogram
{
public:
  void add (guint64 v)
  {
    buckets_[index_of (v)]++;
    count_++;
  }

  // Plain addition is enough because all histograms share one bucket layout. report() uses it to
  // get percentiles over the deliveries of all readers together.
  void merge (const Histogram &other)
  {
    for (size_t i = 0; i < buckets_.size (); i++)
      buckets_[i] += other.buckets_[i];
    count_ += other.count_;
  }

  guint64 count () const { return count_; }

  // The value below which a fraction q of the samples lie (bucket middle).
  double percentile (double q) const
  {
    if (count_ == 0)
      return 0;
    // The rank counts from zero: with 100 samples and q = 0.99 it is 98 (98.01 cut off), and the
    // loop stops at the first bucket that brings the running total above 98, the one holding the
    // 99th smallest sample.
    guint64 rank = guint64 (q * double (count_ - 1));
    guint64 seen = 0;
    for (size_t i = 0; i < buckets_.size (); i++) {
      seen += buckets_[i];
      if (seen > rank)
        return middle_of (i);
    }
    return middle_of (buckets_.size () - 1);
  }

private:
  static constexpr int kSubBits = 6;
  static constexpr int kSub = 1 << kSubBits;

  // Values below 64 get a bucket of their own; above that the highest set bit picks a group of 64
  // and the next six bits the place in it. For 200 the highest bit is 7 and the six bits give 36,
  // so the index is 2 * 64 + 36 = 164.
  static size_t index_of (guint64 v)
  {
    // Also keeps zero away from __builtin_clzll, whose result is undefined for it.
    if (v < kSub)
      return size_t (v);
    int msb = 63 - __builtin_clzll (v);
    guint64 sub = (v >> (msb - kSubBits)) & (kSub - 1);
    return size_t (msb - kSubBits + 1) * kSub + sub;
  }

  // The inverse of index_of. Bucket 164 gives bit 7 and place 36, so it starts at (64 + 36) << 1 =
  // 200, is 2 wide, and its middle is 201.
  static double middle_of (size_t i)
  {
    if (i < kSub)
      return double (i);
    int msb = int (i / kSub) + kSubBits - 1;
    guint64 sub = i % kSub;
    double low = double ((kSub + sub) << (msb - kSubBits));
    return low + double (guint64 (1) << (msb - kSubBits)) / 2;
  }

  // One group for the values below 64 and one for each highest bit from 6 to 63: 59 groups of 64.
  // The largest 64-bit value lands on index 58 * 64 + 63 = 3775, the last one, so add() needs no
  // range check.
  std::array<guint64, (64 - kSubBits + 1) * kSub> buckets_ {};
  guint64 count_ = 0;
};

// ---------------------------------------------------------------------------
// What writer and readers share

struct Shared
{
  explicit Shared (gint64 capacity)
      : capacity (capacity), push_time (new std::atomic<gint64>[capacity])
  {
  }

  // Upper bound, exclusive, of the sequence numbers. It sizes push_time and each reader's bitmap;
  // the writer stops on reaching it and Reader::take rejects anything beyond it.
  const gint64 capacity;
  // Writer's clock time right before it pushed buffer seq; published to the
  // reader by the hand-off itself, which always passes through a lock.
  std::unique_ptr<std::atomic<gint64>[]> push_time;
  // Sequence number of the first measured buffer; G_MAXINT64 during warm-up.
  std::atomic<gint64> first_measured { G_MAXINT64 };
  // This and page_size are plain fields: main sets them before a Run is built and so before a
  // reader thread exists, and they must stay unchanged from then on.
  Touch touch = Touch::Stamp;
  gsize page_size = 4096;
};

struct Reader
{
  // The bitmap size is rounded up to whole words: 65 possible sequence numbers take two.
  Reader (Shared *shared, int index)
      : shared (shared), index (index),
        seen (size_t ((shared->capacity + 63) / 64), 0)
  {
  }

  void take (GstBuffer *buf);

  Shared *shared;
  int index;
  GstElement *pipeline = nullptr; // own pipeline, or NULL inside the writer's
  // One bit per sequence number, set at the first arrival, so that a repeated delivery is told
  // from a new one.
  std::vector<guint64> seen;
  // Counts warm-up buffers and duplicates too, unlike measured_unique, which takes the first
  // arrival of buffers from first_measured on. Loss is calculated from measured_unique.
  guint64 received = 0;
  guint64 duplicated = 0;
  guint64 measured_unique = 0;
  // Buffers that could not be mapped, carried no valid stamp, or had a sequence number out of
  // range.
  guint64 bad = 0;
  guint64 sum = 0; // keeps the touching reads alive
  Histogram latency;
  // Set by the streaming thread with release order and polled by wait_readers with acquire order.
  // The counters above are plain fields, and this pairing is what makes their final values visible
  // to the main thread.
  std::atomic<bool> eos { false };
  int cpu = -1; // with --spread: the processor its thread moves to first
};

void
Reader::take (GstBuffer *buf)
{
  // Taken before the mapping and the touching reads, so their cost stays out of this buffer's
  // latency.
  gint64 arrival = now_ns ();
  gint64 seq = -1;
  if (shared->touch == Touch::None) {
    // A buffer without an offset holds GST_BUFFER_OFFSET_NONE, all bits set, which becomes -1 here
    // and is counted as bad below.
    seq = gint64 (GST_BUFFER_OFFSET (buf));
  } else {
    GstMapInfo map;
    if (!gst_buffer_map (buf, &map, GST_MAP_READ)) {
      bad++;
      return;
    }
    Stamp stamp;
    if (map.size >= sizeof stamp) {
      memcpy (&stamp, map.data, sizeof stamp);
      if (stamp.magic == kMagic)
        seq = gint64 (stamp.seq);
    }
    if (shared->touch == Touch::Pages) {
      // One byte is enough to make the processor access the page, and so to bring in a page that
      // is not mapped yet.
      for (gsize off = 0; off < map.size; off += shared->page_size)
        sum += map.data[off];
    } else if (shared->touch == Touch::All) {
      const guint8 *p = map.data;
      // Reads whole 8-byte words: of 20 bytes it sums the words at 0 and 8 and leaves the last
      // four bytes.
      for (gsize i = 0; i + 8 <= map.size; i += 8) {
        guint64 word;
        memcpy (&word, p + i, 8);
        sum += word;
      }
    }
    gst_buffer_unmap (buf, &map);
  }
  // Must come before the number is used as an index into seen and push_time.
  if (seq < 0 || seq >= shared->capacity) {
    bad++;
    return;
  }
  received++;
  // Sequence number 130 is bit 2 of word 2.
  guint64 bit = guint64 (1) << (seq % 64);
  guint64 &word = seen[size_t (seq / 64)];
  // A duplicate leaves before the latency is recorded, so the histogram holds first arrivals.
  if (word & bit) {
    duplicated++;
    return;
  }
  word |= bit;
  // During warm-up the limit is G_MAXINT64 and nothing qualifies. Warm-up buffers still queued
  // when the window opens have smaller numbers, so they stay out however late they arrive.
  if (seq >= shared->first_measured.load (std::memory_order_acquire)) {
    measured_unique++;
    gint64 pushed = shared->push_time[seq].load (std::memory_order_acquire);
    // Clamped at zero before the cast, since a negative difference would turn into a huge unsigned
    // value.
    latency.add (guint64 (std::max<gint64> (arrival - pushed, 0)));
  }
}

// --spread: the processors the process may run on, in order.
std::vector<int>
allowed_cpus ()
{
  // Stays empty when the affinity cannot be read. Both callers ask for more than one processor
  // before they pin, so they then leave the threads where they are.
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO (&set);
  if (sched_getaffinity (0, sizeof (set), &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; c++) {
      if (CPU_ISSET (c, &set))
        cpus.push_back (c);
    }
  }
  return cpus;
}

// Moves the calling thread to one processor.
void
pin_to_cpu (int cpu)
{
  cpu_set_t set;
  CPU_ZERO (&set);
  CPU_SET (cpu, &set);
  pthread_setaffinity_np (pthread_self (), sizeof (set), &set);
}

// Runs on the thread that delivers to the reader's fakesink, which is why pinning happens here:
// pin_to_cpu moves the calling thread. Resetting cpu to -1 limits that to the first buffer or
// event.
GstPadProbeReturn
reader_probe (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *reader = static_cast<Reader *> (data);
  if (reader->cpu >= 0) {
    pin_to_cpu (reader->cpu);
    reader->cpu = -1;
  }
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    reader->take (GST_PAD_PROBE_INFO_BUFFER (info));
  } else if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    // End of stream travels behind the buffers on the same pad, so by the time the flag is set
    // this reader has taken its last one.
    if (GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)) == GST_EVENT_EOS)
      reader->eos.store (true, std::memory_order_release);
  }
  return GST_PAD_PROBE_OK;
}

// appsink -> appsrc, on the streaming thread of the writer's side.
GstFlowReturn
app_new_sample (GstAppSink *sink, gpointer data)
{
  // NULL means end of stream or a stopped sink, so there is nothing left to forward.
  GstSample *sample = gst_app_sink_pull_sample (sink);
  if (sample == nullptr)
    return GST_FLOW_EOS;
  // The sample owns its reference to the buffer and gst_app_src_push_buffer takes one over, so an
  // extra one is needed before the sample goes. The same buffer is passed on, not a copy. A full
  // appsrc blocks here and so holds up the writer.
  GstBuffer *buf = gst_buffer_ref (gst_sample_get_buffer (sample));
  gst_sample_unref (sample);
  return gst_app_src_push_buffer (GST_APP_SRC (data), buf);
}

void
app_eos (GstAppSink *, gpointer data)
{
  // The two pipelines share no event path. Without this the reader would get no end of stream and
  // wait_readers would wait until its timeout.
  gst_app_src_end_of_stream (GST_APP_SRC (data));
}

// ---------------------------------------------------------------------------
// A run

class Run
{
public:
  // Calls go in the order build, write, wait_readers, report, from one thread. Options and Shared
  // are borrowed and must outlive the Run, whose reader threads use Shared until the destructor
  // has stopped them.
  Run (const Options &opt, Shared *shared) : opt_ (opt), shared_ (shared) {}
  ~Run ();

  bool build ();
  bool write ();
  const char *wait_readers ();
  void report (const char *status);

  static void print_header ();

private:
  GstElement *parse (const std::string &desc);
  bool attach_reader (Reader *reader, GstElement *bin, const char *name);
  bool setup_allocation ();
  GstBuffer *new_buffer ();
  bool bus_error (GstElement *pipeline);

  static void on_full (GObject *, gpointer data)
  {
    // The counter is atomic, so the handler needs no lock whichever thread the cache emits the
    // signal on.
    static_cast<Run *> (data)->full_++;
  }

  const Options &opt_;
  Shared *shared_;
  GstElement *writer_pipeline_ = nullptr;
  GstPad *writer_pad_ = nullptr;
  GstCaps *caps_ = nullptr;
  GstObject *cache_ = nullptr;
  std::vector<std::unique_ptr<Reader>> readers_;

  // When set, new_buffer takes buffers from here; otherwise it allocates from allocator_ with
  // params_. setup_allocation makes sure that one of the two is there.
  GstBufferPool *pool_ = nullptr;
  GstAllocator *allocator_ = nullptr;
  GstAllocationParams params_;
  // What setup_allocation really chose, which is printed in place of the --alloc option: asking
  // for "proposal" still gives "pool" if the sink proposes nothing.
  std::string alloc_used_ = "pool";
  std::string mem_type_ = "?";

  // Number of warm-up buffers aimed for. If --warmup-seconds runs out first, first_measured_ is
  // smaller and the report prints "no" under warm_full.
  gint64 warm_target_ = 0;
  gint64 written_ = 0;
  gint64 first_measured_ = 0;
  gint64 write_end_ns_ = 0;
  Snapshot start_;
  Snapshot end_;
  std::atomic<guint> full_ { 0 };
};

GstElement *
Run::parse (const std::string &desc)
{
  g_autoptr (GError) error = nullptr;
  GstElement *e = gst_parse_launch (desc.c_str (), &error);
  // gst_parse_launch can return an element and still set an error. That counts as a failure here,
  // so the element has to be released.
  if (error != nullptr) {
    g_printerr ("cannot build \"%s\": %s\n", desc.c_str (), error->message);
    if (e != nullptr)
      gst_object_unref (e);
    return nullptr;
  }
  if (!GST_IS_PIPELINE (e)) {
    // A single element comes back bare.
    GstElement *pipeline = gst_pipeline_new (nullptr);
    gst_bin_add (GST_BIN (pipeline), e);
    e = pipeline;
  }
  return e;
}

bool
Run::attach_reader (Reader *reader, GstElement *bin, const char *name)
{
  g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (bin), name);
  if (sink == nullptr)
    return false;
  g_autoptr (GstPad) pad = gst_element_get_static_pad (sink, "sink");
  // The probe holds a bare pointer to the reader. That works because ~Run sets the pipelines to
  // NULL, which ends their streaming threads, before the readers are destroyed.
  gst_pad_add_probe (pad,
      GstPadProbeType (GST_PAD_PROBE_TYPE_BUFFER |
          GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      reader_probe, reader, nullptr);
  return true;
}

// The reader end, the same in every variant: no clock, no preroll, and no
// reference kept to the last buffer (it would pin one stored buffer).
const char *const kReaderSink =
    "fakesink sync=false async=false enable-last-sample=false";

bool
Run::build ()
{
  const std::string variant = opt_.variant;
  const int n = opt_.readers;
  // Readers are allocated one by one so that their addresses, which the pad probes keep, do not
  // move when the vector grows.
  for (int i = 0; i < n; i++)
    readers_.emplace_back (new Reader (shared_, i));
  if (opt_.spread) {
    const std::vector<int> cpus = allowed_cpus ();
    if (cpus.size () > 1) {
      // The first allowed processor is left to the writer. With four of them, readers 0 to 3 get
      // the entries 1, 2, 3 and 1 again.
      for (int i = 0; i < n; i++)
        readers_[i]->cpu = cpus[1 + i % (cpus.size () - 1)];
    }
  }

  std::string writer_desc;
  if (variant == "cache") {
    // With async=false the change to PLAYING does not wait for a first buffer, which comes only
    // after build has finished.
    writer_desc = "cachesink name=w async=false";
  } else {
    writer_desc = "tee name=w";
    for (int i = 0; i < n; i++) {
      if (variant == "tee")
        writer_desc += " w. ! queue ! " + std::string (kReaderSink) +
            " name=r" + std::to_string (i);
      else if (variant == "proxy")
        writer_desc += " w. ! proxysink name=o" + std::to_string (i);
      else if (variant == "app")
        writer_desc += " w. ! appsink name=o" + std::to_string (i) +
            " sync=false async=false enable-last-sample=false";
      else {
        // main insists on at least one reader, so the loop runs and an unknown variant name is
        // caught here.
        g_printerr ("unknown variant \"%s\"\n", opt_.variant);
        return false;
      }
    }
  }
  writer_pipeline_ = parse (writer_desc);
  if (writer_pipeline_ == nullptr)
    return false;

  caps_ = gst_caps_new_empty_simple ("application/x-handoff-bench");
  g_autoptr (GstElement) head = gst_bin_get_by_name (GST_BIN (writer_pipeline_),
      "w");

  if (variant == "cache") {
    // The property returns a reference that the destructor gives back. Size and directory are set
    // while the pipelines are still stopped, before the first buffer can reach the store.
    g_object_get (head, "cache", &cache_, nullptr);
    if (opt_.max_size > 0)
      g_object_set (cache_, "max-size", guint (opt_.max_size), nullptr);
    if (opt_.directory != nullptr)
      g_object_set (cache_, "directory", opt_.directory, nullptr);
    g_signal_connect (cache_, "full", G_CALLBACK (on_full), this);
  }

  for (int i = 0; i < n; i++) {
    Reader *reader = readers_[i].get ();
    const std::string out = "o" + std::to_string (i);
    if (variant == "tee") {
      // The tee's readers live in the writer's pipeline. Their own pipeline pointer stays NULL,
      // and the start, error and teardown code checks for that.
      if (!attach_reader (reader, writer_pipeline_,
              ("r" + std::to_string (i)).c_str ()))
        return false;
      continue;
    }
    std::string desc;
    if (variant == "cache")
      desc = std::string ("cachesrc name=s drop-method=") + opt_.drop_method;
    else if (variant == "proxy")
      desc = "proxysrc name=s";
    else
      desc = "appsrc name=s format=time block=true max-bytes=10485760 "
             "max-buffers=200";
    desc += std::string (" ! ") + kReaderSink + " name=r";
    reader->pipeline = parse (desc);
    if (reader->pipeline == nullptr ||
        !attach_reader (reader, reader->pipeline, "r"))
      return false;
    g_autoptr (GstElement) src =
        gst_bin_get_by_name (GST_BIN (reader->pipeline), "s");
    g_autoptr (GstElement) o = gst_bin_get_by_name (GST_BIN (writer_pipeline_),
        out.c_str ());
    if (variant == "proxy") {
      g_object_set (src, "proxysink", o, nullptr);
    } else if (variant == "app") {
      // Buffers pushed by app_new_sample arrive without their caps, so the appsrc is told them up
      // front.
      g_object_set (src, "caps", caps_, nullptr);
      GstAppSinkCallbacks callbacks = {};
      callbacks.eos = app_eos;
      callbacks.new_sample = app_new_sample;
      // The callbacks get a reference of their own to the appsrc, which the appsink drops through
      // gst_object_unref when it lets go of them.
      gst_app_sink_set_callbacks (GST_APP_SINK (o), &callbacks,
          gst_object_ref (src), gst_object_unref);
    }
  }

  // Readers first: they must be waiting when the first buffer comes.
  for (auto &reader : readers_) {
    if (reader->pipeline != nullptr &&
        gst_element_set_state (reader->pipeline, GST_STATE_PLAYING) ==
            GST_STATE_CHANGE_FAILURE) {
      g_printerr ("reader %d cannot start\n", reader->index);
      return false;
    }
  }
  if (gst_element_set_state (writer_pipeline_, GST_STATE_PLAYING) ==
      GST_STATE_CHANGE_FAILURE) {
    g_printerr ("writer pipeline cannot start\n");
    return false;
  }
  // A state change may return before the streaming threads are up; the pause gives them 100 ms to
  // get to their waiting point.
  g_usleep (100 * 1000);

  writer_pad_ = gst_pad_new ("writer", GST_PAD_SRC);
  g_autoptr (GstPad) peer = gst_element_get_static_pad (head, "sink");
  // An inactive pad refuses events and buffers, so this must come before the first push.
  gst_pad_set_active (writer_pad_, TRUE);
  GstPadLinkReturn link = gst_pad_link (writer_pad_, peer);
  if (link != GST_PAD_LINK_OK) {
    g_printerr ("cannot link the writer\n");
    return false;
  }
  // Stream start, caps and segment have to precede the first buffer, in this order. The allocation
  // query comes after them, when the sink already knows the format.
  gst_pad_push_event (writer_pad_, gst_event_new_stream_start ("handoff"));
  gst_pad_push_event (writer_pad_, gst_event_new_caps (caps_));
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  gst_pad_push_event (writer_pad_, gst_event_new_segment (&segment));
  return setup_allocation ();
}

// Three outcomes: the sink's proposed pool, its proposed allocator alone, or a pool of the
// writer's own. The last one is also taken when --alloc is not "proposal". Must follow the linking
// of writer_pad_, because the query goes to its peer.
bool
Run::setup_allocation ()
{
  gst_allocation_params_init (&params_);
  if (g_str_equal (opt_.alloc, "proposal")) {
    GstQuery *query = gst_query_new_allocation (caps_, TRUE);
    if (gst_pad_peer_query (writer_pad_, query)) {
      if (gst_query_get_n_allocation_pools (query) > 0) {
        GstBufferPool *pool = nullptr;
        guint size, min, max;
        gst_query_parse_nth_allocation_pool (query, 0, &pool, &size, &min,
            &max);
        // Parsing the query hands over a reference, as it does for allocator_ below, and the
        // destructor releases both.
        pool_ = pool;
      }
      if (gst_query_get_n_allocation_params (query) > 0)
        gst_query_parse_nth_allocation_param (query, 0, &allocator_, &params_);
    }
    gst_query_unref (query);
    if (pool_ != nullptr) {
      // As GStreamer's default allocation handling does: the proposed pool
      // with the proposed allocator.
      GstStructure *config = gst_buffer_pool_get_config (pool_);
      gst_buffer_pool_config_set_params (config, caps_, guint (opt_.size), 0,
          0);
      gst_buffer_pool_config_set_allocator (config, allocator_, &params_);
      // A pool takes a new configuration only while inactive, so it is configured first and
      // activated second. set_config takes over the structure, which is therefore not freed here.
      if (!gst_buffer_pool_set_config (pool_, config) ||
          !gst_buffer_pool_set_active (pool_, TRUE)) {
        g_printerr ("the proposed pool cannot be used\n");
        return false;
      }
      alloc_used_ = "proposed-pool";
      return true;
    }
    if (allocator_ != nullptr) {
      alloc_used_ = "proposal";
      return true;
    }
    // Nothing proposed (tee and the like): the writer's own pool, as a
    // producer would do.
  }
  pool_ = gst_buffer_pool_new ();
  GstStructure *config = gst_buffer_pool_get_config (pool_);
  // Four buffers are allocated at once, and a maximum of 0 sets no limit, so the writer gets a new
  // buffer instead of waiting while readers hold on to theirs.
  gst_buffer_pool_config_set_params (config, caps_, guint (opt_.size), 4, 0);
  if (!gst_buffer_pool_set_config (pool_, config) ||
      !gst_buffer_pool_set_active (pool_, TRUE)) {
    g_printerr ("the writer's pool cannot be used\n");
    return false;
  }
  return true;
}

// Returns NULL on failure, which ends the writer's loop. A pooled buffer goes back to its pool
// when its last reference is dropped.
GstBuffer *
Run::new_buffer ()
{
  if (pool_ != nullptr) {
    GstBuffer *buf = nullptr;
    if (gst_buffer_pool_acquire_buffer (pool_, &buf, nullptr) != GST_FLOW_OK)
      return nullptr;
    return buf;
  }
  return gst_buffer_new_allocate (allocator_, gsize (opt_.size), &params_);
}

bool
Run::write ()
{
  // Must come after build(): there allowed_cpus() still sees the full set and shares it out among
  // the readers, whereas after this call the thread's mask holds a single processor.
  if (opt_.spread && allowed_cpus ().size () > 1)
    pin_to_cpu (allowed_cpus ().front ());
  const bool paced = g_str_equal (opt_.mode, "paced");
  const gint64 period_ns = gint64 (1e9 / opt_.rate);
  const GstClockTime pts_step = paced ? GstClockTime (period_ns) : GST_MSECOND;
  const gint64 measure_ns = gint64 (opt_.seconds * 1e9);
  const gint64 warm_ns = gint64 (opt_.warmup_seconds * 1e9);
  const int touch_fill = g_str_equal (opt_.fill, "all") ? 2
      : g_str_equal (opt_.fill, "pages")                ? 1
                                                        : 0;

  warm_target_ = opt_.warmup;
  if (warm_target_ < 0) {
    // Past the first pass over the store: enough buffers to fill "max-size"
    // and make pruning run, the same count for every variant.
    gint64 max_size = opt_.max_size > 0 ? opt_.max_size : kDefaultMaxSize;
    // Rounds the buffer size up to whole pages: 5000 bytes with 4096-byte pages take 8192.
    gint64 block = ((opt_.size - 1) / gint64 (shared_->page_size) + 1) *
        gint64 (shared_->page_size);
    // With the defaults and 4096-byte pages this is 20971520 / 4096 + 2 * 30 = 5180 buffers; the
    // two extra groups carry the writer past the point where the store is full.
    warm_target_ = max_size / block + 2 * opt_.gop;
  }

  const gint64 begin = now_ns ();
  gint64 measure_begin = -1;
  bool ok = true;
  gint64 seq = 0;
  for (;; seq++) {
    gint64 t = now_ns ();
    // The window opens at the buffer count or the time limit, whichever is reached first. The
    // sequence number is published before this buffer is pushed, so a reader that receives it
    // already finds the new limit.
    if (measure_begin < 0 && (seq >= warm_target_ || t - begin >= warm_ns)) {
      first_measured_ = seq;
      shared_->first_measured.store (seq, std::memory_order_release);
      start_ = Snapshot::take ();
      measure_begin = start_.t_ns;
    }
    if (measure_begin >= 0 &&
        (seq - first_measured_ >= opt_.buffers ||
            t - measure_begin >= measure_ns))
      break;
    // push_time and the readers' bitmaps end here, so this check has to stay ahead of every use of
    // seq as an index.
    if (seq >= shared_->capacity)
      break;
    if (paced) {
      // Due times are counted from the start rather than from the previous push, so delays do not
      // add up: at 1000 buffers/s buffer 5 is due 5 ms after begin. A late writer does not sleep
      // and catches up.
      gint64 due = begin + seq * period_ns;
      struct timespec ts = { time_t (due / 1000000000),
        long (due % 1000000000) };
      // clock_nanosleep returns the error itself instead of setting errno. As the time is
      // absolute, an interrupted sleep can simply be repeated.
      while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) ==
          EINTR) {
      }
    }
    GstBuffer *buf = new_buffer ();
    if (buf == nullptr) {
      g_printerr ("writer: no buffer at %" G_GINT64_FORMAT "\n", seq);
      ok = false;
      break;
    }
    // Asked of the first buffer, since the memory actually delivered may differ from what the
    // allocation setup suggests.
    if (seq == 0)
      mem_type_ = gst_buffer_peek_memory (buf, 0)->allocator->mem_type;
    GstMapInfo map;
    if (!gst_buffer_map (buf, &map, GST_MAP_WRITE)) {
      g_printerr ("writer: cannot map buffer %" G_GINT64_FORMAT "\n", seq);
      gst_buffer_unref (buf);
      ok = false;
      break;
    }
    Stamp stamp = { kMagic, guint64 (seq) };
    memcpy (map.data, &stamp, std::min (sizeof stamp, map.size));
    if (touch_fill == 1) {
      // Starts at the second page because the stamp has already written to the first.
      const gsize page = shared_->page_size;
      for (gsize off = page; off < map.size; off += page)
        map.data[off] = guint8 (seq);
    } else if (touch_fill == 2 && map.size > sizeof stamp) {
      memset (map.data + sizeof stamp, int (seq & 0xff),
          map.size - sizeof stamp);
    }
    // Before the push, after which the buffer belongs to the pipeline and readers map it for
    // themselves.
    gst_buffer_unmap (buf, &map);

    // Timestamps start one step above zero: buffer 0 gets 1 ms in flood mode, where the step is
    // fixed, and one period in paced mode.
    GST_BUFFER_PTS (buf) = GstClockTime (seq + 1) * pts_step;
    GST_BUFFER_DTS (buf) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION (buf) = pts_step;
    GST_BUFFER_OFFSET (buf) = guint64 (seq);
    GST_BUFFER_OFFSET_END (buf) = guint64 (seq + 1);
    // With a gop of 30, buffers 0, 30 and 60 are key units and those between are delta units.
    if (seq % opt_.gop == 0)
      GST_BUFFER_FLAG_UNSET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
    else
      GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);

    // Stored right before the push, so the latency includes time the push spends blocked. The slot
    // must be filled first, because a reader may take the buffer before gst_pad_push returns.
    shared_->push_time[seq].store (now_ns (), std::memory_order_release);
    GstFlowReturn ret = gst_pad_push (writer_pad_, buf);
    // gst_pad_push has taken over the buffer even when it fails, so it is not released here.
    if (ret != GST_FLOW_OK) {
      g_printerr ("writer: push of %" G_GINT64_FORMAT " gave %s\n", seq,
          gst_flow_get_name (ret));
      ok = false;
      // The refused buffer was stamped and pushed, so it still counts as written and can show up
      // as lost.
      seq++;
      break;
    }
  }
  written_ = seq;
  write_end_ns_ = now_ns ();
  // The writer stopped during warm-up. Setting the start here gives report() zero measured buffers
  // and a valid snapshot to subtract.
  if (measure_begin < 0) {
    first_measured_ = seq;
    start_ = Snapshot::take ();
  }
  // Sent after a failure as well, so that the readers can finish without waiting for the timeout.
  gst_pad_push_event (writer_pad_, gst_event_new_eos ());
  return ok;
}

// Takes at most one error message off the bus and does not wait for one. The message is printed
// here because it is gone from the bus afterwards.
bool
Run::bus_error (GstElement *pipeline)
{
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  g_autoptr (GstMessage) msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
  if (msg == nullptr)
    return false;
  g_autoptr (GError) error = nullptr;
  g_autofree gchar *debug = nullptr;
  gst_message_parse_error (msg, &error, &debug);
  g_printerr ("error from %s: %s (%s)\n", GST_OBJECT_NAME (msg->src),
      error->message, debug ? debug : "");
  return true;
}

const char *
Run::wait_readers ()
{
  // The time limit starts when the writer has finished, so a long run does not use it up.
  const gint64 deadline = now_ns () + gint64 (opt_.reader_timeout * 1e9);
  const char *status = "ok";
  for (;;) {
    bool all = true;
    for (auto &reader : readers_)
      all = all && reader->eos.load (std::memory_order_acquire);
    // Checked before the buses: once all readers have seen end of stream the run is "ok", even
    // with an error message still queued.
    if (all)
      break;
    bool error = bus_error (writer_pipeline_);
    for (auto &reader : readers_)
      if (reader->pipeline != nullptr && bus_error (reader->pipeline))
        error = true;
    if (error) {
      status = "error";
      break;
    }
    if (now_ns () > deadline) {
      status = "timeout";
      break;
    }
    g_usleep (2000);
  }
  // Closes the window for CPU time, faults and system calls, so these include the readers'
  // draining after the last push. With the 2 ms poll it can lie slightly after the last end of
  // stream.
  end_ = Snapshot::take ();
  return status;
}

void
Run::print_header ()
{
  // The column order must match the printf in report(), field by field.
  printf ("label,variant,alloc,mem,dir,mode,rate,size,readers,touch,fill,"
          "drop,gop,max_size,warmup,buffers,seconds,buf_per_s,deliv_min_pct,"
          "deliv_mean_pct,lost_max,dup_total,bad,lat_p50_us,lat_p99_us,"
          "cpu_us_per_buf,syscalls_per_buf,mmap_per_buf,munmap_per_buf,"
          "fallocate_per_buf,futex_per_buf,madvise_per_buf,faults_per_buf,"
          "majflt_per_buf,full,warm_full,rss_mib,vm_size_mib,vm_pte_kib,"
          "maps,file_mib,status\n");
}

void
Run::report (const char *status)
{
  const gint64 measured = written_ - first_measured_;
  // Zero when nothing was measured, which turns the per-buffer columns into zeros instead of
  // dividing by zero.
  const double per = measured > 0 ? 1.0 / double (measured) : 0;
  // Ends with the writer's last push, not with the readers' end of stream, so buf_per_s is the
  // writer's rate alone.
  const double write_s = double (write_end_ns_ - start_.t_ns) / 1e9;

  Histogram latency;
  double deliv_min = 100, deliv_sum = 0;
  guint64 lost_max = 0, dup_total = 0, bad = 0;
  for (auto &reader : readers_) {
    latency.merge (reader->latency);
    // Keeps the unsigned subtraction below from wrapping. With 1000 measured buffers and 990
    // received, lost is 10 and the delivery 99 %.
    const guint64 got = std::min<guint64> (reader->measured_unique,
        guint64 (measured));
    guint64 lost = guint64 (measured) - got;
    double pct = measured > 0 ? 100.0 * double (got) / double (measured) : 0;
    deliv_min = std::min (deliv_min, pct);
    deliv_sum += pct;
    lost_max = std::max (lost_max, lost);
    dup_total += reader->duplicated;
    bad += reader->bad;
    if (opt_.per_reader)
      g_printerr ("# reader %d: received %" G_GUINT64_FORMAT
                  " unique (measured) %" G_GUINT64_FORMAT
                  " lost %" G_GUINT64_FORMAT " duplicated %" G_GUINT64_FORMAT
                  " bad %" G_GUINT64_FORMAT "\n",
          reader->index, reader->received, reader->measured_unique, lost,
          reader->duplicated, reader->bad);
  }

  auto count = [&] (int ev) -> std::string {
    if (!syscall_counters.available (ev))
      return "";
    char s[32];
    g_snprintf (s, sizeof s, "%.3f",
        double (end_.events[ev] - start_.events[ev]) * per);
    return s;
  };

  // The footprint of the warm store, with the pipelines still running.
  const benchfootprint::Footprint fp = benchfootprint::Footprint::take ();
  const bool cache = g_str_equal (opt_.variant, "cache");
  const char *dir = "-";
  if (cache)
    dir = opt_.directory != nullptr ? opt_.directory : "default";
  printf ("%s,%s,%s,%s,%s,%s,%g,%" G_GINT64_FORMAT ",%d,%s,%s,%s,%d,"
          "%" G_GINT64_FORMAT ",%" G_GINT64_FORMAT ",%" G_GINT64_FORMAT
          ",%.3f,%.0f,%.2f,%.2f,%" G_GUINT64_FORMAT ",%" G_GUINT64_FORMAT
          ",%" G_GUINT64_FORMAT
          ",%.1f,%.1f,%.2f,%s,%s,%s,%s,%s,%s,%.3f,%.3f,%u,%s,%.1f,%.1f,%ld,"
          "%ld,%.1f,%s\n",
      opt_.label, opt_.variant, alloc_used_.c_str (), mem_type_.c_str (), dir,
      opt_.mode, g_str_equal (opt_.mode, "paced") ? opt_.rate : 0.0, opt_.size,
      opt_.readers, opt_.touch, opt_.fill, cache ? opt_.drop_method : "-",
      opt_.gop, cache ? opt_.max_size : gint64 (0), first_measured_, measured,
      write_s, write_s > 0 ? double (measured) / write_s : 0.0, deliv_min,
      deliv_sum / double (readers_.size ()), lost_max, dup_total, bad,
      latency.percentile (0.50) / 1000, latency.percentile (0.99) / 1000,
      (end_.cpu_us - start_.cpu_us) * per, count (EV_SYSCALLS).c_str (),
      count (EV_MMAP).c_str (), count (EV_MUNMAP).c_str (),
      count (EV_FALLOCATE).c_str (), count (EV_FUTEX).c_str (),
      count (EV_MADVISE).c_str (), double (end_.minflt - start_.minflt) * per,
      double (end_.majflt - start_.majflt) * per, full_.load (),
      first_measured_ >= warm_target_ ? "yes" : "no", fp.rss_kb / 1024.0,
      fp.vm_size_kb / 1024.0, fp.vm_pte_kb, fp.maps,
      (double) fp.file_bytes / (1 << 20), status);
  fflush (stdout);
}

Run::~Run ()
{
  std::vector<GstElement *> pipelines;
  for (auto &reader : readers_)
    pipelines.push_back (reader->pipeline);
  pipelines.push_back (writer_pipeline_);
  // All pipelines are stopped before anything is released: going to NULL ends the streaming
  // threads, which still use the readers, Shared and, in the proxy and app variants, elements of
  // another pipeline.
  for (GstElement *pipeline : pipelines)
    if (pipeline != nullptr)
      gst_element_set_state (pipeline, GST_STATE_NULL);
  if (writer_pad_ != nullptr)
    gst_pad_set_active (writer_pad_, FALSE);
  if (pool_ != nullptr)
    gst_buffer_pool_set_active (pool_, FALSE);
  // The handler's data is this Run, so it must be gone before the object is.
  if (cache_ != nullptr)
    g_signal_handlers_disconnect_by_data (cache_, this);
  for (GstElement *pipeline : pipelines)
    if (pipeline != nullptr)
      gst_object_unref (pipeline);
  // These calls skip NULL, so a Run whose build() failed halfway is torn down the same way.
  gst_clear_object (&writer_pad_);
  gst_clear_object (&pool_);
  gst_clear_object (&allocator_);
  gst_clear_object (&cache_);
  gst_clear_caps (&caps_);
}

} // namespace

int
main (int argc, char **argv)
{
  Options opt;
  GOptionEntry entries[] = {
    { "label", 0, 0, G_OPTION_ARG_STRING, &opt.label,
        "first column of the CSV line, to group runs (default -)", "TEXT" },
    { "variant", 0, 0, G_OPTION_ARG_STRING, &opt.variant,
        "tee, proxy, app or cache (default tee)", "NAME" },
    { "alloc", 0, 0, G_OPTION_ARG_STRING, &opt.alloc,
        "proposal: allocate from the sink's allocation proposal; pool: the "
        "writer's own pool (default proposal)",
        "HOW" },
    { "readers", 0, 0, G_OPTION_ARG_INT, &opt.readers, "readers (default 1)",
        "N" },
    { "size", 0, 0, G_OPTION_ARG_INT64, &opt.size,
        "buffer size in bytes (default 4096)", "BYTES" },
    { "mode", 0, 0, G_OPTION_ARG_STRING, &opt.mode,
        "flood or paced (default flood)", "MODE" },
    { "rate", 0, 0, G_OPTION_ARG_DOUBLE, &opt.rate,
        "buffers/s when paced (default 1000)", "R" },
    { "buffers", 0, 0, G_OPTION_ARG_INT64, &opt.buffers,
        "at most this many measured buffers (default 2000000)", "N" },
    { "seconds", 0, 0, G_OPTION_ARG_DOUBLE, &opt.seconds,
        "at most this long measured (default 2)", "S" },
    { "warmup", 0, 0, G_OPTION_ARG_INT64, &opt.warmup,
        "unmeasured buffers first (default: enough to fill max-size once)",
        "N" },
    { "warmup-seconds", 0, 0, G_OPTION_ARG_DOUBLE, &opt.warmup_seconds,
        "at most this long warming up (default 3)", "S" },
    { "touch", 0, 0, G_OPTION_ARG_STRING, &opt.touch,
        "what readers read: none (offset only), stamp, pages (a byte per "
        "page), all (default stamp)",
        "WHAT" },
    { "fill", 0, 0, G_OPTION_ARG_STRING, &opt.fill,
        "what the writer writes: stamp, pages, all (default stamp)", "WHAT" },
    { "gop", 0, 0, G_OPTION_ARG_INT, &opt.gop,
        "a key unit every N buffers, delta units between (default 30)", "N" },
    { "drop-method", 0, 0, G_OPTION_ARG_STRING, &opt.drop_method,
        "cachesrc drop-method (default delta-unit)", "M" },
    { "max-size", 0, 0, G_OPTION_ARG_INT64, &opt.max_size,
        "the cache's max-size in bytes (default: the cache's own)", "BYTES" },
    { "directory", 0, 0, G_OPTION_ARG_STRING, &opt.directory,
        "the cache's directory (default: the cache's own)", "DIR" },
    { "reader-timeout", 0, 0, G_OPTION_ARG_DOUBLE, &opt.reader_timeout,
        "wait at most this long for readers after the writer ends "
        "(default 20)",
        "S" },
    { "no-syscalls", 0, 0, G_OPTION_ARG_NONE, &opt.no_syscalls,
        "do not count system calls (the counters cost time at every context "
        "switch)",
        nullptr },
    { "header", 0, 0, G_OPTION_ARG_NONE, &opt.header,
        "print the CSV header first", nullptr },
    { "header-only", 0, 0, G_OPTION_ARG_NONE, &opt.header_only,
        "print the CSV header and nothing else", nullptr },
    { "spread", 0, 0, G_OPTION_ARG_NONE, &opt.spread,
        "the writer on the first processor the process may use, each reader "
        "on one of the next ones (round robin): without it the scheduler "
        "may put the writer and a reader on one processor, which gives "
        "another figure (a reader that takes turns with its writer)",
        nullptr },
    { "per-reader", 0, 0, G_OPTION_ARG_NONE, &opt.per_reader,
        "print each reader's deliveries to stderr", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  GOptionContext *ctx = g_option_context_new ("- hand-off benchmark");
  g_option_context_add_main_entries (ctx, entries, nullptr);
  GError *error = nullptr;
  if (!g_option_context_parse (ctx, &argc, &argv, &error)) {
    g_printerr ("%s\n", error->message);
    // Exit codes: 2 for bad arguments, 1 for a run that failed or timed out, 0 for success.
    return 2;
  }
  g_option_context_free (ctx);

  auto dflt = [] (gchar *&s, const char *v) {
    // Duplicated because the Options destructor frees the string; a literal must not end up there.
    if (s == nullptr)
      s = g_strdup (v);
  };
  dflt (opt.label, "-");
  dflt (opt.variant, "tee");
  dflt (opt.alloc, "proposal");
  dflt (opt.mode, "flood");
  dflt (opt.touch, "stamp");
  dflt (opt.fill, "stamp");
  dflt (opt.drop_method, "delta-unit");
  // Later code relies on these limits: gop and rate are divisors, the stamp must fit into a
  // buffer, and max_size is cast to a guint.
  if (opt.readers < 1 || opt.size < gint64 (sizeof (Stamp)) || opt.gop < 1 ||
      opt.rate <= 0 || opt.buffers < 1 || opt.max_size > G_MAXUINT) {
    g_printerr ("bad arguments (readers >= 1, size >= %zu, gop >= 1, "
                "rate > 0)\n",
        sizeof (Stamp));
    return 2;
  }

  if (opt.header || opt.header_only)
    Run::print_header ();
  if (opt.header_only)
    return 0;

  // Before gst_init: only threads created after the counters are opened
  // inherit them. (GStreamer's own options are therefore not parsed; its
  // environment variables work as usual.)
  if (!opt.no_syscalls)
    syscall_counters.open ();
  gst_init (nullptr, nullptr);
  gst_plugin_cache_register ();

  // The derived warm-up count is not known yet, so room for 1048576 buffers is reserved instead.
  // With the default of 2000000 measured buffers the capacity becomes 3048577.
  gint64 warm_max = opt.warmup >= 0 ? opt.warmup : G_GINT64_CONSTANT (1) << 20;
  Shared shared (std::min<gint64> (opt.buffers, 4000000) + warm_max + 1);
  shared.touch = touch_from (opt.touch);
  shared.page_size = gsize (sysconf (_SC_PAGESIZE));

  int rc = 0;
  {
    // The inner scope destroys the Run, and with it the reader threads, before shared and opt go
    // away.
    Run run (opt, &shared);
    if (!run.build ()) {
      rc = 1;
    } else {
      bool ok = run.write ();
      const char *status = run.wait_readers ();
      // Readers can reach end of stream normally after the writer has failed, so the writer's
      // result has to override an "ok".
      if (!ok && g_str_equal (status, "ok"))
        status = "error";
      run.report (status);
      rc = g_str_equal (status, "ok") ? 0 : 1;
    }
  }
  return rc;
}
