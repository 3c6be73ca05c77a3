#include "camera/vlc_source.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "camera/camera_address.h"
#include "camera/picture_header.h"
#include "platform/shared_library.h"
#include "util/codepage.h"
#include "util/log_limiter.h"
#include "util/text.h"

namespace kestrin::camera {

namespace {

// What libVLC's video callbacks get back: the frame store and the address of
// its buffer, fixed for one connection.
struct CallbackContext {
  FrameStore* store;
  uint8_t* buffer;
};

// A picture is about to be decoded: hold the frame mutex until it is written.
void* LockPicture(void* opaque, void** planes) {
  auto* context = static_cast<CallbackContext*>(opaque);
  context->store->mutex().lock();
  planes[0] = context->buffer;
  ++context->store->decoded_frames();
  return nullptr;
}

void UnlockPicture(void* opaque, void*, void* const*) {
  static_cast<CallbackContext*>(opaque)->store->mutex().unlock();
}

void DisplayPicture(void*, void*) {}

// Whether `url` starts with `scheme` ("http://"), in any letter case.
bool HasScheme(std::string_view url, std::string_view scheme) {
  return util::EqualsIgnoringCase(url.substr(0, scheme.size()), scheme);
}

}  // namespace

std::vector<std::string> VlcInstanceOptions(std::string_view url) {
  std::vector<std::string> options = {"--no-audio"};
  if (HasScheme(url, "http://") || HasScheme(url, "https://")) {
    options.push_back("--network-caching=" + std::to_string(kHttpCachingMs));
  }
  return options;
}

// libVLC's own count of decoded pictures, and its log. The picture lock
// callback cannot serve as that count: libVLC's video output renders the last
// picture again every 80 ms when no new one arrives, so callbacks continue on
// a stalled stream. The functions are taken from the same library as the
// VlcApi; with a stand-in API there are none.
struct VlcSourceMaker::Extras {
  decltype(&libvlc_media_player_get_media) get_media = nullptr;
  decltype(&libvlc_media_get_stats) get_stats = nullptr;
  decltype(&libvlc_media_release) media_release = nullptr;
  decltype(&libvlc_log_set) log_set = nullptr;
  decltype(&libvlc_log_get_context) log_get_context = nullptr;

  explicit Extras(const camera::VlcApi& vlc) {
    const std::optional<platform::LoadedObject> object =
        platform::ObjectContaining(reinterpret_cast<void*>(vlc.get_version));
    platform::SharedLibrary library;
    if (!object || !library.OpenLoaded(object->file)) return;  // a stand-in API
    get_media =
        reinterpret_cast<decltype(get_media)>(library.Symbol("libvlc_media_player_get_media"));
    get_stats = reinterpret_cast<decltype(get_stats)>(library.Symbol("libvlc_media_get_stats"));
    media_release = vlc.media_release;
    log_set = reinterpret_cast<decltype(log_set)>(library.Symbol("libvlc_log_set"));
    log_get_context =
        reinterpret_cast<decltype(log_get_context)>(library.Symbol("libvlc_log_get_context"));
    // The library stays loaded for the process's life anyway.
    library.Close();
    if (!FromObject(reinterpret_cast<void*>(get_media), object->base) ||
        !FromObject(reinterpret_cast<void*>(get_stats), object->base)) {
      get_media = nullptr;
    }
    if (!FromObject(reinterpret_cast<void*>(log_set), object->base) ||
        !FromObject(reinterpret_cast<void*>(log_get_context), object->base)) {
      log_set = nullptr;
    }
  }

  bool available() const { return get_media != nullptr; }

  // Sends `instance`'s messages to Line, as camera `camera`'s.
  void Log(libvlc_instance_t* instance) {
    if (log_set == nullptr || instance == nullptr) return;
    log_set(instance, &Extras::Line, this);
  }

  // Whether `function` lies in the object loaded at `base`.
  static bool FromObject(void* function, const void* base) {
    const std::optional<platform::LoadedObject> object = platform::ObjectContaining(function);
    return object && object->base == base;
  }

  // Pictures decoded by `player` so far; -1 when unknown.
  int64_t Decoded(libvlc_media_player_t* player) const {
    libvlc_media_t* media = get_media(player);
    if (media == nullptr) return -1;
    libvlc_media_stats_t stats{};
    const bool ok = get_stats(media, &stats) != 0;
    media_release(media);
    return ok ? stats.i_decoded_video : -1;
  }

  // libVLC's log callback: errors only, as libVLC's own console shows them,
  // one line per kind (module and format) and camera a minute.
  static void Line(void* data, int level, const libvlc_log_t* context, const char* format,
                   va_list arguments) {
    if (level < LIBVLC_ERROR || format == nullptr) return;
    const auto& extras = *static_cast<const Extras*>(data);
    const int camera = extras.camera;
    const char* module = nullptr;
    const char* file = nullptr;
    unsigned line = 0;
    extras.log_get_context(context, &module, &file, &line);
    const std::string kind = std::string(module != nullptr ? module : "") + ' ' + format;
    int64_t held_back = 0;
    if (!Limiter().Pass(camera, kind, util::LogLimiter::Clock::now(), held_back)) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string out = fmt::format("libvlc: [{}] {} error: {}", camera,
                                  module != nullptr ? module : "?", MaskPasswords(text));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (held_back > 0) out += fmt::format(" ({} more like it held back)", held_back);
    out += '\n';
    std::fputs(out.c_str(), stderr);
  }

