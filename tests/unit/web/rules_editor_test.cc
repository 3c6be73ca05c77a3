/*
 * Drives RulesEditor::Handle against an in-memory database. The tests check which SQL statements
 * it runs and with what bound values, where it redirects or what page it renders, and that it
 * queues "update" only after a write. The fixture's WebContext opens a FakeConnection over one
 * shared FakeDatabase. That connection records every Execute and Query call and answers queries
 * from a map keyed by the exact SQL text. Counters of opened and closed connections show whether
 * each connection Handle opened was released. The refuse flag makes opening fail with an error
 * text, to test the error page.
 */
#include "web/rules_editor.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/database_statements.h"
#include "web/page.h"

namespace kestrin::web {
namespace {

using testing::HasSubstr;

// Records the statements of one test; queries answer from `answers` by SQL.
struct FakeDatabase {
  struct Statement {
    std::string sql;
    std::vector<SqlParam> params;
  };
  // Execute and Query both append here, so a statement's index follows call order across both
  // kinds.
  std::vector<Statement> statements;
  // A query matches an answer only by exact SQL string equality. A query with no entry gets no
  // rows.
  std::map<std::string, std::vector<SqlRow>> answers;
  // Counts successful opens only. A refused open does not add to it.
  int opened = 0;
  // Counted in the FakeConnection destructor, so closed == opened means every connection handed to
  // Handle was destroyed.
  int closed = 0;
  bool refuse = false;
};

class FakeConnection : public DatabaseConnection {
 public:
  explicit FakeConnection(FakeDatabase& db) : db_(db) {}
  // The count runs in the destructor, so it records the moment the editor drops its connection.
  ~FakeConnection() override { ++db_.closed; }
  void Execute(const std::string& sql, const std::vector<SqlParam>& params) override {
    db_.statements.push_back({sql, params});
  }
  std::vector<SqlRow> Query(const std::string& sql, const std::vector<SqlParam>& params) override {
    db_.statements.push_back({sql, params});
    auto it = db_.answers.find(sql);
    return it == db_.answers.end() ? std::vector<SqlRow>{} : it->second;
  }

 private:
  // Holds a reference to the fixture's database, so a connection must not outlive the fixture.
  FakeDatabase& db_;
};

class RulesEditorTest : public testing::Test {
 protected:
  RulesEditorTest() {
    // Failure is reported by filling error and returning null. The text holds angle brackets so
    // the error-page test can see them escaped.
    context_.open_database = [this](std::string& error) -> std::unique_ptr<DatabaseConnection> {
      if (db_.refuse) {
        error = "connection <refused>";
        return nullptr;
      }
      ++db_.opened;
      return std::make_unique<FakeConnection>(db_);
    };
    // Records each queued event text so tests can check that a write was announced.
    context_.queue_event = [this](std::string item) { queued_.push_back(std::move(item)); };
  }

  // Passes the lines both one by one and joined with CRLF, and runs a fresh RulesEditor each time.
  // An empty db_path is the no-database case.
  WebResponse Run(const std::vector<std::string>& params, const std::string& db_path = "/db") {
    std::string text;
    for (const std::string& line : params) text += line + "\r\n";
    return RulesEditor(context_).Handle(params, text, db_path);
  }

  std::vector<std::string> Sql() const {
    std::vector<std::string> sql;
    for (const auto& s : db_.statements) sql.push_back(s.sql);
    return sql;
  }

  // The value bound to `name` in statement `i`, as text.
  std::string Param(size_t i, const std::string& name) const {
    for (const SqlParam& p : db_.statements.at(i).params) {
      if (p.name != name) continue;
      if (auto* text = std::get_if<std::string>(&p.value)) return *text;
      // Integers get a "#" prefix, so an expectation can tell a bound number 3 from a bound text
      // "3".
      return "#" + std::to_string(std::get<int64_t>(p.value));
    }
    // A name never bound in that statement gives this marker instead of throwing.
    return "(unbound)";
  }

  // A full form as a browser posts it. The controller value carries one trailing direction
  // character, and delay=9999 is above the range, so it is stored as 5000.
  static std::vector<std::string> Form(std::string controller, std::string change_id = "") {
    return {"dvs=" + controller,
            "event=1",
            "cam=3",
            "quality=90",
            "delay=9999",
            "multiframe=1",
            "s_handle=3848123456789",
            "changeid=" + change_id};
  }

  WebContext context_;
  FakeDatabase db_;
  std::vector<std::string> queued_;
};

TEST_F(RulesEditorTest, DeleteByThirteenCharacterIdOnly) {
  WebResponse reply = Run({"delrule=1630850709123"});
  // A valid delete answers with a 302 redirect back to the rules page.
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.location, "/rules");
  EXPECT_THAT(Sql(), testing::ElementsAre(database::sql::kDeleteRule));
  EXPECT_EQ(Param(0, "id"), "1630850709123");
  EXPECT_THAT(queued_, testing::ElementsAre("update"));
  // The connection the delete opened has been closed again.
  EXPECT_EQ(db_.closed, db_.opened);

  // 12 characters, the id on a later line, or no database: nothing happens.
  for (const auto& [params, db_path] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"delrule=163085070912"}, "/db"},
           {{"x=1", "delrule=1630850709123"}, "/db"},
           {{"delrule=1630850709123"}, ""}}) {
    // Every one of these runs still redirects to /rules, even though it does nothing.
    WebResponse again = Run(params, db_path);
    EXPECT_EQ(again.location, "/rules");
  }
  // Only the first, valid delete opened the database. None of the three refused runs connected or
  // queued anything.
  EXPECT_EQ(db_.opened, 1);
  EXPECT_EQ(queued_.size(), 1u);
}

