/*
 * Tests the frame viewer replies: camera numbers with and without a range, the live reply that
 * encodes a camera's current picture as JPEG, the restart reply, and the reply that reads a saved
 * picture back from the photo archive. ReadLiveCamera and RestartCamera are lambdas that record
 * the zero-based camera index they are asked for. SavedFrameTest writes photo files into a
 * temporary folder, under names built by archive::MakePhotoName and MakePhotoPath, and then asks
 * SavedFrameReply for them through dvs and time parameters. It checks which file wins, how the
 * multi-frame format is read, and that names reaching outside the archive get the error body.
 */
#include "web/frame_viewer.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/photo_naming.h"
#include "platform/file_registry.h"
#include "support/temp_folder.h"

namespace kestrin::web {
namespace {

namespace fs = std::filesystem;

// Width and height from the baseline frame header (SOF0) of a JPEG.
std::pair<int, int> JpegSize(const std::string& jpeg) {
  // Looks for the SOF0 marker 0xFF 0xC0, after which come the segment length, the precision byte,
  // the height at offsets 5-6 and the width at 7-8, both big-endian. The bound i + 9 keeps byte(8)
  // inside the string.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == 0xC0) {
      auto byte = [&](size_t k) { return static_cast<uint8_t>(jpeg[i + k]); };
      return {byte(7) << 8 | byte(8), byte(5) << 8 | byte(6)};
    }
  }
  // If no SOF0 header is found, {0, 0} is returned, which fails any size comparison.
  return {0, 0};
}

TEST(FrameViewer, CameraNumbers) {
  // Without a range only 1 to 9 are accepted. A leading blank is allowed, but zero, letters, signs
  // and trailing text are not.
  for (std::string_view value : {"1", "9", " 5"}) EXPECT_TRUE(CameraNumber(value)) << value;
  for (std::string_view value : {"0", "10", "a", "", "-1", "3x"}) {
    EXPECT_FALSE(CameraNumber(value)) << value;
  }
}

TEST(FrameViewer, SiteWideCameraNumbersOfTheServicesRange) {
  const service::CameraRange range{10, 18};
  // With a range, numbers are checked against 10..18 instead, so 1 to 9 are refused here.
  for (std::string_view value : {"10", "18", " 12"}) {
    EXPECT_TRUE(CameraNumber(value, range)) << value;
  }
  for (std::string_view value : {"1", "9", "19", "0", "x"}) {
    EXPECT_FALSE(CameraNumber(value, range)) << value;
  }

  std::vector<int> asked;
  ReadLiveCamera read = [&](int index) -> std::optional<camera::CameraStatus> {
    asked.push_back(index);
    return std::nullopt;
  };
  for (std::string_view value : {"12", "3", "19"}) LiveFrameReply(value, read, range);
  // Only "12" is in range, and it is asked for as index 12 - 10 = 2. "3" and "19" are refused
  // before the reader is called.
  EXPECT_EQ(asked, std::vector<int>{2});

  std::vector<int> restarted;
  RestartCamera restart = [&](int index) { restarted.push_back(index); };
  EXPECT_EQ(CameraRestartReply("18", restart, range).body, "restart");
  EXPECT_EQ(CameraRestartReply("10", restart, range).body, "restart");
  EXPECT_TRUE(CameraRestartReply("9", restart, range).body.empty());
  // The index is the number minus the range start, so 18 gives 8 and 10 gives 0. 9 lies outside
  // the range and restarts nothing.
  EXPECT_EQ(restarted, (std::vector<int>{8, 0}));
}

TEST(FrameViewer, LiveFrameIsAJpegOfTheCameraSize) {
  auto store = std::make_shared<camera::FrameStore>();
  // The buffer holds four bytes per pixel of a 37 x 21 picture, and one decoded frame means a
  // picture is there.
  store->buffer().assign(37 * 21 * 4, 0x80);
  store->decoded_frames() = 1;
  camera::CameraStatus camera;
  camera.active = true;
  camera.v_width = 37;
  camera.v_height = 21;
  camera.frames = store;
  std::vector<int> asked;
  ReadLiveCamera read = [&](int index) -> std::optional<camera::CameraStatus> {
    asked.push_back(index);
    return camera;
  };

  WebResponse reply = LiveFrameReply("3", read);
  // Without a range, camera "3" is index 2.
  EXPECT_EQ(asked, std::vector<int>{2});
  EXPECT_EQ(reply.content_type, "image/jpeg");
  const std::string jpeg(reply.bytes());
  ASSERT_GE(jpeg.size(), 4u);
  // A JPEG starts with the SOI marker 0xFF 0xD8.
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(JpegSize(jpeg), std::make_pair(37, 21));

  // Before the stream's first picture: an empty reply.
  store->decoded_frames() = 0;
  // A decoded_frames of zero means no picture yet, and the reply is empty rather than an error.
  EXPECT_TRUE(LiveFrameReply("3", read).content_type.empty());
  store->decoded_frames() = 1;

  // Sizes read before a reconnect to a smaller picture: no picture to copy.
  camera.v_width = 64;
  // The status now claims a width of 64, while the buffer still holds only 37 x 21 x 4 bytes, so
  // nothing is copied and the reply is "image error".
  EXPECT_EQ(LiveFrameReply("3", read).body, "image error");

  camera.active = false;
  // Inactive cameras and invalid numbers alike get a 200 reply with no type and no body.
  for (std::string_view value : {"3", "0", "10", "x"}) {
    WebResponse empty = LiveFrameReply(value, read);
    EXPECT_EQ(empty.status, 200);
    EXPECT_TRUE(empty.content_type.empty()) << value;
    EXPECT_TRUE(empty.body.empty()) << value;
  }
  EXPECT_TRUE(
      LiveFrameReply("4", [](int) { return std::optional<camera::CameraStatus>(); }).body.empty());
}

