/*
 * Checks the multi-frame container, where each picture is a record: a tag byte, a little-endian
 * signed length whose width the tag picks, then the picture bytes. The parser returns every record
 * in order, or nothing for damaged input. The first-picture reader accepts only the three shorter
 * tags.
 */
#include "archive/multi_frame.h"

#include <gtest/gtest.h>

namespace kestrin::archive {
namespace {

TEST(MultiFrameTest, RecordHeadUsesTheSmallestTagThatHoldsTheLength) {
  // E.g. 128 overflows one signed byte, so it takes tag 0x03 and two bytes; 2147483648 overflows
  // four, so it takes tag 0x13 and eight.
  const struct {
    int64_t length;
    std::string head;
  } cases[] = {
      {0, std::string("\x02\x00", 2)},
      {127, "\x02\x7F"},
      {-128, "\x02\x80"},
      {128, std::string("\x03\x80\x00", 3)},
      {-129, "\x03\x7F\xFF"},
      {32767, "\x03\xFF\x7F"},
      {32768, std::string("\x04\x00\x80\x00\x00", 5)},
      {2147483647, "\x04\xFF\xFF\xFF\x7F"},
      {2147483648LL, std::string("\x13\x00\x00\x00\x80\x00\x00\x00\x00", 9)},
  };
  for (const auto& c : cases) EXPECT_EQ(MultiFrameRecordHead(c.length), c.head) << c.length;
}

TEST(MultiFrameTest, ReadsBackEveryRecordInTurn) {
  const std::string small(100, 'a');
  const std::string medium(300, 'b');
  const std::string large(40000, 'c');
  const std::string file = MultiFrameRecordHead(100) + small + MultiFrameRecordHead(300) + medium +
                           MultiFrameRecordHead(40000) + large;
  // The 100-byte first record fits a one-byte length, so the file opens with tag 0x02.
  EXPECT_EQ(file[0], 0x02);
  auto pictures = ParseMultiFrame(file);
  ASSERT_TRUE(pictures);
  ASSERT_EQ(pictures->size(), 3u);
  EXPECT_EQ((*pictures)[0], small);
  EXPECT_EQ((*pictures)[1], medium);
  EXPECT_EQ((*pictures)[2], large);
  EXPECT_EQ(FirstMultiFramePicture(file), small);

  // An 8-byte length is read as well (a reader finds records until the end).
  const std::string wide = std::string("\x13\x03\0\0\0\0\0\0\0xyz", 12);
  // The eight length bytes give 3, so the record is exactly xyz and ends the file.
  ASSERT_TRUE(ParseMultiFrame(wide));
  EXPECT_EQ(ParseMultiFrame(wide)->at(0), "xyz");
  // The frame viewer reads only the tags 0x02, 0x03 and 0x04.
  EXPECT_FALSE(FirstMultiFramePicture(wide));

  // An empty file is no records, not a failure; the first-picture reader instead refuses it.
  EXPECT_TRUE(ParseMultiFrame("")->empty());
}

TEST(MultiFrameTest, RejectsDamagedFiles) {
  const std::string good = MultiFrameRecordHead(3) + "abc";
  const std::string damaged[] = {
      "\x05\x03xyz",                            // unknown tag
      good + "\x03\x10",                        // length cut short
      good + MultiFrameRecordHead(10) + "abc",  // picture cut short
      "\x02\xFF" + std::string(300, 'x'),       // negative length
      std::string("\xFF\xD8\xFF\xE0", 4),       // a plain JPEG
  };
  // Any damage fails the whole parse; the good record before it is not returned.
  for (const std::string& file : damaged) {
    EXPECT_FALSE(ParseMultiFrame(file)) << testing::PrintToString(file.substr(0, 6));
  }
  EXPECT_FALSE(FirstMultiFramePicture("\x05\x03xyz"));
  EXPECT_FALSE(FirstMultiFramePicture("\x03\x10"));
  EXPECT_FALSE(FirstMultiFramePicture(""));
}

}  // namespace
}  // namespace kestrin::archive
