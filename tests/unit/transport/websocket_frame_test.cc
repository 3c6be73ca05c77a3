/*
 * Checks the frame codec: header bytes for each flag, opcode and length form, payload masking,
 * fresh masking keys, close payload encoding and decoding, and WholeFrameAt, which reports whether
 * a buffer begins with a complete frame and how long it is. The expected bytes are written out by
 * hand, so each case is also a worked example of the wire format.
 */
#include "transport/websocket_frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace kestrin::transport {
namespace {

// Each int is narrowed to char, so values 128..255 become the matching raw byte.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// The second header byte holds the mask bit and a 7-bit length; 126 and 127 there announce a
// 2-byte or 8-byte big-endian length. For 126 that gives 0x80|126 = 0xFE, then 0x00 0x7E. 65535 is
// the last length in the 2-byte form, and 70000 = 0x011170 needs the 8-byte form behind 0xFF.
TEST(FrameHeader, LengthTakesTheShortestForm) {
  struct Case {
    uint64_t length;
    std::string expected;  // after the first byte
  } cases[] = {
      {0, Bytes({0x80})},
      {19, Bytes({0x93})},
      {125, Bytes({0xFD})},
      {126, Bytes({0xFE, 0x00, 0x7E})},
      {200, Bytes({0xFE, 0x00, 0xC8})},
      {65535, Bytes({0xFE, 0xFF, 0xFF})},
      {65536, Bytes({0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
      {70000, Bytes({0xFF, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70})},
  };
  for (const Case& c : cases) {
    // substr(1) drops the flags-and-opcode byte, so only the mask bit and the length are compared.
    std::string header = EncodeFrameHeader(true, false, false, false, kOpText, true, c.length);
    EXPECT_EQ(header.substr(1), c.expected) << "length " << c.length;
  }
  // Unmasked: the same forms without the MASK bit.
  EXPECT_EQ(EncodeFrameHeader(true, false, false, false, kOpBinary, false, 70000),
            Bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}));
}

// FIN, RSV1, RSV2 and RSV3 are the bits 0x80, 0x40, 0x20 and 0x10, and the opcode fills the low
// four bits. Close (8) with RSV2 and FIN gives 0x80|0x20|0x08 = 0xA8; opcode 15 with all three RSV
// bits and no FIN gives 0x7F.
TEST(FrameHeader, FirstByteCarriesFlagsAndOpcode) {
  struct Case {
    bool fin, r1, r2, r3;
    int32_t code;
    int expected;
  } cases[] = {
      {true, false, false, false, kOpText, 0x81},
      {false, false, false, false, kOpContinuation, 0x00},
      {true, true, false, false, kOpBinary, 0xC2},
      {true, false, true, false, kOpClose, 0xA8},
      {true, false, false, true, kOpPong, 0x9A},
      {false, true, true, true, 15, 0x7F},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint8_t>(EncodeFrameHeader(c.fin, c.r1, c.r2, c.r3, c.code, false, 0)[0]),
              c.expected);
  }
}

// Byte i of the payload is XORed with key[i % 4], so the fifth byte 'e' uses key[0] again. 0x85 is
// the mask bit plus length 5, and the key follows the header. With a null key, neither the mask
// bit nor a key is written.
TEST(FrameEncoding, MasksPayloadWithKeyModuloFour) {
  const MaskingKey key{0x01, 0x02, 0x04, 0x80};
  std::string frame = EncodeFrame(true, false, false, false, kOpText, &key, "abcde");
  EXPECT_EQ(frame, Bytes({0x81, 0x85, 0x01, 0x02, 0x04, 0x80, 'a' ^ 0x01, 'b' ^ 0x02, 'c' ^ 0x04,
                          'd' ^ 0x80, 'e' ^ 0x01}));
  std::string unmasked = EncodeFrame(true, false, false, false, kOpText, nullptr, "abc");
  EXPECT_EQ(unmasked, Bytes({0x81, 0x03, 'a', 'b', 'c'}));
}

// Fifty draws must give more than 45 distinct keys, which allows a few repeats but fails a fixed
// or barely varying key.
TEST(FrameEncoding, MaskingKeysAreDrawnAnew) {
  std::set<MaskingKey> keys;
  for (int i = 0; i < 50; ++i) keys.insert(NewMaskingKey());
  EXPECT_GT(keys.size(), 45u);
}

// The code goes first as two big-endian bytes, 1000 = 0x03E8. A 200-byte reason is cut to 123
// bytes, so the whole payload is 125 bytes, the most a control frame may carry.
TEST(ClosePayload, EncodesCodeAndCutsReason) {
  EXPECT_EQ(EncodeClosePayload(1000, "bye"), Bytes({0x03, 0xE8, 'b', 'y', 'e'}));
  EXPECT_EQ(EncodeClosePayload(1002, ""), Bytes({0x03, 0xEA}));
  std::string payload = EncodeClosePayload(1000, std::string(200, 'x'));
  EXPECT_EQ(payload.size(), 2u + 123u);
}

// A payload shorter than two bytes decodes as 1005 with an empty reason. The reason bytes are
// passed on unchecked, even a lone 0xC0.
TEST(ClosePayload, Decodes) {
  struct Case {
    std::string payload;
    int32_t code;
    std::string reason;
  } cases[] = {
      {"", 1005, ""},
      {Bytes({0x03}), 1005, ""},
      {Bytes({0x03, 0xE8}), 1000, ""},
      {Bytes({0x03, 0xE8, 'b', 'y', 'e'}), 1000, "bye"},
      {Bytes({0xFF, 0xFF, 0xC0}), 65535, "\xC0"},
  };
  for (const Case& c : cases) {
    ClosePayload close = DecodeClosePayload(c.payload);
    EXPECT_EQ(close.code, c.code);
    EXPECT_EQ(close.reason, c.reason);
  }
}

// Lengths count header, key and payload. Plain text is 2 + 3 = 5; masked adds the 4-byte key for
// 9; 300 bytes need the 2-byte length form, giving 4 + 300 = 304. The last case announces 2^24 + 1
// bytes and gets nullopt, just like an incomplete frame.
TEST(WholeFrame, IsFoundOnlyWhenEveryByteHasArrived) {
  const MaskingKey key{1, 2, 3, 4};
  const std::string text = EncodeFrame(true, false, false, false, kOpText, nullptr, "abc");
  const std::string masked = EncodeFrame(true, false, false, false, kOpText, &key, "abc");
  const std::string medium =
      EncodeFrame(false, false, false, false, kOpBinary, nullptr, std::string(300, 'm'));
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<size_t> length;  // nullopt: no whole frame yet
  } cases[] = {
      {"nothing", "", std::nullopt},
      {"one header byte", text.substr(0, 1), std::nullopt},
      {"payload cut short", text.substr(0, 4), std::nullopt},
      {"whole text", text, 5},
      {"whole text with the next frame behind it", text + text.substr(0, 3), 5},
      {"masked, key cut short", masked.substr(0, 4), std::nullopt},
      {"masked, whole", masked, 9},
      {"2-byte length cut short", medium.substr(0, 3), std::nullopt},
      {"2-byte length, whole", medium, 304},
      {"announces more than 16 MiB", Bytes({0x82, 127, 0, 0, 0, 0, 1, 0, 0, 1}), std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<WholeFrame> got = WholeFrameAt(c.bytes);
    ASSERT_EQ(got.has_value(), c.length.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->length, *c.length) << c.what;
    EXPECT_EQ(got->first_byte, static_cast<uint8_t>(c.bytes[0])) << c.what;
  }
}

}  // namespace
}  // namespace kestrin::transport
