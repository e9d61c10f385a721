#include "app/device_words.h"

#include "auth/device_store.h"
#include "app/cli_text.h"

namespace quarlo::cli {

std::string_view permission_title(std::string_view key) {
  for (const auto& row : kPermissionCatalogue)
    if (row.key == key) return row.title;
  return {};
}

std::string permissions_block() {
  std::string out = "Permissions:";
  for (const auto& w : kPermissionWords) {
    std::string row = "  " + pad_right(w.word, 15);
    if (role_grants(Role::kOperate, w.key)) {
      row += permission_title(w.key);
    } else {
      row += pad_right(permission_title(w.key), 26) + "(full access only)";
    }
    out += "\n" + row;
  }
  return out;
}

std::string access_levels_block() {
  return "Access levels:\n"
         "  full     everything: start and close sessions, change files, commit\n"
         "  operate  type into sessions, but not start or close them or change files\n"
         "  view     watch only: can't type or change anything";
}

}  // namespace quarlo::cli
