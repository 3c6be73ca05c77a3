#include "camera/ffmpeg_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "camera/camera_address.h"
#include "camera/demand_decoder.h"
#include "camera/ffmpeg_log.h"
#include "camera/nal_assembler.h"
#include "camera/packet_ring.h"
#include "camera/picture_header.h"
#include "camera/picture_units.h"
#include "camera/ts_pictures.h"

namespace kestrin::camera {

namespace {

using Clock = std::chrono::steady_clock;

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* pointer) const {
    Free(&pointer);
  }
};
using FormatPtr = std::unique_ptr<AVFormatContext, Deleter<avformat_close_input>>;
using PacketPtr = std::unique_ptr<AVPacket, Deleter<av_packet_free>>;
struct DictionaryDeleter {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

VideoCoding CodingOf(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264:
      return VideoCoding::kH264;
    case AV_CODEC_ID_HEVC:
      return VideoCoding::kHevc;
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
      return VideoCoding::kMpegVideo;
    case AV_CODEC_ID_MPEG4:
      return VideoCoding::kMpeg4;
    default:
      return VideoCoding::kIntraOnly;
  }
}

AVCodecID CodecOfStreamType(uint8_t type) {
  switch (type) {
    case 0x01:
      return AV_CODEC_ID_MPEG1VIDEO;
    case 0x02:
      return AV_CODEC_ID_MPEG2VIDEO;
    case 0x10:
      return AV_CODEC_ID_MPEG4;
    case 0x1B:
      return AV_CODEC_ID_H264;
    case 0x24:
      return AV_CODEC_ID_HEVC;
    default:
      return AV_CODEC_ID_NONE;
  }
}

// One connection: a reader thread that opens the address and keeps its
// compressed stream in a ring, and the decoder that serves pictures from it.
class FfmpegSource : public CameraSource {
 public:
  FfmpegSource(int camera, const VideoSettings& settings, FrameStore& store)
      : camera_(camera), settings_(settings), store_(store) {}
  ~FfmpegSource() override { Stop(); }

  bool Open(const std::string& url) override {
    reader_ = std::jthread([this, url = WithLowerCaseScheme(url)] { Read(url); });
    return true;
  }

  bool PictureSize(uint32_t& width, uint32_t& height) override {
    std::lock_guard lock(mutex_);
    if (width_ == 0 || height_ == 0) return false;
    width = width_;
    height = height_;
    return true;
  }

  void Pause() override { delivering_ = false; }

  void Deliver(uint32_t, uint32_t) override {
    std::shared_ptr<DemandDecoder> decoder;
    {
      std::lock_guard lock(mutex_);
      decoder = decoder_;
    }
    store_.SetSupplier(decoder);
    delivering_ = true;
  }

  bool WritesFrameBuffer() const override { return false; }

  bool IsPlaying() override {
    std::lock_guard lock(mutex_);
    return width_ != 0 && !ended_;
  }

