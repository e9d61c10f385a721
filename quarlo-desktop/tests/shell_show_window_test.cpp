// show_main_window, in this process, against a window of the program's
// own shape on an X server of the test's own.
#include <chrono>

#include "gtk_fixture.h"
#include "quarlo-desktop/src/lib/status_wake.h"
#include "quarlo-desktop/src/shell/app.h"

namespace quarlo::desktop {
namespace {

class ShellShowMainWindow : public GtkInProcessTest {
 protected:
  void SetUp() override { start_gtk("com.orvane.quarlo.desktop.showtest"); }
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
