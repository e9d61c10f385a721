#include "quarlo-desktop/src/shell/window_state_keeper.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <optional>
#include <string>

#include "lib/log.h"
#include "quarlo-desktop/src/lib/desktop_paths.h"
#include "quarlo-desktop/src/lib/window_state.h"
#include "quarlo-desktop/src/shell/main_window.h"

namespace quarlo::desktop {
namespace {

constexpr guint kSaveDelayMs = 500;
constexpr const char* kKeeperKey = "quarlo-window-state";

struct Keeper {
  std::string path;
  WindowState state;
  bool dirty = false;
  guint timer = 0;
  bool failed_once = false;
};

Keeper* keeper_of(GtkWindow* window) {
  return static_cast<Keeper*>(g_object_get_data(G_OBJECT(window), kKeeperKey));
}

void write_now(Keeper* k) {
  if (k->timer) {
    g_source_remove(k->timer);
    k->timer = 0;
  }
  if (!k->dirty) return;
  k->dirty = false;
  if (auto saved = save_window_state(k->path, k->state); !saved && !k->failed_once) {
    k->failed_once = true;  // one line, not one per move
    log_err("window state: cannot save " + k->path + ": " + saved.error());
  }
}

void changed(Keeper* k) {
  k->dirty = true;
  if (k->timer) g_source_remove(k->timer);
  k->timer = g_timeout_add(kSaveDelayMs, [](gpointer data) -> gboolean {
    auto* k = static_cast<Keeper*>(data);
    k->timer = 0;
    write_now(k);
    return G_SOURCE_REMOVE;
  }, k);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* k = static_cast<Keeper*>(data);
  // The size and place to come back to are the window's normal ones.
  if (k->state.maximized || k->state.fullscreen) return FALSE;
  GtkWindow* window = GTK_WINDOW(widget);
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  std::optional<int> x, y;
  if (window_positions_known()) {
    int px = 0, py = 0;
    gtk_window_get_position(window, &px, &py);
    x = px;
    y = py;
  }
  if (w != k->state.width || h != k->state.height || x != k->state.x || y != k->state.y) {
    k->state.width = w;
    k->state.height = h;
    k->state.x = x;
    k->state.y = y;
    changed(k);
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* k = static_cast<Keeper*>(data);
  const bool maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  const bool fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  if (maximized != k->state.maximized || fullscreen != k->state.fullscreen) {
    k->state.maximized = maximized;
    k->state.fullscreen = fullscreen;
    changed(k);
  }
  return FALSE;
}

void on_visibility(GtkWidget* widget, gpointer data) {
  auto* k = static_cast<Keeper*>(data);
  const bool visible = gtk_widget_get_visible(widget);
  if (visible != k->state.visible) {
    k->state.visible = visible;
    changed(k);
  }
}

void on_decorated(GObject* object, GParamSpec*, gpointer data) {
  auto* k = static_cast<Keeper*>(data);
  const bool decorated = gtk_window_get_decorated(GTK_WINDOW(object));
  if (decorated != k->state.decorated) {
    k->state.decorated = decorated;
    changed(k);
  }
}

void on_destroy(GtkWidget*, gpointer data) { write_now(static_cast<Keeper*>(data)); }

}  // namespace

void keep_window_state(GtkWindow* window, const WindowConfig& config) {
  auto paths = desktop_paths();
  if (!paths) return;  // no home folder: nothing is kept
  auto* k = new Keeper;
  k->path = window_state_path(*paths);
  k->state.width = config.width;
  k->state.height = config.height;
  k->state.visible = false;
  k->state.decorated = config.decorations;
  if (auto saved = load_window_state(k->path)) {
    WindowState s = *saved;
    s.width = std::clamp(s.width, config.min_width, config.max_width);
    s.height = std::clamp(s.height, config.min_height, config.max_height);
    gtk_window_set_default_size(window, s.width, s.height);
    if (window_positions_known() && s.x && s.y) {
      gtk_window_set_position(window, GTK_WIN_POS_NONE);
      gtk_window_move(window, *s.x, *s.y);
    } else {
      s.x.reset();
      s.y.reset();
    }
    if (s.maximized) gtk_window_maximize(window);
    if (s.fullscreen) gtk_window_fullscreen(window);
    gtk_window_set_decorated(window, s.decorated);
    // Showing the window is the setup's decision; the state only records it.
    s.visible = false;
    k->state = s;
  }
  g_object_set_data_full(G_OBJECT(window), kKeeperKey, k, [](gpointer p) {
    auto* k = static_cast<Keeper*>(p);
    if (k->timer) g_source_remove(k->timer);
    delete k;
  });
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), k);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), k);
  g_signal_connect(window, "map", G_CALLBACK(on_visibility), k);
  g_signal_connect(window, "unmap", G_CALLBACK(on_visibility), k);
  g_signal_connect(window, "notify::decorated", G_CALLBACK(on_decorated), k);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), k);
}

void save_window_state_now(GtkWindow* window) {
  if (Keeper* k = keeper_of(window)) write_now(k);
}

}  // namespace quarlo::desktop
