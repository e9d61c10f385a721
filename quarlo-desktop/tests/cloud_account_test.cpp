// The cloud account's pieces: the error object, the sign-in values and the
// URL, and the token slot over a store in memory.
#include <gtest/gtest.h>

#include "cloud_fakes.h"
#include "lib/digest.h"
#include "quarlo-desktop/src/lib/cloud/cloud_account.h"
#include "quarlo-desktop/src/lib/cloud/cloud_token.h"

namespace quarlo::desktop {
namespace {

TEST(CloudAccount, TheErrorObjectHasItsThreeMembersInOrder) {
  EXPECT_EQ(json::dump(cloud_error_json(cloud_internal_error("bind loopback: x"))),
            R"({"kind":"internal","message":"Something went wrong inside the app. Please try again.",)"
            R"("detail":"bind loopback: x"})");
  EXPECT_EQ(json::dump(cloud_error_json(cloud_error(kCloudCanceled, std::nullopt))),
            R"({"kind":"canceled","message":"Signing in took too long. Please try again.","detail":null})");
  EXPECT_EQ(cloud_error(kCloudNetwork, "HTTP 500").message,
            "Could not reach the cloud. Check your connection and try again.");
  EXPECT_EQ(cloud_error(kCloudAuth, "x").message, "Signing in did not complete. Please try again.");
}

TEST(CloudAccount, FormEncodingKeepsOnlyTheUnreservedFew) {
  EXPECT_EQ(form_encode("aZ09*-._"), "aZ09*-._");
  EXPECT_EQ(form_encode("a b~:/?&=+%"), "a+b%7E%3A%2F%3F%26%3D%2B%25");
  EXPECT_EQ(form_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(form_encode("http://127.0.0.1:4242/callback"), "http%3A%2F%2F127.0.0.1%3A4242%2Fcallback");
}

TEST(CloudAccount, SignInValuesAndTheAuthorizeUrl) {
  const auto v = make_sign_in_values(4242);
  EXPECT_EQ(v.redirect_uri, "http://127.0.0.1:4242/callback");
  EXPECT_EQ(v.code_verifier.size(), 64u);
  EXPECT_EQ(v.state.size(), 32u);
  const auto digest = sha256_digest(v.code_verifier);
  EXPECT_EQ(v.code_challenge, base64url_encode(digest.data(), digest.size()));
  EXPECT_EQ(v.code_challenge.size(), 43u);
  for (const auto* text : {&v.code_verifier, &v.state})
    EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  // Fresh every time.
  const auto w = make_sign_in_values(4242);
  EXPECT_NE(v.state, w.state);
  EXPECT_NE(v.code_verifier, w.code_verifier);

  auto url = authorize_url("https://cloud.quarlo.test", v);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://cloud.quarlo.test/authorize?state=" + v.state +
                      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4242%2Fcallback&code_challenge=" + v.code_challenge +
                      "&code_challenge_method=S256");
  auto bad = authorize_url("not a url", v);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, "internal");
  EXPECT_EQ(bad.error().detail.value_or("").rfind("bad cloud url: ", 0), 0u) << bad.error().detail.value_or("");
}

TEST(CloudAccount, TheTokenRequestBodyKeepsItsOrder) {
  SignInValues v{"http://127.0.0.1:1/callback", "ver", "chal", "st"};
  EXPECT_EQ(token_request_body("c\"1", v),
            R"j({"code":"c\"1","code_verifier":"ver","label":"Quarlo Desktop (linux)",)j"
            R"j("redirect_uri":"http://127.0.0.1:1/callback"})j");
}

TEST(CloudTokenSlot, TheStoreIsReadOnceThenTheSlotAnswers) {
  test::MemoryStoreGuard guard;
  guard.store().set_item("tok");
  EXPECT_EQ(load_cloud_token(), "tok");
  guard.store().set_item("changed behind our back");
  EXPECT_EQ(load_cloud_token(), "tok");
  EXPECT_EQ(guard.store().lookups(), 1);
}

TEST(CloudTokenSlot, AMissingItemIsSignedOutAndIsNotAskedAgain) {
  test::MemoryStoreGuard guard;
  EXPECT_EQ(load_cloud_token(), std::nullopt);
  guard.store().set_item("later");
  EXPECT_EQ(load_cloud_token(), std::nullopt);
  EXPECT_EQ(guard.store().lookups(), 1);
}

TEST(CloudTokenSlot, AFailedReadLeavesTheSlotNotLoaded) {
  for (bool unavailable : {false, true}) {
    test::MemoryStoreGuard guard;
    guard.store().set_item("tok");
    if (unavailable)
      guard.store().set_unavailable(true);
    else
      guard.store().set_read_fails(true);
    EXPECT_EQ(load_cloud_token(), std::nullopt);
    guard.store().set_unavailable(false);
    guard.store().set_read_fails(false);
    EXPECT_EQ(load_cloud_token(), "tok");
    EXPECT_EQ(guard.store().lookups(), 2);
  }
}

TEST(CloudTokenSlot, StoreAndForget) {
  test::MemoryStoreGuard guard;
  guard.store().set_item("old");
  ASSERT_TRUE(store_cloud_token("new"));
  EXPECT_EQ(guard.store().item(), "new");
  EXPECT_EQ(load_cloud_token(), "new");
  EXPECT_EQ(guard.store().lookups(), 0);

  guard.store().set_write_fails(true);
  auto refused = store_cloud_token("newer");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), cloud_internal_error("keychain write failed: write refused"));
  guard.store().set_write_fails(false);
  guard.store().set_unavailable(true);
  auto closed = store_cloud_token("newer");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), cloud_internal_error("keychain unavailable: no Secret Service here"));
  EXPECT_EQ(load_cloud_token(), "new");

  // A store that cannot be opened does not keep the slot signed in.
  forget_cloud_token();
  EXPECT_EQ(load_cloud_token(), std::nullopt);
  guard.store().set_unavailable(false);
  EXPECT_EQ(guard.store().item(), "new");
  forget_cloud_token();
  EXPECT_EQ(guard.store().item(), std::nullopt);
}

}  // namespace
}  // namespace quarlo::desktop
