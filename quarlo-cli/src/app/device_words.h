// The words the device commands take for permissions, and the two blocks
// that explain permissions and access levels (in the help of `device role`,
// `allow` and `deny`, and after a word that is not one).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quarlo::cli {

struct PermissionWord {
  std::string_view word;
  std::string_view key;  // the permission flag's JSON key
};

// Every permission with a word, in the order the commands list them.
// `canReadHistory` has none: the log is read on this computer.
inline constexpr std::array<PermissionWord, 7> kPermissionWords = {{
    {"start", "canCreate"},
    {"edit", "canWriteFiles"},
    {"screen", "canCapture"},
    {"close", "canKill"},
    {"preview", "canPreview"},
    {"files", "canBrowseFiles"},
    {"notifications", "canPush"},
}};

// The catalogue title of a permission key; empty for an unknown key.
std::string_view permission_title(std::string_view key);

// "Permissions:" and one row per word: two blanks, the word padded to 15,
// the title padded to 26 and "(full access only)" where an operate device
// does not get it by default; no trailing blanks. No final line break.
std::string permissions_block();

// "Access levels:" and the three levels explained. No final line break.
std::string access_levels_block();

}  // namespace quarlo::cli
