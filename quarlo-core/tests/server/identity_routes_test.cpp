// The identity proof and the health answer: Ed25519ph against RFC 8032 and
// libsodium's own prehashed signer, the version and nonce rules of POST
// /whoami, its rate table on a fake clock, and GET /health.
#include "server/identity_routes.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/aead.h"
#include "lib/ed25519ph.h"
#include "lib/encoding.h"
#include "support/daemon_process.h"
#include "support/fake_time.h"
#include "support/http_client.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

Bytes unhex(std::string_view text) { return *hex_decode(text); }

std::string text_of(const auto& bytes) { return std::string(bytes.begin(), bytes.end()); }

SecretKey seed_from_hex(std::string_view text) { return SecretKey(unhex(text).data()); }

// RFC 8032, section 7.3 ("TEST abc"): Ed25519ph with an empty context.
constexpr std::string_view kRfcSecret =
    "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42";
constexpr std::string_view kRfcPublic =
    "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf";
constexpr std::string_view kRfcSignature =
    "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
    "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406";

TEST(Ed25519ph, SignsTheRfc8032Vector) {
  HostKey key(seed_from_hex(kRfcSecret));
  EXPECT_EQ(hex_lower(key.public_key().data(), 32), kRfcPublic);
  auto sig = key.sign_prehashed("", "abc");
  EXPECT_EQ(hex_lower(sig.data(), sig.size()), kRfcSignature);
}

// libsodium's own prehashed signer knows only the empty context: with it,
// both must agree on every key and message.
TEST(Ed25519ph, AgreesWithLibsodiumsPrehashedSignerWithoutAContext) {
  ensure_sodium();
  for (int i = 0; i < 8; ++i) {
    SecretKey seed = SecretKey::random();
    const std::string message(static_cast<std::size_t>(i * 37), static_cast<char>('a' + i));
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed.data());
    crypto_sign_ed25519ph_state st;
    crypto_sign_ed25519ph_init(&st);
    crypto_sign_ed25519ph_update(&st, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size());
    unsigned char theirs[crypto_sign_BYTES];
    crypto_sign_ed25519ph_final_create(&st, theirs, nullptr, sk);
    auto ours = HostKey(seed).sign_prehashed("", message);
    EXPECT_EQ(hex_lower(ours.data(), ours.size()), hex_lower(theirs, sizeof theirs)) << i;
  }
}

TEST(Ed25519ph, TheContextIsBoundIntoTheSignature) {
  HostKey key(seed_from_hex(kRfcSecret));
  auto none = key.sign_prehashed("", "nonce-nonce-nonce");
  auto ours = key.sign_prehashed(kWhoamiProofV2Context, "nonce-nonce-nonce");
  auto other = key.sign_prehashed("quarlo-whoami-proof-v3", "nonce-nonce-nonce");
  EXPECT_NE(ours, none);
  EXPECT_NE(ours, other);
  // The nonce R differs too: it is derived with the context.
  EXPECT_NE(std::vector(ours.begin(), ours.begin() + 32), std::vector(none.begin(), none.begin() + 32));
  EXPECT_EQ(key.sign_prehashed(kWhoamiProofV2Context, "nonce-nonce-nonce"), ours);
}

class WhoamiProof : public testing::Test {
 protected:
  WhoamiProof() : key_(seed_from_hex(kRfcSecret)), rates_(time_.monotonic()) {}

  HttpResponse call(std::string_view body_text, PeerAddress peer = kPhone) {
    return whoami_proof(rates_, key_, peer, json::Json::parse(body_text));
  }
  json::Json body_of(const HttpResponse& r) { return json::Json::parse(r.body); }

  // Verifies as plain Ed25519 with libsodium (not the OpenSSL that signed).
  bool plain_valid(const std::string& sig_text, std::string_view message) {
    auto sig = base64url_decode(sig_text);
    if (!sig || sig->size() != 64) return false;
    ensure_sodium();
    return crypto_sign_verify_detached(sig->data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key_.public_key().data()) == 0;
  }

  static inline const PeerAddress kPhone = PeerAddress::v4({192, 168, 1, 20});
  test::FakeTime time_;
  HostKey key_;
  WhoamiRateTable rates_;
};

