#include "database/database_adapter.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "database/soci_session.h"
#include "util/codepage.h"

namespace kestrin::database {

int64_t ColumnInteger(const soci::row& row, size_t i) {
  if (row.get_indicator(i) == soci::i_null) return 0;
  switch (row.get_properties(i).get_data_type()) {
    case soci::dt_integer:
      return row.get<int>(i);
    case soci::dt_long_long:
      return row.get<long long>(i);
    case soci::dt_unsigned_long_long:
      return static_cast<int64_t>(row.get<unsigned long long>(i));
    case soci::dt_double:
      return static_cast<int64_t>(std::llround(row.get<double>(i)));
    case soci::dt_string:
      return std::strtoll(row.get<std::string>(i).c_str(), nullptr, 10);
    default:
      return 0;
  }
}

std::string ColumnText(const soci::row& row, size_t i) {
  if (row.get_indicator(i) == soci::i_null) return {};
  switch (row.get_properties(i).get_data_type()) {
    case soci::dt_string:
      return row.get<std::string>(i);
    case soci::dt_integer:
    case soci::dt_long_long:
    case soci::dt_unsigned_long_long:
      return std::to_string(ColumnInteger(row, i));
    case soci::dt_double:
      return fmt::format("{}", row.get<double>(i));
    case soci::dt_date: {
      std::tm t = row.get<std::tm>(i);
      return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", t.tm_mday, t.tm_mon + 1,
                         t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    }
    default:
      return {};
  }
}

namespace {

class SociConnection : public SqlConnection {
 public:
  // A connection opened by the Database, closed under its lock.
  explicit SociConnection(std::unique_ptr<DatabaseConnection> connection)
      : connection_(std::move(connection)) {}
  // A session of its own, closed quietly.
  explicit SociConnection(SessionPtr session) : own_session_(std::move(session)) {}

  void Execute(const std::string& sql, const std::vector<SqlParam>& params) override {
    Bound bound(params);
    {
      soci::details::prepare_temp_type prepared = session().prepare << sql;
      bound.Use(prepared);
      soci::statement statement(prepared);
      statement.execute(true);
    }
    session().commit();
  }

  std::vector<SqlRow> Query(const std::string& sql, const std::vector<SqlParam>& params) override {
    Bound bound(params);
    std::vector<SqlRow> rows;
    soci::details::prepare_temp_type prepared = session().prepare << sql;
    bound.Use(prepared);
    soci::rowset<soci::row> result(prepared);
    for (const soci::row& row : result) {
      SqlRow cells;
      for (size_t i = 0; i < row.size(); ++i) {
        if (row.get_indicator(i) == soci::i_null) {
          cells.emplace_back(std::nullopt);
        } else {
          cells.emplace_back(util::Cp1251ToUtf8(ColumnText(row, i)));
        }
      }
      rows.push_back(std::move(cells));
    }
    return rows;
  }

 private:
  // The parameter values in the form they are bound in; they stay in place
  // while the statement runs.
  class Bound {
   public:
    explicit Bound(const std::vector<SqlParam>& params) : params_(params) {
      for (const SqlParam& p : params_) {
        if (const auto* text = std::get_if<std::string>(&p.value)) {
          texts_.push_back(util::Utf8ToCp1251(*text));
          numbers_.push_back(0);
        } else {
          texts_.emplace_back();
          numbers_.push_back(static_cast<long long>(std::get<int64_t>(p.value)));
        }
      }
    }
    void Use(soci::details::prepare_temp_type& prepared) {
      for (size_t i = 0; i < params_.size(); ++i) {
        if (std::holds_alternative<std::string>(params_[i].value)) {
          prepared, soci::use(texts_[i], params_[i].name);
        } else {
          prepared, soci::use(numbers_[i], params_[i].name);
        }
      }
    }

   private:
    const std::vector<SqlParam>& params_;
    std::vector<std::string> texts_;
    std::vector<long long> numbers_;
  };

  soci::session& session() { return connection_ ? connection_->session() : *own_session_; }

  std::unique_ptr<DatabaseConnection> connection_;
  SessionPtr own_session_;
};

}  // namespace

std::unique_ptr<SqlConnection> OpenSqlConnection(Database& database, std::string& error) {
  std::unique_ptr<DatabaseConnection> connection = database.Open(&error);
  if (!connection) return nullptr;
  return std::make_unique<SociConnection>(std::move(connection));
}

std::unique_ptr<SqlConnection> ConnectSqlWithin(const ConnectionParameters& parameters,
                                                std::chrono::milliseconds limit,
                                                std::string& error) {
  SessionPtr session = ConnectWithin(parameters, limit, &error);
  if (!session) return nullptr;
  return std::make_unique<SociConnection>(std::move(session));
}

std::function<std::unique_ptr<SqlConnection>(std::string& error)> DatabaseOpener(
    Database& database) {
  return [&database](std::string& error) { return OpenSqlConnection(database, error); };
}

}  // namespace kestrin::database
