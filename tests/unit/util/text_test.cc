/*
 * Checks the text helpers of util/text.h against tables of inputs and expected results: the
 * decimal reader under three rule sets, trimming, ASCII lowering, counting characters, and
 * case-blind comparison. Each row goes through every variant in one loop, and a failing row is
 * named by its SCOPED_TRACE or its streamed message.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace kestrin::util {
namespace {

// The one decimal reader under each caller's rules: the event codes (plain),
// the settings file and the web forms (blanks around), the command line's
// ports (no '+').
TEST(ParseDecimalTest, RulesOfEachCaller) {
  // The default rules accept a leading '+' and refuse blanks around the digits.
  constexpr DecimalRules kPlain{};
  // Blanks cover both spaces and tabs around the number, as row " 5\t" shows, but never blanks
  // between digits, as "1 2" shows.
  constexpr DecimalRules kBlanks{.blanks = true};
  // The other field keeps its default, so blanks are refused here as they are with kPlain.
  constexpr DecimalRules kNoPlus{.plus = false};
  struct Case {
    const char* text;
    std::optional<int32_t> plain, blanks, no_plus;
  } cases[] = {
      {"42", 42, 42, 42},
      {"007", 7, 7, 7},
      {"-7", -7, -7, -7},
      {"+3", 3, 3, std::nullopt},
      {" 5\t", std::nullopt, 5, std::nullopt},
      {"1 2", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {" ", std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt, std::nullopt},
      {"--5", std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, std::nullopt},
      {"2147483647", 2147483647, 2147483647, 2147483647},
      {"-2147483648", INT32_MIN, INT32_MIN, INT32_MIN},
      {"2147483648", std::nullopt, std::nullopt, std::nullopt},
      {"99999999999", std::nullopt, std::nullopt, std::nullopt},
  };
  // The last rows pin the int32 bounds: 2147483647 and INT32_MIN parse, while one past the top or
  // an eleven-digit value gives nullopt under every rule set, not a wrapped number.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimal(c.text, kPlain), c.plain);
    EXPECT_EQ(ParseDecimal(c.text, kBlanks), c.blanks);
    EXPECT_EQ(ParseDecimal(c.text, kNoPlus), c.no_plus);
  }
}

TEST(TextTest, TrimLowerAndCharacters) {
  EXPECT_EQ(Trim(" \t a b \t"), "a b");
  // By default Trim strips only spaces and tabs, so the carriage returns and newline stay.
  EXPECT_EQ(Trim("\r\n a\r"), "\r\n a\r");
  // With IsSpaceOrControl as the predicate, CR, LF and the control byte \x01 are stripped as well.
  EXPECT_EQ(Trim("\r\n a\r\x01", IsSpaceOrControl), "a");
  EXPECT_EQ(Trim(" \t "), "");
  // Only ASCII letters are lowered, and the non-ASCII letter passes through unchanged.
  EXPECT_EQ(Lower("WebSocket Ä"), "websocket Ä");
  EXPECT_EQ(CharacterCount(""), 0u);
  // Counts characters, not bytes: the four Cyrillic letters take two UTF-8 bytes each, so 9 bytes
  // give 5.
  EXPECT_EQ(CharacterCount("вход1"), 5u);
}

TEST(TextTest, EqualsIgnoringCaseFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"WebSocket", "websocket", true},
      {"HTTP://Host:80", "http://host:80", true},
      {"abc", "abcd", false},
      {"@[\\]^", "`{|}~", false},  // one bit apart like the letters, yet no letters
      {"Ä", "ä", false},           // Ä and ä in code page 1251 and Latin-1
      {"Ä", "ä", false},           // and in UTF-8
      {"Ä", "Ä", true},
  };
  for (const Case& c : cases) {
    // Each pair is checked in both orders, so the comparison must give the same answer either way.
    EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsIgnoringCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace kestrin::util
