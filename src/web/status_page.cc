/*
 * Builds the status page and the server connection form, and reads their posted fields back.
 * StatusPageBody renders a StatusSnapshot inside one form: the heading, service and session times,
 * archive folder with a free-space hint, overwrite limit, and one block per camera of the
 * snapshot's range, with form_mark in the hidden c_handle field. ParseSettingsForm and
 * ParseServerSettings find each key anywhere in a posted line and take the line with every
 * occurrence of that key removed. ArchiveRefusalNotices turns the refusal reasons of a
 * service::ArchiveChange into texts, which NoticeParagraphs shows in bold above the page.
 */
#include "web/status_page.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/file_system.h"
#include "web/page.h"
#include "web/parameters.h"

namespace kestrin::web {
namespace {

constexpr std::string_view kSeparator = "&nbsp;&nbsp;|&nbsp;&nbsp;";

// A time counts as set only when its local year is 2021 or later.
bool FromYear2021(platform::DateTime t) {
  return platform::ToLocalFields(t).year >= 2021;
}

void AppendCameraBlock(std::string& body, int n, const CameraStatus& camera) {
  body += fmt::format("<tr><th>Камера {}</th></tr>", n);
  body += fmt::format(
      "<tr><td>URL: <input type=\"text\" size=\"80\" name=\"url{0}\" id=\"url{0}\" "
      "value=\"{1}\"><br>",
      n, HtmlEscape(camera.url));
  // Size, connection time, restart and frame counts and the still-frame link appear only for an
  // active camera. An inactive one shows just its URL field.
  if (camera.active) {
    body += fmt::format("Размер: {}x{}{}", camera.v_width, camera.v_height, kSeparator);
    body += fmt::format("Подкл.: {}{}", platform::FormatDateTime(camera.v_starttime), kSeparator);
    body += fmt::format("RST: {}{}", camera.restartcnt, kSeparator);
    body += fmt::format("Кадры: {}/{}<br>", camera.framecnt, camera.saveframe);
    body += fmt::format("<a href=\"/?img={}\" target=\"_blank\">Смотреть стоп-кадр</a>", n);
    // The saved-frame link needs a file name of exactly 26 characters. Its first 12 characters
    // become the dvs parameter and the next 14 the time parameter. A name of any other length
    // gives no link.
    if (camera.lastfilename.size() == 26) {
      body += fmt::format(
          "{}<a href=\"/getsaveframe/?dvs={}&time={}\" target=\"_blank\">Смотреть последний "
          "сохраненый кадр</a>",
          kSeparator, HtmlEscape(camera.lastfilename.substr(0, 12)),
          HtmlEscape(camera.lastfilename.substr(12, 14)));
    }
  }
  body += "</td></tr>";
}

}  // namespace

std::string ServerFormBody(std::string_view server_ip, std::string_view server_login) {
  std::string body = "<form method=\"POST\"><table border=\"0\">";
  body += fmt::format(
      "<tr><td>Сервер IP:</td><td><input type=\"text\" name=\"server_ip\" id=\"server_ip\" "
      "value=\"{}\"></td></tr>",
      HtmlEscape(server_ip));
  body += fmt::format(
      "<tr><td>Логин:</td><td><input type=\"text\" name=\"server_login\" id=\"server_login\" "
      "value=\"{}\"></td></tr>",
      HtmlEscape(server_login));
  // The password field is always sent empty. The stored password never reaches the page.
  body +=
      "<tr><td>Пароль:</td><td><input type=\"password\" name=\"server_pass\" id=\"server_pass\" "
      "value=\"\"></td></tr>";
  body += "<tr><td>&nbsp;</td><td><input type=\"submit\" value=\"Применить\"></td></tr>";
  body += "</form>";
  return body;
}

ServerSettings ParseServerSettings(const std::vector<std::string>& params) {
  ServerSettings settings;
  for (const std::string& line : params) {
    // Each line is tested for all three keys independently, so one line can set several fields. A
    // later line overwrites an earlier value.
    if (line.find("server_ip=") != std::string::npos) settings.ip = RemoveAll(line, "server_ip=");
    if (line.find("server_login=") != std::string::npos) {
      settings.login = RemoveAll(line, "server_login=");
    }
    if (line.find("server_pass=") != std::string::npos) {
      settings.password = RemoveAll(line, "server_pass=");
    }
  }
  return settings;
}

std::optional<FreeSpace> FreeSpaceOf(const std::string& folder) {
  // An empty or relative path returns nothing before the file system is asked.
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  const std::optional<uint64_t> free = platform::FreeBytes(folder);
  if (!free) return std::nullopt;
  std::optional<std::string> place = platform::MountPoint(folder);
  if (!place) return std::nullopt;
  FreeSpace space;
  // Rounded down to whole mebibytes. Example: 3,145,727 free bytes give 2.
  space.megabytes = *free / 1048576;
  space.place = std::move(*place);
  return space;
}

std::string StatusPageBody(const StatusSnapshot& s) {
  std::string body(kMenuLine);
  body += NoticeParagraphs(s.notices);
  body += fmt::format("<h3>Видеосервер {} x64 (VLC: {})", HtmlEscape(s.program_version),
                      HtmlEscape(s.vlc_version));
  if (!s.range.IsDefault()) body += ", камеры " + s.range.Text();
  body += "</h3>";
  body += fmt::format(
      "<form method=\"post\"><table><tr><td>Видеосервер запущен:</td><td>{}</td></tr><tr><td>"
      "Сервер WS запущен:</td><td>",
      platform::FormatDateTime(s.service_started));
  // Both times show "-" until the server has welcomed the service.
  bool session = FromYear2021(s.session_started);
  body += session ? platform::FormatDateTime(s.session_started) : std::string("-");
  body += "</td></tr><tr><td>Последнее событие:</td><td>";
  body += session ? platform::FormatDateTime(s.last_message) : std::string("-");
  body += "</td></tr>";
  body += fmt::format(
      "<tr><td>Путь к фотоархиву:</td><td><input type=\"text\" size=\"60\" id=\"apath\" "
      "name=\"apath\" value=\"{}\">",
      HtmlEscape(s.archive_path));
  // The hint is hidden when the free space is unknown and also when it rounds down to 0 MB.
  if (s.free_space && s.free_space->megabytes > 0) {
    body += fmt::format(
        "<br><span style=\"color:#8b8b8b;font-size:12px;\">{} MB свободно на диске {}</span>",
        s.free_space->megabytes, HtmlEscape(s.free_space->place));
  }
  body += "</td></tr>";
  body += fmt::format(
      "<tr><td>Перезаписывать архив если<br>на диске осталось меньше:</td><td><input "
      "type=\"number\" name=\"rewrite\" id=\"rewrite\" min=\"0\" max=\"1000000\" "
      "value=\"{}\">&nbsp;MB&nbsp;<br><span style=\"color:#8b8b8b;font-size:12px;\">укажите 0 "
      "если хотите отключить перезапись</span></td></tr>",
      s.archive_limit);
  body += "</table></br><table>";
  // Camera block i shows number range.NumberOf(i) with cameras[i]. range.count() must therefore
  // not exceed the array's kCameraCount entries.
  for (int i = 0; i < s.range.count(); ++i) {
    AppendCameraBlock(body, s.range.NumberOf(i), s.cameras[static_cast<size_t>(i)]);
  }
  body += "</table>";
  body += fmt::format("<input type=\"hidden\" name=\"c_handle\" id=\"c_handle\" value=\"{}\">",
                      s.form_mark);
  body += "<p><input type=\"submit\" value=\"Сохранить изменения\"></p></form>";
  return body;
}

SettingsForm ParseSettingsForm(const std::vector<std::string>& params,
                               const service::CameraRange& range) {
  SettingsForm form;
  for (const std::string& line : params) {
    // Keys are tried in order: a line containing "rewrite=" never sets the folder or a URL, and
    // one with "apath=" never sets a URL.
    if (line.find("rewrite=") != std::string::npos) {
      form.limit = RemoveAll(line, "rewrite=");
    } else if (line.find("apath=") != std::string::npos) {
      form.folder = RemoveAll(line, "apath=");
    } else {
      for (int i = 0; i < range.count(); ++i) {
        std::string key = fmt::format("url{}=", range.NumberOf(i));
        if (line.find(key) != std::string::npos) {
          form.urls[static_cast<size_t>(i)] = RemoveAll(line, key);
          // Stops at the first camera key found, so one line sets at most one camera's address.
          break;
        }
      }
    }
  }
  return form;
}

std::string NormalizeArchiveFolder(std::string folder) {
  // Only one trailing slash goes: "/data/" becomes "/data", "/data//" becomes "/data/", and "/"
  // becomes empty.
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string NoticeParagraphs(const std::vector<std::string>& notices) {
  std::string paragraphs;
  for (const std::string& notice : notices) {
    paragraphs += "<p><strong>" + HtmlEscape(notice) + "</strong></p>";
  }
  return paragraphs;
}

std::vector<std::string> ArchiveRefusalNotices(const service::ArchiveChange& change,
                                               const SettingsForm& form) {
  using service::FolderRefusal;
  using service::LimitRefusal;
  std::vector<std::string> notices;
  // Notices quote the folder as it was compared and stored, not as typed.
  const std::string folder = NormalizeArchiveFolder(form.folder);
  const std::string kept_folder = "Путь к фотоархиву не изменен: ";
  switch (change.folder_refusal) {
    case FolderRefusal::kNone:
      break;
    case FolderRefusal::kNotAbsolute:
      notices.push_back(kept_folder + "«" + folder +
                        "» — не полный путь, укажите путь от корня, начиная с /");
      break;
    case FolderRefusal::kClimbs:
      notices.push_back(kept_folder + "путь «" + folder + "» не должен содержать «..»");
      break;
    case FolderRefusal::kNoFolder:
      notices.push_back(kept_folder + "папка «" + folder + "» не найдена");
      break;
    case FolderRefusal::kNotWritable: {
      const int error = change.write_error;
      // Common errno values get a plain reason. Any other value falls back to the system's
      // strerror text.
      std::string reason = error == EACCES || error == EPERM ? "нет прав на запись"
                           : error == EROFS ? "диск только для чтения"
                           : error == ENOENT ? "файловая система не позволяет создать файл"
                           : error == ENOSPC || error == EDQUOT ? "на диске нет места"
                                                                : std::string(std::strerror(error));
      notices.push_back(kept_folder + "в папку «" + folder + "» нельзя записать файл (" + reason +
                        ")");
      break;
    }
    case FolderRefusal::kDiskBelowLimit:
      // The text depends on whether the new folder's disk size is known. Either way it names the
      // limit in force, which blocks the change.
      if (change.folder_disk_mb) {
        notices.push_back(fmt::format(
            "{}диск папки «{}» ({} MB) не больше предела перезаписи {} MB; сначала уменьшите "
            "предел",
            kept_folder, folder, *change.folder_disk_mb, change.limit_in_force));
      } else {
        notices.push_back(
            fmt::format("{}размер диска папки «{}» неизвестен, а предел перезаписи {} MB; сначала "
                        "установите предел 0",
                        kept_folder, folder, change.limit_in_force));
      }
      break;
  }

  const std::string kept_limit = "Предел перезаписи архива не изменен: ";
  // The limit must be below the archive disk's size, so a 500 MB disk gives "from 0 to 499". An
  // unknown or zero size states no upper bound.
  const std::string range =
      change.archive_disk_mb && *change.archive_disk_mb > 0
          ? fmt::format("укажите целое число MB от 0 до {}", *change.archive_disk_mb - 1)
          : std::string("укажите целое число MB");
  switch (change.limit_refusal) {
    case LimitRefusal::kNone:
      break;
    case LimitRefusal::kNotWholeNumber:
      notices.push_back(kept_limit + "«" + form.limit + "» — не целое число; " + range +
                        " (0 отключает перезапись)");
      break;
    case LimitRefusal::kDiskUnknown:
      notices.push_back(kept_limit + "размер диска фотоархива неизвестен; укажите 0 или " +
                        "сначала путь к существующей папке");
      break;
    case LimitRefusal::kNotBelowDisk:
      notices.push_back(fmt::format(
          "{}{} MB не меньше размера диска фотоархива ({} MB); {} (0 отключает перезапись)",
          kept_limit, form.limit, change.archive_disk_mb.value_or(0), range));
      break;
  }
  return notices;
}

}  // namespace kestrin::web
