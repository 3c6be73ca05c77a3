#include "camera/ts_pictures.h"

#include <algorithm>

namespace kestrin::camera {

namespace {

constexpr uint8_t kSync = 0x47;

// CRC-32 of MPEG-2 table sections: a section whose CRC is right sums to 0.
uint32_t SectionCrc(const uint8_t* bytes, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= static_cast<uint32_t>(bytes[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000) != 0 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
  }
  return crc;
}

bool IsVideoStreamType(uint8_t type) {
  switch (type) {
    case 0x01:  // MPEG-1 video
    case 0x02:  // MPEG-2 video
    case 0x10:  // MPEG-4 part 2
    case 0x1B:  // H.264
    case 0x24:  // H.265
      return true;
    default:
      return false;
  }
}

int Pid(const uint8_t* high_low) {
  return ((high_low[0] & 0x1F) << 8) | high_low[1];
}

int Length12(const uint8_t* high_low) {
  return ((high_low[0] & 0x0F) << 8) | high_low[1];
}

// Whether the adaptation field at `field` (its length byte first) ends in
// stuffing: bytes left over after the fields its flags announce.
bool EndsInStuffing(const uint8_t* field) {
  const size_t length = field[0];
  if (length == 0) return true;  // a single byte of stuffing
  const uint8_t flags = field[1];
  size_t used = 1;
  if ((flags & 0x10) != 0) used += 6;                                     // PCR
  if ((flags & 0x08) != 0) used += 6;                                     // OPCR
  if ((flags & 0x04) != 0) used += 1;                                     // splice countdown
  if ((flags & 0x02) != 0 && used < length) used += 1 + field[1 + used];  // private data
  if ((flags & 0x01) != 0 && used < length) used += 1 + field[1 + used];  // extension
  return used < length;
}

}  // namespace

void TsPictures::Add(std::span<const uint8_t> bytes, std::vector<std::vector<uint8_t>>& pictures) {
  size_t at = 0;
  if (!partial_.empty()) {
    const size_t take = std::min(kPacket - partial_.size(), bytes.size());
    partial_.insert(partial_.end(), bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(take));
    at = take;
    if (partial_.size() < kPacket) return;
    Packet(partial_.data(), pictures);
    partial_.clear();
  }
  while (at < bytes.size()) {
    const size_t left = bytes.size() - at;
    // A sync byte counts when the next packet begins with one too (or the
    // bytes end with this packet or before it ends).
    if (bytes[at] != kSync || (left > kPacket && bytes[at + kPacket] != kSync)) {
      ++at;
      continue;
    }
    if (left < kPacket) {
      partial_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
      return;
    }
    Packet(&bytes[at], pictures);
    at += kPacket;
  }
}

void TsPictures::Packet(const uint8_t* packet, std::vector<std::vector<uint8_t>>& pictures) {
  if ((packet[1] & 0x80) != 0) return;  // the sender marked it as damaged
  const bool unit_start = (packet[1] & 0x40) != 0;
  const int pid = Pid(packet + 1);
  const int control = (packet[3] >> 4) & 0x03;
  const int counter = packet[3] & 0x0F;
  size_t offset = 4;
  bool padded = false;
  if ((control & 0x02) != 0) {
    if (packet[4] > kPacket - 5) return;
    padded = EndsInStuffing(packet + 4);
    offset += 1 + packet[4];
  }
  if ((control & 0x01) == 0 || offset >= kPacket) return;  // no payload
  const uint8_t* payload = packet + offset;
  const size_t size = kPacket - offset;

  if (pid == 0) {
    Table(payload, size, unit_start, false);
  } else if (pid == program_map_pid_) {
    Table(payload, size, unit_start, true);
  } else if (pid == video_pid_) {
    if (last_counter_ >= 0 && counter != ((last_counter_ + 1) & 0x0F)) {
      if (counter == last_counter_) return;  // a packet sent twice
      in_picture_ = false;                   // lost packets: the picture is torn
      picture_.clear();
    }
    last_counter_ = counter;
    Video(payload, size, unit_start, padded, pictures);
  }
}

void TsPictures::Table(const uint8_t* payload, size_t size, bool unit_start, bool program_map) {
  if (!unit_start) return;
  const size_t start = 1 + payload[0];  // after the pointer field
  if (start + 3 > size) return;
  const uint8_t* section = payload + start;
  const size_t length = 3 + static_cast<size_t>(Length12(section + 1));
  if (start + length > size || length < 16 || SectionCrc(section, length) != 0) return;
  const size_t end = length - 4;  // where the CRC begins
  if (!program_map) {
    if (section[0] != 0x00) return;
    for (size_t entry = 8; entry + 4 <= end; entry += 4) {
      const int program = (section[entry] << 8) | section[entry + 1];
      if (program != 0) {  // 0 names the network information table
        program_map_pid_ = Pid(section + entry + 2);
        return;
      }
    }
    return;
  }
  if (section[0] != 0x02) return;
  for (size_t entry = 12 + static_cast<size_t>(Length12(section + 10)); entry + 5 <= end;
       entry += 5 + static_cast<size_t>(Length12(section + entry + 3))) {
    const uint8_t type = section[entry];
    if (!IsVideoStreamType(type)) continue;
    const int pid = Pid(section + entry + 1);
    if (pid != video_pid_ || type != stream_type_) {
      video_pid_ = pid;
      stream_type_ = type;
      last_counter_ = -1;
      in_picture_ = false;
      picture_.clear();
    }
    return;
  }
}

void TsPictures::Video(const uint8_t* payload, size_t size, bool unit_start, bool padded,
                       std::vector<std::vector<uint8_t>>& pictures) {
  if (unit_start) {
    Finish(pictures);  // the next picture begins: the one before is whole
    if (size < 9 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) return;
    const size_t header = 9 + static_cast<size_t>(payload[8]);
    if (header > size) return;
    const size_t length = (static_cast<size_t>(payload[4]) << 8) | payload[5];
    expected_size_ = length > header - 6 ? length - (header - 6) : 0;
    picture_.assign(payload + header, payload + size);
    in_picture_ = true;
  } else {
    if (!in_picture_) return;
    if (picture_.size() + size > kMaxPicture) {
      in_picture_ = false;
      picture_.clear();
      return;
    }
    picture_.insert(picture_.end(), payload, payload + size);
  }
  if (expected_size_ != 0 && picture_.size() >= expected_size_) {
    picture_.resize(expected_size_);
    Finish(pictures);
  } else if (padded) {
    Finish(pictures);
  }
}

void TsPictures::Finish(std::vector<std::vector<uint8_t>>& pictures) {
  if (in_picture_ && !picture_.empty()) pictures.push_back(std::move(picture_));
  picture_.clear();
  in_picture_ = false;
  expected_size_ = 0;
}

}  // namespace kestrin::camera
