#include "quarlo-desktop/src/tray/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "lib/files.h"
#include "quarlo-desktop/src/lib/desktop_paths.h"
#include "quarlo-desktop/src/lib/tray_raster/tray_raster.h"
#include "quarlo-desktop/src/lib/tray_refresh.h"
#include "quarlo-desktop/src/shell/app.h"
#include "quarlo-desktop/src/shell/main_thread.h"
#include "quarlo-desktop/src/shell/menu_events.h"

namespace quarlo::desktop {
namespace {

// How long a refresh from another thread waits for the main thread; past
// it the change still runs, later.
constexpr std::chrono::seconds kMainThreadLimit{5};

struct Tray {
  GtkApplication* app = nullptr;
  GtkMenu* menu = nullptr;
  GtkWidget* show_item = nullptr;
  AppIndicator* indicator = nullptr;
  std::optional<std::string> icon_dir;  // set once the folder is ready
  std::string icon_name;                // the one set, empty for none
  std::atomic<bool> exists{false};
  std::atomic<TrayTheme> theme{TrayTheme::kLight};
};

Tray& tray() {
  static auto* t = new Tray;
  return *t;
}

TrayTheme current_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return TrayTheme::kLight;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  const bool dark = prefer_dark || g_str_has_suffix(name ? name : "", "-dark");
  g_free(name);
  return dark ? TrayTheme::kDark : TrayTheme::kLight;
}

void on_theme_change(GObject*, GParamSpec*, gpointer) {
  tray().theme = current_theme();
  refresh_tray_status(tray().app);
}

// The folder, ours alone: made 0700 when missing; one that is not a real
// folder of this user is not used.
Result<std::string> ready_icon_dir() {
  auto dir = tray_icon_dir();
  if (!dir) return fail("no folder for the tray icon");
  if (auto s = make_dirs(*dir, 0700); !s) return fail(s.error());
  struct stat st {};
  if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail("the tray icon folder is not ours: " + *dir);
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir->c_str(), 0700) != 0)
    return fail("cannot restrict the tray icon folder: " + *dir);
  // The indicator compares the folder with the icon theme's search path
  // resolved; so is it given.
  return canonical_path(*dir).value_or(*dir);
}

// The folder on the default icon theme's search path. Without it, the
// indicator's own stand-in for a missing tray host reads past the end of
// that path whenever it redraws (a fault of the library).
void put_on_icon_search_path(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** path = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(theme, &path, &n);
  bool found = false;
  for (gint i = 0; i < n && !found; ++i) found = g_strcmp0(path[i], dir.c_str()) == 0;
  g_strfreev(path);
  if (!found) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

void set_icon_folder(AppIndicator* indicator, const std::string& dir) {
  put_on_icon_search_path(dir);
  if (const char* now = app_indicator_get_icon_theme_path(indicator); !now || dir != now)
    app_indicator_set_icon_theme_path(indicator, dir.c_str());
}

// The icon file for the kind and theme, rewritten each time it is applied.
bool write_icon(StatusKind kind, TrayTheme theme) {
  Tray& t = tray();
  if (!t.icon_dir) {
    auto dir = ready_icon_dir();
    if (!dir) return false;
    t.icon_dir = *dir;
  }
  auto png = encode_tray_png(tray_icon_raster(kind, theme));
  if (!png) return false;
  return bool(write_file_atomic(path_join(*t.icon_dir, tray_icon_file_name(kind, theme)), *png, 0600));
}

class IndicatorBackend final : public TrayBackend {
 public:
  bool exists() override { return tray().exists.load(); }
  TrayTheme theme() override { return tray().theme.load(); }
  void on_main(std::function<void()> work) override { run_on_main_and_wait(std::move(work), kMainThreadLimit); }
  void apply_status_dot(StatusKind kind, TrayTheme theme) override { desktop::apply_status_dot(kind, theme); }
  void set_tooltip(const std::string& text) override {
    Tray& t = tray();
    if (!t.indicator) return;
    app_indicator_set_title(t.indicator, text.c_str());
    if (!t.icon_name.empty()) app_indicator_set_icon_full(t.indicator, t.icon_name.c_str(), text.c_str());
  }
};

void on_menu_item(GtkMenuItem*, gpointer id) {
  deliver_menu_event(tray().app, static_cast<const char*>(id));
}

GtkWidget* menu_item(GtkMenuShell* menu, const char* id, const char* title) {
  GtkWidget* item = gtk_menu_item_new_with_label(title);
  gtk_widget_set_name(item, id);
  // The id is a literal: it outlives the item.
  g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), const_cast<char*>(id));
  gtk_menu_shell_append(menu, item);
  return item;
}

