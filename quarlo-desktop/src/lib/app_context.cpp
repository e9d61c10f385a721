#include "quarlo-desktop/src/lib/app_context.h"

#include <algorithm>

#include "cloud/update_key.h"
#include "quarlo-desktop/src/lib/identity.h"

namespace quarlo::desktop {
namespace {

PermissionSet page_permissions() {
  PermissionSet p;
  p.grants = {
      {"app", {"version", "name", "shell_version", "identifier", "bundle_type",
               "supports_multiple_windows", "listen", "unlisten"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"window", {"show", "hide", "set_focus", "start_dragging", "toggle_maximize", "title", "theme",
                  "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
                  "cursor_position", "current_monitor", "primary_monitor", "available_monitors",
                  "monitor_from_point", "get_all_windows", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                  "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
                  "activity_name", "scene_identifier"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                "is_absolute"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                "create_default", "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                "set_as_help_menu_for_nsapp", "text", "set_text", "is_enabled", "set_enabled",
                "set_accelerator", "is_checked", "set_checked", "set_icon"}},
      {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
      {"resources", {"close"}},
      {"dialog", {"open"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"process", {"restart"}},
      {"updater", {"download_and_install"}},
  };
  p.opener_schemes = {"http", "https", "mailto", "tel"};
  return p;
}

}  // namespace

bool is_page_url(std::string_view url) {
  return url.size() >= kPageUrl.size() && url.substr(0, kPageUrl.size()) == kPageUrl;
}

bool PermissionSet::permits(std::string_view window_label, std::string_view page_url,
                            std::string_view facility, std::string_view operation) const {
  if (window_label != window || !is_page_url(page_url)) return false;
  for (const auto& g : grants)
    if (g.facility == facility)
      return std::find(g.operations.begin(), g.operations.end(), operation) != g.operations.end();
  return false;
}

AppContext build_app_context() {
  AppContext c;
  c.product_name = kProductName;
  c.identifier = kIdentifier;
  c.version = kDesktopVersion;
#ifdef QUARLO_DESKTOP_DEVTOOLS
  c.window.developer_extras = true;
#endif
  c.content_security_policy = kContentSecurityPolicy;
  c.assets = page_assets();
  // The window icon is the page's logo.
  for (const auto& a : c.assets)
    if (a.path == "/logo.png")
      if (auto png = asset_bytes(a)) c.window_icon = std::move(*png);
  c.permissions = page_permissions();
  c.updater.public_key = kBuiltInUpdateKey;
  return c;
}

}  // namespace quarlo::desktop
