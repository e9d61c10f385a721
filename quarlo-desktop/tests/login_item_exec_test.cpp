// The login item's Exec value read back the way a session reads it: GLib's
// key file for the string, "%%" back to "%", then its shell-style argument
// splitting. Each program must come back as exactly one argument.
#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quarlo-desktop/src/lib/login_item.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

// The arguments a session would run for the entry's text; empty when it
// does not read.
std::vector<std::string> exec_arguments(const std::string& entry) {
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
  if (!g_key_file_load_from_data(file.get(), entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) return {};
  std::unique_ptr<gchar, decltype(&g_free)> exec(
      g_key_file_get_string(file.get(), "Desktop Entry", "Exec", nullptr), g_free);
  if (!exec) return {};
  std::string value;
  for (const char* c = exec.get(); *c; ++c) {
    if (c[0] == '%' && c[1] == '%') ++c;
    value += *c;
  }
  gint argc = 0;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(value.c_str(), &argc, &argv, nullptr)) return {};
  std::vector<std::string> out(argv, argv + argc);
  g_strfreev(argv);
  return out;
}

TEST(LoginItemExec, EachProgramComesBackAsOneArgument) {
  for (const std::string program : {"/opt/Quarlo App/quarlo-desktop", "/tmp/a$b\"c`d\\e%f",
                                    "/home/zoë/Программы/クオルロ/quarlo-desktop", "/tmp/x'y %u\\\\z",
                                    "/home/u/Apps/Quarlo.AppImage"}) {
    auto text = desktop::login_item_text(program);
    ASSERT_TRUE(text) << program;
    EXPECT_EQ(exec_arguments(*text), std::vector<std::string>{program}) << *text;
  }
}

TEST(LoginItemExec, TheAppImageIsTheProgramWhateverRuns) {
  ScopedEnv appimage("APPIMAGE", "/home/u/Apps/Quarlo.AppImage");
  auto program = desktop::login_item_program();
  ASSERT_TRUE(program);
  EXPECT_EQ(exec_arguments(*desktop::login_item_text(*program)),
            std::vector<std::string>{"/home/u/Apps/Quarlo.AppImage"});
}

}  // namespace
}  // namespace quarlo::test