TEST_F(WhoamiProof, VersionOneIsPlainEd25519OverTheNonce) {
  const std::string nonce = "0123456789abcdef";
  for (const char* body : {R"({"nonce":"0123456789abcdef"})", R"({"v":1,"nonce":"0123456789abcdef"})",
                           R"({"v":null,"nonce":"0123456789abcdef"})"}) {
    auto r = call(body);
    ASSERT_EQ(r.status, 200u) << body;
    EXPECT_EQ(r.content_type, "application/json");
    auto j = body_of(r);
    ASSERT_EQ(j.size(), 1u) << r.body;  // no `v`, no key, no host id
    const std::string sig = j["sig"];
    EXPECT_EQ(sig.size(), 86u);
    EXPECT_EQ(sig.find_first_of("+/="), std::string::npos);
    EXPECT_TRUE(plain_valid(sig, nonce)) << body;
    EXPECT_FALSE(plain_valid(sig, nonce + " "));
  }
  // Deterministic: the same nonce, the same answer.
  EXPECT_EQ(call(R"({"nonce":"0123456789abcdef"})").body, call(R"({"v":1,"nonce":"0123456789abcdef"})").body);
}

TEST_F(WhoamiProof, VersionTwoIsPrehashedWithTheContextAndNeverPlain) {
  auto r = call(R"({"v":2,"nonce":"0123456789abcdef"})");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body.rfind(R"({"sig":")", 0), 0u) << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(","v":2})")) << r.body;
  const std::string sig = body_of(r)["sig"];
  auto raw = base64url_decode(sig);
  ASSERT_TRUE(raw);
  EXPECT_EQ(text_of(*raw), text_of(key_.sign_prehashed("quarlo-whoami-proof-v2", "0123456789abcdef")));
  EXPECT_FALSE(plain_valid(sig, "0123456789abcdef"));
}

TEST_F(WhoamiProof, RefusesVersionsAndNoncesItDoesNotTake) {
  const std::string ok_nonce = R"("nonce":"0123456789abcdef")";
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"v":2.0,)" + ok_nonce + "}", 400, "unsupported whoami version"},
      {R"({"v":"2",)" + ok_nonce + "}", 400, "unsupported whoami version"},
      {R"({"v":1.5,)" + ok_nonce + "}", 400, "unsupported whoami version"},
      {R"({"v":3,)" + ok_nonce + "}", 400, "unsupported whoami version"},
      {R"({"v":0,)" + ok_nonce + "}", 400, "unsupported whoami version"},
      {R"({"v":-1,)" + ok_nonce + "}", 400, "unsupported whoami version"},
      {R"({"v":true,)" + ok_nonce + "}", 400, "unsupported whoami version"},
      {R"({"v":[2],)" + ok_nonce + "}", 400, "unsupported whoami version"},
      // The version is judged before the nonce.
      {R"({"v":"x"})", 400, "unsupported whoami version"},
      {R"({})", 400, "nonce must be 16..512 chars"},
      {R"({"nonce":null})", 400, "nonce must be 16..512 chars"},
      {R"({"nonce":1234567890123456789})", 400, "nonce must be 16..512 chars"},
      {R"({"nonce":"0123456789abcde"})", 400, "nonce must be 16..512 chars"},
      {R"({"nonce":")" + std::string(513, 'n') + R"("})", 400, "nonce must be 16..512 chars"},
      // Seven two-byte characters are 14 bytes.
      {R"({"nonce":"ééééééé"})", 400, "nonce must be 16..512 chars"},
      {R"(["0123456789abcdef"])", 400, "nonce must be 16..512 chars"},
      {R"(12345678901234567)", 400, "nonce must be 16..512 chars"},
      {R"("0123456789abcdef")", 400, "nonce must be 16..512 chars"},
      {R"({"nonce":"0123456789abcdef"})", 200, ""},
      {R"({"v":2,"nonce":")" + std::string(512, 'n') + R"("})", 200, ""},
      // Eight two-byte characters are 16 bytes: bytes are counted.
      {R"({"nonce":"éééééééé"})", 200, ""},
  };
  for (const auto& c : cases) {
    time_.advance(10s);  // a fresh window, so the limit plays no part
    auto r = call(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, (json::Json{{"error", c.error}}.dump())) << c.body;
    }
  }
}

TEST_F(WhoamiProof, ThirtyAnswersPerAddressInTenSecondsRefusedOnesCounted) {
  const PeerAddress other = PeerAddress::v4({192, 168, 1, 21});
  for (int i = 0; i < 15; ++i) EXPECT_EQ(call(R"({"nonce":"short"})").status, 400u) << i;
  for (int i = 15; i < 30; ++i) {
    time_.advance(100ms);
    EXPECT_EQ(call(R"({"nonce":"0123456789abcdef"})").status, 200u) << i;
  }
  auto refused = call(R"({"nonce":"0123456789abcdef"})");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, R"({"error":"slow down"})");
  // The limit comes before the body is looked at.
  EXPECT_EQ(call(R"({"v":"x"})").status, 429u);
  // Other addresses have windows of their own; the port is not part of the
  // key, the address family is.
  EXPECT_EQ(call(R"({"nonce":"0123456789abcdef"})", other).status, 200u);
  auto mapped = PeerAddress::parse("::ffff:192.168.1.20");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(call(R"({"nonce":"0123456789abcdef"})", *mapped).status, 200u);
  EXPECT_EQ(rates_.size(), 3u);

  // The window began at the first request: 10 s after it, a new one.
  time_.advance(10s - 1500ms - 1ns);
  EXPECT_EQ(call(R"({"nonce":"0123456789abcdef"})").status, 429u);
  time_.advance(1ns);
  EXPECT_EQ(call(R"({"nonce":"0123456789abcdef"})").status, 200u);
  // The other two windows began 1.5 s after the first: 10 s old by now, the
  // next request sweeps them away.
  time_.advance(2s);
  EXPECT_EQ(call(R"({"nonce":"0123456789abcdef"})").status, 200u);
  EXPECT_EQ(rates_.size(), 1u);
}

