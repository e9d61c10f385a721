// show_main_window, in this process, against a window of the program's
// own shape on an X server of the test's own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>

#include "quarlo-desktop/src/lib/status_wake.h"
#include "quarlo-desktop/src/shell/app.h"
#include "support/session_bus.h"
#include "support/test_support.h"
#include "support/xvfb.h"

namespace quarlo::desktop {
namespace {

// Runs the GTK loop until `cond` holds; false after the limit.
template <class F>
bool pump_until(F cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

bool drain_wake() {
  bool any = false;
  while (status_wake().wait_for(std::chrono::milliseconds(0))) any = true;
  return any;
}

class ShellShowMainWindow : public testing::Test {
 protected:
  void SetUp() override {
    if (!x_.ok()) GTEST_SKIP() << x_.why();
    if (!bus_.ok()) GTEST_SKIP() << bus_.why();
    // GTK and GLib read the process environment itself, not the overlay; it
    // is set here, before GTK starts and while this is the only thread.
    ::setenv("DISPLAY", x_.display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home_.file("config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", home_.file("cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", home_.file("data").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    app_ = gtk_application_new("com.orvane.quarlo.desktop.showtest", G_APPLICATION_NON_UNIQUE);
    GError* error = nullptr;
    ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, &error)) << (error ? error->message : "");
  }
  void TearDown() override {
    if (app_) g_object_unref(app_);
  }

  // A window of the program's shape: `main`, holding one web view `main`.
  GtkWindow* make_main(const char* title) {
    GtkWindow* w = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_widget_set_name(GTK_WIDGET(w), "main");
    gtk_window_set_title(w, title);
    gtk_window_set_default_size(w, 400, 300);
    GtkWidget* view = webkit_web_view_new();
    gtk_widget_set_name(view, "main");
    gtk_container_add(GTK_CONTAINER(w), view);
    gtk_widget_show(view);
    return w;
  }

  test::Xvfb x_;
  test::SessionBus bus_;
  test::TempDir home_;
  GtkApplication* app_ = nullptr;
};

TEST_F(ShellShowMainWindow, ShowsUnminimisesAndWakesThePollerOnlyWithAWindow) {
  // A window of another shape is not the main window.
  GtkWindow* other = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_widget_set_name(GTK_WIDGET(other), "main");  // but no web view
  EXPECT_EQ(find_main_window(app_), nullptr);
  drain_wake();
  show_main_window(app_);
  EXPECT_FALSE(drain_wake()) << "woken without a main window";
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(other)));

  GtkWindow* w = make_main("Main under test");
  ASSERT_EQ(find_main_window(app_), w);
  // Hidden and minimised: it is to come up as a normal window.
  gtk_widget_realize(GTK_WIDGET(w));
  gtk_window_iconify(w);
  auto hints = [&] {
    auto info = test::run_process({"xprop", "-name", "Main under test", "WM_HINTS"}, {{"DISPLAY", x_.display()}});
    return info.out;
  };
  show_main_window(app_);
  ASSERT_TRUE(pump_until([&] {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    return gtk_widget_get_mapped(GTK_WIDGET(w)) && g && gdk_window_is_viewable(g);
  }));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w)));
  EXPECT_FALSE(gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(w))) & GDK_WINDOW_STATE_ICONIFIED);
  EXPECT_TRUE(pump_until([&] { return hints().find("Initial state is Normal State") != std::string::npos; }))
      << hints();
  // The other window stays hidden (GTK keeps an unnamed helper window of
  // its own mapped off screen).
  std::vector<std::string> shown;
  for (const auto& v : x_.viewable_windows())
    if (!v.name.empty()) shown.push_back(v.name);
  EXPECT_EQ(shown, std::vector<std::string>{"Main under test"});
  // Exactly one wake-up for the poller.
  EXPECT_TRUE(status_wake().wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(status_wake().wait_for(std::chrono::milliseconds(0)));

  // Once the window is gone nothing happens, and the poller is not woken.
  gtk_widget_destroy(GTK_WIDGET(w));
  pump_until([] { return false; }, std::chrono::seconds(0));
  EXPECT_EQ(find_main_window(app_), nullptr);
  show_main_window(app_);
  EXPECT_FALSE(drain_wake());
  gtk_widget_destroy(GTK_WIDGET(other));
}

}  // namespace
}  // namespace quarlo::desktop