void on_quit_accelerator(GSimpleAction*, GVariant*, gpointer app) {
  deliver_menu_event(static_cast<GtkApplication*>(app), "quit");
}

void on_close_accelerator(GSimpleAction*, GVariant*, gpointer app) {
  if (GtkWindow* window = find_main_window(static_cast<GtkApplication*>(app))) gtk_window_close(window);
}

}  // namespace

TrayBackend& tray_backend() {
  static auto* backend = new IndicatorBackend;
  return *backend;
}

Status install_window_accelerators(GtkApplication* app) {
  const GActionEntry entries[] = {
      {"quit", on_quit_accelerator, nullptr, nullptr, nullptr, {}},
      {"close-window", on_close_accelerator, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app), entries, G_N_ELEMENTS(entries), app);
  const char* quit[] = {"<Primary>q", nullptr};
  const char* close[] = {"<Primary>w", nullptr};
  gtk_application_set_accels_for_action(app, "app.quit", quit);
  gtk_application_set_accels_for_action(app, "app.close-window", close);
  return {};
}

Status build_tray_menu(GtkApplication* app) {
  Tray& t = tray();
  if (t.menu) return {};
  t.app = app;
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return fail("cannot create the tray menu");
  GtkMenuShell* shell = GTK_MENU_SHELL(menu);
  t.show_item = menu_item(shell, "show", "Open Quarlo");
  gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
  menu_item(shell, "restart", "Restart");
  menu_item(shell, "quit", "Quit");
  gtk_widget_show_all(menu);
  t.menu = GTK_MENU(g_object_ref_sink(menu));
  return {};
}

bool prepare_tray_icon() {
  tray().theme = current_theme();
  return write_icon(StatusKind::kConnecting, tray().theme.load());
}

Status create_tray_item(GtkApplication* app, bool with_icon) {
  Tray& t = tray();
  if (!t.menu) return fail("the tray menu is not built");
  t.app = app;
  const std::string icon = with_icon ? tray_icon_name(StatusKind::kConnecting, t.theme.load()) : std::string();
  const std::string title = tray_tooltip(TrayStatus{});
  AppIndicator* indicator = app_indicator_new("main-tray", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return fail("cannot create the tray item");
  if (t.icon_dir) set_icon_folder(indicator, *t.icon_dir);
  if (with_icon) app_indicator_set_icon_full(indicator, icon.c_str(), title.c_str());
  app_indicator_set_title(indicator, title.c_str());
  app_indicator_set_menu(indicator, t.menu);
  app_indicator_set_secondary_activate_target(indicator, t.show_item);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  t.indicator = indicator;
  t.icon_name = icon;
  add_menu_handler(on_tray_menu_event);
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_change), nullptr);
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme_change), nullptr);
  }
  t.exists = true;
  return {};
}

void apply_status_dot(StatusKind kind, TrayTheme theme) {
  Tray& t = tray();
  if (!t.indicator || !write_icon(kind, theme)) return;
  set_icon_folder(t.indicator, *t.icon_dir);
  t.icon_name = tray_icon_name(kind, theme);
  const char* title = app_indicator_get_title(t.indicator);
  app_indicator_set_icon_full(t.indicator, t.icon_name.c_str(), title ? title : "");
}

void refresh_tray_status(GtkApplication*) { refresh_tray_status(status_board(), tray_backend()); }

GtkMenu* tray_menu() { return tray().menu; }
std::string tray_icon_name_set() { return tray().icon_name; }
std::string tray_icon_folder() { return tray().icon_dir.value_or(""); }
std::string tray_title() {
  const char* title = tray().indicator ? app_indicator_get_title(tray().indicator) : nullptr;
  return title ? title : "";
}

}  // namespace quarlo::desktop
