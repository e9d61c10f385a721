// The tray item in this process, on an X server and a session bus of the
// test's own (no tray host on it): the menu's entries activated for real,
// the window accelerators, and the icon files the refresh sets.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "gtk_fixture.h"
#include "lib/files.h"
#include "quarlo-desktop/src/lib/status_poller.h"
#include "quarlo-desktop/src/lib/status_wake.h"
#include "quarlo-desktop/src/shell/app.h"
#include "quarlo-desktop/src/shell/menu_events.h"
#include "quarlo-desktop/src/tray/tray_indicator.h"

namespace quarlo::desktop {
namespace {

void pump_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

using Strings = std::vector<std::string>;

class ShellTrayMenu : public GtkInProcessTest {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", home_.file("run").c_str(), 1);
    start_gtk("com.orvane.quarlo.desktop.traytest");
    if (IsSkipped() || HasFatalFailure()) return;
    // This thread is the main thread, as the loop's would be.
    acquired_ = g_main_context_acquire(nullptr);
    ASSERT_TRUE(acquired_);
    // The application's handler as the program registers it, with marks
    // around it to tell its requests from the tray handler's.
    add_menu_handler([this](GtkApplication* app, std::string_view id) {
      calls_.push_back("app begin " + std::string(id));
      on_app_menu_event(app, id);
      calls_.push_back("app end " + std::string(id));
    });
    set_confirm_app_action_observer([this](AppAction a) {
      calls_.push_back(a == AppAction::kQuit ? "confirm quit" : "confirm restart");
    });
  }
  void TearDown() override {
    set_confirm_app_action_observer(nullptr);
    GtkInProcessTest::TearDown();
    if (acquired_) g_main_context_release(nullptr);
  }

  GtkMenuItem* item(const char* id) {
    GtkMenuItem* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(tray_menu()));
    for (GList* l = children; l; l = l->next)
      if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(l->data)), id) == 0) found = GTK_MENU_ITEM(l->data);
    g_list_free(children);
    return found;
  }

  void send_ctrl_key(GtkWindow* window, guint keyval) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    ASSERT_NE(surface, nullptr);
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval,
                                                  &keys, &n));
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(surface));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = GDK_CONTROL_MASK;
    event->key.keyval = keyval;
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    g_free(keys);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }

  // The program's own code reads the environment overlay.
  test::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", home_.file("run")};
  bool acquired_ = false;
  Strings calls_;
};

TEST_F(ShellTrayMenu, MenuAcceleratorsAndIcons) {
  ASSERT_TRUE(install_window_accelerators(app_));
  ASSERT_TRUE(build_tray_menu(app_));
  ASSERT_TRUE(prepare_tray_icon());
  ASSERT_TRUE(create_tray_item(app_, true));

  // Exactly four entries, in order.
  Strings entries;
  GList* children = gtk_container_get_children(GTK_CONTAINER(tray_menu()));
  for (GList* l = children; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(w))
      entries.push_back("-");
    else
      entries.push_back(std::string(gtk_widget_get_name(w)) + " " + gtk_menu_item_get_label(GTK_MENU_ITEM(w)));
  }
  g_list_free(children);
  EXPECT_EQ(entries, (Strings{"show Open Quarlo", "-", "restart Restart", "quit Quit"}));

  // The item starts as connecting, its icon in the runtime folder, ours
  // alone.
  const std::string dir = *canonical_path(home_.file("run")) + "/quarlo-desktop";
  EXPECT_EQ(tray_icon_folder(), dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(tray_icon_name_set(), "quarlo-tray-connecting-light");
  EXPECT_TRUE(is_file(dir + "/quarlo-tray-connecting-light.png"));
  EXPECT_EQ(tray_title(), "Quarlo \u2014 connecting\u2026");

  // "Open Quarlo" shows the window and wakes the poller.
  GtkWindow* w = make_main("Tray test main");
  drain_wake();
  gtk_menu_item_activate(item("show"));
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
  EXPECT_TRUE(drain_wake());
  EXPECT_TRUE(calls_.size() == 2 && calls_[0] == "app begin show") << testing::PrintToString(calls_);
  calls_.clear();

  // Restart and quit reach the confirmation twice, the application's
  // handler first.
  for (const char* id : {"restart", "quit"}) {
    gtk_menu_item_activate(item(id));
    const std::string word = id;
    EXPECT_EQ(calls_, (Strings{"app begin " + word, "confirm " + word, "app end " + word, "confirm " + word}));
    calls_.clear();
  }

  // Ctrl+Q in the window chooses quit, through both handlers.
  send_ctrl_key(w, GDK_KEY_q);
  pump_pending();
  EXPECT_EQ(calls_, (Strings{"app begin quit", "confirm quit", "app end quit", "confirm quit"}));
  calls_.clear();

  // The poller's running status: the refresh writes and sets the running
  // icon for the theme, with the status as the title.
  status_board().update_tray([](TrayStatus& t) {
    t.kind = StatusKind::kRunning;
    t.sessions = 2;
    t.devices = 1;
  });
  refresh_tray_status(app_);
  EXPECT_EQ(tray_icon_name_set(), "quarlo-tray-running-light");
  EXPECT_TRUE(is_file(dir + "/quarlo-tray-running-light.png"));
  EXPECT_EQ(tray_title(), "Quarlo \u2014 running \u00b7 2 sessions \u00b7 1 device");

  // A dark theme: the same status is drawn again for it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  pump_pending();
  EXPECT_EQ(tray_icon_name_set(), "quarlo-tray-running-dark");
  EXPECT_TRUE(is_file(dir + "/quarlo-tray-running-dark.png"));

  // Ctrl+W is a close request to the main window.
  bool close_requested = false;
  g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer flag) -> gboolean {
                     *static_cast<bool*>(flag) = true;
                     return TRUE;  // kept, as the program will
                   }),
                   &close_requested);
  send_ctrl_key(w, GDK_KEY_w);
  pump_pending();
  EXPECT_TRUE(close_requested);
  EXPECT_TRUE(calls_.empty()) << testing::PrintToString(calls_);
  gtk_widget_destroy(GTK_WIDGET(w));
}

}  // namespace
}  // namespace quarlo::desktop
