#include "transport/message_assembly.h"

#include <algorithm>

#include "transport/websocket_frame.h"

namespace kestrin::transport {
namespace {

// A buffer that held a large message is given back rather than kept for the
// life of the connection.
constexpr size_t kKeptBufferCapacity = 1 << 20;

}  // namespace

uint64_t MessageAssembler::Room(int32_t code) const {
  if (code != kOpContinuation || !open_) return kMaxReceivedPayload;
  return kMaxReceivedPayload - message_.size();
}

MessageAssembler::Result MessageAssembler::Add(bool& final, bool& res1, bool& res2, bool& res3,
                                               int32_t& code, std::string& data) {
  if (code != kOpContinuation) {
    if (open_) return Result::kMessageOpen;
    if (final) return Result::kMessage;
    open_ = true;
    res1_ = res1;
    res2_ = res2;
    res3_ = res3;
    code_ = code;
    message_.swap(data);
    data.clear();
    return Result::kPending;
  }
  if (!open_) return Result::kNoMessage;
  if (data.size() > Room(code)) return Result::kTooBig;
  // Grows as a string would, but never beyond the largest message.
  const size_t needed = message_.size() + data.size();
  if (needed > message_.capacity()) {
    message_.reserve(std::min<size_t>(std::max(needed, 2 * message_.capacity()),
                                      static_cast<size_t>(kMaxReceivedPayload)));
  }
  message_.append(data);
  data.clear();
  if (!final) return Result::kPending;

  open_ = false;
  res1 = res1_;
  res2 = res2_;
  res3 = res3_;
  code = code_;
  data.swap(message_);
  if (message_.capacity() > kKeptBufferCapacity) {
    std::string().swap(message_);
  } else {
    message_.clear();
  }
  return Result::kMessage;
}

}  // namespace kestrin::transport
