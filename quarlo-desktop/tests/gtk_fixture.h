// The fixture of the tests that drive GTK in this process: an X server and
// a session bus of the test's own, a registered application, and windows
// of the program's shape.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>

#include "support/session_bus.h"
#include "support/test_support.h"
#include "support/xvfb.h"

namespace quarlo::desktop {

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

// Takes every permit of `status_wake`; whether there was one.
bool drain_wake();

class GtkInProcessTest : public testing::Test {
 protected:
  // Skips without an X server or a bus; else GTK up and `app_` registered
  // under `app_id`.
  void start_gtk(const char* app_id);
  void TearDown() override;

  // A window of the program's shape: `main`, holding one web view `main`.
  GtkWindow* make_main(const char* title);

  test::Xvfb x_;
  test::SessionBus bus_;
  test::TempDir home_;
  GtkApplication* app_ = nullptr;
};

}  // namespace quarlo::desktop