TEST(FrameViewer, RestartAnswersRestartForEveryCameraNumber) {
  std::vector<int> restarted;
  RestartCamera restart = [&](int index) { restarted.push_back(index); };
  // Without a range, 9 restarts index 8 and answers "restart". 10 and 0 lie outside 1 to 9 and
  // restart nothing.
  EXPECT_EQ(CameraRestartReply("9", restart).body, "restart");
  EXPECT_TRUE(CameraRestartReply("10", restart).body.empty());
  EXPECT_TRUE(CameraRestartReply("0", restart).content_type.empty());
  EXPECT_EQ(restarted, std::vector<int>{8});
}

TEST(FrameViewer, SavedFrameTime) {
  struct Case {
    const char* time;
    platform::LocalFields expected;
  };
  const Case cases[] = {
      {"20210812140509", {2021, 8, 12, 14, 5, 9, 0}},
      {"20240229235959", {2024, 2, 29, 23, 59, 59, 0}},
      // Unreadable parts take their defaults.
      {"yyyymmddhhnnss", {2000, 1, 1, 0, 0, 0, 0}},
      {"2021xx12hh05ss", {2021, 1, 12, 0, 5, 0, 0}},
  };
  for (const Case& c : cases) {
    // Only the date and time fields are compared; the last LocalFields member is not.
    platform::LocalFields t = SavedFrameTime(c.time);
    EXPECT_EQ(std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second),
              std::tie(c.expected.year, c.expected.month, c.expected.day, c.expected.hour,
                       c.expected.minute, c.expected.second))
        << c.time;
  }
  // A field read as a number outside its range throws instead of taking a default: month 13, 29
  // February 2021, day 0, hour 24, minute 60, year 0, or month "-1".
  for (const char* impossible :
       {"20211312000000", "20210229000000", "20210100000000", "20210101240000", "20210101006000",
        "00000101000000", "2021-101000000"}) {
    EXPECT_THROW(SavedFrameTime(impossible), std::invalid_argument) << impossible;
  }
}

class SavedFrameTest : public testing::Test {
 protected:
  // The path of the photo of controller kController at kTime, kind `kind`.
  std::string PhotoPath(char kind) const {
    // Kind '1' names the single-picture file and '2' the multi-frame one, as the tests below use
    // them.
    std::string name = archive::MakePhotoName(kController, kTime, kNameFormat);
    return archive::MakePhotoPath(archive_.string(), name, kind);
  }

  static void Write(const std::string& path, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement, before any reply
    // reads the file.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  WebResponse Get(std::string dvs = kController, std::string time = "20210812140509") const {
    // The time defaults to the same moment as kTime, so Get() asks for the files that PhotoPath
    // names.
    return SavedFrameReply({"dvs=" + dvs, "time=" + time}, archive_.string(), kNameFormat);
  }

  static constexpr const char* kController = "0012A3B4C5D6";
  static constexpr platform::LocalFields kTime{2021, 8, 12, 14, 5, 9, 0};
  static constexpr int kNameFormat = 0;
  // temp_ is declared before archive_, so the folder exists by the time archive_ takes its path.
  test_support::TempFolder temp_{"kestrin_frames_"};
  const fs::path archive_ = temp_.path();
};

TEST_F(SavedFrameTest, SingleFrameFileWinsOverMultiFrame) {
  Write(PhotoPath('1'), "single picture");
  // The multi-frame file is valid too, so the single file wins even though the other file could be
  // read.
  Write(PhotoPath('2'), std::string("\x02\x05", 2) + "first");
  WebResponse reply = Get();
  EXPECT_EQ(reply.content_type, "image/jpeg");
  EXPECT_EQ(reply.body, "single picture");
}

