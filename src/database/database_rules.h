#pragma once

#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/sql_connection.h"
#include "events/rule.h"

namespace kestrin::database {

// Reads the rules table on `connection` with the reload query, in the order
// the database returns the rows. Throws like SqlConnection::Query.
std::vector<events::Rule> ReadRules(SqlConnection& connection);

// The event thread's reload: opens a connection of its own on the connection
// definition, reads the rules and closes it again. Nullopt, with `error` set
// when given, when the database cannot be reached or read.
std::optional<std::vector<events::Rule>> LoadRules(Database& database,
                                                   std::string* error = nullptr);

}  // namespace kestrin::database
