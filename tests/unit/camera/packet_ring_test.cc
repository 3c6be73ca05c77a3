#include "camera/packet_ring.h"

#include <gtest/gtest.h>

#include <vector>

#include "camera/picture_units.h"

namespace kestrin::camera {
namespace {

using namespace std::chrono_literals;
using Clock = PacketRing::Clock;

constexpr UnitSummary kKey{true, true, true};
constexpr UnitSummary kPicture{true, true, false};
constexpr UnitSummary kSlice{true, false, false};        // a later slice of a picture
constexpr UnitSummary kParameters{false, false, false};  // parameter sets, SEI

const Clock::time_point t0{std::chrono::hours(1)};

std::vector<uint8_t> Bytes(size_t size) {
  return std::vector<uint8_t>(size, 0xAB);
}

// Numbers of the pieces `first`..`last` as the ring hands them out; empty
// when it refuses.
std::vector<int64_t> Numbers(const PacketRing& ring, int64_t first, int64_t last) {
  std::vector<RingPiece> pieces;
  std::vector<int64_t> numbers;
  if (!ring.Pieces(first, last, pieces)) return numbers;
  for (const RingPiece& piece : pieces) numbers.push_back(piece.number);
  return numbers;
}

TEST(PacketRingTest, FindsThePictureCurrentAtAMomentAndItsKey) {
  PacketRing ring(10s, 1 << 20);
  EXPECT_EQ(ring.NumberAt(t0), 0);  // nothing decodable yet
  // Pieces 1..10, 40 ms apart; key pictures at 1 and 6.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(ring.Add(t0 + i * 40ms, i % 5 == 0 ? kKey : kPicture, Bytes(100)));
  }
  const struct {
    Clock::duration at;
    int64_t number;
    int64_t key;
  } cases[] = {
      {-1s, 1, 1},    // before the ring: its oldest key picture
      {0ms, 1, 1},    // exactly at an arrival: that piece
      {39ms, 1, 1},   // between two arrivals: the earlier
      {200ms, 6, 6},  // a key piece
      {239ms, 6, 6},  //
      {280ms, 8, 6},  // after a key: decoded from it
      {10s, 10, 6},   // after the newest piece: the newest
  };
  for (const auto& c : cases) {
    const int64_t number = ring.NumberAt(t0 + c.at);
    EXPECT_EQ(number, c.number) << c.at.count();
    EXPECT_EQ(ring.KeyAtOrBefore(number), c.key) << c.at.count();
  }
  EXPECT_EQ(ring.NewestKey(), 6);
  EXPECT_EQ(ring.pictures(), 10);
  EXPECT_EQ(ring.bytes(), 1000u);
  EXPECT_EQ(Numbers(ring, 6, 8), (std::vector<int64_t>{6, 7, 8}));
  EXPECT_TRUE(Numbers(ring, 9, 11).empty());  // 11 has not come
}

TEST(PacketRingTest, KeepsFromTheKeyBeforeTheOldestMomentAskedFor) {
  PacketRing ring(1s, 1 << 20);
  // Key pictures every 25 pieces, 40 ms apart: one a second.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(ring.Add(t0 + i * 40ms, i % 25 == 0 ? kKey : kPicture, Bytes(10)));
  }
  // Newest piece 100 at 3.96 s; the oldest moment 2.96 s is served from the
  // key at 2.0 s (piece 51), and nothing before it is kept.
  EXPECT_EQ(ring.KeyAtOrBefore(ring.NumberAt(t0 + 2960ms)), 51);
  EXPECT_TRUE(Numbers(ring, 50, 50).empty());
  EXPECT_EQ(Numbers(ring, 51, 51), (std::vector<int64_t>{51}));
  EXPECT_EQ(ring.bytes(), 50u * 10);
}

TEST(PacketRingTest, KeepsOnlyFromTheNewestKeyWithoutPrebuffer) {
  PacketRing ring(0ms, 1 << 20);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(ring.Add(t0 + i * 40ms, i % 10 == 0 ? kKey : kPicture, Bytes(10)));
  }
  EXPECT_EQ(ring.NumberAt(t0 - 1s), 21);
  EXPECT_EQ(ring.bytes(), 100u);
}

TEST(PacketRingTest, UnitsInFrontOfAKeySliceBelongToItsKeyPiece) {
  PacketRing ring(10s, 1 << 20);
  // H.264 in pieces of whole units: pictures of two slices.
  const UnitSummary stream[] = {kPicture,    kSlice,  // 1, 2: before any key: dropped
                                kParameters, kParameters, kKey,  kSlice,  // 3..6
                                kPicture,    kSlice,                      // 7, 8
                                kParameters, kPicture,    kSlice};        // 9..11: SEI, no key
  for (size_t i = 0; i < std::size(stream); ++i) {
    ASSERT_TRUE(ring.Add(t0 + i * 10ms, stream[i], Bytes(10)));
  }
  EXPECT_EQ(ring.NewestKey(), 3);
  EXPECT_EQ(ring.KeyAtOrBefore(11), 3);
  EXPECT_TRUE(Numbers(ring, 2, 2).empty());
  EXPECT_EQ(ring.pictures(), 4);  // 1, 5, 7 and 10 begin pictures
}

TEST(PacketRingTest, RefusesToGrowPastItsBound) {
  PacketRing ring(10s, 1000);
  // No key picture ever: nothing can be trimmed.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(ring.Add(t0 + i * 40ms, kPicture, Bytes(100)));
  EXPECT_FALSE(ring.Add(t0 + 1s, kKey, Bytes(200)));
  EXPECT_EQ(ring.bytes(), 900u);
  EXPECT_TRUE(ring.Add(t0 + 1s, kKey, Bytes(100)));  // exactly the bound
  EXPECT_EQ(ring.NewestKey(), 10);
  EXPECT_EQ(ring.bytes(), 100u);  // the pieces before the first key went
}

TEST(PacketRingTest, ArrivalsNeverGoBackwards) {
  PacketRing ring(10s, 1 << 20);
  ASSERT_TRUE(ring.Add(t0, kKey, Bytes(1)));
  ASSERT_TRUE(ring.Add(t0 - 5s, kPicture, Bytes(1)));  // a clock step: taken as t0
  EXPECT_EQ(ring.NumberAt(t0), 2);
}

}  // namespace
}  // namespace kestrin::camera
