// Listen address, daemon port, LAN address picking and the install layout.
#include "server/listen.h"

#include <gtest/gtest.h>

#include "foundation/install_layout.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using Opt = std::optional<std::string_view>;

TEST(BindHost, ChoosesTheVariableAndWarnsAsDocumented) {
  const std::string not_ip_tail =
      " is not an IP address (use e.g. 127.0.0.1, or unset it for all interfaces); listening on "
      "this computer only (127.0.0.1) — phones on your network cannot connect until ";
  const std::string deprecated =
      "HOST is deprecated for choosing the listen address; use QUARLO_BIND_HOST instead";
  struct Case {
    Opt bind, host;
    const char* address;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "0.0.0.0", {}},
      {"  ", " \t", "0.0.0.0", {}},
      {"   ", "localhost", "127.0.0.1", {deprecated}},
      {" LOCALHOST ", std::nullopt, "127.0.0.1", {}},
      {"[::1]", std::nullopt, "::1", {}},
      {"::1", std::nullopt, "::1", {}},
      {"192.168.1.5", "10.0.0.1", "192.168.1.5", {}},
      {"0.0.0.0", std::nullopt, "0.0.0.0", {}},
      {"myhost", std::nullopt, "127.0.0.1",
       {"QUARLO_BIND_HOST=myhost" + not_ip_tail + "QUARLO_BIND_HOST is fixed or unset"}},
      {"[127.0.0.1]", std::nullopt, "127.0.0.1", {}},
      {"[", std::nullopt, "127.0.0.1",
       {"QUARLO_BIND_HOST=[" + not_ip_tail + "QUARLO_BIND_HOST is fixed or unset"}},
      {"[[::1]]", std::nullopt, "127.0.0.1",
       {"QUARLO_BIND_HOST=[[::1]]" + not_ip_tail + "QUARLO_BIND_HOST is fixed or unset"}},
      {"fe80::1%eth0", std::nullopt, "127.0.0.1",
       {"QUARLO_BIND_HOST=fe80::1%eth0" + not_ip_tail + "QUARLO_BIND_HOST is fixed or unset"}},
      {std::nullopt, " 01.2.3.4 ", "127.0.0.1",
       {deprecated, "HOST=01.2.3.4" + not_ip_tail + "HOST is fixed or unset"}},
  };
  for (const auto& c : cases) {
    auto got = parse_bind_host(c.bind, c.host);
    EXPECT_EQ(got.address.to_string(), c.address) << c.bind.value_or("-") << "/" << c.host.value_or("-");
    EXPECT_EQ(got.warnings, c.warnings) << c.bind.value_or("-") << "/" << c.host.value_or("-");
  }
}

TEST(BindHost, TheEnvironmentIsReadThroughTheOverlay) {
  test::ScopedEnv bind("QUARLO_BIND_HOST", std::string("\xff"));  // not UTF-8: unset
  test::ScopedEnv host("HOST", std::string("127.0.0.2"));
  EXPECT_EQ(bind_host_from_env().to_string(), "127.0.0.2");
}

TEST(DaemonPort, WholeTextDecimalWithAnOptionalPlus) {
  struct Case {
    std::optional<std::string> text;
    std::uint16_t want;
  };
  const Case cases[] = {
      {std::nullopt, 38787}, {"8080", 8080},  {"+8080", 8080}, {" 8080", 38787},
      {"8080 ", 38787},      {"70000", 38787}, {"65535", 65535}, {"0", 0},
      {"", 38787},           {"+", 38787},     {"-1", 38787},   {"++1", 38787},
  };
  for (const auto& c : cases) {
    test::ScopedEnv port("PORT", c.text);
    EXPECT_EQ(daemon_port_from_env(), c.want) << c.text.value_or("(unset)");
  }
  test::ScopedEnv port("PORT", std::string("+8080"));
  EXPECT_TRUE(lan_ws_url().ends_with(":8080/ws")) << lan_ws_url();
  // The port the daemon is bound to wins over PORT.
  EXPECT_TRUE(lan_ws_url(41234).ends_with(":41234/ws")) << lan_ws_url(41234);
}

