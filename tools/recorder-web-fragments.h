// SPDX-License-Identifier: LicenseRef-Proprietary
// Cuts a fragmented MP4 or a streamed WebM byte stream, as its muxer pushes
// it in pieces of any size, into what Media Source Extensions take: the
// init segment (MP4: ftyp and moov; WebM: the EBML header and the segment
// up to its first cluster), then one media segment at a time (MP4: moof and
// its mdat; WebM: one cluster).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace recorder {

class FragmentSplitter
{
public:
  enum class Format
  {
    MP4,
    WEBM,
  };
  struct Piece
  {
    bool init;
    std::vector<uint8_t> data;
  };

  explicit FragmentSplitter (Format format) : format_ (format) {}

  // Adds bytes; complete pieces go to *out in stream order. False once the
  // stream cannot be read as its format (the error says where).
  bool push (const uint8_t *data, size_t size, std::vector<Piece> *out);
  // The end of the stream: a WebM cluster of unknown size ends here.
  void finish (std::vector<Piece> *out);
  const std::string &error () const { return error_; }
  // Bytes held for a piece not yet complete.
  size_t pending () const { return buffer_.size (); }

private:
  bool push_mp4 (std::vector<Piece> *out);
  bool push_webm (std::vector<Piece> *out, bool at_end);
  // One element of a WebM stream: NEXT to go on with the next, WAIT for
  // more bytes, FAIL with error_ set.
  enum class Step
  {
    NEXT,
    WAIT,
    FAIL,
  };
  struct Element; // an element's header
  Step webm_step (std::vector<Piece> *out, bool at_end);
  // By where scan_ lies: in a cluster of unknown size, before the segment,
  // at a cluster, at another element of the segment.
  Step in_cluster (const Element &e, size_t avail, std::vector<Piece> *out);
  Step before_segment (const Element &e, size_t avail);
  Step cluster (const Element &e, size_t avail, std::vector<Piece> *out);
  Step in_segment (const Element &e, size_t avail);
  // Past the whole element, once it is all there.
  Step skip (const Element &e, size_t avail);
  void emit (size_t end, bool init, std::vector<Piece> *out);

  Format format_;
  std::vector<uint8_t> buffer_;
  std::string error_;
  bool have_init_ = false;
  // MP4: where the next box starts in buffer_.
  size_t scan_ = 0;
  // WebM: where the next element to look at starts, and whether scan_ lies
  // inside the segment (unknown size) or inside a cluster.
  bool in_segment_ = false;
  bool in_cluster_ = false;
  size_t cluster_start_ = 0;
};

} // namespace recorder
