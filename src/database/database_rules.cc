#include "database/database_rules.h"

#include <cmath>
#include <cstdlib>

#include "database/database_adapter.h"
#include "database/database_statements.h"
#include "util/codepage.h"

namespace kestrin::database {
namespace {

// A cell as an integer, whatever integer or floating type the database gave
// it (floating values round to the nearest); NULL reads as 0.
int64_t CellInteger(const std::optional<std::string>& cell) {
  if (!cell) return 0;
  if (cell->find_first_of(".eE") != std::string::npos) {
    return static_cast<int64_t>(std::llround(std::strtod(cell->c_str(), nullptr)));
  }
  return std::strtoll(cell->c_str(), nullptr, 10);
}

// A text cell back in the database's Windows-1251, as rules are made from it;
// NULL reads as empty text.
std::string CellCp1251(const std::optional<std::string>& cell) {
  return cell ? util::Utf8ToCp1251(*cell) : std::string();
}

}  // namespace

std::vector<events::Rule> ReadRules(SqlConnection& connection) {
  std::vector<events::Rule> rules;
  for (const SqlRow& row : connection.Query(sql::kSelectRules, {})) {
    if (row.size() < 7) continue;
    rules.push_back(events::MakeRule(CellCp1251(row[0]), CellInteger(row[1]), CellCp1251(row[2]),
                                     CellInteger(row[3]), CellInteger(row[4]), CellInteger(row[5]),
                                     CellInteger(row[6])));
  }
  return rules;
}

std::optional<std::vector<events::Rule>> LoadRules(Database& database, std::string* error) {
  std::string open_error;
  std::unique_ptr<SqlConnection> connection = OpenSqlConnection(database, open_error);
  if (!connection) {
    if (error) *error = open_error;
    return std::nullopt;
  }
  try {
    return ReadRules(*connection);
  } catch (const std::exception& failure) {
    if (error) *error = DatabaseErrorText(failure);
    return std::nullopt;
  }
}

}  // namespace kestrin::database
