#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "database/database.h"
#include "database/database_definition.h"
#include "database/sql_connection.h"

namespace kestrin::database {

// Opens an SqlConnection on `database`'s connection definition, under the
// database lock within its connect limit. Text travels to and from the
// database in Windows-1251 and is UTF-8 for the caller; every statement that
// writes is committed on its own. On failure returns nullptr and sets `error`
// to the database's message.
std::unique_ptr<SqlConnection> OpenSqlConnection(Database& database, std::string& error);

// An SqlConnection on a session of its own to `parameters`, connected without
// the database lock within `limit` (an attempt given up goes on alone and
// closes its connection should it succeed): for work that must own all it
// touches, as work the server link leaves to end alone does. Fails like
// OpenSqlConnection.
std::unique_ptr<SqlConnection> ConnectSqlWithin(const ConnectionParameters& parameters,
                                                std::chrono::milliseconds limit,
                                                std::string& error);

// OpenSqlConnection as a function for those that open connections on their
// own schedule (the web pages).
std::function<std::unique_ptr<SqlConnection>(std::string& error)> DatabaseOpener(
    Database& database);

}  // namespace kestrin::database
