// Pictures out of an MPEG transport stream as soon as each is whole: a real
// stream from ffmpeg, and hand-made packets for lost, repeated and cut ones.

#include "camera/ts_pictures.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kestrin::camera {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;

constexpr size_t kPacket = 188;
constexpr int kFrames = 20;

// kFrames H.264 pictures at 10 fps, as a camera multiplexes them; empty when
// ffmpeg failed.
std::vector<uint8_t> CameraStream() {
  const test_support::TempFolder folder("kestrin_ts_");
  const fs::path file = folder.path() / "camera.ts";
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 -frames:v " +
      std::to_string(kFrames) +
      " -c:v libx264 -preset ultrafast -tune zerolatency -g 10 -pix_fmt yuv420p -f mpegts "
      "-muxdelay 0 '" +
      file.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  const std::string bytes = ReadFile(file);
  return {bytes.begin(), bytes.end()};
}

int PidOf(const uint8_t* packet) {
  return ((packet[1] & 0x1F) << 8) | packet[2];
}

// The stream's packets up to its program map table (no video packet comes
// before it) and the video packet identifier, for hand-made streams.
struct Tables {
  std::vector<uint8_t> packets;
  int video_pid = -1;
};

Tables TablesOf(const std::vector<uint8_t>& stream) {
  Tables tables;
  TsPictures reader;
  std::vector<std::vector<uint8_t>> ignored;
  size_t at = 0;
  for (; at + kPacket <= stream.size() && reader.stream_type() == 0; at += kPacket) {
    reader.Add({&stream[at], kPacket}, ignored);
  }
  tables.packets.assign(stream.begin(), stream.begin() + static_cast<long>(at));
  for (; at + kPacket <= stream.size() && tables.video_pid < 0; at += kPacket) {
    if ((stream[at + 1] & 0x40) != 0) tables.video_pid = PidOf(&stream[at]);
  }
  return tables;
}

// A video packet: with `pes_length` >= 0 it begins a PES packet of that length
// field; `stuffing` bytes of adaptation field pad it; the rest is `fill`.
std::vector<uint8_t> VideoPacket(int pid, int counter, int pes_length, size_t stuffing,
                                 uint8_t fill) {
  std::vector<uint8_t> packet(kPacket, fill);
  packet[0] = 0x47;
  packet[1] = static_cast<uint8_t>((pes_length >= 0 ? 0x40 : 0) | (pid >> 8));
  packet[2] = static_cast<uint8_t>(pid & 0xFF);
  packet[3] = static_cast<uint8_t>((stuffing > 0 ? 0x30 : 0x10) | (counter & 0x0F));
  size_t at = 4;
  if (stuffing > 0) {
    packet[4] = static_cast<uint8_t>(stuffing - 1);  // the length byte is the first
    if (stuffing > 1) packet[5] = 0x00;              // no flags
    for (size_t i = 6; i < 4 + stuffing; ++i) packet[i] = 0xFF;
    at += stuffing;
  }
  if (pes_length >= 0) {
    const uint8_t header[9] = {0,
                               0,
                               1,
                               0xE0,
                               static_cast<uint8_t>(pes_length >> 8),
                               static_cast<uint8_t>(pes_length & 0xFF),
                               0x80,
                               0x00,
                               0x00};
    std::copy(header, header + 9, packet.begin() + static_cast<long>(at));
  }
  return packet;
}

TEST(TsPicturesTest, RealStreamGivesEachPictureWithItsLastPacket) {
  const std::vector<uint8_t> stream = CameraStream();
  ASSERT_FALSE(stream.empty()) << "ffmpeg did not write the stream";
  ASSERT_EQ(stream.size() % kPacket, 0u);

  // Packet by packet: each picture must come out before the next one begins.
  TsPictures reader;
  std::vector<std::vector<uint8_t>> pictures;
  int late = 0;
  for (size_t at = 0; at < stream.size(); at += kPacket) {
    const uint8_t* packet = &stream[at];
    const size_t before = pictures.size();
    reader.Add({packet, kPacket}, pictures);
    if (pictures.size() > before && (packet[1] & 0x40) != 0) ++late;
  }
  EXPECT_EQ(reader.stream_type(), 0x1B);
  ASSERT_EQ(pictures.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(late, 0);
  for (const auto& picture : pictures) {
    ASSERT_GE(picture.size(), 5u);
    // Each begins with an access unit delimiter behind a start code.
    EXPECT_EQ(picture[0], 0);
    EXPECT_EQ(picture[1], 0);
    EXPECT_TRUE((picture[2] == 1 && (picture[3] & 0x1F) == 9) ||
                (picture[2] == 0 && picture[3] == 1 && (picture[4] & 0x1F) == 9));
  }

  // The same bytes cut anywhere, with noise in front, give the same pictures.
  TsPictures cut;
  std::vector<std::vector<uint8_t>> again;
  const std::vector<uint8_t> noise = {0x47, 0x00, 0x12, 0x47};
  cut.Add(noise, again);
  for (size_t at = 0; at < stream.size(); at += 1000) {
    const size_t size = std::min<size_t>(1000, stream.size() - at);
    cut.Add({&stream[at], size}, again);
  }
  EXPECT_EQ(again, pictures);
}

TEST(TsPicturesTest, HandMadePacketsEndPicturesByLengthStuffingOrTheNextStart) {
  const std::vector<uint8_t> stream = CameraStream();
  ASSERT_FALSE(stream.empty()) << "ffmpeg did not write the stream";
  const Tables tables = TablesOf(stream);
  const int pid = tables.video_pid;
  ASSERT_GT(pid, 0);

  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<size_t> sizes;  // of the pictures out after the last packet
  };
  const size_t full = kPacket - 4 - 9;  // payload of a starting packet without stuffing
  const Case cases[] = {
      {"stuffing ends a picture at once",
       {VideoPacket(pid, 0, 0, 0, 0xA1), VideoPacket(pid, 1, -1, 84, 0xA2)},
       {full + 100}},
      {"no stuffing: the next start ends it",
       {VideoPacket(pid, 0, 0, 0, 0xA1), VideoPacket(pid, 1, -1, 0, 0xA2)},
       {}},
      {"the next start ends it",
       {VideoPacket(pid, 0, 0, 0, 0xA1), VideoPacket(pid, 1, 0, 0, 0xA2)},
       {full}},
      {"the PES length ends it",
       {VideoPacket(pid, 0, static_cast<int>(full + 3), 0, 0xA1)},
       {full}},
      {"a lost packet drops its picture",
       {VideoPacket(pid, 0, 0, 0, 0xA1), VideoPacket(pid, 2, -1, 84, 0xA2)},
       {}},
      {"a packet sent twice counts once",
       {VideoPacket(pid, 0, 0, 0, 0xA1), VideoPacket(pid, 0, 0, 0, 0xA1),
        VideoPacket(pid, 1, -1, 84, 0xA2)},
       {full + 100}},
      {"continuation before any start is skipped",
       {VideoPacket(pid, 0, -1, 84, 0xA2), VideoPacket(pid, 1, 0, 84, 0xA1)},
       {full - 84}},
  };
  for (const Case& c : cases) {
    TsPictures reader;
    std::vector<std::vector<uint8_t>> pictures;
    reader.Add(tables.packets, pictures);
    pictures.clear();
    for (const auto& packet : c.packets) reader.Add(packet, pictures);
    std::vector<size_t> sizes;
    for (const auto& picture : pictures) sizes.push_back(picture.size());
    EXPECT_EQ(sizes, c.sizes) << c.what;
  }
}

}  // namespace
}  // namespace kestrin::camera
