#include "camera/demand_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <limits>

#include "camera/ffmpeg_log.h"
#include "platform/allocator.h"

namespace kestrin::camera {

DemandDecoder::DemandDecoder(std::shared_ptr<const PacketRing> ring, const Settings& settings,
                             DecodeTimer timer)
    : ring_(std::move(ring)), settings_(settings), timer_(std::move(timer)) {
  if (settings.parameters != nullptr) {
    parameters_ = avcodec_parameters_alloc();
    if (parameters_ != nullptr && avcodec_parameters_copy(parameters_, settings.parameters) < 0) {
      avcodec_parameters_free(&parameters_);
    }
  }
}

DemandDecoder::~DemandDecoder() {
  CloseDecoder();
  avcodec_parameters_free(&parameters_);
}

bool DemandDecoder::OpenDecoder() {
  if (decoder_ != nullptr) return true;
  decoder_ = avcodec_alloc_context3(settings_.codec);
  packet_ = av_packet_alloc();
  received_ = av_frame_alloc();
  current_ = av_frame_alloc();
  if (decoder_ == nullptr || packet_ == nullptr || received_ == nullptr || current_ == nullptr ||
      (parameters_ != nullptr && avcodec_parameters_to_context(decoder_, parameters_) < 0)) {
    CloseDecoder();
    return false;
  }
  decoder_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // One thread: pictures are decoded one at a time, when asked for, and the
  // streams cameras send have one slice per picture.
  decoder_->thread_count = 1;
  if (settings_.chunks) decoder_->flags2 |= AV_CODEC_FLAG2_CHUNKS;
  if (settings_.max_pixels > 0) decoder_->max_pixels = settings_.max_pixels;
  if (avcodec_open2(decoder_, settings_.codec, nullptr) < 0) {
    CloseDecoder();
    return false;
  }
  position_ = 0;
  current_number_ = 0;
  open_ = true;
  return true;
}

void DemandDecoder::CloseDecoder() {
  const bool was_open = decoder_ != nullptr;
  avcodec_free_context(&decoder_);
  av_packet_free(&packet_);
  av_frame_free(&received_);
  av_frame_free(&current_);
  sws_freeContext(scale_);
  scale_ = nullptr;
  position_ = 0;
  current_number_ = 0;
  open_ = false;
  // A decoder's tables and pictures come in many blocks; the heaps would keep
  // their pages.
  if (was_open) platform::ReturnFreeMemoryToSystem();
}

bool DemandDecoder::Feed(const RingPiece& piece) {
  const std::vector<uint8_t>& bytes = *piece.bytes;
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      av_new_packet(packet_, static_cast<int>(bytes.size())) < 0) {
    return false;
  }
  std::memcpy(packet_->data, bytes.data(), bytes.size());
  const int sent = avcodec_send_packet(decoder_, packet_);
  av_packet_unref(packet_);
  // Damaged data is skipped; the decoder carries on with the next piece.
  if (sent < 0 && sent != AVERROR_INVALIDDATA) return false;
  while (avcodec_receive_frame(decoder_, received_) == 0) {
    const auto width = static_cast<uint32_t>(received_->width);
    const auto height = static_cast<uint32_t>(received_->height);
    if (width_ == 0) {
      width_ = width;
      height_ = height;
      std::lock_guard lock(size_mutex_);
      known_width_ = width;
      known_height_ = height;
    } else if (width != width_ || height != height_) {
      unusable_ = true;  // the camera changed its picture size
    }
    ++decoded_;
    av_frame_unref(current_);
    av_frame_move_ref(current_, received_);
    current_number_ = piece.number;
    current_arrived_ = piece.arrived;
  }
  return true;
}

bool DemandDecoder::DecodeTo(int64_t target, bool first_picture) {
  const int64_t key = ring_->KeyAtOrBefore(target);
  if (key == 0 || !OpenDecoder()) return false;
  std::vector<RingPiece> pieces;
  const bool go_on = !first_picture && position_ != 0 && position_ >= key && position_ <= target;
  if (!go_on || !ring_->Pieces(position_ + 1, target, pieces)) {
    // Begin again at the key piece.
    avcodec_flush_buffers(decoder_);
    av_frame_unref(current_);
    position_ = 0;
    current_number_ = 0;
    pieces.clear();
    if (!ring_->Pieces(key, target, pieces)) return false;
  }
  for (const RingPiece& piece : pieces) {
    if (!Feed(piece)) {
      position_ = 0;  // the next demand begins again at a key piece
      return false;
    }
    position_ = piece.number;
    if (first_picture && current_number_ != 0) break;
  }
  return !unusable_;
}