TEST_F(RulesEditorTest, InsertsANewRuleWithTheFormValues) {
  // Flag 2 on event 1 stores code 0004. The new row gets a fresh 13-character id, the delay
  // clamped from 9999 to 5000, and multiframe 1 stored as rgt 2 and mtl 5.
  WebResponse reply = Run(Form("0012A3B4C5D62"));
  EXPECT_EQ(reply.location, "/rules");
  ASSERT_THAT(Sql(), testing::ElementsAre(database::sql::kFindRule, database::sql::kInsertRule));
  EXPECT_EQ(Param(0, "dvs"), "0012A3B4C5D6");
  EXPECT_EQ(Param(0, "cam"), "#3");
  EXPECT_EQ(Param(0, "evnt"), "0004");  // entry with direction flag 2
  EXPECT_EQ(Param(1, "id").size(), 13u);
  EXPECT_EQ(Param(1, "qly"), "#90");
  EXPECT_EQ(Param(1, "dly"), "#5000");
  EXPECT_EQ(Param(1, "rgt"), "#2");
  EXPECT_EQ(Param(1, "mtl"), "#5");
  EXPECT_THAT(queued_, testing::ElementsAre("update"));
  EXPECT_EQ(db_.closed, 1);
}

TEST_F(RulesEditorTest, ADuplicateIsNotWritten) {
  // Any row returned by kFindRule counts as a duplicate of the submitted rule.
  db_.answers[database::sql::kFindRule] = {{"1630850709123"}};
  EXPECT_EQ(Run(Form("0012A3B4C5D62")).location, "/rules");
  // The insert is skipped and nothing is queued, yet the connection is still closed.
  EXPECT_THAT(Sql(), testing::ElementsAre(database::sql::kFindRule));
  EXPECT_TRUE(queued_.empty());
  EXPECT_EQ(db_.closed, 1);
}

TEST_F(RulesEditorTest, AChangeIdUpdatesAndExcludesItselfFromTheDuplicateTest) {
  // With a change id, the duplicate search is kFindOtherRule bound to that id, and the write
  // updates that same id. Flag 1 on event 1 gives code 0002.
  Run(Form("0012A3B4C5D61", "1630850709123"));
  ASSERT_THAT(Sql(),
              testing::ElementsAre(database::sql::kFindOtherRule, database::sql::kUpdateRule));
  EXPECT_EQ(Param(0, "id"), "1630850709123");
  EXPECT_EQ(Param(1, "id"), "1630850709123");
  EXPECT_EQ(Param(1, "evnt"), "0002");
  EXPECT_THAT(queued_, testing::ElementsAre("update"));
}

TEST_F(RulesEditorTest, RefusedFormsTouchNoDatabase) {
  // A controller with no direction character, event 29, camera 0, and an empty database path are
  // all refused before any connection is opened.
  for (const std::vector<std::string>& form :
       {Form("0012A3B4C5D6"),
        std::vector<std::string>{"dvs=0012A3B4C5D61", "event=29", "cam=1", "s_handle=1"},
        std::vector<std::string>{"dvs=0012A3B4C5D61", "event=1", "cam=0", "s_handle=1"}}) {
    EXPECT_EQ(Run(form).location, "/rules");
  }
  EXPECT_EQ(Run(Form("0012A3B4C5D61"), "").location, "/rules");
  EXPECT_EQ(db_.opened, 0);
  EXPECT_TRUE(queued_.empty());
}

TEST_F(RulesEditorTest, PageReplies) {
  constexpr std::string_view kNotFound = "<p><strong>Правило не найдено</p>";
  // Ids of the wrong length, or on a later line, give the not-found page without opening the
  // database.
  EXPECT_EQ(Run({"editrule=163085070912"}).body, WrapPage(kNotFound));
  EXPECT_EQ(Run({"a=1", "editrule=1630850709123"}).body, WrapPage(kNotFound));
  EXPECT_EQ(db_.opened, 0);
  // A rule that no longer exists.
  EXPECT_EQ(Run({"editrule=1630850709123"}).body, WrapPage(kNotFound));
  EXPECT_EQ(db_.closed, db_.opened);
  // No database yet: the menu line alone.
  EXPECT_EQ(Run({}, "").body, WrapPage(kMenuLine));

  // The cells are in the column order dvs, cam, evnt, qly, dly, mtl, vor, the same order
  // EditedRuleFromRow takes.
  db_.answers[database::sql::kSelectRule] = {{"0012A3B4C5D6", "3", "0002", "90", "0", "0", "1"}};
  WebResponse edit = Run({"editrule=1630850709123"});
  EXPECT_THAT(edit.body, HasSubstr("Редактировать правило:"));
  // Editing a rule also loads the full rule list for the page.
  EXPECT_THAT(Sql(), testing::Contains(database::sql::kSelectRuleList));

  db_.refuse = true;
  // The error page shows the connection's error text HTML-escaped. The form-submit path reports
  // the same failure.
  EXPECT_EQ(
      Run({}).body,
      WrapPage("<p><strong>Ошибка подключения к БД: connection &lt;refused&gt;</strong></p>"));
  EXPECT_THAT(Run(Form("0012A3B4C5D61")).body, HasSubstr("Ошибка подключения к БД"));
}

}  // namespace
}  // namespace kestrin::web
