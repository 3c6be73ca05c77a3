#pragma once

// The client against a raw TCP peer written in the test: exact bytes on the
// wire, the events the owner sees, and every way a connection ends. The
// tests are spread over websocket_client_*_test.cc by behaviour.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "support/transport_test_support.h"
#include "transport/websocket_client.h"

namespace kestrin::test_support {

// The bytes of `values`, each 0..255.
inline std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// A main loop of its own and a raw peer that accepts the client.
class ClientTest : public ::testing::Test {
 protected:
  LoopThread loop_;
  RawServer server_;
};

}  // namespace kestrin::test_support
