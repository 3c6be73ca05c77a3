/*
 * Checks DaysInMonth and IsLeapYear against a table of years, months and day counts, covering the
 * century rules: 1900 has no leap day and 2000 has one.
 */
#include "platform/local_time.h"

#include <gtest/gtest.h>

namespace kestrin::platform {
namespace {

TEST(CalendarTest, LeapYearsAndMonthLengths) {
  struct Case {
    int year, month, days;
  } cases[] = {{2024, 2, 29}, {2023, 2, 28}, {1900, 2, 28}, {2000, 2, 29},
               {2023, 1, 31}, {2023, 4, 30}, {2023, 12, 31}};
  for (const Case& c : cases) {
    EXPECT_EQ(DaysInMonth(c.year, c.month), c.days) << c.year << "-" << c.month;
    EXPECT_EQ(IsLeapYear(c.year), c.month == 2 && c.days == 29) << c.year;
  }
}

}  // namespace
}  // namespace kestrin::platform