bool DemandDecoder::Reach(int64_t target) {
  if (!DecodeTo(target)) return false;
  if (current_number_ != 0) return true;
  // A key piece whose picture is not whole yet: the picture before it.
  const int64_t key = ring_->KeyAtOrBefore(target);
  const int64_t previous = ring_->KeyAtOrBefore(key - 1);
  return previous != 0 && DecodeTo(key - 1) && current_number_ != 0;
}

FrameTake DemandDecoder::Convert(uint32_t width, uint32_t height, std::optional<int64_t> kept,
                                 int64_t& number, std::vector<uint8_t>& frame) {
  if (static_cast<uint32_t>(current_->width) != width ||
      static_cast<uint32_t>(current_->height) != height) {
    return FrameTake::kMissing;
  }
  number = current_number_;
  if (kept && *kept == number) return FrameTake::kUnchanged;
  scale_ = sws_getCachedContext(
      scale_, current_->width, current_->height, static_cast<AVPixelFormat>(current_->format),
      current_->width, current_->height, AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (scale_ == nullptr) return FrameTake::kMissing;
  frame.resize(static_cast<size_t>(width) * height * kFrameBytesPerPixel);
  uint8_t* planes[4] = {frame.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {current_->width * static_cast<int>(kFrameBytesPerPixel), 0, 0, 0};
  sws_scale(scale_, current_->data, current_->linesize, 0, current_->height, planes, strides);
  return FrameTake::kCopied;
}

FrameTake DemandDecoder::Take(Clock::time_point at, uint32_t width, uint32_t height,
                              std::optional<int64_t> kept, int64_t& number,
                              std::vector<uint8_t>& frame) {
  std::lock_guard lock(mutex_);
  const FfmpegLogCamera log_scope(settings_.camera);
  const Clock::time_point start = Clock::now();
  last_use_ = start;
  const int64_t target = ring_->NumberAt(at);
  if (target == 0) return FrameTake::kNotYet;
  // A decoder that has just passed the moment (it follows the stream, or a
  // demand a moment later came first) gives the picture it holds: the one a
  // decoder of every picture would give at once, without decoding again.
  const bool passed = current_number_ >= target && current_arrived_ <= at + kCloseEnough;
  if (!passed && !Reach(target)) return unusable_ ? FrameTake::kMissing : FrameTake::kNotYet;
  const FrameTake take = Convert(width, height, kept, number, frame);
  if (timer_ && take == FrameTake::kCopied) timer_(Clock::now() - start);
  return take;
}

FrameTake DemandDecoder::TakeForCheck(uint32_t width, uint32_t height,
                                      std::vector<uint8_t>& frame) {
  std::lock_guard lock(mutex_);
  const FfmpegLogCamera log_scope(settings_.camera);
  // One check decodes at a time, service-wide: the cameras' checks fall due
  // together, and each opens a decoder.
  static std::mutex checks;
  std::lock_guard one_check(checks);
  if (current_number_ == 0) {
    // The newest key picture: from its key piece until the decoder gives it.
    const int64_t newest = ring_->NumberAt(Clock::time_point::max());
    if (newest == 0 || !DecodeTo(newest, true) || current_number_ == 0) return FrameTake::kMissing;
  }
  int64_t number = 0;
  const FrameTake take = Convert(width, height, std::nullopt, number, frame);
  // A decoder opened just for the check goes at once.
  if (Clock::now() - last_use_ > kIdle) CloseDecoder();
  return take;
}

void DemandDecoder::Advance() {
  std::lock_guard lock(mutex_);
  last_use_ = Clock::now();
  const int64_t newest = ring_->NumberAt(Clock::time_point::max());
  if (newest != 0 && newest != position_) DecodeTo(newest);
}

void DemandDecoder::ReleaseIfIdle(Clock::time_point now) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || decoder_ == nullptr || now - last_use_ <= kIdle) return;
  CloseDecoder();
}

void DemandDecoder::Release() {
  std::lock_guard lock(mutex_);
  CloseDecoder();
}

bool DemandDecoder::PictureSize(uint32_t& width, uint32_t& height) const {
  std::lock_guard lock(size_mutex_);
  if (known_width_ == 0 || known_height_ == 0) return false;
  width = known_width_;
  height = known_height_;
  return true;
}

}  // namespace kestrin::camera
