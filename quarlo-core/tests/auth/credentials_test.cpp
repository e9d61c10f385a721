// Device credentials: key and signature decoding, verification against
// independent signers (libsodium, RFC 8032 vectors, Python's cryptography
// package) and key rotation.
#include "auth/credentials.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "foundation/home.h"
#include "lib/encoding.h"
#include "lib/files.h"
#include "lib/libcrypto.h"
#include "support/device_key.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using test::TempHome;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using TestKey = test::DeviceKey;

// Runs a script with Debian's Python (where `cryptography` is installed) and
// returns the lines it prints.
std::vector<std::string> python_lines(const char* script, const std::string& input) {
  auto r = test::run_process({"/usr/bin/python3", "-c", script}, {}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < r.out.size();) {
    auto nl = r.out.find('\n', i);
    lines.push_back(r.out.substr(i, nl - i));
    i = nl == std::string::npos ? r.out.size() : nl + 1;
  }
  return lines;
}

DeviceRecord record_with(const std::string& key_text, std::string id = "dev") {
  DeviceRecord r;
  r.id = std::move(id);
  r.publicKey = key_text;
  return r;
}

TEST(CredentialTexts, MessageAndRotationStatement) {
  EXPECT_EQ(signature_message("GET", "/sessions?x=1", "+1700000000000", "n-1"),
            "GET\n/sessions?x=1\n+1700000000000\nn-1");
  EXPECT_EQ(signature_message("POST", "", "", ""), "POST\n\n\n");
  EXPECT_EQ(rotation_statement("dev", "", "S0VZ", " inst "),
            "quarlo-key-rotation-v1\ndev\n\nS0VZ\n inst ");
}

TEST(DecodeDevicePublicKey, RawAndLongerFormsCanonicalBase64ValidPoints) {
  TestKey key(1);
  const std::string text = key.public_text();
  ASSERT_EQ(text.size(), 44u);
  auto decoded = decode_device_public_key(text);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), key.pk.begin()));

  // SubjectPublicKeyInfo (44 bytes) and any longer decoding: the last 32 bytes.
  Bytes spki = *hex_decode("302a300506032b6570032100");
  spki.insert(spki.end(), key.pk.begin(), key.pk.end());
  ASSERT_EQ(spki.size(), 44u);
  EXPECT_EQ(decode_device_public_key(base64_encode(spki)), decoded);
  Bytes longer(1, 0x55);
  longer.insert(longer.end(), key.pk.begin(), key.pk.end());
  EXPECT_EQ(decode_device_public_key(base64_encode(longer)), decoded);

  Bytes short_key(key.pk.begin() + 1, key.pk.end());
  std::string unpadded = text.substr(0, 43);
  std::string loose_bits = text;  // unused low bits of the last character set
  loose_bits[42] = kB64[std::string_view(kB64).find(text[42]) ^ 1];
  Bytes identity(32, 0);
  identity[0] = 1;  // the neutral point: small order
  Bytes off_curve(32, 0);
  off_curve[0] = 2;  // y = 2 has no x on the curve
  Bytes non_canonical(32, 0xff);
  non_canonical[31] = 0x7f;  // y = 2^255 - 1, above the field prime
  for (const std::string& bad :
       {base64_encode(short_key), unpadded, loose_bits, " " + text, text + "\n", std::string(),
        std::string("not base64!"), base64_encode(identity), base64_encode(off_curve),
        base64_encode(non_canonical)}) {
    EXPECT_FALSE(decode_device_public_key(bad)) << bad;
  }

  // The URL-safe alphabet is another spelling, refused.
  for (std::uint8_t seed = 2;; ++seed) {
    std::string t = TestKey(seed).public_text();
    if (t.find_first_of("+/") == std::string::npos) continue;
    ASSERT_TRUE(decode_device_public_key(t));
    for (auto& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_FALSE(decode_device_public_key(t)) << t;
    break;
  }
}

