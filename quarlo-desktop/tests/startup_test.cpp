// Building the configuration before the window exists.
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "quarlo-desktop/src/lib/startup.h"

namespace quarlo::desktop {
namespace {

TEST(DesktopStartup, AFailingBuildEndsWithStatus101AndOneLine) {
  EXPECT_EXIT(build_context_on_thread([]() -> AppContext { throw std::runtime_error("out of memory"); }),
              testing::ExitedWithCode(101),
              "^quarlo-desktop: could not build the application configuration: out of memory\n$");
}

TEST(DesktopStartup, TheBuildRunsOnAThreadWithAnEightMiBStack) {
  const pthread_t caller = pthread_self();
  std::size_t stack = 0;
  bool elsewhere = false;
  AppContext built = build_context_on_thread([&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    elsewhere = !pthread_equal(caller, pthread_self());
    return build_app_context();
  });
  EXPECT_TRUE(elsewhere);
  EXPECT_GE(stack, 8u << 20);
  EXPECT_EQ(built.window.label, "main");
  EXPECT_FALSE(built.assets.empty());
  EXPECT_FALSE(built.window_icon.empty());
  EXPECT_EQ(built.window_icon.substr(1, 3), "PNG");
}

}  // namespace
}  // namespace quarlo::desktop
