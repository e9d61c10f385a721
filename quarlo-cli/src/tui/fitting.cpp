#include "tui/fitting.h"

#include <algorithm>

#include "lib/char_width.h"
#include "lib/utf8.h"

namespace quarlo::cli::tui {

std::string shorten_path(std::string_view path, const std::optional<std::string>& home,
                         std::size_t columns) {
  std::string text(path);
  if (home && !home->empty() && *home != "/" && path.substr(0, home->size()) == *home &&
      (path.size() == home->size() || path[home->size()] == '/'))
    text = "~" + std::string(path.substr(home->size()));
  if (text_width(text) <= columns) return text;

  std::string_view prefix;
  if (text.starts_with("~/")) prefix = "~/";
  else if (text.starts_with("/")) prefix = "/";
  const std::string_view rest = std::string_view(text).substr(prefix.size());
  const auto slash = rest.rfind('/');
  if (slash == std::string_view::npos) return fit_width_middle(text, columns);
  const std::string_view last = rest.substr(slash + 1);
  std::string candidate = std::string(prefix) + "…/" + std::string(last);
  if (text_width(candidate) <= columns) return candidate;
  return fit_width_middle(last, columns);
}

std::vector<std::string> wrap_words(std::string_view text, std::size_t columns) {
  std::vector<std::string> rows;
  std::string row;
  std::size_t row_w = 0;
  for (const auto& word : split_white_space(text)) {
    const std::size_t w = text_width(word);
    if (!row.empty() && row_w + 1 + w <= columns) {
      row += ' ';
      row += word;
      row_w += 1 + w;
      continue;
    }
    if (!row.empty()) rows.push_back(std::move(row));
    row = word;
    row_w = w;
  }
  if (!row.empty()) rows.push_back(std::move(row));
  return rows;
}

std::vector<std::string> wrap_at_spaces(std::string_view text, std::size_t columns) {
  columns = std::max<std::size_t>(columns, 1);
  // Character boundaries and widths, marks joined to their base.
  struct Char {
    std::size_t begin, end;
    std::size_t width;
    bool space;
  };
  std::vector<Char> chars;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t begin = i;
    auto cp = utf8_decode_at(text, i);
    const int w = cp ? char_width(*cp) : 1;
    if (w == 0 && !chars.empty()) {
      chars.back().end = i;
      continue;
    }
    chars.push_back({begin, i, static_cast<std::size_t>(w), cp && *cp == U' '});
  }
  auto piece = [&](std::size_t from, std::size_t to) {
    return from >= to ? std::string() : utf8_lossy(text.substr(chars[from].begin, chars[to - 1].end - chars[from].begin));
  };

  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t rest_w = 0;
    for (std::size_t k = start; k < chars.size(); ++k) rest_w += chars[k].width;
    if (rest_w <= columns) break;
    // The characters that fit (at least one, so every piece moves on).
    std::size_t fit = start, used = 0;
    while (fit < chars.size() && (fit == start || used + chars[fit].width <= columns))
      used += chars[fit++].width;
    // The last space among them and the one after, not the first.
    std::size_t space = 0;
    for (std::size_t k = std::min(fit, chars.size() - 1); k > start; --k)
      if (chars[k].space) {
        space = k;
        break;
      }
    if (space) {
      pieces.push_back(piece(start, space));
      start = space + 1;
    } else {
      pieces.push_back(piece(start, fit));
      start = fit;
    }
  }
  pieces.push_back(piece(start, chars.size()));
  return pieces;
}

std::string chosen_summary(const std::optional<std::vector<std::string>>& entries,
                           std::string_view none_text) {
  if (!entries) return std::string(none_text);
  if (entries->empty()) return "none";
  if (entries->size() == 1) return (*entries)[0];
  if (entries->size() == 2) return (*entries)[0] + ", " + (*entries)[1];
  return std::to_string(entries->size()) + " chosen";
}

std::size_t wrapped_height(const Text& lines, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  std::size_t rows = 0;
  for (const auto& line : lines)
    rows += std::max<std::size_t>(wrap_words(line.plain(), width).size(), 1);
  return rows;
}

std::vector<Line> wrap_line_words(const Line& line, std::size_t columns) {
  columns = std::max<std::size_t>(columns, 1);
  if (line.width() <= columns) return {line};
  // The words as split_white_space finds them, each with its spans.
  struct Word {
    std::vector<Span> spans;
    std::size_t width = 0;
  };
  std::vector<Word> words;
  bool in_word = false;
  for (const auto& span : line.spans) {
    const std::string text = utf8_lossy(span.text);
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t begin = i;
      const auto cp = utf8_decode_at(text, i);
      if (cp && is_unicode_space(*cp)) {
        in_word = false;
        continue;
      }
      if (!in_word) words.emplace_back();
      in_word = true;
      Word& w = words.back();
      if (w.spans.empty() || w.spans.back().style != span.style)
        w.spans.push_back({std::string(), span.style});
      w.spans.back().text.append(text, begin, i - begin);
      w.width += cp ? static_cast<std::size_t>(std::max(char_width(*cp), 0)) : 1;
    }
  }

  std::vector<Line> rows;
  Line row;
  row.align = line.align;
  std::size_t row_w = 0;
  bool row_has_words = false;
  for (const auto& word : words) {
    if (row_has_words && row_w + 1 + word.width > columns) {
      rows.push_back(std::move(row));
      row = Line();
      row.align = line.align;
      row_w = 0;
      row_has_words = false;
    }
    if (row_has_words) {
      row.add(" ");
      ++row_w;
    }
    for (const auto& s : word.spans) row.spans.push_back(s);
    row_w += word.width;
    row_has_words = true;
  }
  if (row_has_words || rows.empty()) rows.push_back(std::move(row));
  return rows;
}

std::string locked_suffix(const std::vector<std::string>& locked, std::string_view key) {
  return std::find(locked.begin(), locked.end(), key) != locked.end()
             ? " · set by your administrator"
             : "";
}

std::string pad_to(std::string_view text, std::size_t columns) {
  std::string out(text);
  const std::size_t w = text_width(text);
  if (w < columns) out.append(columns - w, ' ');
  return out;
}

}  // namespace quarlo::cli::tui
