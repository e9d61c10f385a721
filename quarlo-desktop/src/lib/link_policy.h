// Where the window may go, and which links leave it for the system's
// default handler.
//
// The window only ever shows the program's own page: its main frame never
// leaves `quarlo://app/`. A click the page has not handled itself, made
// with the primary button and without Meta or Alt, on a link that targets
// a new window (`_blank`) or is made with Ctrl or Shift, is handed to the
// opener when its scheme is http, https, mailto or tel. Every other
// navigation away from the page is dropped, so no page of another origin
// ever runs with the bridge. Pure functions; any thread.
#pragma once

#include <string_view>

namespace quarlo::desktop {

// The scheme of an absolute URL in lower case; empty when there is none.
std::string_view url_scheme(std::string_view url, char (&buf)[16]);

// http, https, mailto or tel, with no control character or space anywhere
// (the text is handed to another program as it is).
bool opener_allows(std::string_view url);

struct NavigationRequest {
  std::string_view url;
  bool new_window = false;   // a target of `_blank` or window.open
  bool link_click = false;   // the user clicked a link
  unsigned mouse_button = 0; // 1 primary, 2 middle, 3 secondary, 0 none
  bool ctrl = false, shift = false, alt = false, meta = false;
};

enum class NavigationVerdict {
  kLoad,          // a page of our own origin, in the window
  kOpenExternal,  // handed to the opener
  kDrop,          // nothing happens
};

NavigationVerdict decide_navigation(const NavigationRequest& r);

}  // namespace quarlo::desktop