TEST(VerifyDeviceSignature, Rfc8032Vectors) {
  struct Vector {
    const char* public_key;
    const char* message;
    const char* signature;
  } vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& v : vectors) {
    auto record = record_with(base64_encode(*hex_decode(v.public_key)));
    std::string message = to_string(*hex_decode(v.message));
    std::string sig = base64_encode(*hex_decode(v.signature));
    EXPECT_TRUE(verify_device_signature(record, message, sig)) << v.public_key;
    EXPECT_FALSE(verify_device_signature(record, message + "x", sig)) << v.public_key;
  }
}

TEST(VerifyDeviceSignature, EveryFlippedBitFails) {
  TestKey key(7);
  auto record = record_with(key.public_text());
  const std::string message = signature_message("POST", "/sessions", "1700000000000", "abc");
  Bytes sig = key.sign_raw(message);
  ASSERT_TRUE(verify_device_signature(record, message, base64_encode(sig)));
  for (std::size_t bit = 0; bit < sig.size() * 8; ++bit) {
    Bytes flipped = sig;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(verify_device_signature(record, message, base64_encode(flipped)))
        << "signature bit " << bit;
  }
  for (std::size_t bit = 0; bit < key.pk.size() * 8; ++bit) {
    Bytes flipped = key.pk;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(verify_device_signature(record_with(base64_encode(flipped)), message,
                                         base64_encode(sig)))
        << "key bit " << bit;
  }
}

TEST(VerifyDeviceSignature, RecordStateAndEncodingRules) {
  TestKey key(3);
  const std::string message = signature_message("GET", "/x", "+1700000000000", "n");
  const std::string sig = key.sign(message);
  auto record = record_with(key.public_text());
  ASSERT_TRUE(verify_device_signature(record, message, sig));

  // The timestamp is signed exactly as sent.
  EXPECT_FALSE(verify_device_signature(record, signature_message("GET", "/x", "1700000000000", "n"),
                                       sig));
  EXPECT_FALSE(verify_device_signature(record, message + "\n", sig));

  auto revoked = record;
  revoked.revoked = true;
  EXPECT_FALSE(verify_device_signature(revoked, message, sig));

  auto expiring = record;
  expiring.expiresAt = iso8601_from_unix(unix_seconds_now() + 3600);
  EXPECT_TRUE(verify_device_signature(expiring, message, sig));
  expiring.expiresAt = iso8601_from_unix(unix_seconds_now() - 1);
  EXPECT_FALSE(verify_device_signature(expiring, message, sig));
  expiring.expiresAt = "next tuesday";
  EXPECT_FALSE(verify_device_signature(expiring, message, sig));

  auto keyless = record;
  keyless.publicKey.reset();
  EXPECT_FALSE(verify_device_signature(keyless, message, sig));

  // The signature: canonical padded Base64 of exactly 64 bytes.
  Bytes raw = *base64_decode(sig);
  Bytes longer = raw;
  longer.push_back(0);
  for (const std::string& bad : {sig.substr(0, sig.size() - 2), " " + sig, std::string(),
                                 base64_encode(Bytes(raw.begin(), raw.end() - 1)),
                                 base64_encode(longer)}) {
    EXPECT_FALSE(verify_device_signature(record, message, bad)) << bad;
  }
  // An unpadded key never verifies.
  EXPECT_FALSE(verify_device_signature(record_with(key.public_text().substr(0, 43)), message, sig));
}

// OpenSSL's Ed25519 verdict on a raw key and signature: what the daemon
// checked requests with before libsodium did.
bool openssl_verdict(const Bytes& pk, std::string_view message, const Bytes& sig) {
  EVP_PKEY* key = ossl::EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
  EVP_MD_CTX* ctx = ossl::EVP_MD_CTX_new();
  const bool ok = key && ctx && ossl::EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  ossl::EVP_DigestVerify(ctx, sig.data(), sig.size(),
                                         reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size()) == 1;
  ossl::EVP_MD_CTX_free(ctx);
  ossl::EVP_PKEY_free(key);
  return ok;
}

