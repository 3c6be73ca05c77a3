#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "camera/picture_units.h"

namespace kestrin::camera {

// One piece of a camera's compressed stream (a picture, or whole NAL units
// of one) as the ring keeps it.
struct RingPiece {
  int64_t number = 0;  // 1 for the stream's first piece, counting up by one
  std::chrono::steady_clock::time_point arrived;
  bool key = false;  // a decoder may begin here
  std::shared_ptr<const std::vector<uint8_t>> bytes;
};

// The compressed stream of one camera connection over the last moments: every
// piece with its arrival time, from the key piece at or before `keep` ago to
// the newest. A key piece is where a decoder may begin: a random access
// picture, or the parameter sets and other units sent just in front of it.
// Pieces before the stream's first key piece are dropped once it comes.
//
// Its bytes are bounded: Add refuses a piece that would take the ring past
// `limit` bytes, and the caller drops the stream (one whose key pieces come
// too rarely, or never, to be trimmed).
//
// Any thread; one lock, held only for bookkeeping, never while decoding:
// readers copy the pieces they need (the bytes are shared, not copied).
class PacketRing {
 public:
  using Clock = std::chrono::steady_clock;

  PacketRing(std::chrono::milliseconds keep, size_t limit);
  PacketRing(const PacketRing&) = delete;
  PacketRing& operator=(const PacketRing&) = delete;

  // Appends the piece that arrived at `arrived` (never before the previous
  // one: an earlier time is taken as the previous piece's) and trims the
  // ring to what `keep` needs. False, changing nothing, when the ring would
  // then hold more than `limit` bytes.
  bool Add(Clock::time_point arrived, const UnitSummary& units, std::vector<uint8_t> bytes);

  // The number of the newest piece that arrived at or before `at`; the
  // oldest key piece when `at` is older than every decodable piece; 0 while
  // the ring holds no key piece.
  int64_t NumberAt(Clock::time_point at) const;
  // The number of the key piece at or before piece `number`; 0 when none is
  // held.
  int64_t KeyAtOrBefore(int64_t number) const;
  // The newest key piece's number (0: none).
  int64_t NewestKey() const;
  // Appends the pieces `first` to `last` to `out`; false when any of them is
  // no longer (or not yet) held.
  bool Pieces(int64_t first, int64_t last, std::vector<RingPiece>& out) const;

  size_t bytes() const;
  // Pieces that began a picture, since the ring was made.
  int64_t pictures() const;
  size_t limit() const { return limit_; }

 private:
  void Trim();
  const RingPiece* Find(int64_t number) const;  // under mutex_

  const std::chrono::milliseconds keep_;
  const size_t limit_;

  mutable std::mutex mutex_;  // guards the fields below
  std::deque<RingPiece> pieces_;
  std::deque<int64_t> keys_;  // numbers of the key pieces held, oldest first
  int64_t next_number_ = 1;
  int64_t prefix_start_ = 0;  // first piece after the last one with picture data; 0: none
  size_t bytes_ = 0;
  int64_t pictures_ = 0;
};

}  // namespace kestrin::camera
