// SPDX-License-Identifier: LicenseRef-Proprietary
// Cuts muxer output into init and media segments.
#include "recorder-web-fragments.h"

#include <algorithm>

namespace recorder {

namespace {

// No box or element of a stream to a browser comes near this; a length
// field beyond it is a damaged stream, not a reason to hold more memory.
constexpr uint64_t MAX_PIECE = 64u * 1024 * 1024;

uint32_t
be32 (const uint8_t *p)
{
  return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 |
      p[3];
}

// An EBML variable-length number at p (at most avail bytes): its length
// in bytes (0: not all there yet, -1: invalid), its value with (for ids)
// or without (for sizes) the length marker, and whether it says "unknown".
int
ebml_number (const uint8_t *p, size_t avail, bool keep_marker, uint64_t *value,
    bool *unknown)
{
  if (avail == 0)
    return 0;
  int length = 1;
  while (length <= 8 && !(p[0] & (0x80 >> (length - 1))))
    length++;
  if (length > 8)
    return -1;
  if (avail < (size_t) length)
    return 0;
  uint64_t v = keep_marker ? p[0] : (p[0] & ((0x80 >> (length - 1)) - 1));
  bool all_ones = v == (uint64_t) ((0x80 >> (length - 1)) - 1);
  for (int i = 1; i < length; i++) {
    v = v << 8 | p[i];
    all_ones = all_ones && p[i] == 0xff;
  }
  *value = v;
  if (unknown != nullptr)
    *unknown = !keep_marker && all_ones;
  return length;
}

// An element's header: its id and size. A length of 0: not all there yet;
// below 0: invalid.
struct EbmlElement
{
  uint64_t id = 0, size = 0;
  bool unknown = false; // of unknown size
  int id_len = 0, size_len = 0;