// A signature with the neutral point as R and S = h * a: the equation holds,
// but only the key's holder can make it and no standard signer does.
Bytes neutral_r_signature(const TestKey& key, std::string_view message) {
  Bytes sig(64, 0);
  sig[0] = 1;
  unsigned char az[64];
  crypto_hash_sha512(az, key.sk.data(), 32);  // the secret scalar from the seed
  az[0] &= 248;
  az[31] &= 127;
  az[31] |= 64;
  unsigned char wide[64] = {};
  std::copy(az, az + 32, wide);
  unsigned char a[32], h[32], hwide[64];
  crypto_core_ed25519_scalar_reduce(a, wide);
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, sig.data(), 32);
  crypto_hash_sha512_update(&st, key.pk.data(), 32);
  crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size());
  crypto_hash_sha512_final(&st, hwide);
  crypto_core_ed25519_scalar_reduce(h, hwide);
  crypto_core_ed25519_scalar_mul(sig.data() + 32, h, a);
  return sig;
}

TEST(VerifyDeviceSignature, SameVerdictsAsOpenSsl) {
  TestKey key(11), other(12);
  const std::string message = signature_message("GET", "/fs/download?session=s&path=a", "1700000000000", "n-9");
  const Bytes good = key.sign_raw(message);
  // S + L: the same signature with its scalar left unreduced.
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                          0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                          0,    0,    0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0x10};
  Bytes unreduced = good;
  for (unsigned i = 0, carry = 0; i < 32; ++i) {
    const unsigned sum = unreduced[32 + i] + kL[i] + carry;
    unreduced[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  Bytes zero_s = good;
  std::fill(zero_s.begin() + 32, zero_s.end(), 0);
  Bytes flipped_r = good;
  flipped_r[5] ^= 0x10;
  struct Case {
    const char* what;
    std::string message;
    Bytes sig;
    bool accepted;
  } cases[] = {
      {"valid", message, good, true},
      {"another message", message + "x", good, false},
      {"S + L", message, unreduced, false},
      {"S = 0", message, zero_s, false},
      {"all zero", message, Bytes(64, 0), false},
      {"R changed", message, flipped_r, false},
      {"another key's", message, other.sign_raw(message), false},
      {"valid, empty message", "", key.sign_raw(""), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openssl_verdict(key.pk, c.message, c.sig), c.accepted) << c.what;
    EXPECT_EQ(verify_device_signature(record_with(key.public_text()), c.message,
                                      base64_encode(c.sig)),
              c.accepted)
        << c.what;
  }
  // The one difference: R of small order is refused, as libsodium refuses it.
  const Bytes neutral = neutral_r_signature(key, message);
  EXPECT_TRUE(openssl_verdict(key.pk, message, neutral));
  EXPECT_FALSE(verify_device_signature(record_with(key.public_text()), message,
                                       base64_encode(neutral)));
}

// Signs with Python's `cryptography` package, an implementation independent
// of both OpenSSL's verifier and libsodium.
TEST(VerifyDeviceSignature, AcceptsSignaturesFromAnIndependentImplementation) {
  const char* script = R"(
import base64, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
message = sys.stdin.buffer.read()
key = Ed25519PrivateKey.generate()
public = key.public_key()
raw = public.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
spki = public.public_bytes(serialization.Encoding.DER,
                           serialization.PublicFormat.SubjectPublicKeyInfo)
for part in (raw, spki, key.sign(message)):
    print(base64.b64encode(part).decode())
)";
  const std::string message =
      signature_message("DELETE", "/sessions/s-1", "1700000000123", "0f1e2d3c4b5a6978");
  auto lines = python_lines(script, message);
  ASSERT_EQ(lines.size(), 3u);
  const std::string &raw = lines[0], &spki = lines[1], &sig = lines[2];
  EXPECT_EQ(base64_decode(spki)->size(), 44u);

  EXPECT_TRUE(verify_device_signature(record_with(raw), message, sig));
  EXPECT_TRUE(verify_device_signature(record_with(spki), message, sig));
  EXPECT_FALSE(verify_device_signature(record_with(raw), message + " ", sig));
  EXPECT_FALSE(verify_device_signature(record_with(TestKey(9).public_text()), message, sig));
}

