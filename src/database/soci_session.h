#pragma once

// The database layer's own view of a connection: a SOCI session. Only the
// files of this folder (and their tests) include this header; the rest of
// the service reaches the database through SqlConnection.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "database/database.h"
#include "database/database_definition.h"
#include "database/database_soci.h"

namespace kestrin::database {

// A session whose connection is closed quietly when it goes: what it left
// open is committed, or rolled back when the commit fails, and a connection
// that broke meanwhile never ends the process.
struct QuietClose {
  void operator()(soci::session* session) const;
};
using SessionPtr = std::unique_ptr<soci::session, QuietClose>;

// Connects to the database of `parameters`, giving up after `limit`. Returns
// the session, or nullptr with `error` set to the database client's text (or
// to the time-out's). An attempt given up goes on alone on a thread of its own
// and closes its connection should it still succeed. Any thread.
SessionPtr ConnectWithin(const ConnectionParameters& parameters, std::chrono::milliseconds limit,
                         std::string* error);

// A private connection to the access-control database on the connection
// definition, opened by Database::Open. Belongs to the one thread that opened
// it. Run statements on session(); commit after each statement that writes
// (session().commit()), so that every statement takes effect on its own.
//
// Statements and rowsets made on session() must be destroyed before the
// connection closes: the database client refuses to release them afterwards.
class DatabaseConnection {
 public:
  DatabaseConnection(const DatabaseConnection&) = delete;
  DatabaseConnection& operator=(const DatabaseConnection&) = delete;
  // Closes the connection if it is still open.
  ~DatabaseConnection();

  soci::session& session() { return *session_; }

  // Disconnects, holding the database lock only for that. Errors of the
  // disconnect are ignored. Safe to call more than once.
  void Close();

 private:
  friend class Database;
  DatabaseConnection(std::mutex& database_lock, SessionPtr session)
      : database_lock_(database_lock), session_(std::move(session)) {}

  std::mutex& database_lock_;
  SessionPtr session_;
  bool open_ = true;
};

// The value of column `i` of `row` as an integer, whatever integer or
// floating type the database gave it; NULL reads as 0.
int64_t ColumnInteger(const soci::row& row, size_t i);
// The value of column `i` of `row` as text: the database's bytes for text,
// decimal for numbers, "dd.mm.yyyy hh:nn:ss" for dates; NULL and other types
// read as empty text.
std::string ColumnText(const soci::row& row, size_t i);

}  // namespace kestrin::database
