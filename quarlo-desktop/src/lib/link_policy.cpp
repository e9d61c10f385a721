#include "quarlo-desktop/src/lib/link_policy.h"

#include "quarlo-desktop/src/lib/app_context.h"

namespace quarlo::desktop {

std::string_view url_scheme(std::string_view url, char (&buf)[16]) {
  std::size_t i = 0;
  for (; i < url.size() && url[i] != ':'; ++i) {
    char c = url[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool rest = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (i >= sizeof buf || !(alpha || (i > 0 && rest))) return {};
    buf[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (i == 0 || i == url.size()) return {};
  return {buf, i};
}

bool opener_allows(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  char buf[16];
  auto scheme = url_scheme(url, buf);
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

NavigationVerdict decide_navigation(const NavigationRequest& r) {
  if (is_page_url(r.url)) {
    // One window: a page link that asks for a new one stays where it is.
    return r.new_window ? NavigationVerdict::kDrop : NavigationVerdict::kLoad;
  }
  // Never load another origin; only a click may hand the link on.
  if (!r.link_click || r.mouse_button != 1 || r.alt || r.meta) return NavigationVerdict::kDrop;
  if (!(r.new_window || r.ctrl || r.shift)) return NavigationVerdict::kDrop;
  return opener_allows(r.url) ? NavigationVerdict::kOpenExternal : NavigationVerdict::kDrop;
}

}  // namespace quarlo::desktop