TEST(FindDeviceByToken, NeverNamesADevice) {
  DeviceTable table;
  TestKey key(4);
  insert_device(table, "dev", record_with(key.public_text()));
  for (const std::string& token : {std::string("dev"), key.public_text(), std::string()})
    EXPECT_EQ(find_device_by_token(table, token), nullptr) << token;
}

using Kind = RotateOutcome::Kind;

// A store with the device that rotates and its neighbours.
struct RotationFixture {
  TempHome home;
  TestKey old_key{10}, new_key{11}, stranger{12};
  const std::string next = new_key.public_text();
  DeviceTable table;
  RotationFixture() {
    auto dev = record_with(old_key.public_text(), "dev");
    dev.installId = "inst-dev";
    insert_device(table, "dev", dev);
    auto other = record_with(TestKey(13).public_text(), "other");
    other.installId = "inst-other";
    insert_device(table, "other", other);
    auto gone = record_with(TestKey(14).public_text(), "gone");
    gone.installId = "inst-gone";
    gone.revoked = true;
    insert_device(table, "gone", gone);
    DeviceRecord keyless;
    keyless.id = "keyless";
    insert_device(table, "keyless", keyless);
  }
  // Signs the statement for exactly these inputs with `signer` and rotates.
  RotateOutcome rotate(const std::string& id, const std::string& new_text,
                       const std::string& install, const TestKey& signer,
                       const std::string& nonce = "nonce-1") {
    std::string statement = rotation_statement(id, nonce, new_text, install);
    return rotate_device_key(table, id, statement, signer.sign(statement), new_text, install);
  }
};

TEST(RotateDeviceKey, NotFoundForUnknownKeylessUnsignedRevokedOrExpired) {
  RotationFixture f;
  const std::string& next = f.next;
  EXPECT_EQ(f.rotate("nobody", next, "i", f.old_key).kind, Kind::kNotFound);
  EXPECT_EQ(f.rotate("keyless", next, "i", f.old_key).kind, Kind::kNotFound);
  EXPECT_EQ(f.rotate("dev", next, "i", f.stranger).kind, Kind::kNotFound);
  // Signed with the new key instead of the old one.
  EXPECT_EQ(f.rotate("dev", next, "i", f.new_key).kind, Kind::kNotFound);

  // A statement signed for other inputs does not verify.
  std::string for_other_nonce = rotation_statement("dev", "nonce-2", next, "i");
  std::string statement = rotation_statement("dev", "nonce-1", next, "i");
  EXPECT_EQ(rotate_device_key(f.table, "dev", statement, f.old_key.sign(for_other_nonce), next, "i")
                .kind,
            Kind::kNotFound);

  find_device(f.table, "dev")->revoked = true;
  EXPECT_EQ(f.rotate("dev", next, "i", f.old_key).kind, Kind::kNotFound);
  find_device(f.table, "dev")->revoked = false;
  find_device(f.table, "dev")->expiresAt = "2001-01-01T00:00:00Z";
  EXPECT_EQ(f.rotate("dev", next, "i", f.old_key).kind, Kind::kNotFound);
  EXPECT_EQ(find_device(f.table, "dev")->publicKey, f.old_key.public_text());
  EXPECT_FALSE(read_file(device_keys_path()).value());
}

TEST(RotateDeviceKey, InvalidKeysAndInstallationIds) {
  RotationFixture f;
  const std::string& next = f.next;
  EXPECT_EQ(f.rotate("dev", f.old_key.public_text(), "i", f.old_key).kind, Kind::kInvalid);
  EXPECT_EQ(f.rotate("dev", next.substr(0, 43), "i", f.old_key).kind, Kind::kInvalid);
  EXPECT_EQ(f.rotate("dev", "AAAA", "i", f.old_key).kind, Kind::kInvalid);
  EXPECT_EQ(f.rotate("dev", next, "   ", f.old_key).kind, Kind::kInvalid);
  EXPECT_EQ(f.rotate("dev", next, "", f.old_key).kind, Kind::kInvalid);
  EXPECT_EQ(f.rotate("dev", next, std::string(201, 'i'), f.old_key).kind, Kind::kInvalid);
  EXPECT_EQ(find_device(f.table, "dev")->publicKey, f.old_key.public_text());
  EXPECT_EQ(f.rotate("dev", next, " " + std::string(200, 'i') + " ", f.old_key).kind,
            Kind::kRotated);
}

