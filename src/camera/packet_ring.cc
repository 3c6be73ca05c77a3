/*
 * Keeps a camera's compressed pieces in arrival order under consecutive numbers, beside a list of
 * key piece numbers, and after every Add drops whole runs older than the key piece at or before
 * keep ago. Because the numbers have no gaps, a piece is found by its offset from the front piece.
 * Lookups by time binary-search the arrival times, which Add keeps non-decreasing.
 */
#include "camera/packet_ring.h"

#include <algorithm>

namespace kestrin::camera {

PacketRing::PacketRing(std::chrono::milliseconds keep, size_t limit) : keep_(keep), limit_(limit) {}

bool PacketRing::Add(Clock::time_point arrived, const UnitSummary& units,
                     std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // The limit is checked before anything changes, so a refused piece leaves the ring and its
  // numbering untouched.
  if (bytes_ + bytes.size() > limit_) return false;
  // Clamping keeps arrival times sorted, which the upper_bound in NumberAt relies on.
  if (!pieces_.empty()) arrived = std::max(arrived, pieces_.back().arrived);
  const int64_t number = next_number_++;
  bytes_ += bytes.size();
  pieces_.push_back(RingPiece{number, arrived, false,
                              std::make_shared<const std::vector<uint8_t>>(std::move(bytes))});
  if (units.picture_start) ++pictures_;
  if (!units.picture_data) {
    // Marks the first of a run of pieces without picture data; if pieces 10 and 11 carry parameter
    // sets and 12 a random-access picture, piece 10 is flagged key and 10 joins keys_.
    if (prefix_start_ == 0) prefix_start_ = number;
  } else {
    if (units.random_access) {
      // The parameter sets and other units in front of the picture go with it.
      const int64_t key = prefix_start_ != 0 ? prefix_start_ : number;
      pieces_[static_cast<size_t>(key - pieces_.front().number)].key = true;
      keys_.push_back(key);
    }
    prefix_start_ = 0;
  }
  Trim();
  return true;
}

void PacketRing::Trim() {
  if (keys_.empty()) return;
  // The oldest moment anybody may ask for needs the key piece at or before it.
  const Clock::time_point oldest = pieces_.back().arrived - keep_;
  int64_t first = keys_.front();
  for (int64_t key : keys_) {
    if (Find(key)->arrived > oldest) break;
    first = key;
  }
  while (pieces_.front().number < first) {
    bytes_ -= pieces_.front().bytes->size();
    pieces_.pop_front();
  }
  while (keys_.front() < first) keys_.pop_front();
}

const RingPiece* PacketRing::Find(int64_t number) const {
  if (pieces_.empty() || number < pieces_.front().number || number > pieces_.back().number) {
    return nullptr;
  }
  return &pieces_[static_cast<size_t>(number - pieces_.front().number)];
}

int64_t PacketRing::NumberAt(Clock::time_point at) const {
  std::lock_guard lock(mutex_);
  if (keys_.empty()) return 0;
  // The first piece that arrived after `at`; the one before it is current.
  auto after =
      std::upper_bound(pieces_.begin(), pieces_.end(), at,
                       [](Clock::time_point t, const RingPiece& p) { return t < p.arrived; });
  // When at is older than every held piece, the oldest key is returned so a decoder still has a
  // place to begin.
  if (after == pieces_.begin()) return keys_.front();
  return std::max(std::prev(after)->number, keys_.front());
}

int64_t PacketRing::KeyAtOrBefore(int64_t number) const {
  std::lock_guard lock(mutex_);
  auto after = std::upper_bound(keys_.begin(), keys_.end(), number);
  if (after == keys_.begin()) return 0;
  return *std::prev(after);
}

int64_t PacketRing::NewestKey() const {
  std::lock_guard lock(mutex_);
  return keys_.empty() ? 0 : keys_.back();
}

bool PacketRing::Pieces(int64_t first, int64_t last, std::vector<RingPiece>& out) const {
  std::lock_guard lock(mutex_);
  // An empty range succeeds with nothing appended.
  if (first > last) return true;
  // Checking both ends is enough: numbers are contiguous, so every number between them is held
  // too.
  if (Find(first) == nullptr || Find(last) == nullptr) return false;
  for (int64_t n = first; n <= last; ++n) out.push_back(*Find(n));
  return true;
}

size_t PacketRing::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

int64_t PacketRing::pictures() const {
  std::lock_guard lock(mutex_);
  return pictures_;
}

}  // namespace kestrin::camera
