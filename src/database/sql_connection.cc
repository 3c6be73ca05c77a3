/*
 * Writes a camera's address as two separate committed statements: a delete of its row, then an
 * insert when the url is not empty.
 */
#include "database/sql_connection.h"

#include "database/database_statements.h"

namespace kestrin::database {

void SaveCameraAddress(SqlConnection& connection, int number, const std::string& url) {
  connection.Execute(sql::kDeleteCameraPrefix + std::to_string(number), {});
  if (!url.empty()) {
    connection.Execute(sql::kInsertCamera, {SqlParam{"id", int64_t{number}}, SqlParam{"url", url}});
  }
}

}  // namespace kestrin::database
