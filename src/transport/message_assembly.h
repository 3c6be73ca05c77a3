#pragma once

#include <cstdint>
#include <string>

namespace kestrin::transport {

// Joins the data frames of a message: a text or binary frame without FIN
// opens a message, continuations add to it, the continuation with FIN ends
// it. A message, joined or not, carries at most kMaxReceivedPayload bytes.
// Control frames do not pass through here: they may come between the frames
// of a message and change nothing of it. One thread.
class MessageAssembler {
 public:
  enum class Result {
    kMessage,      // the arguments describe a whole message
    kPending,      // the frame is kept; the message goes on
    kNoMessage,    // a continuation with no message open
    kMessageOpen,  // a text or binary frame while a message is open
    kTooBig,       // the message would grow beyond kMaxReceivedPayload
  };

  // Whether a message has been opened and not yet ended.
  bool Open() const { return open_; }

  // The largest payload a frame with opcode `code` may carry: for a
  // continuation of an open message, what is left of kMaxReceivedPayload;
  // otherwise kMaxReceivedPayload.
  uint64_t Room(int32_t code) const;

  // Takes the data frame (text, binary or continuation) just received.
  // kMessage: the arguments are rewritten to describe the whole message: FIN
  // set, RSV bits and opcode of its first frame, `data` all of its payload.
  // kPending: the payload has been taken from `data`. The other results leave
  // the open message as it was; the connection is then to be failed.
  Result Add(bool& final, bool& res1, bool& res2, bool& res3, int32_t& code, std::string& data);

 private:
  bool open_ = false;
  bool res1_ = false;
  bool res2_ = false;
  bool res3_ = false;
  int32_t code_ = 0;
  std::string message_;
};

}  // namespace kestrin::transport
