#include "platform/platform_uuid.h"

#include "lib/files.h"
#include "lib/utf8.h"

namespace quarlo {

std::optional<std::string> usable_platform_uuid(std::string_view text) {
  auto t = trim_space(text);
  if (t.size() < 8 || t == "uninitialized") return std::nullopt;
  if (t.find_first_not_of("0-") == std::string_view::npos) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> platform_uuid_from_files(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    auto content = read_file(p);
    if (!content || !*content) continue;
    if (auto id = usable_platform_uuid(**content)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> platform_uuid() {
  // A function-local static is initialised once even when threads race.
  static const std::optional<std::string> cached =
      platform_uuid_from_files({"/etc/machine-id", "/var/lib/dbus/machine-id"});
  return cached;
}

}  // namespace quarlo
