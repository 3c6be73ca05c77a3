/*
 * Builds the HTML body of the rules page from database rows: a form that adds a new rule or edits
 * an existing one, followed by a table of every stored rule. RulesPageBody appends the menu line,
 * then AppendForm, which uses the controller, event and camera selections, then one AppendRuleRow
 * per rule row. Rows are read only through Cell and NumberCell, so a short row or a null cell
 * gives empty text or 0 instead of failing. EditedRuleFromRow turns the edit query's row into the
 * EditedRule that pre-selects the form. The form then splits a negative stored delay back into its
 * "delay" and "before" fields.
 */
#include "web/rules_page.h"

#include <fmt/format.h>

#include "web/event_codes.h"
#include "web/page.h"
#include "web/rules_form.h"

namespace kestrin::web {
namespace {

// Cell `i` of a row as text; a null or missing cell is empty.
std::string Cell(const SqlRow& row, size_t i) {
  // The pointer is dereferenced only after both the bounds check and the null check pass.
  return i < row.size() && row[i] ? *row[i] : std::string();
}

// Cell `i` of a row as a number; a null cell or other text is 0.
int NumberCell(const SqlRow& row, size_t i) {
  // Any text that is not a whole number, an empty cell included, reads as 0.
  return ParseWholeNumber(Cell(row, i), 0);
}

// An <option> of a selection whose value and text are both `n`.
void AppendNumberOption(std::string& out, int n, bool selected) {
  out += selected ? "<option selected value=\"" : "<option value=\"";
  out += fmt::format("{0}\">{0}</option>", n);
}

// Each option's value is the controller id with its direction cell (column 2) appended, the form
// RuleForm.controller expects. Selection compares only the bare id (column 0) with the edited
// rule's controller.
void AppendControllerSelection(std::string& out, const std::optional<EditedRule>& edit,
                               const std::vector<SqlRow>& controllers) {
  out += "<tr><td>Контроллер:</td><td><select name=\"dvs\" id=\"dvs\">";
  for (const SqlRow& row : controllers) {
    const std::string id = Cell(row, 0);
    const bool selected = edit && id == edit->controller;
    out += selected ? "<option selected value=\"" : "<option value=\"";
    out += HtmlEscape(id + Cell(row, 2));
    out += "\">[";
    out += HtmlEscape(id);
    out += "] ";
    out += HtmlEscape(Cell(row, 1));
    out += "</option>";
  }
  out += "</select></td></tr>";
}

void AppendEventSelection(std::string& out, const std::optional<EditedRule>& edit) {
  out += "<tr><td>Событие:</td><td><select name=\"event\" id=\"event\">";
  // Indexes run from 1 to kEventKindCount. 0 is never offered, since MakeRuleRecord refuses an
  // index that is not above 0.
  for (int i = 1; i <= kEventKindCount; ++i) {
    const bool selected = edit && edit->event_index == i;
    out += selected ? "<option selected value=\"" : "<option value=\"";
    out += fmt::format("{}\">{}</option>", i, EventListName(i));
  }
  out += "</select></td></tr>";
}

// The camera numbers the form offers: the range's, and the edited rule's
// camera in its place by number when the range lacks it.
std::vector<int> CameraChoice(const std::optional<EditedRule>& edit,
                              const service::CameraRange& cameras) {
  std::vector<int> numbers;
  // The edited camera is added only when it lies outside the range, so a camera inside it is not
  // listed twice. Example: range 10..18 with edited camera 3 gives 3,10,...,18, and camera 25
  // gives 10,...,18,25.
  const int own = edit && edit->camera > 0 && !cameras.Contains(edit->camera) ? edit->camera : 0;
  if (own > 0 && own < cameras.first) numbers.push_back(own);
  for (int n = cameras.first; n <= cameras.last; ++n) numbers.push_back(n);
  if (own > cameras.last) numbers.push_back(own);
  return numbers;
}

void AppendForm(std::string& out, const std::optional<EditedRule>& edit,
                const std::vector<SqlRow>& controllers, int64_t form_mark, int max_before,
                const service::CameraRange& cameras) {
  out += edit ? "<form method=\"post\"><p><strong>Редактировать правило:</strong></p>"
                "<table border=\"0\">"
              : "<form method=\"post\"><p><strong>Добавить новое правило:</strong></p>"
                "<table border=\"0\">";
  AppendControllerSelection(out, edit, controllers);
  AppendEventSelection(out, edit);

  out += "<tr><td>Камера:</td><td><select name=\"cam\" id=\"cam\">";
  for (int n : CameraChoice(edit, cameras)) AppendNumberOption(out, n, edit && edit->camera == n);
  out += "</select></td></tr>";

  out += "<tr><td>Качество кадра:</td><td><select name=\"quality\" id=\"quality\">";
  // Offers 100 down to 10 in steps of 10. A stored quality that is not one of these selects no
  // option.
  for (int q = 100; q >= 10; q -= 10) AppendNumberOption(out, q, edit && edit->quality == q);
  out += "</select>&nbsp;<i>100 - максимальное качество и размер файла</i></td></tr>";

  // A negative stored delay means a picture from before the event, so it shows here as 0 and in
  // the next field as its magnitude. Example: delay -1500 gives delay 0 and before 1500, while
  // delay 800 gives 800 and 0.
  out += fmt::format(
      "<tr><td>Задержка (мс):</td><td><input type=\"number\" name=\"delay\" id=\"delay\" "
      "min=\"0\" max=\"5000\" value=\"{}\">&nbsp;<i>1000 мс = 1 секунда</i></td></tr>",
      edit ? std::max(edit->delay, 0) : 0);
  out += fmt::format(
      "<tr><td>Снимок до события (мс):</td><td><input type=\"number\" name=\"before\" "
      "id=\"before\" min=\"0\" max=\"{}\" value=\"{}\"></td></tr>",
      max_before, edit ? std::max(-edit->delay, 0) : 0);

  out += "<tr><td>Мультикадр:</td><td><select name=\"multiframe\" id=\"multiframe\">";
  out += edit && edit->multiframe > 0
             ? "<option value=\"0\">нет</option><option value=\"1\" selected>да</option>"
             : "<option value=\"0\">нет</option><option value=\"1\">да</option>";
  out += "</select></td></tr>";

  out += fmt::format("<input type=\"hidden\" name=\"s_handle\" id=\"s_handle\" value=\"{}\">",
                     form_mark);
  if (edit) {
    // changeid carries the edited rule's id back with the post. Add mode posts it empty, which
    // RuleForm reads as a new rule.
    out += "<input type=\"hidden\" name=\"changeid\" id=\"changeid\" value=\"";
    out += HtmlEscape(edit->id);
    out +=
        "\"><tr><td>&nbsp;</td><td><input type=\"submit\" value=\"изменить правило\">"
        "&nbsp;&nbsp;&nbsp;<a href=\"/rules\"><input type=\"button\" value=\"отмена\"></a>"
        "</td></tr></table>";
  } else {
    out +=
        "<input type=\"hidden\" name=\"changeid\" id=\"changeid\" value=\"\">"
        "<tr><td>&nbsp;</td><td><input type=\"submit\" value=\"добавить правило\">"
        "</td></tr></table>";
  }
  out += "</form><hr>";
}

// One row of the rules list; the row of the rule being edited is marked.
void AppendRuleRow(std::string& out, const SqlRow& row, bool marked) {
  // The id is escaped once here and reused in all three action links.
  const std::string id = HtmlEscape(Cell(row, 0));
  std::string delay = Cell(row, 7);
  // A null or empty delay cell shows as 0.
  if (delay.empty()) delay = "0";
  // The direction flag (column 6) decides which name EventNameOfCode gives the stored event code.
  const int direction = NumberCell(row, 6);
  const std::string_view open = marked ? "<td class=\"warn\">" : "<td>";

  out += "<tr>";
  out += open;
  out += "[" + HtmlEscape(Cell(row, 1)) + "] " + HtmlEscape(Cell(row, 2)) + "</td>";
  out += open;
  out += EventNameOfCode(Cell(row, 4), direction);
  out += "</td>";
  out += open;
  out += HtmlEscape(Cell(row, 3)) + "</td>";
  out += open;
  out += HtmlEscape(Cell(row, 5)) + "</td>";
  out += open;
  out += HtmlEscape(delay) + "</td>";
  out += open;
  out += NumberCell(row, 8) != 0 ? "да" : "нет";
  out += "</td>";
  out += open;
  out += fmt::format(
      "[<a href=\"/rules/?editrule={0}\">править</a>] [<a href=\"/rules/?delrule={0}\">"
      "удалить</a>] [<a target=\"_blank\" href=\"/demotest/?ruleid={0}\">тест</a>]</td></tr>",
      id);
}

}  // namespace

// Columns are dvs, cam, evnt, qly, dly, mtl, vor. The event index is recovered from the stored
// code together with the direction flag in column 6.
EditedRule EditedRuleFromRow(std::string id, const SqlRow& row) {
  EditedRule rule;
  rule.id = std::move(id);
  rule.controller = Cell(row, 0);
  rule.camera = NumberCell(row, 1);
  rule.event_index = EventIndexOfCode(Cell(row, 2), NumberCell(row, 6));
  rule.quality = NumberCell(row, 3);
  rule.delay = NumberCell(row, 4);
  rule.multiframe = NumberCell(row, 5);
  return rule;
}

std::string RulesPageBody(const std::optional<EditedRule>& edit,
                          const std::vector<SqlRow>& controllers, const std::vector<SqlRow>& rules,
                          int64_t form_mark, int max_before, const service::CameraRange& cameras) {
  std::string out(kMenuLine);
  AppendForm(out, edit, controllers, form_mark, max_before, cameras);
  out +=
      "<table><tr><th>Контроллер</th><th>Событие</th><th>Камера</th><th>Качество</th>"
      "<th>Задержка</th><th>МК</th><th>Действие</th></tr>";
  // A row is marked when its id (column 0) equals the edited rule's id.
  for (const SqlRow& row : rules) AppendRuleRow(out, row, edit && Cell(row, 0) == edit->id);
  out += "</table>";
  return out;
}

}  // namespace kestrin::web
