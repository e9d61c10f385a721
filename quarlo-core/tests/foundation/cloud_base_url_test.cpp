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
  for (const auto& c : cases) {
    test::TempDir build;
    auto r = test::run_process({"cmake", "-S", test::source_dir(), "-B", build.path(), "-G", "Ninja",
                                "-DQUARLO_BUILD_TESTS=OFF", "-DQUARLO_BUILD_BENCH=OFF",
                                std::string("-DQUARLO_CLOUD_BASE_URL=") + c.url},
                               {}, "", std::chrono::seconds(120));
    ASSERT_FALSE(r.timed_out) << c.url;
    EXPECT_EQ(r.status == 0, c.accepted) << c.url << "\n" << r.err;
    EXPECT_EQ(r.err.find(message) != std::string::npos, !c.accepted) << c.url << "\n" << r.err;
    if (c.accepted) {
      EXPECT_NE(test::file_text(build.path() + "/quarlo-core/generated/foundation/cloud_base_url.h")
                    .find(std::string("\"") + c.url + "\""),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quarlo
