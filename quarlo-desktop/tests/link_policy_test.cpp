// Where the window may go and which links go to the opener.
#include <gtest/gtest.h>

#include "quarlo-desktop/src/lib/link_policy.h"

namespace quarlo::desktop {
namespace {

using V = NavigationVerdict;

TEST(LinkPolicy, OpenerTakesOnlyItsFourSchemes) {
  const struct {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://quarlo.test/help", true},
      {"HTTP://quarlo.test", true},
      {"mailto:help@quarlo.test", true},
      {"tel:+15550100", true},
      {"ftp://quarlo.test/file", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"quarlo://app/", false},
      {"https://quarlo.test/a b", false},  // handed on as one argument: no spaces
      {"https://quarlo.test/\n", false},
      {"no-scheme", false},
      {":nothing", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_allows(c.url), c.allowed) << c.url;
}

TEST(LinkPolicy, ClicksThatMayLeaveGoToTheOpener) {
  auto click = [](std::string_view url) {
    NavigationRequest r;
    r.url = url;
    r.link_click = true;
    r.mouse_button = 1;
    return r;
  };
  auto blank = [&](std::string_view url) {
    auto r = click(url);
    r.new_window = true;
    return r;
  };
  auto with = [&](NavigationRequest r, bool NavigationRequest::*key) {
    r.*key = true;
    return r;
  };
  const struct {
    const char* what;
    NavigationRequest r;
    V verdict;
  } cases[] = {
      {"_blank https", blank("https://quarlo.test/"), V::kOpenExternal},
      {"_blank mailto", blank("mailto:help@quarlo.test"), V::kOpenExternal},
      {"_blank tel", blank("tel:+15550100"), V::kOpenExternal},
      {"ctrl-click", with(click("https://quarlo.test/"), &NavigationRequest::ctrl), V::kOpenExternal},
      {"shift-click", with(click("https://quarlo.test/"), &NavigationRequest::shift), V::kOpenExternal},
      {"plain click away", click("https://quarlo.test/"), V::kDrop},
      {"_blank with alt", with(blank("https://quarlo.test/"), &NavigationRequest::alt), V::kDrop},
      {"_blank with meta", with(blank("https://quarlo.test/"), &NavigationRequest::meta), V::kDrop},
      {"_blank ftp", blank("ftp://quarlo.test/"), V::kDrop},
      {"_blank file", blank("file:///etc/passwd"), V::kDrop},
      {"same origin", click("quarlo://app/devices"), V::kLoad},
      {"same origin, new window", blank("quarlo://app/devices"), V::kDrop},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.r), c.verdict) << c.what;

  auto middle = blank("https://quarlo.test/");
  middle.mouse_button = 2;
  EXPECT_EQ(decide_navigation(middle), V::kDrop);
  // A script's own navigation or window.open is no click.
  NavigationRequest scripted;
  scripted.url = "https://quarlo.test/";
  EXPECT_EQ(decide_navigation(scripted), V::kDrop);
  scripted.new_window = true;
  EXPECT_EQ(decide_navigation(scripted), V::kDrop);
  NavigationRequest load;
  load.url = "quarlo://app/";
  EXPECT_EQ(decide_navigation(load), V::kLoad);
  load.url = "quarlo://other/";
  EXPECT_EQ(decide_navigation(load), V::kDrop);
}

}  // namespace
}  // namespace quarlo::desktop