TEST(Health, AnswersOkTrue) {
  auto r = health_check();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"ok":true})");
}

// The real daemon, checked by an independent client: Python's
// `cryptography` for the plain proof against the public key of the seed in
// `host-key`, and a plain-Python RFC 8032 verifier (itself checked against
// the RFC's Ed25519ph vector first) for the prehashed one.
constexpr const char* kWhoamiClient = R"(
import base64, http.client, json, sys
sys.path.insert(0, sys.argv[3])
import ed25519ph
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

port, key_file = int(sys.argv[1]), sys.argv[2]
ed25519ph.self_check()

def post(body, content_type="application/json"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    c.request("POST", "/whoami", body=body, headers={"Content-Type": content_type})
    r = c.getresponse()
    return r.status, r.read().decode()

def sig_of(text):
    s = json.loads(text)["sig"]
    assert len(s) == 86 and "=" not in s, s
    return base64.urlsafe_b64decode(s + "==")

def plain_ok(sig, message):
    try:
        public.verify(sig, message)
        return True
    except InvalidSignature:
        return False

nonce = "nonce-\u00e9-0123456789"
# Every request first, so that the 31 of them fall in one 10 s window; the
# slow checks come after.
v1_status, v1_text = post(json.dumps({"nonce": nonce}))
v2_status, v2_text = post(json.dumps({"v": 2, "nonce": nonce}))
refusals = [post(body) for body in ('{"v": 2.0, "nonce": "0123456789abcdef"}',
                                    '{"v": "2", "nonce": "0123456789abcdef"}',
                                    '{"nonce": "0123456789abcde"}')]
refusals.append(post('{"nonce": "0123456789abcdef"}', "text/plain"))
# Five requests counted so far (the 415 never reached the proof); 30 are
# answered in 10 s.
answers = [post('{"nonce": "0123456789abcdef"}')[0] for _ in range(26)]
last = post('{"nonce": "0123456789abcdef"}')[1]

# The daemon made its host key on first use.
with open(key_file, "rb") as f:
    seed = f.read()[:32]
public = Ed25519PrivateKey.from_private_bytes(seed).public_key()
public_raw = public.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)

v1 = sig_of(v1_text)
print("v1", v1_status, sorted(json.loads(v1_text)), plain_ok(v1, nonce.encode()),
      plain_ok(v1, b"another nonce!!!"))
v2 = sig_of(v2_text)
print("v2", v2_status, json.loads(v2_text)["v"], plain_ok(v2, nonce.encode()),
      ed25519ph.verify_ph(public_raw, nonce.encode(), v2, b"quarlo-whoami-proof-v2"),
      ed25519ph.verify_ph(public_raw, nonce.encode(), v2, b"quarlo-whoami-proof-v1"),
      ed25519ph.verify_ph(public_raw, nonce.encode(), v2))
for status, text in refusals:
    print(status, text)
print(answers.count(200), answers[-1], last)
)";

TEST(WhoamiDaemon, ProofsVerifyIndependentlyAndRefusalsAnswerAsTheySay) {
  test::TempDir home;
  test::DaemonProcess d(home.path());
  EXPECT_EQ(test::http_get(d.port(), "/health").body, R"({"ok":true})");
  auto r = test::run_process({"/usr/bin/python3", "-c", kWhoamiClient, std::to_string(d.port()),
                              home.path() + "/.quarlo/host-key",
                              test::source_dir() + "/quarlo-core/tests/clients"},
                             {}, "", std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "v1 200 ['sig'] True False\n"
            "v2 200 2 False True False False\n"
            "400 {\"error\":\"unsupported whoami version\"}\n"
            "400 {\"error\":\"unsupported whoami version\"}\n"
            "400 {\"error\":\"nonce must be 16..512 chars\"}\n"
            "415 Expected request with `Content-Type: application/json`\n"
            "25 429 {\"error\":\"slow down\"}\n");
}

}  // namespace
}  // namespace quarlo