TEST_F(SavedFrameTest, FirstRecordOfAMultiFrameFileByTag) {
  const std::string big(300, 'b');
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> picture;
  };
  // Each record starts with a tag byte that fixes how many little-endian length bytes follow: tag
  // 2 takes one, 3 takes two, 4 takes four. Only the first record is answered. In the 2-byte case,
  // 0x2C 0x01 give 0x012C = 300, the size of big. The one-byte length of 0xFF is refused as
  // negative.
  const Case cases[] = {
      {"1-byte length", std::string("\x02\x03", 2) + "abc" + std::string("\x02\x02", 2) + "de",
       "abc"},
      {"2-byte length", std::string("\x03\x2C\x01", 3) + big + "rest", big},
      {"4-byte length", std::string("\x04\x03\x00\x00\x00", 5) + "xyz", "xyz"},
      {"empty picture", std::string("\x02\x00", 2), ""},
      {"8-byte length is not read here", std::string("\x13\x01\0\0\0\0\0\0\0", 9) + "x",
       std::nullopt},
      {"unknown tag", std::string("\x05\x01", 2) + "x", std::nullopt},
      {"negative length", std::string("\x02\xFF", 2) + "x", std::nullopt},
      {"record past the end", std::string("\x04\x10\x00\x00\x00", 5) + "short", std::nullopt},
      {"head cut short", std::string("\x03\x01", 2), std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same '2' file, and no '1' file exists in this test, so the
    // multi-frame file is the one read.
    Write(PhotoPath('2'), c.file);
    WebResponse reply = Get();
    if (c.picture) {
      EXPECT_EQ(reply.content_type, "image/jpeg");
      EXPECT_EQ(reply.body, *c.picture);
    } else {
      // An unreadable file gets the HTML error body, never part of a picture.
      EXPECT_EQ(reply.body, "ошибка");
      EXPECT_EQ(reply.content_type, "text/html; charset=utf-8");
    }
  }
}

TEST_F(SavedFrameTest, Errors) {
  EXPECT_EQ(Get().body, "ошибка") << "no file";

  Write(PhotoPath('1'), "picture");
  EXPECT_EQ(Get().body, "picture");
  {
    // A saver of this process is still writing the file.
    platform::WritingFileGuard writing(PhotoPath('1'));
    ASSERT_TRUE(writing.acquired());
    EXPECT_EQ(Get().body, "ошибка");
  }
  EXPECT_EQ(Get().body, "picture");

  // A 13-digit time and an 11-character controller are both refused.
  EXPECT_EQ(Get(kController, "2021081214050").body, "ошибка");
  EXPECT_EQ(Get("0012A3B4C5D", "20210812140509").body, "ошибка");
  EXPECT_EQ(SavedFrameReply({"time=20210812140509"}, archive_.string(), 0).body, "ошибка");
  EXPECT_EQ(SavedFrameReply({"dvs=0012A3B4C5D6", "time=20210812140509"}, "", 0).body, "ошибка");
  // The reply does not catch an impossible date: the invalid_argument from SavedFrameTime reaches
  // the caller.
  EXPECT_THROW(Get(kController, "20211312140509"), std::invalid_argument);
}

TEST_F(SavedFrameTest, ControllerNumberCannotLeaveTheArchive) {
  // "../x/abcdefg" has 12 characters and names a file in a sibling folder.
  const std::string crafted = "../x/abcdefg";
  // x lies beside inner, so inner/../x resolves to a real folder that holds the crafted file.
  fs::create_directories(archive_ / "x");
  fs::create_directories(archive_ / "inner");
  const std::string outside = archive::MakePhotoPath(
      (archive_ / "inner").string(), archive::MakePhotoName(crafted, kTime, kNameFormat), '1');
  Write(outside, "secret");  // archive/inner/../x/abcdefg_...1.jpg
  ASSERT_TRUE(fs::exists(outside));
  // A file does exist where the crafted name leads, yet the reply still refuses the name.
  EXPECT_EQ(SavedFrameReply({"dvs=" + crafted, "time=20210812140509"},
                            (archive_ / "inner").string(), kNameFormat)
                .body,
            "ошибка");

  // The explicit length of 12 keeps the NUL and the characters after it in the view.
  const std::string_view with_nul(
      "0012\0"
      "3B4C5D6",
      12);
  for (std::string_view bad : {std::string_view("0012/3B4C5D6"), std::string_view("0012\\3B4C5D6"),
                               std::string_view("0012..B4C5D6"), with_nul}) {
    // Slashes of either kind, "..", and an embedded NUL are each refused in a name part.
    EXPECT_FALSE(archive::IsSafeNamePart(bad)) << bad;
  }
  EXPECT_TRUE(archive::IsSafeNamePart("0012A3B4C5D6"));
}

}  // namespace
}  // namespace kestrin::web
