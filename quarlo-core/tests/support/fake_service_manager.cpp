#include "support/fake_service_manager.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quarlo::test {
namespace {

constexpr const char* kPrograms[] = {"systemctl", "loginctl", "launchctl"};

std::string script(const std::string& dir, const std::string& program) {
  return "#!/bin/sh\n"
         "args=\"$*\"\n"
         "printf '%s\\n' \"$args\" >> '" +
         dir + "/calls/" + program +
         "'\n"
         "for f in '" +
         dir + "/answers/" + program +
         "'/*; do\n"
         "  [ -f \"$f/args\" ] || continue\n"
         "  if [ \"$(/bin/cat \"$f/args\")\" = \"$args\" ]; then\n"
         "    /bin/cat \"$f/out\"\n"
         "    /bin/cat \"$f/err\" >&2\n"
         "    exit \"$(/bin/cat \"$f/status\")\"\n"
         "  fi\n"
         "done\n"
         "exit 0\n";
}

}  // namespace

FakeServiceManager::FakeServiceManager() : bin_(dir_.path() + "/bin") {
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(dir_.path() + "/calls");
  for (const char* program : kPrograms) {
    std::filesystem::create_directories(dir_.path() + "/answers/" + program);
    put_file(bin_ + "/" + program, script(dir_.path(), program), 0755);
  }
}

void FakeServiceManager::answer(const std::string& program, const std::string& args, int status,
                                const std::string& out, const std::string& err) {
  const std::string answers = dir_.path() + "/answers/" + program;
  for (const auto& entry : std::filesystem::directory_iterator(answers))
    if (file_text(entry.path().string() + "/args") == args) std::filesystem::remove_all(entry);
  const std::string at = answers + "/" + std::to_string(++answers_);
  put_file(at + "/args", args);
  put_file(at + "/status", std::to_string(status));
  put_file(at + "/out", out);
  put_file(at + "/err", err);
}

std::vector<std::string> FakeServiceManager::calls(const std::string& program) const {
  std::vector<std::string> out;
  std::ifstream in(dir_.path() + "/calls/" + program);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void FakeServiceManager::clear_calls() {
  for (const char* program : kPrograms) ::unlink((dir_.path() + "/calls/" + program).c_str());
}

void FakeServiceManager::remove(const std::string& program) {
  ::unlink((bin_ + "/" + program).c_str());
}

}  // namespace quarlo::test