  static util::LogLimiter& Limiter() {
    static util::LogLimiter* limiter = new util::LogLimiter();
    return *limiter;
  }

  int camera = -1;  // the worker's index, named in the lines
};

namespace {

// One connection's libVLC instance, player and callback context; released
// together.
class VlcSource : public CameraSource {
 public:
  VlcSource(const camera::VlcApi& vlc, VlcSourceMaker::Extras& extras, int64_t max_pixels,
            FrameStore& store)
      : vlc_(vlc), extras_(extras), max_pixels_(max_pixels), store_(store) {}
  ~VlcSource() override {
    if (player_ == nullptr) return;
    Pause();
    // Releasing the player ends its decoder and video output threads, so no
    // callback runs with the context afterwards.
    vlc_.media_player_release(player_);
    vlc_.release(instance_);
  }

  bool Open(const std::string& url) override {
    const std::vector<std::string> options = VlcInstanceOptions(url);
    std::vector<const char*> arguments;
    for (const std::string& option : options) arguments.push_back(option.c_str());
    libvlc_instance_t* instance =
        vlc_.new_instance(static_cast<int>(arguments.size()), arguments.data());
    if (instance == nullptr) return false;
    extras_.Log(instance);
    const std::string location = util::Utf8ToCp1251(url);
    libvlc_media_t* media = vlc_.media_new_location(instance, location.c_str());
    if (media == nullptr) {
      vlc_.release(instance);
      return false;
    }
    libvlc_media_player_t* player = vlc_.media_player_new_from_media(media);
    vlc_.media_release(media);
    if (player == nullptr) {
      vlc_.release(instance);
      return false;
    }
    instance_ = instance;
    player_ = player;
    vlc_.media_player_set_hwnd(player_, nullptr);
    vlc_.media_player_play(player_);
    return true;
  }

  // A size above the bound stops the player and gives the refusal as the
  // end reason; no size is reported then.
  bool PictureSize(uint32_t& width, uint32_t& height) override {
    unsigned w = 0;
    unsigned h = 0;
    if (!end_reason_.empty() || vlc_.video_get_size(player_, 0, &w, &h) != 0 ||
        static_cast<uint64_t>(w) * h == 0) {
      return false;
    }
    end_reason_ = OversizeReason(w, h, max_pixels_);
    if (!end_reason_.empty()) {
      vlc_.media_player_stop(player_);
      return false;
    }
    width = w;
    height = h;
    return true;
  }

  void Pause() override {
    if (vlc_.media_player_is_playing(player_) == 1) vlc_.media_player_stop(player_);
  }

  // Restarts the player decoding RV32 pictures of the probed size straight
  // into the frame store.
  void Deliver(uint32_t width, uint32_t height) override {
    context_ = std::make_unique<CallbackContext>();
    {
      std::lock_guard lock(store_.mutex());
      *context_ = CallbackContext{&store_, store_.buffer().data()};
    }
    vlc_.media_player_set_hwnd(player_, nullptr);
    vlc_.video_set_format(player_, "RV32", width, height, width * 4);
    vlc_.video_set_callbacks(player_, LockPicture, UnlockPicture, DisplayPicture, context_.get());
    vlc_.media_player_play(player_);
  }

  bool IsPlaying() override { return vlc_.media_player_is_playing(player_) == 1; }
  void Stop() override { vlc_.media_player_stop(player_); }

  int64_t DecodedCount() override { return extras_.available() ? extras_.Decoded(player_) : -1; }
  std::string EndReason() override { return end_reason_; }

 private:
  const camera::VlcApi& vlc_;
  VlcSourceMaker::Extras& extras_;
  const int64_t max_pixels_;
  FrameStore& store_;
  libvlc_instance_t* instance_ = nullptr;
  libvlc_media_player_t* player_ = nullptr;
  std::unique_ptr<CallbackContext> context_;
  std::string end_reason_;
};

}  // namespace

VlcSourceMaker::VlcSourceMaker(const camera::VlcApi& vlc, int camera, int64_t max_pixels)
    : vlc_(vlc), max_pixels_(max_pixels), extras_(std::make_unique<Extras>(vlc)) {
  extras_->camera = camera;
  const char* const options[] = {"--no-audio"};
  anchor_ = vlc_.new_instance(1, options);
  extras_->Log(anchor_);
}

VlcSourceMaker::~VlcSourceMaker() {
  if (anchor_ != nullptr) vlc_.release(anchor_);
}

std::unique_ptr<CameraSource> VlcSourceMaker::Make(const std::string&, FrameStore& store) {
  return std::make_unique<VlcSource>(vlc_, *extras_, max_pixels_, store);
}

}  // namespace kestrin::camera
