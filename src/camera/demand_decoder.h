#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "camera/frame_store.h"
#include "camera/packet_ring.h"

struct AVCodec;
struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace kestrin::camera {

// Decodes the pictures of one camera connection out of its PacketRing when
// they are asked for, and converts only the pictures handed out.
//
// The decoder keeps its state between demands: a demand for a moment it has
// just passed (kCloseEnough) gets the picture it holds; a demand for a later
// piece of
// the same run (the pictures of a multi-frame photo, several events on one
// camera) decodes only the pieces since the previous one; a demand for an
// earlier piece, or one past the next key piece's run, begins again at the
// key piece before it. ReleaseIfIdle frees the decoder and its pictures once
// nobody has asked for a while; the next demand opens it again.
//
// Every method may be called from any thread; one mutex serialises the
// decoding. Never blocks for longer than the decoding of the pieces between
// a key piece and the one asked for.
class DemandDecoder : public PictureSupplier {
 public:
  struct Settings {
    const AVCodec* codec = nullptr;
    // The stream's parameters when the demultiplexer knows them (copied).
    const AVCodecParameters* parameters = nullptr;
    // H.264 fed in pieces of whole NAL units, not whole pictures.
    bool chunks = false;
    // Pictures of more pixels are refused before anything of their size is
    // allocated.
    int64_t max_pixels = 0;
    // The camera worker (0..8) FFmpeg's lines name.
    int camera = -1;
  };
  // How much later than the moment asked for the picture a decoder holds
  // may have arrived and still be given for it.
  static constexpr std::chrono::milliseconds kCloseEnough{100};
  // How long a decoder stays open after the last picture asked of it.
  static constexpr std::chrono::seconds kIdle{5};
  // Called with the time a demand took to decode and convert its picture.
  using DecodeTimer = std::function<void(std::chrono::duration<double>)>;

  DemandDecoder(std::shared_ptr<const PacketRing> ring, const Settings& settings,
                DecodeTimer timer = nullptr);
  ~DemandDecoder() override;
  DemandDecoder(const DemandDecoder&) = delete;
  DemandDecoder& operator=(const DemandDecoder&) = delete;

  FrameTake Take(Clock::time_point at, uint32_t width, uint32_t height, std::optional<int64_t> kept,
                 int64_t& number, std::vector<uint8_t>& frame) override;
  FrameTake TakeForCheck(uint32_t width, uint32_t height, std::vector<uint8_t>& frame) override;

  // Decodes up to the ring's newest piece, converting nothing: continuous
  // decoding, and learning the picture size of a stream whose parameters do
  // not give it.
  void Advance();
  // Frees the decoder and its pictures when the last demand (or Advance) was
  // more than kIdle before `now`. Does nothing while a demand runs.
  void ReleaseIfIdle(Clock::time_point now);
  // Frees the decoder and its pictures now (the size is learnt and nobody
  // asks yet).
  void Release();

  // The size of the first picture decoded; false before it.
  bool PictureSize(uint32_t& width, uint32_t& height) const;
  // A picture of another size than the first, or of more than max_pixels
  // pixels, was met: the stream has to be reopened.
  bool unusable() const { return unusable_; }
  // Pictures decoded so far; whether a decoder is open.
  int64_t decoded() const { return decoded_; }
  bool open() const { return open_; }

 private:
  // Under mutex_: brings the decoder to piece `target` (the last piece fed),
  // or with `first_picture` from the key piece before it only until a
  // picture comes out.
  bool DecodeTo(int64_t target, bool first_picture = false);
  bool Feed(const RingPiece& piece);
  bool OpenDecoder();
  void CloseDecoder();
  // Decodes up to the picture current at piece `target`, falling back to the
  // picture before a key piece whose own picture is not whole yet.
  bool Reach(int64_t target);
  FrameTake Convert(uint32_t width, uint32_t height, std::optional<int64_t> kept, int64_t& number,
                    std::vector<uint8_t>& frame);

  const std::shared_ptr<const PacketRing> ring_;
  const Settings settings_;
  AVCodecParameters* parameters_ = nullptr;  // owned copy, or null
  const DecodeTimer timer_;

  std::mutex mutex_;  // guards everything below but the atomics
  AVCodecContext* decoder_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* received_ = nullptr;
  AVFrame* current_ = nullptr;  // the newest picture decoded in this run
  SwsContext* scale_ = nullptr;
  int64_t position_ = 0;               // the last piece fed in this run; 0: none
  int64_t current_number_ = 0;         // the piece that completed current_; 0: none
  Clock::time_point current_arrived_;  // when that piece arrived
  Clock::time_point last_use_ = Clock::now();
  uint32_t width_ = 0;
  uint32_t height_ = 0;

  std::atomic<int64_t> decoded_{0};
  std::atomic<bool> unusable_{false};
  std::atomic<bool> open_{false};
  mutable std::mutex size_mutex_;  // guards the copy of the size below
  uint32_t known_width_ = 0;
  uint32_t known_height_ = 0;
};

}  // namespace kestrin::camera