TEST(RotateDeviceKey, InstallationIdOfAnotherActiveDeviceIsTaken) {
  RotationFixture f;
  const std::string& next = f.next;
  EXPECT_EQ(f.rotate("dev", next, "inst-other", f.old_key).kind, Kind::kInstallIdTaken);
  EXPECT_EQ(f.rotate("dev", next, "\tinst-other ", f.old_key).kind, Kind::kInstallIdTaken);
  EXPECT_EQ(find_device(f.table, "dev")->publicKey, f.old_key.public_text());
  // The device's own id may stay.
  EXPECT_EQ(f.rotate("dev", next, "inst-dev", f.old_key).kind, Kind::kRotated);
}

TEST(RotateDeviceKey, RotatedReplacesTheKeyAndSavesTheFile) {
  RotationFixture f;
  const std::string next = f.new_key.public_text();
  // The installation id of a revoked device is free again.
  auto outcome = f.rotate("dev", next, "  inst-gone ", f.old_key);
  ASSERT_EQ(outcome.kind, Kind::kRotated);
  EXPECT_TRUE(outcome.saved);
  const DeviceRecord* dev = find_device(f.table, "dev");
  EXPECT_EQ(dev->publicKey, next);
  EXPECT_EQ(dev->installId, "inst-gone");

  auto on_disk = load_device_keys();
  ASSERT_TRUE(find_device(on_disk, "dev"));
  EXPECT_EQ(find_device(on_disk, "dev")->publicKey, next);
  EXPECT_EQ(find_device(on_disk, "dev")->installId, "inst-gone");

  const std::string message = signature_message("GET", "/sessions", "1", "n");
  EXPECT_FALSE(verify_device_signature(*dev, message, f.old_key.sign(message)));
  EXPECT_TRUE(verify_device_signature(*dev, message, f.new_key.sign(message)));
}

TEST(RotateDeviceKey, StatementSignedByAnIndependentImplementation) {
  RotationFixture f;
  const char* script = R"(
import base64, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
lines = sys.stdin.read().split("\n")
old = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(lines[0]))
new = Ed25519PrivateKey.generate().public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)
new_text = base64.b64encode(new).decode()
statement = "\n".join(["quarlo-key-rotation-v1", "dev", lines[1], new_text, lines[2]])
print(new_text)
print(base64.b64encode(old.sign(statement.encode())).decode())
)";
  // libsodium's secret key starts with the 32-byte seed.
  std::string seed_hex = hex_lower(f.old_key.sk.data(), 32);
  auto lines = python_lines(script, seed_hex + "\nnonce-9\n phone-install ");
  ASSERT_EQ(lines.size(), 2u);
  const std::string &new_text = lines[0], &sig = lines[1];
  std::string statement = rotation_statement("dev", "nonce-9", new_text, " phone-install ");
  auto outcome = rotate_device_key(f.table, "dev", statement, sig, new_text, " phone-install ");
  EXPECT_EQ(outcome.kind, Kind::kRotated);
  EXPECT_EQ(find_device(f.table, "dev")->publicKey, new_text);
}

TEST(RotateDeviceKey, FailedSaveIsReportedAndTheNewKeyStaysInMemory) {
  RotationFixture f;
  std::ofstream(f.home.path() + "/.quarlo") << "not a folder";
  testing::internal::CaptureStderr();
  auto outcome = f.rotate("dev", f.new_key.public_text(), "inst-dev", f.old_key);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(outcome.kind, Kind::kRotated);
  EXPECT_FALSE(outcome.saved);
  EXPECT_EQ(find_device(f.table, "dev")->publicKey, f.new_key.public_text());
}

}  // namespace
}  // namespace quarlo
