// SPDX-License-Identifier: LicenseRef-Proprietary
// The cutting of real muxer output into what a browser appends: whatever
// the sizes of the pieces the muxer pushes, the init segment comes first,
// each media segment is one whole fragment or cluster, nothing is lost, and
// a WebM cluster never goes back in time.
#include "recorder-web-fragments.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using recorder::FragmentSplitter;

namespace {

// The buffers a launch line's appsink "sink" receives, as the muxer cut
// them.
std::vector<std::vector<uint8_t>>
run (const std::string &launch)
{
  // Each buffer gets a vector of its own, so the muxer's cuts survive; split() replays them for a
  // chunk of 0. A launch line that does not parse returns an empty list, which the callers'
  // assertion on buffers catches.
  std::vector<std::vector<uint8_t>> out;
  g_autoptr (GError) err = nullptr;
  GstElement *pipeline = gst_parse_launch (launch.c_str (), &err);
  EXPECT_NE (pipeline, nullptr) << (err ? err->message : "");
  if (pipeline == nullptr)
    return out;
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  for (;;) {
    // The pull waits at most 10 s, so a stalled pipeline ends the loop rather than hanging the
    // test. A null sample means either the end of the stream or that timeout; the end-of-stream
    // check after the loop tells them apart.
    GstSample *sample = gst_app_sink_try_pull_sample (GST_APP_SINK (sink),
        10 * GST_SECOND);
    if (sample == nullptr)
      break;
    GstBuffer *buffer = gst_sample_get_buffer (sample);
    GstMapInfo map;
    gst_buffer_map (buffer, &map, GST_MAP_READ);
    // The bytes are copied while the buffer is mapped, because the buffer belongs to the sample
    // that is released just below.
    out.emplace_back (map.data, map.data + map.size);
    gst_buffer_unmap (buffer, &map);
    gst_sample_unref (sample);
  }
  EXPECT_TRUE (gst_app_sink_is_eos (GST_APP_SINK (sink)));
  gst_element_set_state (pipeline, GST_STATE_NULL);
  // gst_bin_get_by_name() returned a reference of its own, so the sink is released apart from the
  // pipeline.
  gst_object_unref (sink);
  gst_object_unref (pipeline);
  return out;
}

// Tells whether the registry knows an element, so that a test whose encoders or muxer are not
// installed is skipped, not failed. The found factory is a reference to give back; afterwards the
// pointer is only compared with null.
bool
have (const char *factory)
{
  GstElementFactory *f = gst_element_factory_find (factory);
  if (f != nullptr)
    gst_object_unref (f);
  return f != nullptr;
}

// Feeds the stream in pieces of `chunk` bytes (0: as the muxer cut it).
std::vector<FragmentSplitter::Piece>
split (FragmentSplitter::Format format,
    const std::vector<std::vector<uint8_t>> &buffers, size_t chunk)
{
  FragmentSplitter splitter (format);
  std::vector<FragmentSplitter::Piece> pieces;
  // Joining the buffers lets a piece straddle two of them, so the cuts of the input bear no
  // relation to those of the muxer.
  std::vector<uint8_t> all;
  for (auto &b : buffers)
    all.insert (all.end (), b.begin (), b.end ());
  if (chunk == 0) {
    for (auto &b : buffers)
      EXPECT_TRUE (splitter.push (b.data (), b.size (), &pieces))
          << splitter.error ();
  } else {
    // The last piece is clipped to what is left: 10 bytes in chunks of 7 are pushed as 7 and then
    // 3.
    for (size_t at = 0; at < all.size (); at += chunk)
      EXPECT_TRUE (splitter.push (all.data () + at,
          std::min (chunk, all.size () - at), &pieces))
          << splitter.error ();
  }
  splitter.finish (&pieces);
  return pieces;
}

// Reads four bytes, the highest first, as MP4 sizes and EBML ids are stored. The casts come before
// the shifts because a byte of 0x80 or more, promoted to int, does not fit once shifted by 24.
uint32_t
be32 (const uint8_t *p)
{
  return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 |
      p[3];
}

// The top-level MP4 boxes of a piece, by type.
std::vector<std::string>
boxes (const std::vector<uint8_t> &d)
{
  std::vector<std::string> out;
  // A box header takes 8 bytes, the size and then the type, so the walk ends when fewer are left.
  for (size_t at = 0; at + 8 <= d.size ();) {
    out.emplace_back (reinterpret_cast<const char *> (&d[at + 4]), 4);
    uint32_t size = be32 (&d[at]);
    // A size below 8 does not even cover the header, and a size of 0 would keep the walk on the
    // same box for ever.
    if (size < 8)
      break;
    at += size;
  }
  return out;
}

class WebFragments : public ::testing::Test
{
protected:
  static void SetUpTestSuite () { gst_init (nullptr, nullptr); }
};

TEST_F (WebFragments, Mp4FragmentsWholeAtAnyPieceSize)
{
  if (!have ("x264enc") || !have ("mp4mux") || !have ("avenc_aac"))
    GTEST_SKIP () << "x264enc, mp4mux or avenc_aac is missing";
  // 45 frames at 30 per second last 1.5 s, which at 100 ms a fragment is nominally 15 fragments;
  // the check for more than 10 pieces rests on that.
  auto buffers = run ("videotestsrc num-buffers=45 "
                      "! video/x-raw,width=160,height=120,framerate=30/1 "
                      "! x264enc speed-preset=ultrafast key-int-max=15 "
                      "bframes=2 ! h264parse ! mux. "
                      "audiotestsrc num-buffers=70 ! avenc_aac ! aacparse "
                      "! mux. mp4mux name=mux fragment-duration=100 "
                      "streamable=true ! appsink name=sink sync=false");
  ASSERT_FALSE (buffers.empty ());
  std::vector<std::vector<size_t>> seen;
  // The muxer ran once, so the four runs cut the same bytes and their piece sizes can be compared.
  for (size_t chunk : { (size_t) 0, (size_t) 1, (size_t) 7, (size_t) 4096 }) {
    SCOPED_TRACE ("pieces of " + std::to_string (chunk) + " bytes");
    auto pieces = split (FragmentSplitter::Format::MP4, buffers, chunk);
    ASSERT_GT (pieces.size (), 10u);
    EXPECT_TRUE (pieces[0].init);
    EXPECT_EQ (boxes (pieces[0].data),
        (std::vector<std::string> { "ftyp", "moov" }));
    std::vector<size_t> sizes;
    for (size_t i = 1; i < pieces.size (); i++) {
      EXPECT_FALSE (pieces[i].init);
      auto b = boxes (pieces[i].data);
      EXPECT_EQ (b, (std::vector<std::string> { "moof", "mdat" })) << i;
      sizes.push_back (pieces[i].data.size ());
    }
    seen.push_back (sizes);
  }
  for (auto &s : seen)
    EXPECT_EQ (s, seen[0]);
}

// The cluster's blocks as (track, absolute timecode).
std::vector<std::pair<int, long>>
cluster_blocks (const std::vector<uint8_t> &d)
{
  // Reads an EBML number and returns its length, which is one more than the count of leading zero
  // bits in the first byte. An id keeps the marker bit, a size drops it: 0x40 0x02 is two bytes
  // long and, as a size, means 2.
  auto number = [&d] (size_t at, bool marker, uint64_t *v) {
    int len = 1;
    while (len <= 8 && !(d[at] & (0x80 >> (len - 1))))
      len++;
    *v = marker ? d[at] : (d[at] & ((0x80 >> (len - 1)) - 1));
    for (int i = 1; i < len; i++)
      *v = *v << 8 | d[at + i];
    return len;
  };
  std::vector<std::pair<int, long>> out;
  uint64_t id, size;
  size_t at = number (0, true, &id);
  at += number (at, false, &size);
  long cluster_time = -1;
  auto block = [&] (size_t body) {
    uint64_t track;
    int n = number (body, false, &track);
    // The time after the track number is signed and relative to the cluster's: 0xff 0xfe is -2, a
    // block two units before the cluster time.
    int16_t rel = (int16_t) (d[body + n] << 8 | d[body + n + 1]);
    out.emplace_back ((int) track, cluster_time + rel);
  };
  while (at < d.size ()) {
    at += number (at, true, &id);
    at += number (at, false, &size);
    // A big-endian number of as many bytes as its size says: 0x01 0x2c gives 300. Blocks add their
    // own time to it, so it has to come before them in the cluster.
    if (id == 0xe7) {
      cluster_time = 0;
      for (uint64_t i = 0; i < size; i++)
        cluster_time = cluster_time << 8 | d[at + i];
    } else if (id == 0xa3) {
      block (at);
    } else if (id == 0xa0) {
      // A group holds its block among other children, which are stepped over by their sizes.
      for (size_t in = at; in < at + size;) {
        uint64_t gid, gsize;
        in += number (in, true, &gid);
        in += number (in, false, &gsize);
        if (gid == 0xa1)
          block (in);
        in += gsize;
      }
    }
    // The branches above leave the position at the start of the element's body, so this single
    // step skips any element, known or not.
    at += size;
  }
  return out;
}

TEST_F (WebFragments, WebmClustersWholeAndInTimeOrder)
{
  if (!have ("vp8enc") || !have ("opusenc") || !have ("webmmux"))
    GTEST_SKIP () << "vp8enc, opusenc or webmmux is missing";
  // The tone starts a few milliseconds after the picture, so that the
  // Opus delay the muxer adds makes audio blocks overtake video ones.
  auto buffers =
      run ("videotestsrc num-buffers=45 "
           "! video/x-raw,width=160,height=120,framerate=30/1 "
           "! vp8enc deadline=1 keyframe-max-dist=15 ! mux. "
           "audiotestsrc num-buffers=90 samplesperbuffer=960 timestamp-offset="
           "3000000 ! audio/x-raw,rate=48000,channels=2 ! opusenc ! mux. "
           "webmmux name=mux streamable=true min-cluster-duration=0 "
           "max-cluster-duration=100000000 ! appsink name=sink sync=false");
  ASSERT_FALSE (buffers.empty ());
  size_t total_in = 0;
  for (auto &b : buffers)
    total_in += b.size ();
  std::vector<size_t> counts;
  for (size_t chunk : { (size_t) 0, (size_t) 1, (size_t) 5, (size_t) 3000 }) {
    SCOPED_TRACE ("pieces of " + std::to_string (chunk) + " bytes");
    auto pieces = split (FragmentSplitter::Format::WEBM, buffers, chunk);
    ASSERT_GT (pieces.size (), 10u);
    EXPECT_TRUE (pieces[0].init);
    EXPECT_EQ (be32 (pieces[0].data.data ()), 0x1a45dfa3u);
    size_t total = 0, blocks = 0;
    std::set<int> tracks;
    for (size_t i = 0; i < pieces.size (); i++) {
      total += pieces[i].data.size ();
      if (i == 0)
        continue;
      EXPECT_FALSE (pieces[i].init);
      // An assertion that ends the test, because cluster_blocks() takes it for granted that the
      // piece starts with a cluster.
      ASSERT_EQ (be32 (pieces[i].data.data ()), 0x1f43b675u) << i;
      // One running time serves both tracks, so a sound block behind a picture block fails as
      // well; equal times pass. It starts afresh with each cluster.
      long last = -1;
      for (auto &b : cluster_blocks (pieces[i].data)) {
        EXPECT_GE (b.second, last) << "cluster " << i << ", track " << b.first;
        last = b.second;
        tracks.insert (b.first);
        blocks++;
      }
    }
    // Every byte arrives, only in another order inside clusters (the muxer
    // writes no cues when it streams).
    EXPECT_EQ (total, total_in);
    EXPECT_EQ (tracks.size (), 2u);
    // Each of the 45 pictures has to give a block, while the 90 audio buffers have a margin of 10.
    EXPECT_GE (blocks, 45u + 80u);
    counts.push_back (pieces.size ());
  }
  for (auto c : counts)
    EXPECT_EQ (c, counts[0]);
}

TEST_F (WebFragments, DamagedStreamsAreRefused)
{
  struct Case
  {
    FragmentSplitter::Format format;
    std::vector<uint8_t> bytes;
    const char *what;
  };
  // In MP4 a 32-bit size of 1 announces a 64-bit size after the type, which is how the second case
  // states its huge box. In the last case 0x00 has no marker bit from which to tell the length of
  // an id.
  const Case cases[] = {
    { FragmentSplitter::Format::MP4, { 0, 0, 0, 4, 'f', 't', 'y', 'p' },
        "a box shorter than its header" },
    { FragmentSplitter::Format::MP4,
        { 0, 0, 0, 1, 'm', 'd', 'a', 't', 0xff, 0, 0, 0, 0, 0, 0, 0 },
        "a box of 2^63 bytes" },
    { FragmentSplitter::Format::WEBM, { 0x1f, 0x43, 0xb6, 0x75, 0x80 },
        "a cluster before the header" },
    { FragmentSplitter::Format::WEBM, { 0x00, 0x00 }, "no valid id" },
  };
  for (auto &c : cases) {
    SCOPED_TRACE (c.what);
    FragmentSplitter s (c.format);
    std::vector<FragmentSplitter::Piece> out;
    EXPECT_FALSE (s.push (c.bytes.data (), c.bytes.size (), &out));
    EXPECT_FALSE (s.error ().empty ());
    EXPECT_TRUE (out.empty ());
  }
}

} // namespace
