#include "foundation/support_redaction.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "foundation/cloud_link.h"
#include "foundation/home.h"
#include "foundation/secret_store.h"
#include "foundation/token.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

constexpr std::array<std::string_view, 4> kSecretFiles = {
    "cloud-link.json", "device-keys.json", "firebase-admin.json", "push-tokens.json"};

void collect_strings(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_object() || value.is_array()) {
    for (const auto& item : value) collect_strings(item, out);
  }
}

std::optional<std::string> file_text(const std::string& path) {
  auto r = read_file(path);
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

// Characters of a UTF-8 text; bytes when it is not UTF-8.
std::size_t char_count(std::string_view text) {
  auto cps = utf8_code_points(text);
  return cps ? cps->size() : text.size();
}

void append(std::vector<std::string>& to, std::vector<std::string> more) {
  for (auto& t : more) to.push_back(std::move(t));
}

// Where a user name after a home-folder prefix ends.
bool ends_user_name(char32_t c) {
  switch (c) {
    case U' ': case U'"': case U'\'': case U')': case U'/': case U':': case U'\\':
      return true;
    default:
      return is_unicode_space(c);
  }
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    out += with;
    from = at + what.size();
  }
  out.append(text, from, std::string_view::npos);
  return out;
}

}  // namespace

std::vector<std::string> json_string_values(std::string_view document) {
  std::vector<std::string> out;
  auto parsed = nlohmann::json::parse(document, nullptr, false);
  if (!parsed.is_discarded()) collect_strings(parsed, out);
  return out;
}

std::vector<std::string> gather_redaction_texts() {
  std::vector<std::string> texts;
  if (auto token = file_text(admin_token_path())) texts.emplace_back(trim_space(*token));
  for (auto name : kSecretFiles)
    if (auto text = file_text(data_file(name))) append(texts, json_string_values(*text));
  // Secrets that moved from those files into the store, and an admin token
  // given through the environment instead of the file.
  if (auto link = read_secret(kCloudLinkSecret)) append(texts, json_string_values(*link));
  if (auto tunnel = read_secret(kTunnelTokenSecret)) texts.emplace_back(trim_space(*tunnel));
  if (auto env = env_get("QUARLO_TOKEN")) texts.emplace_back(trim_space(*env));
  return texts;
}

std::vector<std::string> order_redaction_list(std::vector<std::string> texts) {
  std::erase_if(texts, [](const std::string& t) { return char_count(t) < kMinRedactedChars; });
  std::stable_sort(texts.begin(), texts.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // Equal texts are of equal length but need not be neighbours: each is
  // kept once.
  std::vector<std::string> out;
  for (auto& t : texts)
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  return out;
}

std::string redact(std::string text, const std::vector<std::string>& ordered) {
  for (const auto& secret : ordered) {
    if (secret.empty()) continue;
    text = replace_all(text, secret, "[redacted:" + std::to_string(char_count(secret)) + "chars]");
  }
  return text;
}

std::string redact_user_folders(std::string text) {
  for (std::string_view prefix : {"/Users/", "/home/", "\\Users\\"}) {
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(prefix, from); at != std::string::npos; at = text.find(prefix, from)) {
      const std::size_t name = at + prefix.size();
      std::size_t end = name;
      while (end < text.size()) {
        std::size_t next = end;
        // A byte that is not UTF-8 belongs to the name.
        auto c = utf8_decode_at(text, next);
        if (c && ends_user_name(*c)) break;
        end = next;
      }
      out.append(text, from, name - from);
      if (end > name) out += "<user>";
      from = end;
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::string redact_home(std::string text, std::string_view home) {
  while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.remove_suffix(1);
  if (home.size() < 2) return text;
  return replace_all(text, home, "~");
}

std::string redact_text(std::string text, std::string_view home, std::vector<std::string> extra) {
  append(extra, gather_redaction_texts());
  text = redact(std::move(text), order_redaction_list(std::move(extra)));
  return redact_home(redact_user_folders(std::move(text)), home);
}

}  // namespace quarlo