TEST(LanAddress, PrivateAddressesAndThePickingRules) {
  for (const char* yes : {"10.1.2.3", "172.31.0.1", "172.16.0.0", "192.168.0.10", "+10.0.0.1",
                          "010.0.0.1", "10.x.0.0.1"})
    EXPECT_TRUE(is_private_ipv4(yes)) << yes;
  for (const char* no : {"172.32.0.1", "172.15.0.1", "127.0.0.1", "192.169.0.1", "169.254.1.1",
                         "10.0.0", "10.0.0.1.5", "10.256.0.1", "", "fe80::1"})
    EXPECT_FALSE(is_private_ipv4(no)) << no;

  EXPECT_EQ(pick_lan_address("172.20.0.5", "172.20.0.5 192.168.1.7/24\n10.0.0.2 127.0.0.1 192.168.1.7"),
            (std::vector<std::string>{"172.20.0.5", "192.168.1.7", "10.0.0.2"}));
  EXPECT_EQ(pick_lan_address("127.0.0.1", ""), std::vector<std::string>{});

  auto listing = [] { return std::string("172.20.0.5 192.168.1.7"); };
  EXPECT_EQ(choose_lan_address("172.20.0.5", true, listing), "192.168.1.7");
  EXPECT_EQ(choose_lan_address("172.20.0.5", false, listing), "172.20.0.5");
  EXPECT_EQ(choose_lan_address("172.20.0.5", true, [] { return std::string("172.21.0.1"); }),
            "172.20.0.5");
  bool ran = false;
  choose_lan_address("10.0.0.1", false, [&] {
    ran = true;
    return std::string();
  });
  EXPECT_FALSE(ran);  // the listing command runs only under WSL

  // Whatever this machine has, the answer is an IPv4 text.
  auto lan = lan_address();
  EXPECT_TRUE(lan == "127.0.0.1" || is_private_ipv4(lan)) << lan;
}

TEST(ListenText, IPv6IsBracketed) {
  EXPECT_EQ(socket_address_text(*IpAddress::parse("::1"), 38787), "[::1]:38787");
  EXPECT_EQ(socket_address_text(*IpAddress::parse("0.0.0.0"), 0), "0.0.0.0:0");
}

TEST(InstallLayout, DesktopBundlePackageAndStandaloneCopies) {
  test::TempDir root;
  auto folder = [&](const std::string& rel) {
    test::put_file(root.file(rel + "/quarlo"), "");
    return std::optional<std::string>(root.file(rel));
  };
  auto bundle = folder("Quarlo.app/Contents/Resources/resources");
  auto package = folder("usr/lib/quarlo/resources");
  auto other_resources = folder("opt/resources");
  auto plain = folder("home/bin");
  EXPECT_TRUE(is_managed_install_in(bundle));
  EXPECT_TRUE(is_managed_install_in(package));
  EXPECT_FALSE(is_managed_install_in(other_resources));
  EXPECT_FALSE(is_managed_install_in(plain));
  EXPECT_FALSE(is_managed_install_in(std::nullopt));
  EXPECT_FALSE(headless_install_dir_in(bundle));

  test::put_file(*bundle + "/.headless", "");
  EXPECT_FALSE(is_managed_install_in(bundle));
  EXPECT_EQ(headless_install_dir_in(bundle), bundle);

  // The desktop's application folder: quarlo-desktop, and resources/quarlo beside it.
  auto beside_desktop = folder("opt/quarlo-desktop/resources");
  test::put_file(root.file("opt/quarlo-desktop/quarlo-desktop"), "", 0755);
  EXPECT_TRUE(is_managed_install_in(beside_desktop));
  test::put_file(root.file("opt/quarlo-desktop/quarlo-desktop"), "", 0644);
  EXPECT_FALSE(is_managed_install_in(beside_desktop));  // not a program
  auto beside_folder = folder("srv/app/resources");
  test::put_file(root.file("srv/app/quarlo-desktop/readme"), "", 0755);
  EXPECT_FALSE(is_managed_install_in(beside_folder));  // a folder of that name
  auto not_resources = folder("usr/local/quarlo/bin");
  test::put_file(root.file("usr/local/quarlo/quarlo-desktop"), "", 0755);
  EXPECT_FALSE(is_managed_install_in(not_resources));  // only a `resources` folder counts
  test::put_file(root.file("opt/quarlo-desktop/quarlo-desktop"), "", 0755);
  test::put_file(*beside_desktop + "/.headless", "");
  EXPECT_FALSE(is_managed_install_in(beside_desktop));

  // This test program lives in the build tree: neither kind of install.
  auto here = program_folder();
  ASSERT_TRUE(here);
  EXPECT_FALSE(is_managed_install());
  EXPECT_EQ(headless_install_dir(), std::nullopt);
}

}  // namespace
}  // namespace quarlo
