/*
 * Runs the start-up steps: loading the database client library from the home folder, choosing the
 * archive folder, and reading the connection and archive settings into the service state.
 * ReadSettings resolves the archive folder and writes a fallback back to the settings file. It
 * warns when the archive limit is not below the disk size, and deciphers the stored password with
 * the facts' cipher key, so that key must be set before it runs.
 */
#include "service/startup.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "service/archive_settings.h"
#include "service/library_check.h"
#include "service/password_cipher.h"

namespace kestrin::service {
namespace fs = std::filesystem;

bool LoadDatabaseClient(const fs::path& home, ServiceLog& log, platform::SharedLibrary& library) {
  std::string path = (home / kDatabaseClientLibrary).string();
  std::error_code ec;
  // The error_code form makes a filesystem error count as a missing file instead of throwing.
  if (!fs::exists(path, ec)) {
    log.MainLog("ОШИБКА: Библиотека libfbclient.so.2 не найдена.");
    return false;
  }
  // The file's architecture is checked before any attempt to load it.
  if (LibraryArchitecture(path) != "64-bit") {
    log.MainLog("ОШИБКА: Требуется 64-разрядная библиотека libfbclient.so.2");
    return false;
  }
  if (!library.Open(path, true)) {
    // A 64-bit file that is no loadable library gives the same answer as a
    // library of the wrong kind.
    log.MainLog("ОШИБКА: Требуется 64-разрядная библиотека libfbclient.so.2");
    return false;
  }
  return true;
}

ArchiveResolution ResolveArchiveFolder(const std::string& configured, const std::string& home) {
  ArchiveResolution result;
  std::error_code ec;
  std::string path = configured;
  if (!path.empty()) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    // A relative folder would depend on the working folder of the process.
    if (path.empty() || path.front() != '/' || !fs::is_directory(path, ec)) path.clear();
  }
  if (path.empty()) {
    std::string fallback = (fs::path(home) / "images").string();
    // Only the last folder level is created, and errors go to ec; the check below decides the
    // outcome.
    if (!fs::is_directory(fallback, ec)) fs::create_directory(fallback, ec);
    if (fs::is_directory(fallback, ec)) {
      path = fallback;
      // write_back is set only when the fallback exists; when neither folder is usable, the path
      // is empty and nothing is written back.
      result.write_back = true;
    }
  }
  result.path = path;
  return result;
}

void ReadSettings(ServiceState& state) {
  SettingsFile& settings = state.settings();
  std::string login = settings.Read("connect", "login", "");
  std::string server = settings.Read("connect", "server", "127.0.0.1");
  std::string pass = settings.Read("connect", "pass", "");
  state.archive().SetNameFormat(settings.ReadInt("main", "nameformat", 0));
  state.archive().SetLimit(settings.ReadInt("main", "archlimit", 0));
  ArchiveResolution archive =
      ResolveArchiveFolder(settings.Read("main", "arch", ""), state.config().home.string());
  state.archive().SetPath(archive.path);
  // A failing write throws SettingsWriteError out of ReadSettings before the credentials below are
  // set.
  if (archive.write_back) settings.Write("main", "arch", archive.path);
  const int32_t limit = state.archive().Limit();
  const std::optional<int64_t> disk = DiskSizeMb(archive.path);
  // Example: limit 500000 MB on a 400000 MB disk is logged. A limit of 0, an empty path or an
  // unknown disk size skips the check.
  if (limit > 0 && !archive.path.empty() && disk && limit >= *disk) {
    state.log().MainLog(fmt::format(
        "ОШИБКА: Предел перезаписи архива {} MB не меньше размера диска {} MB, архив не "
        "перезаписывается",
        limit, *disk));
  }

  // An empty password is passed on as empty, without deciphering.
  if (!pass.empty()) pass = DecipherDigest(pass, state.facts().sekey());
  state.session().SetCredentials(server, login, pass);
}

}  // namespace kestrin::service
