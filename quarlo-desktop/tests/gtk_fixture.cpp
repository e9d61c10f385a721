#include "gtk_fixture.h"

#include <webkit2/webkit2.h>

#include "quarlo-desktop/src/lib/status_wake.h"

namespace quarlo::desktop {

bool drain_wake() {
  bool any = false;
  while (status_wake().wait_for(std::chrono::milliseconds(0))) any = true;
  return any;
}

void GtkInProcessTest::start_gtk(const char* app_id) {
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
  app_ = gtk_application_new(app_id, G_APPLICATION_NON_UNIQUE);
  GError* error = nullptr;
  ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, &error)) << (error ? error->message : "");
}

void GtkInProcessTest::TearDown() {
  if (app_) g_object_unref(app_);
}

GtkWindow* GtkInProcessTest::make_main(const char* title) {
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

}  // namespace quarlo::desktop
