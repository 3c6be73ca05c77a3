/*
 * Serves "/rules". Handle picks delete, save or page by the first marker found in the parameter
 * text. Each branch opens its own connection through the context. Save builds a record from the
 * form with ParseRuleForm and MakeRuleRecord and drops it when the duplicate lookup returns a row.
 * It then updates by change_id or inserts with an id from NewRuleId. Page loads the rule being
 * edited, the controllers and the rule list, closes the connection, then renders. Any change that
 * reaches the database queues "update".
 */
#include "web/rules_editor.h"

#include <memory>
#include <optional>

#include "database/database_statements.h"
#include "util/text.h"
#include "web/page.h"
#include "web/parameters.h"
#include "web/rules_form.h"
#include "web/rules_page.h"

namespace kestrin::web {
namespace {

// Rule ids are 13 characters. Delete and Page reject ids of any other length before touching the
// database.
constexpr size_t kRuleIdLength = 13;
constexpr std::string_view kRuleNotFound = "<p><strong>Правило не найдено</p>";

// Opens a private connection; on failure `error` holds the database's message.
std::unique_ptr<DatabaseConnection> OpenDatabase(const WebContext& context, std::string& error) {
  // The default message is set first so that a missing opener still yields a readable error.
  error = "database layer unavailable";
  if (!context.open_database) return nullptr;
  return context.open_database(error);
}

}  // namespace

std::string DatabaseErrorBody(std::string_view error) {
  // The database message is HTML-escaped before it goes into the page.
  return "<p><strong>Ошибка подключения к БД: " + HtmlEscape(error) + "</strong></p>";
}

WebResponse DatabaseErrorReply(std::string_view error) {
  return WebResponse::Page(DatabaseErrorBody(error));
}

WebResponse RulesEditor::Handle(const std::vector<std::string>& params, std::string_view param_text,
                                const std::string& db_path) const {
  // When both markers are present, the delete wins.
  if (ParamPresent(param_text, "delrule=")) return Delete(params, db_path);
  if (ParamPresent(param_text, "s_handle=")) return Save(params, db_path);
  return Page(params, param_text, db_path);
}

int RulesEditor::MaxBefore() const {
  // Without services, the limit comes from the default VideoOptions.
  return context_.services ? context_.services->facts.video().prebuffer_ms
                           : service::VideoOptions{}.prebuffer_ms;
}

void RulesEditor::QueueUpdate() const {
  if (context_.queue_event) context_.queue_event("update");
}

WebResponse RulesEditor::Delete(const std::vector<std::string>& params,
                                const std::string& db_path) const {
  std::optional<std::string> id = ParamFirstLine(params, "delrule=");
  // A missing or wrong-length id, or no database path, deletes nothing and queues no update, but
  // still redirects.
  if (id && util::CharacterCount(*id) == kRuleIdLength && !db_path.empty()) {
    std::string error;
    std::unique_ptr<DatabaseConnection> db = OpenDatabase(context_, error);
    if (!db) return DatabaseErrorReply(error);
    db->Execute(database::sql::kDeleteRule, {SqlParam{"id", *id}});
    // The update is queued even when the statement matched no row.
    QueueUpdate();
  }
  return WebResponse::Redirect("/rules");
}

WebResponse RulesEditor::Save(const std::vector<std::string>& params,
                              const std::string& db_path) const {
  std::optional<RuleRecord> rule = MakeRuleRecord(ParseRuleForm(params, MaxBefore()));
  // An invalid form or no database path saves nothing and redirects without a message.
  if (!rule || db_path.empty()) return WebResponse::Redirect("/rules");

  std::string error;
  std::unique_ptr<DatabaseConnection> db = OpenDatabase(context_, error);
  if (!db) return DatabaseErrorReply(error);

  std::vector<SqlParam> key = {SqlParam{"dvs", rule->controller},
                               SqlParam{"cam", int64_t{rule->camera}},
                               SqlParam{"evnt", rule->event_code}};
  const bool editing = !rule->change_id.empty();
  std::vector<SqlParam> duplicate_params = key;
  if (editing) duplicate_params.push_back(SqlParam{"id", rule->change_id});
  // Any row returned by the lookup on controller, camera and event code (plus the edited id when
  // editing) counts as a duplicate. The save is then dropped with the same redirect.
  const bool duplicate =
      !db->Query(editing ? database::sql::kFindOtherRule : database::sql::kFindRule,
                 duplicate_params)
           .empty();
  if (duplicate) return WebResponse::Redirect("/rules");

  std::vector<SqlParam> values = key;
  values.push_back(SqlParam{"qly", int64_t{rule->quality}});
  values.push_back(SqlParam{"dly", int64_t{rule->delay}});
  values.push_back(SqlParam{"rgt", int64_t{rule->rgt}});
  values.push_back(SqlParam{"mtl", int64_t{rule->mtl}});
  if (editing) {
    values.push_back(SqlParam{"id", rule->change_id});
    db->Execute(database::sql::kUpdateRule, values);
  } else {
    // A new rule's id is derived from the local time through NewRuleId.
    values.push_back(
        SqlParam{"id", std::to_string(NewRuleId(platform::ToLocalFields(platform::Now())))});
    db->Execute(database::sql::kInsertRule, values);
  }
  QueueUpdate();
  return WebResponse::Redirect("/rules");
}

WebResponse RulesEditor::Page(const std::vector<std::string>& params, std::string_view param_text,
                              const std::string& db_path) const {
  std::optional<std::string> edit_id;
  if (ParamPresent(param_text, "editrule=")) {
    edit_id = ParamFirstLine(params, "editrule=");
    // "editrule=" present but missing or of wrong length gives the not-found page before any
    // database work.
    if (!edit_id || util::CharacterCount(*edit_id) != kRuleIdLength) {
      return WebResponse::Page(kRuleNotFound);
    }
  }
  // With no database path, only the menu line is shown.
  if (db_path.empty()) return WebResponse::Page(kMenuLine);

  std::string error;
  std::unique_ptr<DatabaseConnection> db = OpenDatabase(context_, error);
  if (!db) return DatabaseErrorReply(error);

  std::optional<EditedRule> edit;
  if (edit_id) {
    std::vector<SqlRow> rows = db->Query(database::sql::kSelectRule, {SqlParam{"id", *edit_id}});
    // An id with no matching row gives the same not-found page.
    if (rows.empty()) return WebResponse::Page(kRuleNotFound);
    edit = EditedRuleFromRow(*edit_id, rows.front());
  }
  std::vector<SqlRow> controllers = db->Query(database::sql::kSelectControllers, {});
  std::vector<SqlRow> rules = db->Query(database::sql::kSelectRuleList, {});
  db.reset();  // closes the connection under the database lock
  const service::CameraRange cameras =
      context_.services ? context_.services->facts.cameras() : service::CameraRange{};
  return WebResponse::Page(
      RulesPageBody(edit, controllers, rules, MillisSince1900Now(), MaxBefore(), cameras));
}

}  // namespace kestrin::web