  void read (const uint8_t *p, size_t avail)
  {
    id_len = ebml_number (p, avail, true, &id, nullptr);
    size_len = id_len > 0
        ? ebml_number (p + id_len, avail - id_len, false, &size, &unknown)
        : id_len;
  }
  bool complete () const { return id_len > 0 && size_len > 0; }
  bool invalid () const { return id_len < 0 || size_len < 0; }
  size_t header () const { return (size_t) (id_len + size_len); }
};

constexpr uint64_t EBML_HEADER = 0x1a45dfa3;
constexpr uint64_t SEGMENT = 0x18538067;
constexpr uint64_t CLUSTER = 0x1f43b675;

// The elements that sit right in a segment: one of them ends a cluster of
// unknown size.
bool
segment_level (uint64_t id)
{
  switch (id) {
    case CLUSTER:
    case 0x1549a966: // Info
    case 0x1654ae6b: // Tracks
    case 0x114d9b74: // SeekHead
    case 0x1c53bb6b: // Cues
    case 0x1254c367: // Tags
    case 0x1043a770: // Chapters
    case 0x1941a469: // Attachments
      return true;
    default:
      return false;
  }
}

// A block's timecode, relative to its cluster's: after the track number.
bool
block_timecode (const uint8_t *p, size_t size, int *timecode)
{
  uint64_t track = 0;
  int n = ebml_number (p, size, false, &track, nullptr);
  if (n <= 0 || size < (size_t) n + 2)
    return false;
  *timecode = (int16_t) (p[n] << 8 | p[n + 1]);
  return true;
}

// One child of a cluster: where it lies, and the timecode of a block.
struct Child
{
  size_t begin, end;
  bool block;
  int timecode;
};

// The Block in a BlockGroup's body: its timecode into *c. False for a
// damaged group.
bool
group_block (const uint8_t *body, uint64_t length, Child *c)
{
  size_t in = 0;
  while (in < length && !c->block) {
    EbmlElement g;
    g.read (body + in, length - in);
    if (!g.complete () || g.size > length - in - g.header ())
      return false;
    if (g.id == 0xa1)
      c->block = block_timecode (body + in + g.header (), g.size, &c->timecode);
    in += g.header () + g.size;
  }
  return true;
}

// The children of a cluster of size bytes whose first child is at at.
// False for a damaged cluster.
bool
read_children (const uint8_t *p, size_t size, size_t at,
    std::vector<Child> *children)
{
  while (at < size) {
    EbmlElement e;
    e.read (p + at, size - at);
    if (!e.complete () || e.unknown || e.size > size - at - e.header ())
      return false;
    Child c = { at, at + e.header () + e.size, false, 0 };
    const uint8_t *body = p + at + e.header ();
    if (e.id == 0xa3) // SimpleBlock
      c.block = block_timecode (body, e.size, &c.timecode);
    else if (e.id == 0xa0 && !group_block (body, e.size, &c)) // BlockGroup
      return false;
    children->push_back (c);
    at = c.end;
  }
  return true;
}

// Puts the blocks of a complete cluster in the order of their timecodes.
// The muxer interleaves streams by their buffers' timestamps, but writes
// Opus blocks moved on by the codec's delay, so an audio block can precede
// a video block of a slightly earlier timecode; browsers refuse a cluster
// that goes back in time. Relative timecodes stay valid: all refer to the
// one cluster timecode.
void
order_blocks (std::vector<uint8_t> &cluster)
{
  const uint8_t *p = cluster.data ();
  const size_t size = cluster.size ();
  EbmlElement e;
  e.read (p, size);
  std::vector<Child> children;
  if (!e.complete () || e.id != CLUSTER ||
      !read_children (p, size, e.header (), &children))
    return;
  std::vector<Child> blocks;
  for (auto &c : children)
    if (c.block)
      blocks.push_back (c);
  const auto earlier = [] (const Child &x, const Child &y) {
    return x.timecode < y.timecode;
  };
  if (std::is_sorted (blocks.begin (), blocks.end (), earlier))
    return;
  std::stable_sort (blocks.begin (), blocks.end (), earlier);
  std::vector<uint8_t> out (p, p + e.header ());
  for (auto &c : children)
    if (!c.block)
      out.insert (out.end (), p + c.begin, p + c.end);
  for (auto &c : blocks)
    out.insert (out.end (), p + c.begin, p + c.end);
  cluster.swap (out);
}

} // namespace

bool
FragmentSplitter::push (const uint8_t *data, size_t size,
    std::vector<Piece> *out)
{
  if (!error_.empty ())
    return false;
  buffer_.insert (buffer_.end (), data, data + size);
  return format_ == Format::MP4 ? push_mp4 (out) : push_webm (out, false);
}

void
FragmentSplitter::finish (std::vector<Piece> *out)
{
  if (error_.empty () && format_ == Format::WEBM)
    push_webm (out, true);
}

void
FragmentSplitter::emit (size_t end, bool init, std::vector<Piece> *out)
{
  Piece piece;
  piece.init = init;
  piece.data.assign (buffer_.begin (), buffer_.begin () + end);
  buffer_.erase (buffer_.begin (), buffer_.begin () + end);
  scan_ -= end;
  cluster_start_ = 0;
  if (init)
    have_init_ = true;
  else if (format_ == Format::WEBM)
    order_blocks (piece.data);
  out->push_back (std::move (piece));
}

bool
FragmentSplitter::push_mp4 (std::vector<Piece> *out)
{
  for (;;) {
    const size_t avail = buffer_.size () - scan_;
    if (avail < 8)
      return true;
    const uint8_t *p = buffer_.data () + scan_;
    uint64_t box = be32 (p);
    const std::string type (reinterpret_cast<const char *> (p + 4), 4);
    size_t header = 8;
    if (box == 1) {
      if (avail < 16)
        return true;
      box = (uint64_t) be32 (p + 8) << 32 | be32 (p + 12);
      header = 16;
    }
    if (box < header || box > MAX_PIECE) {
      error_ = "an MP4 box '" + type + "' of " + std::to_string (box) +
          " bytes at byte " + std::to_string (scan_);
      return false;
    }
    if (avail < box)
      return true;
    scan_ += box;
    if (type == "moov")
      emit (scan_, true, out);
    else if (type == "mdat" && have_init_)
      emit (scan_, false, out);
  }
}

struct FragmentSplitter::Element : EbmlElement
{
};

FragmentSplitter::Step
FragmentSplitter::skip (const Element &e, size_t avail)
{
  if (avail < e.header () + e.size)
    return Step::WAIT;
  scan_ += e.header () + e.size;
  return Step::NEXT;
}

FragmentSplitter::Step
FragmentSplitter::in_cluster (const Element &e, size_t avail,
    std::vector<Piece> *out)
{
  if (segment_level (e.id)) {
    in_cluster_ = false;
    emit (scan_, false, out);
    return Step::NEXT;
  }
  if (e.unknown) {
    error_ = "a WebM block of unknown size at byte " + std::to_string (scan_);
    return Step::FAIL;
  }
  return skip (e, avail);
}

FragmentSplitter::Step
FragmentSplitter::before_segment (const Element &e, size_t avail)
{
  if (e.id == SEGMENT) {
    in_segment_ = true;
    scan_ += e.header ();
    return Step::NEXT;
  }
  if (e.id != EBML_HEADER || e.unknown) {
    error_ = "a WebM stream that does not start with its header";
    return Step::FAIL;
  }
  return skip (e, avail);
}

FragmentSplitter::Step
FragmentSplitter::cluster (const Element &e, size_t avail,
    std::vector<Piece> *out)
{
  if (!have_init_) {
    emit (scan_, true, out);
    return Step::NEXT;
  }
  cluster_start_ = scan_;
  if (e.unknown) {
    in_cluster_ = true;
    scan_ += e.header ();
    return Step::NEXT;
  }
  const Step step = skip (e, avail);
  if (step == Step::NEXT)
    emit (scan_, false, out);
  return step;
}

FragmentSplitter::Step
FragmentSplitter::in_segment (const Element &e, size_t avail)
{
  if (e.unknown) {
    error_ = "a WebM element of unknown size at byte " + std::to_string (scan_);
    return Step::FAIL;
  }
  const Step step = skip (e, avail);
  // What follows the clusters (cues, tags at the end) goes nowhere.
  if (step == Step::NEXT && have_init_) {
    buffer_.erase (buffer_.begin (), buffer_.begin () + scan_);
    scan_ = 0;
  }
  return step;
}

FragmentSplitter::Step
FragmentSplitter::webm_step (std::vector<Piece> *out, bool at_end)
{
  const size_t avail = buffer_.size () - scan_;
  Element e;
  e.read (buffer_.data () + scan_, avail);
  if (e.invalid ()) {
    error_ = "a WebM element that cannot be read at byte " +
        std::to_string (scan_);
    return Step::FAIL;
  }
  if (!e.complete ()) {
    // A cluster of unknown size ends with the stream.
    if (at_end && in_cluster_ && avail == 0 && scan_ > cluster_start_) {
      in_cluster_ = false;
      emit (scan_, false, out);
    }
    return Step::WAIT;
  }
  if (!e.unknown && e.size > MAX_PIECE) {
    error_ = "a WebM element of " + std::to_string (e.size) +
        " bytes at byte " + std::to_string (scan_);
    return Step::FAIL;
  }
  if (in_cluster_)
    return in_cluster (e, avail, out);
  if (!in_segment_)
    return before_segment (e, avail);
  if (e.id == CLUSTER)
    return cluster (e, avail, out);
  return in_segment (e, avail);
}

bool
FragmentSplitter::push_webm (std::vector<Piece> *out, bool at_end)
{
  for (;;) {
    const Step step = webm_step (out, at_end);
    if (step != Step::NEXT)
      return step == Step::WAIT;
  }
}

} // namespace recorder
