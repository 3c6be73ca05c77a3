#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "database/database_definition.h"
#include "service/main_log.h"

namespace kestrin::database {

// How long a connect to the database may take. The database client waits
// minutes for a server that accepts the connection and never answers; the
// service gives up after this and reports the attempt as failed.
inline constexpr std::chrono::milliseconds kConnectLimit{5000};

// On a session of its own to `parameters`: asks whether the rules table
// FB_IPD2 exists and creates it when the answer is not 1. Returns "" on
// success, else the database client's error text. Connects within
// `connect_limit`; the statements run after that. Any thread.
std::string EnsureRulesTable(const ConnectionParameters& parameters,
                             std::chrono::milliseconds connect_limit = kConnectLimit);

// A private connection of one thread (database/soci_session.h).
class DatabaseConnection;

// The service's database layer: the connection definition "MyFB_Connection_1"
// (held by the process only, never written anywhere), the check of the rules
// table FB_IPD2, and private connections for every thread that needs the
// database.
//
// Registration is for the main thread only; Open may be called from any
// thread. The database lock serialises connecting and disconnecting: the
// database client is not safe for two threads doing either at once. Every
// connection opened here must be closed or destroyed before the Database.
class Database {
 public:
  // `log` takes the database errors; it must outlive this. Open gives up a
  // connect after `connect_limit` (the tests allow more: the sanitizer builds
  // start the embedded engine slowly).
  explicit Database(service::ServiceLog& log,
                    std::chrono::milliseconds connect_limit = kConnectLimit)
      : log_(log), connect_limit_(connect_limit) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Registers the definition with `parameters`, replacing the one registered
  // before (there is never more than one), and points the setup connection at
  // it. On failure logs "DBERROR#1=" and the error text and returns false.
  bool RegisterDefinition(const ConnectionParameters& parameters);

  bool conndef_registered() const;
  // The registered definition; nullopt before the first registration.
  std::optional<ConnectionParameters> definition() const;

  // Opens a private connection on the definition, connecting under the
  // database lock within the connect limit. On failure returns nullptr and sets
  // `error` to the database client's error text.
  std::unique_ptr<DatabaseConnection> Open(std::string* error);

  // The first half of handling a complete database answer (path, user and
  // password all non-empty), quick and without the network: splits the path
  // (the one-colon drive-letter case takes `connection_host`) and registers
  // the definition. Returns the parameters for EnsureRulesTable and sets
  // `location` to what may be published once the table is checked.
  ConnectionParameters PrepareSetUp(const std::string& path, const std::string& user,
                                    const std::string& password, const std::string& connection_host,
                                    DatabaseLocation& location);

 private:
  service::ServiceLog& log_;
  const std::chrono::milliseconds connect_limit_;
  std::mutex database_lock_;  // held for one connect or disconnect

  mutable std::mutex definition_mutex_;  // guards definition_ (read by any thread)
  std::optional<ConnectionParameters> definition_;
};

// The text of a database error, as the database client words it.
std::string DatabaseErrorText(const std::exception& error);

}  // namespace kestrin::database
