/*
 * Checks the HTML that RulesPageBody builds for the rules screen. Its inputs are the controller
 * rows, the rule rows, the session handle and, optionally, an EditedRule made by
 * EditedRuleFromRow. The page begins with the menu line, then a post form to add or edit a rule,
 * then a table of every rule with edit, delete and test links. Text from the database is
 * HTML-escaped, and missing cells show as 0 or empty. In edit mode the form preselects the rule's
 * values and carries its id in the hidden changeid field, and that rule's row is marked with the
 * warn class.
 */
#include "web/rules_page.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "web/page.h"

namespace kestrin::web {
namespace {

using testing::HasSubstr;
using testing::Not;

// The rows are number, name and a third cell. The third cell is appended to the number in the
// option value, so "2" turns 0012A3B4C5D6 into 0012A3B4C5D62. A missing third cell appends
// nothing.
std::vector<SqlRow> Controllers() {
  return {{"0012A3B4C5D6", "Вход <главный>", "2"}, {"00AABBCCDDEE", "Склад", std::nullopt}};
}

// id, dvs, name, cam, evnt, qly, vor, dly, mtl
std::vector<SqlRow> Rules() {
  return {
      {"1630850709123", "0012A3B4C5D6", "Вход <главный>", "3", "0004", "90", "2", "250", "5"},
      {"1630850709555", "00AABBCCDDEE", "Склад", "1", "0001", "100", std::nullopt, std::nullopt,
       "0"},
      // Controller missing from FB_DVS, code not in the table.
      {"1630850709777", "FFFFFFFFFFFF", std::nullopt, "2", "ABCD", "100", std::nullopt, "0", "0"},
  };
}

TEST(RulesPage, AddModeFormAndList) {
  // Add mode: no EditedRule is given.
  std::string body = RulesPageBody(std::nullopt, Controllers(), Rules(), 3848123456789);

  // The menu line comes first in the body.
  EXPECT_EQ(body.find(kMenuLine), 0u);
  EXPECT_THAT(body, HasSubstr("<form method=\"post\"><p><strong>Добавить новое правило:</strong>"
                              "</p><table border=\"0\"><tr><td>Контроллер:</td><td><select "
                              "name=\"dvs\" id=\"dvs\"><option value=\"0012A3B4C5D62\">"
                              "[0012A3B4C5D6] Вход &lt;главный&gt;</option><option "
                              "value=\"00AABBCCDDEE\">[00AABBCCDDEE] Склад</option></select>"
                              "</td></tr>"));
  EXPECT_THAT(body, HasSubstr("<option value=\"1\">доступ разрешен - вход</option>"));
  EXPECT_THAT(body, HasSubstr("<option value=\"21\">взлом</option>"));
  // The quality list counts down, starting at 100 and then 90.
  EXPECT_THAT(body,
              HasSubstr("<option value=\"100\">100</option><option value=\"90\">90</option>"));
  // In add mode no option is selected.
  EXPECT_THAT(body, Not(HasSubstr("selected")));
  // In add mode the delay starts at 0, with 5000 as its upper limit.
  EXPECT_THAT(body, HasSubstr("max=\"5000\" value=\"0\">&nbsp;<i>1000 мс = 1 секунда</i>"));
  // In add mode changeid is empty, which is how the editor tells an insert from an update.
  EXPECT_THAT(body, HasSubstr("<input type=\"hidden\" name=\"s_handle\" id=\"s_handle\" "
                              "value=\"3848123456789\"><input type=\"hidden\" name=\"changeid\" "
                              "id=\"changeid\" value=\"\"><tr><td>&nbsp;</td><td><input "
                              "type=\"submit\" value=\"добавить правило\"></td></tr></table>"
                              "</form><hr><table><tr><th>Контроллер</th>"));
  EXPECT_THAT(body, Not(HasSubstr("class=\"warn\"")));

  // VOR 2: code 0004 is entry; the name is HTML-escaped.
  EXPECT_THAT(body,
              HasSubstr("<tr><td>[0012A3B4C5D6] Вход &lt;главный&gt;</td><td>доступ разрешен - "
                        "вход</td><td>3</td><td>90</td><td>250</td><td>да</td><td>[<a "
                        "href=\"/rules/?editrule=1630850709123\">править</a>] [<a "
                        "href=\"/rules/?delrule=1630850709123\">удалить</a>] [<a "
                        "target=\"_blank\" href=\"/demotest/?ruleid=1630850709123\">тест</a>]"
                        "</td></tr>"));
  // No VOR counts as 0; break-in shown in capitals; a missing delay shows 0.
  EXPECT_THAT(body, HasSubstr("<tr><td>[00AABBCCDDEE] Склад</td><td>ВЗЛОМ</td><td>1</td><td>100"
                              "</td><td>0</td><td>нет</td>"));
  // A controller missing from the controller rows shows its number with an empty name. A code not
  // in the event table leaves the event cell empty.
  EXPECT_THAT(body, HasSubstr("<tr><td>[FFFFFFFFFFFF] </td><td></td><td>2</td>"));
  // The rule table closes the body.
  EXPECT_TRUE(body.ends_with("тест</a>]</td></tr></table>"));
}

TEST(RulesPage, EditModeMarksTheRuleAndPreselectsItsValues) {
  // a.dvs, a.cam, a.evnt, a.qly, a.dly, a.mtl, b.vor
  EditedRule edit =
      EditedRuleFromRow("1630850709123", {"0012A3B4C5D6", "3", "0004", "90", "250", "5", "2"});
  EXPECT_EQ(edit.event_index, 1);

  std::string body = RulesPageBody(edit, Controllers(), Rules(), 3848123456789);
  EXPECT_THAT(body, HasSubstr("<p><strong>Редактировать правило:</strong></p>"));
  // The preselected controller option carries the direction digit, as in add mode.
  EXPECT_THAT(body, HasSubstr("<option selected value=\"0012A3B4C5D62\">[0012A3B4C5D6]"));
  EXPECT_THAT(body, HasSubstr("<option selected value=\"1\">доступ разрешен - вход</option>"));
  EXPECT_THAT(body, HasSubstr("<option selected value=\"3\">3</option>"));
  EXPECT_THAT(body, HasSubstr("<option selected value=\"90\">90</option>"));
  EXPECT_THAT(body, HasSubstr("max=\"5000\" value=\"250\">"));
  // mtl 5 selects "да" for multiframe.
  EXPECT_THAT(body, HasSubstr("<option value=\"0\">нет</option><option value=\"1\" "
                              "selected>да</option>"));
  EXPECT_THAT(body, HasSubstr("<input type=\"hidden\" name=\"changeid\" id=\"changeid\" "
                              "value=\"1630850709123\"><tr><td>&nbsp;</td><td><input "
                              "type=\"submit\" value=\"изменить правило\">&nbsp;&nbsp;&nbsp;<a "
                              "href=\"/rules\"><input type=\"button\" value=\"отмена\"></a>"
                              "</td></tr></table></form><hr>"));
  // Exactly the edited row is marked, in every cell.
  EXPECT_THAT(body, HasSubstr("<tr><td class=\"warn\">[0012A3B4C5D6] Вход &lt;главный&gt;</td>"
                              "<td class=\"warn\">доступ разрешен - вход</td><td class=\"warn\">3"
                              "</td><td class=\"warn\">90</td><td class=\"warn\">250</td><td "
                              "class=\"warn\">да</td><td class=\"warn\">[<a "
                              "href=\"/rules/?editrule=1630850709123\">"));
  // Rows of other rules keep their plain cells.
  EXPECT_THAT(body, HasSubstr("<tr><td>[00AABBCCDDEE] Склад</td>"));
}

TEST(RulesPage, EditedRuleWithUnusualValues) {
  // Unknown code preselects the first event; a quality off the list marks
  // no quality option; missing cells are 0.
  EditedRule edit = EditedRuleFromRow("1630850709777", {"FFFFFFFFFFFF", "2", "ABCD", "75",
                                                        std::nullopt, std::nullopt, std::nullopt});
  // The code is not in the event table, so the first event is preselected.
  EXPECT_EQ(edit.event_index, 1);
  EXPECT_EQ(edit.delay, 0);
  EXPECT_EQ(edit.multiframe, 0);
  std::string body = RulesPageBody(edit, Controllers(), Rules(), 1);
  EXPECT_THAT(body, HasSubstr("<option selected value=\"1\">доступ разрешен - вход</option>"));
  // FFFFFFFFFFFF is not among the controllers, so no controller option is selected.
  EXPECT_THAT(body, Not(HasSubstr("<option selected value=\"0012A3B4C5D62\"")));
  EXPECT_THAT(body, HasSubstr("name=\"quality\" id=\"quality\"><option value=\"100\">100"));
  // The unlisted quality 75 is neither selected nor added as an option.
  EXPECT_THAT(body, Not(HasSubstr("<option selected value=\"70\">")));
  // A missing mtl cell leaves multiframe at "нет", with no selection.
  EXPECT_THAT(body, HasSubstr("<option value=\"0\">нет</option><option value=\"1\">да</option>"));
}

// The camera choice of a service of cameras 10-18 on a site of several:
// its own cameras, and the edited rule's camera when another service owns
// it, so that saving the form leaves the rule's camera as it was.
TEST(RulesPage, CameraChoiceOfTheServicesRange) {
  const std::string choice = "name=\"cam\" id=\"cam\">";
  std::string own_cameras;
  for (int n = 10; n <= 18; ++n) {
    own_cameras += "<option value=\"" + std::to_string(n) + "\">" + std::to_string(n) + "</option>";
  }
  // The last argument is the service's camera range 10..18. In add mode only cameras 10 to 18 are
  // offered.
  std::string body = RulesPageBody(std::nullopt, Controllers(), Rules(), 1, 3000, {10, 18});
  EXPECT_THAT(body, HasSubstr(choice + own_cameras + "</select>"));

  struct Case {
    const char* camera;
    std::string options;
  };
  const std::string rest = "<option value=\"11\">11</option>";
  // A camera outside the range comes first and selected, before the range. A camera inside the
  // range is just marked selected in place. Camera 0 adds no option at all.
  for (const Case& c : {
           Case{"3", "<option selected value=\"3\">3</option><option value=\"10\">10</option>"},
           Case{"10", "<option selected value=\"10\">10</option>" + rest},
           Case{"0", "<option value=\"10\">10</option>" + rest},
       }) {
    EditedRule edit =
        EditedRuleFromRow("1630850709123", {"0012A3B4C5D6", c.camera, "0004", "90", "0", "0", "2"});
    body = RulesPageBody(edit, Controllers(), Rules(), 1, 3000, {10, 18});
    EXPECT_THAT(body, HasSubstr(choice + c.options)) << c.camera;
  }
  // A foreign camera above the range is placed after 18 instead of before 10.
  EditedRule edit =
      EditedRuleFromRow("1630850709123", {"0012A3B4C5D6", "25", "0004", "90", "0", "0", "2"});
  body = RulesPageBody(edit, Controllers(), Rules(), 1, 3000, {10, 18});
  EXPECT_THAT(body, HasSubstr("<option value=\"18\">18</option><option selected value=\"25\">25"
                              "</option></select>"));
}

}  // namespace
}  // namespace kestrin::web
