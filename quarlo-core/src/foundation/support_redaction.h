// The texts a support report must never show: every secret the data folder
// and the secret store hold, so the user can paste the report anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

// Texts of fewer characters are too likely to be ordinary words.
inline constexpr std::size_t kMinRedactedChars = 12;

// Every JSON string value of a document, at any depth (keys are not
// taken); nothing when it is not JSON.
std::vector<std::string> json_string_values(std::string_view document);

// The admin token file (trimmed) and QUARLO_TOKEN when set; the string
// values of cloud-link.json, device-keys.json, firebase-admin.json and
// push-tokens.json; the stored cloud link's values and the tunnel token.
// Only reads: what cannot be read adds nothing.
std::vector<std::string> gather_redaction_texts();

// Short texts dropped, longest first in bytes (equal lengths keep their
// order), a text equal to the one before it dropped.
std::vector<std::string> order_redaction_list(std::vector<std::string> texts);

// Each occurrence of each text, in list order, becomes "[redacted:<n>chars]".
std::string redact(std::string text, const std::vector<std::string>& ordered);

// The user name after each "/Users/", "/home/" and "\Users\" (up to a
// space, a quote, ")", "/", ":", a backslash or other Unicode white space)
// becomes "<user>"; prefixes in that order, each over the whole text.
std::string redact_user_folders(std::string text);

// Every occurrence of the home folder (without trailing "/" and "\")
// becomes "~"; nothing is replaced for a home shorter than 2 bytes.
std::string redact_home(std::string text, std::string_view home);

// What leaves the computer: the stored values (`gather_redaction_texts`
// and `extra`), then the user folders, then the home folder.
std::string redact_text(std::string text, std::string_view home,
                        std::vector<std::string> extra = {});

}  // namespace quarlo
