#include "quarlo-desktop/src/lib/tray_refresh.h"

#include <optional>

#include "quarlo-desktop/src/lib/tray_raster/tray_raster.h"

namespace quarlo::desktop {

void refresh_tray_status(StatusBoard& board, TrayBackend& tray) {
  if (!tray.exists()) return;
  const TrayTheme theme = tray.theme();
  std::optional<StatusKind> apply;
  std::optional<std::string> tooltip;
  board.update_tray([&](TrayStatus& t) {
    if (!t.last_applied_kind || *t.last_applied_kind != t.kind || t.last_applied_theme != theme) apply = t.kind;
    t.last_applied_kind = t.kind;
    t.last_applied_theme = theme;
    std::string text = tray_tooltip(t);
    if (t.cached_tooltip != text) {
      t.cached_tooltip = text;
      tooltip = std::move(text);
    }
  });
  if (!apply && !tooltip) return;
  tray.on_main([&tray, apply, theme, tooltip] {
    if (apply) tray.apply_status_dot(*apply, theme);
    if (tooltip) tray.set_tooltip(*tooltip);
  });
}

}  // namespace quarlo::desktop
