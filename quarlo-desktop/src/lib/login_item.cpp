#include "quarlo-desktop/src/lib/login_item.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/install_layout.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/utf8.h"
#include "quarlo-desktop/src/lib/desktop_paths.h"

namespace quarlo::desktop {

Result<std::string> autostart_exec_value(std::string_view program) {
  const std::string text = utf8_lossy(program);
  std::string quoted = "\"";
  for (char c : text) {
    // A line break would end the key; the other controls have no place in a path.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(std::string(kChangeNotAllowed));
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '%')
      value += "%%";
    else
      value += c;
  }
  return value;
}

std::string login_item_path(const std::string& home) {
  return path_join(path_join(xdg_config_base(home), "autostart"), std::string(kLoginItemLabel) + ".desktop");
}

Result<std::string> login_item_program() {
  if (auto appimage = env_get_nonempty("APPIMAGE")) return *appimage;
  if (auto exe = own_executable_path()) return *exe;
  return fail(std::string(kChangeNotAllowed));
}

Result<std::string> login_item_text(std::string_view program) {
  auto exec = autostart_exec_value(program);
  if (!exec) return fail(std::move(exec).error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quarlo\n"
         "Comment=Start Quarlo when you log in\n"
         "Exec=" +
         *exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status write_login_item(const std::string& path, const std::string& program, bool on) {
  if (!on) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return fail(std::string(kChangeNotAllowed));
  }
  auto text = login_item_text(program);
  if (!text) return fail(std::move(text).error());
  if (!make_dirs(parent_path(path), 0755)) return fail(std::string(kChangeNotAllowed));
  if (!write_file_atomic(path, *text, 0644)) return fail(std::string(kChangeNotAllowed));
  return {};
}

bool login_item_enabled(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void refresh_login_item(const std::optional<std::string>& home) {
  if (!home) return;
  const std::string path = login_item_path(*home);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  auto program = login_item_program();
  if (!program) return;
  (void)write_login_item(path, *program, true);
}

}  // namespace quarlo::desktop
