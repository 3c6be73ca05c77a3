#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrin::camera {

// Takes an MPEG transport stream (188-byte packets, as a network camera sends
// it over UDP, seven to a datagram) and hands out the pictures of its first
// video stream, each as soon as it is known whole, so that a decoder gets it
// without waiting for the next picture to begin.
//
// The program association and program map tables name the video stream (its
// packet identifier and stream type). Each picture travels as one PES packet;
// its payload is whole when the PES packet's length is reached, when a
// transport packet of it ends in stuffing (a PES packet ends wherever it
// ends, the next one has to begin a transport packet of its own, so a
// multiplexer pads the last packet of a picture), or at the latest when the
// next PES packet begins. Table sections must fit in one transport packet.
// Bytes before the first sync byte and packets cut short are skipped; a lost
// packet (a gap in the continuity counter) drops the picture it belonged to.
class TsPictures {
 public:
  // Takes the next bytes of the stream and appends to `pictures` the payloads
  // (elementary stream bytes, PES headers removed) of the pictures it
  // completes, in stream order.
  void Add(std::span<const uint8_t> bytes, std::vector<std::vector<uint8_t>>& pictures);

  // The video stream's type from the program map table (0x1B H.264, 0x24
  // H.265, 0x02 MPEG-2 video, ...), 0 until the table has come.
  uint8_t stream_type() const { return stream_type_; }

  // The largest picture kept; the rest of a larger one is dropped with it.
  static constexpr size_t kMaxPicture = 8 * 1024 * 1024;

 private:
  static constexpr size_t kPacket = 188;

  void Packet(const uint8_t* packet, std::vector<std::vector<uint8_t>>& pictures);
  void Table(const uint8_t* payload, size_t size, bool unit_start, bool program_map);
  void Video(const uint8_t* payload, size_t size, bool unit_start, bool padded,
             std::vector<std::vector<uint8_t>>& pictures);
  void Finish(std::vector<std::vector<uint8_t>>& pictures);

  std::vector<uint8_t> partial_;  // bytes of a transport packet cut between calls
  int program_map_pid_ = -1;
  int video_pid_ = -1;
  uint8_t stream_type_ = 0;
  int last_counter_ = -1;  // the video packets' continuity counter
  std::vector<uint8_t> picture_;
  bool in_picture_ = false;   // picture_ holds the start of a picture
  size_t expected_size_ = 0;  // its payload size from the PES length; 0: unknown
};

}  // namespace kestrin::camera
