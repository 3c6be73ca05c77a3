/*
 * Checks that AddressBytes turns connection address text into raw bytes. IPv4 gives four bytes,
 * including the IPv4-mapped IPv6 form, and IPv6 gives sixteen with any zone dropped. Empty text,
 * host names, out-of-range octets and trailing spaces give no value.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

namespace kestrin::platform {
namespace {

TEST(SocketTest, AddressBytesOfConnectionAddresses) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  };
  const Bytes v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes link_local{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Case cases[] = {
      {"127.0.0.1", Bytes{127, 0, 0, 1}},
      {"::ffff:10.0.0.5", Bytes{10, 0, 0, 5}},  // IPv4-mapped: the IPv4 form
      {"::1", v6_loopback},
      {"fe80::1%eth0", link_local},  // the zone is no part of the address
      {"", std::nullopt},
      {"localhost", std::nullopt},
      {"10.0.0.256", std::nullopt},
      {"127.0.0.1 ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(AddressBytes(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace kestrin::platform
