// The cloud's built-in origin is a configuration setting: configuring
// refuses anything but https, a host name and an optional port, and the
// program carries the value that was accepted.
#include <gtest/gtest.h>

#include <regex>

#include "foundation/cloud_link.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

const std::regex kOrigin("https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[1-9][0-9]*)?");

TEST(CloudBaseUrl, TheBuiltInOriginIsHttpsAndAHost) {
  EXPECT_TRUE(std::regex_match(std::string(kCloudBaseUrl), kOrigin)) << kCloudBaseUrl;
}

TEST(CloudBaseUrl, ConfiguringRefusesAnyOtherForm) {
  // CMake folds the message's lines; its start stays on one.
  const std::string message = "QUARLO_CLOUD_BASE_URL must be https:// followed by a host name";
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://x.test/", false},       {"http://x.test", false},
      {"https://x.test/api", false},    {"https://u@x.test", false},
      {"https://x.test:0", false},      {"https://x.test:08443", false},
      {"https://", false},              {"https://x.test:8443", true},
  };
  // The configuration's own rule and header, in CMake's script mode: the
  // project's configure calls the same two functions.
  const std::string rule = test::source_dir() + "/quarlo-core/cmake/cloud_base_url.cmake";
  for (const auto& c : cases) {
    test::TempDir build;
    const std::string header = build.path() + "/cloud_base_url.h";
    auto r = test::run_process({"cmake", std::string("-DQUARLO_CLOUD_BASE_URL=") + c.url,
                                "-DOUT=" + header, "-P", rule},
                               {}, "", std::chrono::seconds(120));
    ASSERT_FALSE(r.timed_out) << c.url;
    EXPECT_EQ(r.status == 0, c.accepted) << c.url << "\n" << r.err;
    EXPECT_EQ(r.err.find(message) != std::string::npos, !c.accepted) << c.url << "\n" << r.err;
    if (c.accepted) {
      EXPECT_NE(test::file_text(header).find(std::string("\"") + c.url + "\""), std::string::npos);
    } else {
      EXPECT_FALSE(std::filesystem::exists(header)) << c.url;
    }
  }
}

}  // namespace
}  // namespace quarlo
