/*
 * Builds and measures WebSocket frames: random masking keys, headers with the length in its
 * shortest form, masked whole frames, Close payloads, and a check for whether a whole received
 * frame sits at the start of a buffer. The random helpers share one generator, guarded by one
 * mutex and seeded once from std::random_device; the encoders and decoders depend only on their
 * arguments.
 */
#include "transport/websocket_frame.h"

#include <mutex>
#include <random>

namespace kestrin::transport {
namespace {

// Taken for every draw, because concurrent draws would otherwise change the generator's state at
// the same time.
std::mutex random_mutex;

std::mt19937& Generator() {
  // A function-local static, so it is seeded once, on the first call, from a single random_device
  // value.
  static std::mt19937 generator{std::random_device{}()};
  return generator;
}

}  // namespace

uint32_t RandomBelow(uint32_t bound) {
  std::lock_guard lock(random_mutex);
  // Example: bound 256 gives values 0..255, which is how NewMaskingKey fills each key byte.
  return std::uniform_int_distribution<uint32_t>(0, bound - 1)(Generator());
}

MaskingKey NewMaskingKey() {
  MaskingKey key;
  for (uint8_t& b : key) b = static_cast<uint8_t>(RandomBelow(256));
  return key;
}

std::string EncodeFrameHeader(bool final, bool res1, bool res2, bool res3, int32_t code,
                              bool masked, uint64_t length) {
  std::string header;
  // The opcode is added rather than masked, so it has to fit in the low four bits; a final text
  // frame gives 0x80 + 1 = 0x81.
  header += static_cast<char>((final ? 0x80 : 0) + (res1 ? 0x40 : 0) + (res2 ? 0x20 : 0) +
                              (res3 ? 0x10 : 0) + code);
  const int mask_bit = masked ? 0x80 : 0;
  // Example: 300 bytes gives 126 and then 0x01 0x2C; 70000 bytes gives 127 and then the eight
  // bytes 00 00 00 00 00 01 11 70.
  if (length < 126) {
    header += static_cast<char>(mask_bit + static_cast<int>(length));
  } else if (length < 65536) {
    header += static_cast<char>(mask_bit + 126);
    header += static_cast<char>(length >> 8);
    header += static_cast<char>(length & 0xFF);
  } else {
    header += static_cast<char>(mask_bit + 127);
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>(length >> shift);
  }
  return header;
}

void ApplyMask(std::string& bytes, const MaskingKey& key) {
  // XOR with the same key is its own inverse, so a second call with that key restores the bytes.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ key[i % 4]);
}

std::string EncodeFrame(bool final, bool res1, bool res2, bool res3, int32_t code,
                        const MaskingKey* key, std::string_view payload) {
  std::string frame =
      EncodeFrameHeader(final, res1, res2, res3, code, key != nullptr, payload.size());
  // Reserves four key bytes even when the frame is unmasked.
  frame.reserve(frame.size() + 4 + payload.size());
  if (key == nullptr) {
    frame.append(payload);
    return frame;
  }
  frame.append(reinterpret_cast<const char*>(key->data()), key->size());
  const size_t start = frame.size();
  frame.append(payload);
  // Only the payload copy inside the frame is masked, after the key; the caller's payload is left
  // untouched.
  for (size_t i = 0; i < payload.size(); ++i) {
    frame[start + i] = static_cast<char>(frame[start + i] ^ (*key)[i % 4]);
  }
  return frame;
}

std::string EncodeClosePayload(int32_t code, std::string_view reason) {
  std::string payload;
  // Big-endian; for example, 1000 becomes 0x03 0xE8.
  payload += static_cast<char>((code >> 8) & 0xFF);
  payload += static_cast<char>(code & 0xFF);
  // The reason is cut by bytes, so it has to be in the one-byte code page already for 123 bytes to
  // mean 123 characters.
  payload.append(reason.substr(0, kMaxCloseReason));
  return payload;
}

ClosePayload DecodeClosePayload(std::string_view payload) {
  ClosePayload result;
  // An empty or one-byte payload keeps the defaults kCloseNoStatus and an empty reason.
  if (payload.size() < 2) return result;
  result.code = static_cast<uint8_t>(payload[0]) * 256 + static_cast<uint8_t>(payload[1]);
  result.reason = std::string(payload.substr(2));
  return result;
}

std::optional<WholeFrame> WholeFrameAt(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  size_t header = 2;
  // The low seven bits; 126 means a 2-byte length follows and 127 means an 8-byte length follows.
  uint64_t length = byte(1) & 0x7F;
  if (length >= 126) {
    const size_t count = length == 126 ? 2 : 8;
    if (bytes.size() < header + count) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | byte(header + i);
    header += count;
  }
  // Checked before the key and payload are awaited, so an oversized announcement returns nullopt
  // just as an incomplete frame does.
  if (length > kMaxReceivedPayload) return std::nullopt;
  if ((byte(1) & 0x80) != 0) header += 4;
  // The size is compared with header first, so the unsigned subtraction cannot wrap.
  if (bytes.size() < header || bytes.size() - header < length) return std::nullopt;
  // Example: a masked frame with a 5-byte payload has length 2 + 4 + 5 = 11.
  return WholeFrame{byte(0), header + static_cast<size_t>(length)};
}

}  // namespace kestrin::transport