  void Stop() override {
    abort_ = true;
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mutex_);
    if (decoder_ && store_.supplier() == decoder_) store_.SetSupplier(nullptr);
  }

  int64_t DecodedCount() override {
    std::lock_guard lock(mutex_);
    return ring_ ? ring_->pictures() : 0;
  }

  SourceStats Stats() override {
    std::lock_guard lock(mutex_);
    SourceStats stats;
    if (decoder_) stats.decoded = decoder_->decoded();
    if (ring_) stats.ring_bytes = ring_->bytes();
    return stats;
  }

  std::string EndReason() override {
    std::lock_guard lock(mutex_);
    return end_reason_;
  }

 private:
  static int Interrupted(void* opaque) {
    return static_cast<FfmpegSource*>(opaque)->abort_.load() ? 1 : 0;
  }

  void Read(const std::string& url) {
    const FfmpegLogCamera log_scope(camera_);
    if (url.starts_with("udp://")) {
      StreamTransport(url);
    } else {
      StreamFormat(url);
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
  }

  // RTSP and HTTP: libavformat demultiplexes (RTSP by name, others probed).
  void StreamFormat(const std::string& url) {
    FormatPtr input(avformat_alloc_context());
    if (!input) return;
    input->interrupt_callback = AVIOInterruptCB{&FfmpegSource::Interrupted, this};
    const bool rtsp = IsRtspAddress(url);
    AVDictionary* options = nullptr;
    if (rtsp) {
      av_dict_set(&options, "rtsp_transport", "tcp", 0);
      av_dict_set(&options, "allowed_media_types", "video", 0);  // no audio set up
    }
    av_dict_set(&options, "fflags", "nobuffer", 0);
    av_dict_set(&options, "probesize", "32768", 0);
    SetNetworkTimeout(&options);
    AVFormatContext* opened = input.release();
    const int status = avformat_open_input(&opened, url.c_str(),
                                           rtsp ? av_find_input_format("rtsp") : nullptr, &options);
    ReportLeftOptions(options, status >= 0);
    if (status < 0) return;  // avformat_open_input freed the context
    input.reset(opened);

    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || codec == nullptr) return;
    // libavformat's H.264 parser hands a picture on only once the next one
    // begins, a frame interval late: from RTSP, H.264 is kept unit by unit
    // instead, stamped as each unit is whole, and the decoder finishes a
    // picture on its last slice.
    const bool rtsp_h264 = codec->id == AV_CODEC_ID_H264 && rtsp;
    if (rtsp_h264) input->flags |= AVFMT_FLAG_NOPARSE;
    if (!Begin(codec, input->streams[index]->codecpar, rtsp_h264)) return;
    std::optional<NalAssembler> units;
    if (rtsp_h264) units.emplace();

    PacketPtr packet(av_packet_alloc());
    if (!packet) return;
    while (!abort_ && av_read_frame(input.get(), packet.get()) >= 0) {
      std::vector<uint8_t> bytes;
      if (packet->stream_index == index && packet->size > 0) {
        const std::span<const uint8_t> data(packet->data, static_cast<size_t>(packet->size));
        if (units) {
          units->Add(data, bytes);
        } else {
          bytes.assign(data.begin(), data.end());
        }
      }
      av_packet_unref(packet.get());
      if (!bytes.empty() && !Keep(std::move(bytes))) return;
    }
  }

  // UDP: MPEG-TS read by TsPictures, which hands each picture on as soon as
  // its last packet has come (libavformat's reader would wait for the next
  // picture to begin).
  void StreamTransport(const std::string& url) {
    AVDictionary* options = nullptr;
    // A reader that falls behind loses packets rather than the stream.
    av_dict_set(&options, "overrun_nonfatal", "1", 0);
    SetNetworkTimeout(&options);
    AVIOContext* opened = nullptr;
    const AVIOInterruptCB interrupt{&FfmpegSource::Interrupted, this};
    const int status = avio_open2(&opened, url.c_str(), AVIO_FLAG_READ, &interrupt, &options);
    ReportLeftOptions(options, status >= 0);
    if (status < 0) return;
    const std::unique_ptr<AVIOContext, Deleter<avio_closep>> input(opened);

    TsPictures transport;
    bool begun = false;
    std::vector<uint8_t> bytes(kReadSize);
    std::vector<std::vector<uint8_t>> pictures;
    while (!abort_) {
      const int read = avio_read_partial(input.get(), bytes.data(), static_cast<int>(bytes.size()));
      if (read < 0) return;
      pictures.clear();
      transport.Add({bytes.data(), static_cast<size_t>(read)}, pictures);
      // Pictures come only once the program map has named the video stream.
      if (!begun && transport.stream_type() != 0) {
        const AVCodec* codec = avcodec_find_decoder(CodecOfStreamType(transport.stream_type()));
        if (codec == nullptr || !Begin(codec, nullptr, false)) return;
        begun = true;
      }
      for (std::vector<uint8_t>& picture : pictures) {
        if (!Keep(std::move(picture))) return;
      }
    }
  }

  // Makes the ring and the decoder for a stream of `codec`.
  bool Begin(const AVCodec* codec, const AVCodecParameters* parameters, bool chunks) {
    coding_ = CodingOf(codec->id);
    if (parameters != nullptr && parameters->width > 0 && parameters->height > 0 &&
        !Allowed({static_cast<uint32_t>(parameters->width),
                  static_cast<uint32_t>(parameters->height)})) {
      return false;
    }
    headers_.emplace(codec->id);
    auto ring = std::make_shared<PacketRing>(settings_.prebuffer, settings_.ring_limit);
    DemandDecoder::Settings decoding;
    decoding.codec = codec;
    decoding.parameters = parameters;
    decoding.chunks = chunks;
    decoding.max_pixels = settings_.max_pixels;
    decoding.camera = camera_;
    auto decoder = std::make_shared<DemandDecoder>(ring, decoding, settings_.decode_timer);
    std::lock_guard lock(mutex_);
    ring_ = std::move(ring);
    decoder_ = std::move(decoder);
    return true;
  }

  // Keeps one piece of the stream; false when the stream has to end.
  bool Keep(std::vector<uint8_t> bytes) {
    const UnitSummary units = DescribeUnits(bytes, coding_);
    if (!HeaderSizeAllowed(bytes, units)) return false;
    const Clock::time_point now = Clock::now();
    if (!ring_->Add(now, units, std::move(bytes))) {
      EndWith(fmt::format("поток не умещается в буфер камеры ({} МиБ)", ring_->limit() >> 20));
      return false;
    }
    if (!size_known_) {
      // The first decodable picture gives the size; the decoder then rests.
      // One camera learns its size at a time: cameras connect together, and
      // each opens a decoder meanwhile.
      static std::mutex probes;
      std::lock_guard one_probe(probes);
      decoder_->Advance();
      uint32_t width = 0;
      uint32_t height = 0;
      if (decoder_->PictureSize(width, height)) {
        size_known_ = true;
        if (!settings_.continuous) decoder_->Release();
        std::lock_guard lock(mutex_);
        width_ = width;
        height_ = height;
      }
    } else if ((settings_.continuous && delivering_) ||
               ring_->NumberAt(Clock::time_point::max()) - ring_->NewestKey() > kMaxCatchUp) {
      // Continuous decoding, or a stream whose key pictures are so far apart
      // that a demand would decode for long: the decoder follows the stream.
      decoder_->Advance();
    } else {
      decoder_->ReleaseIfIdle(now);
    }
    if (units.picture_start && delivering_) {
      std::lock_guard lock(store_.mutex());
      store_.delivery().Add(now);
    }
    if (decoder_->unusable()) {
      EndWith("размер кадра изменился");
      return false;
    }
    return true;
  }

  // The picture size the piece's headers announce, read before anything
  // decodes it: while the size is not known, of every piece; then of every
  // JPEG picture (each announces its size: one of another size ends the
  // stream) and of the key pieces of other codings.
  bool HeaderSizeAllowed(std::span<const uint8_t> bytes, const UnitSummary& units) {
    const bool jpeg = headers_->jpeg();
    if (size_known_ && !jpeg && !units.random_access &&
        !CarriesSequenceParameters(bytes, coding_ == VideoCoding::kHevc)) {
      return true;
    }
    const std::optional<PictureDimensions> announced = headers_->Read(bytes);
    if (!announced) return true;
    if (!Allowed(*announced)) return false;
    if (jpeg && size_known_ && (announced->width != width_ || announced->height != height_)) {
      EndWith("размер кадра изменился");
      return false;
    }
    return true;
  }

  // False, with the reason the stream ends, when a picture of `size` is
  // above the bound.
  bool Allowed(PictureDimensions size) {
    std::string refusal = OversizeReason(size.width, size.height, settings_.max_pixels);
    if (refusal.empty()) return true;
    EndWith(std::move(refusal));
    return false;
  }

  void EndWith(std::string reason) {
    std::lock_guard lock(mutex_);
    end_reason_ = std::move(reason);
  }

  static void SetNetworkTimeout(AVDictionary** options) {
#if LIBAVFORMAT_VERSION_MAJOR >= 59
    av_dict_set_int(options, "timeout", FfmpegSourceMaker::kNetworkTimeoutUs, 0);
#else
    av_dict_set_int(options, "stimeout", FfmpegSourceMaker::kNetworkTimeoutUs, 0);
#endif
  }

  // After an open that succeeded, an option this FFmpeg does not know is
  // left over, silently ignored by it: said on standard error. (A failed
  // open leaves every option, known or not.) Frees `options`.
  static void ReportLeftOptions(AVDictionary* options, bool opened) {
    std::unique_ptr<AVDictionary, DictionaryDeleter> left(options);
    if (!opened) return;
    for (const AVDictionaryEntry* entry = nullptr;
         (entry = av_dict_get(left.get(), "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr;) {
      std::fprintf(stderr, "ffmpeg: option %s not supported\n", entry->key);
    }
  }

  static constexpr size_t kReadSize = 64 * 1024;
  // The most pieces a demand may have to decode from a key piece (10 s of
  // pictures at 25 fps).
  static constexpr int64_t kMaxCatchUp = 250;

  const int camera_;
  const VideoSettings settings_;
  FrameStore& store_;
  std::atomic<bool> abort_{false};
  std::atomic<bool> delivering_{false};
  VideoCoding coding_ = VideoCoding::kIntraOnly;  // reader thread only
  bool size_known_ = false;                       // reader thread only
  std::optional<HeaderSizeProbe> headers_;        // reader thread only

  std::mutex mutex_;  // guards the fields below; ring_ and decoder_ are set once
  std::shared_ptr<PacketRing> ring_;
  std::shared_ptr<DemandDecoder> decoder_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool ended_ = false;
  std::string end_reason_;

  std::jthread reader_;  // last: joined before the fields above go
};

}  // namespace

FfmpegSourceMaker::FfmpegSourceMaker(int camera, const VideoSettings& settings)
    : camera_(camera), settings_(settings) {
  static std::once_flag once;
  std::call_once(once, [] {
    InstallFfmpegLog();
    avformat_network_init();
  });
}

std::unique_ptr<CameraSource> FfmpegSourceMaker::Make(const std::string&, FrameStore& store) {
  return std::make_unique<FfmpegSource>(camera_, settings_, store);
}

}  // namespace kestrin::camera
