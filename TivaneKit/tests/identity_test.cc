/*
 * Tests the pieces that identify a device and prove its work, mostly by comparing them with
 * independent tools: openssl checks a signature, sha256sum the hardware hint, and a Python loop
 * the proof-of-work search. Where no outside tool applies, tables of cases or fixed times state
 * the rules, as for device names, refused challenges and the expiry of failed endpoints. Temporary
 * files and piped text carry the data to those tools, so bytes must arrive there unchanged.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "TivaneKit/device_identity.h"
#include "TivaneKit/endpoint_failures.h"
#include "TivaneKit/proof_of_work.h"
#include "testutil/openssl_signer.h"
#include "testutil/python.h"

namespace tivane::kit {
namespace {

// The decoded value is dereferenced without a check, so pass only valid hex literals.
std::vector<uint8_t> hex(std::string_view h) { return *decodeHex(h); }

// RFC 8032, section 7.1, test 1.
TEST(DeviceIdentityTest, Rfc8032Vector) {
  DeviceIdentity id(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(id.publicKeyRaw(), hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  // Ed25519 signatures are deterministic, so the signature of the empty message can be compared
  // byte for byte.
  EXPECT_EQ(*decodeBase64(id.sign("")),
            hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
                "6bd25bf5f0595bbe24655141438e7a100b"));
  EXPECT_EQ(DeviceIdentity(id.rawRepresentation()).publicKeyRaw(), id.publicKeyRaw());
  // A raw key is 32 bytes; one byte short must throw.
  EXPECT_THROW(DeviceIdentity(std::vector<uint8_t>(31, 1)), CryptoError);
}

// The PEM and a signature over an awkward nonce, checked by the openssl
// command line.
TEST(DeviceIdentityTest, OpensslVerifiesTheSignedNonce) {
  DeviceIdentity id;
  std::string pem = id.publicKeyPEM();
  EXPECT_EQ(std::count(pem.begin(), pem.end(), '\n'), 3);
  // Offset 27 skips the 26 characters of the BEGIN line and its newline. The 16 base64 characters
  // encode the 12 header bytes that precede the key. Header and 32-byte key make 44 bytes, hence
  // the 60 characters on that line.
  EXPECT_EQ(pem.substr(27, 16), "MCowBQYDK2VwAyEA") << "the encoded prefix";
  EXPECT_EQ(pem.find('\n', 27) - 27, 60u);
  // The leading space, the non-ASCII letter and the trailing tab would expose any trimming or
  // re-encoding before signing.
  const std::string nonce = " n\u00f6nce\t";
  testing::TempFile pub(pem), msg(nonce), sig{std::string()};
  auto raw = *decodeBase64(id.sign(nonce));
  ASSERT_EQ(raw.size(), 64u);
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(sig.path(), std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), 64);
  }
  // Ed25519 signs the message itself and not a digest made beforehand, so -rawin hands openssl the
  // nonce as it is.
  std::string out = testing::runCommand("openssl pkeyutl -verify -pubin -inkey " + pub.path() + " -rawin -in " +
                                        msg.path() + " -sigfile " + sig.path());
  EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
}

// A specific model prefix decides the name and overrides the product, so MacBookPro18,3 stays
// "MacBook Pro" beside "Mac Studio". The identifier must match to its end: a trailing letter or a
// dot for the comma gives "Mac". A generic Mac14,2 takes the product text before the parenthesis,
// trimmed and matched with case, and falls back to "Mac" if that is not a known name.
TEST(DeviceNameTest, NamingRule) {
  struct Case {
    std::optional<std::string_view> id, product;
    const char* name;
  } cases[] = {
      {"MacBookPro18,3", "Mac Studio", "MacBook Pro"}, {"iMacPro1,1", std::nullopt, "iMac"},
      {"Macmini9,1", std::nullopt, "Mac mini"},        {"Mac14,2", "MacBook Air (M2, 2022)", "MacBook Air"},
      {"Mac13,1", "Mac Studio (2022)", "Mac Studio"},  {"Mac14,2", std::nullopt, "Mac"},
      {"Mac14,2", "Tablet (2022)", "Mac"},             {"MacBookPro18,3a", std::nullopt, "Mac"},
      {"MacBookPro18.3", std::nullopt, "Mac"},         {"MacBookPro", std::nullopt, "Mac"},
      {"VirtualMac2,1", std::nullopt, "Mac"},          {std::nullopt, std::nullopt, "Mac"},
      {"", "MacBook Air", "Mac"},                      {"Mac14,2", "  MacBook Air\t (M2)", "MacBook Air"},
      {"Mac14,2", "macbook air (M2)", "Mac"},          {"Mac", "MacBook Air", "MacBook Air"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DeviceName::mac(c.id, c.product), c.name) << c.id.value_or("-") << " / " << c.product.value_or("-");
  // The result depends on the machine running the test, so only non-emptiness can be checked.
  EXPECT_FALSE(DeviceName::current().empty());
}

TEST(HardwareHintTest, HintMatchesSha256sum) {
  std::string hint = HardwareHint::hint("4C4C4544-0031-3010-8052-B4C04F4E3332");
  // printf '%s' adds no newline, which would change the digest. sha256sum prints a file name after
  // the 64 hex digits, so only those are compared.
  std::string expected =
      testing::runCommand("printf '%s' 'tivane-device-v1:4C4C4544-0031-3010-8052-B4C04F4E3332' | sha256sum");
  EXPECT_EQ(hint, expected.substr(0, 64));
  // The identifier is hashed without folding case, so the same one in lower case yields another
  // hint.
  EXPECT_NE(HardwareHint::hint("4c4c4544-0031-3010-8052-b4c04f4e3332"), hint);
}

AuthChallenge challenge(std::string salt, std::string target, int64_t max) {
  return AuthChallenge{"SHA-256", std::move(salt), std::move(target), max, "sig\u00e9"};
}

// The search against a Python hashlib loop over the same challenges.
TEST(ProofOfWorkTest, EqualsPythonSearch) {
  struct Case {
    const char* salt;
    int64_t solution;  // the number whose digest is the target
    int64_t max;
  } cases[] = {{"s4lt", 0, 0}, {"s4lt", 12345, 100000}, {"\u00fcmlaut ", 99999, 99999}, {"x", 50, 49}};
  // The cases cover both edges of the inclusive range: 0 with max 0, and 99999 with max 99999. In
  // the last one the solution, 50, lies just past max 49, so Python prints -1 and solve must
  // return nothing. Fields are split on tabs so that the trailing space in one salt survives.
  std::string input;
  for (const auto& c : cases) input += std::string(c.salt) + "\t" + std::to_string(c.solution) + "\t" + std::to_string(c.max) + "\n";
  std::string out = testing::runPython(
      "import sys, hashlib\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    salt, sol, mx = line.split('\\t')\n"
      "    target = hashlib.sha256((salt + sol).encode()).hexdigest()\n"
      "    found = next((n for n in range(int(mx) + 1) if hashlib.sha256((salt + str(n)).encode()).hexdigest() == target), -1)\n"
      "    print(target, found)\n",
      input);
  std::istringstream lines(out);
  for (const auto& c : cases) {
    std::string target;
    int64_t found;
    ASSERT_TRUE(lines >> target >> found);
    std::string upper = target;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The target digest must match in either letter case.
    for (const auto& t : {target, upper}) {
      auto proof = ProofOfWork::solve(challenge(c.salt, t, c.max));
      if (found < 0) {
        EXPECT_EQ(proof, std::nullopt) << c.salt;
      } else {
        ASSERT_TRUE(proof) << c.salt;
        // The proof returns the salt and signature of the challenge unchanged, beside the number
        // found.
        EXPECT_EQ(*proof, (AuthProof{c.salt, found, "sig\u00e9"}));
      }
    }
  }
}

TEST(ProofOfWorkTest, RefusedChallenges) {
  const std::string target(64, 'a');
  struct Case {
    const char* name;
    AuthChallenge c;
  } cases[] = {
      {"max over the cap", challenge("s", target, 10'000'001)},
      {"negative max", challenge("s", target, -1)},
      {"63 digits", challenge("s", target.substr(1), 5)},
      {"62 digits", challenge("s", target.substr(2), 5)},
      {"not hex", challenge("s", std::string(63, 'a') + "g", 5)},
      {"other algorithm", AuthChallenge{"SHA256", "s", target, 5, ""}},
      {"sha-1", AuthChallenge{"sha-1", "s", target, 5, ""}},
  };
  for (const auto& c : cases) {
    int asked = 0;
    // The callback counts its calls and returns false, meaning carry on. A count of zero tells a
    // refusal apart from a search that found nothing, since both return nullopt.
    EXPECT_EQ(ProofOfWork::solve(c.c, [&] { return ++asked, false; }), std::nullopt) << c.name;
    EXPECT_EQ(asked, 0) << c.name << ": refused before any hashing";
  }
  AuthChallenge lower{"sha-256", "s", target, 3, ""};
  int asked = 0;
  EXPECT_EQ(ProofOfWork::solve(lower, [&] { return ++asked, false; }), std::nullopt);
  EXPECT_EQ(asked, 1) << "lower-case algorithm accepted; cancellation asked at 0";
  EXPECT_EQ(ProofOfWork::solve(AuthChallenge{"SHA-256", "s", target, 10'000'000, ""}, [] { return true; }),
            std::nullopt)
      << "a cancelled task gets none before the first hash";
  // No match turns up, so the search covers 0 to 25,000; the next check would fall at 30,000, past
  // the end.
  std::atomic<int> checks = 0;
  (void)ProofOfWork::solve(AuthChallenge{"SHA-256", "s", target, 25'000, ""}, [&] { return ++checks, false; });
  EXPECT_EQ(checks, 3) << "asked at 0, 10,000 and 20,000";
  // Empty input decodes to an empty vector, not to a failure.
  EXPECT_EQ(decodeHex(""), std::vector<uint8_t>{});
}

TEST(EndpointFailuresTest, Rules) {
  const Date t0{1000};
  EndpointFailures f;
  f.reject("a", t0);
  EXPECT_TRUE(f.failed.empty()) << "no network scope";
  f.network = "scope";
  // A missing id and an empty one are both ignored, even with a network set.
  f.reject(std::nullopt, t0);
  f.reject(std::string(), t0);
  EXPECT_TRUE(f.failed.empty());
  for (const char* id : {"b", "a", "c"}) f.reject(std::string(id), t0);
  EXPECT_EQ(f.excluded(t0), (std::vector<std::string>{"a", "b", "c"}));
  // Rejecting "a" again restarts its 300 s, so it now ends at t0 + 400 while "b" and "c" still end
  // at t0 + 300.
  f.reject("a", t0 + 100.0);
  EXPECT_EQ(f.excluded(t0 + 299.0), (std::vector<std::string>{"a", "b", "c"}));
  // An entry is already out at exactly 300 s. Asking also removes it from the stored set, which
  // the size check below confirms.
  EXPECT_EQ(f.excluded(t0 + 300.0), (std::vector<std::string>{"a"}));
  EXPECT_EQ(f.failed.size(), 1u);
  EndpointFailures g;
  g.network = "n";
  // Rejections one second apart give each entry its own end time. The 21st exceeds the limit of 20
  // and pushes out g100, the earliest.
  for (int i = 0; i < 21; ++i) g.reject("g" + std::to_string(100 + i), t0 + static_cast<double>(i));
  EXPECT_EQ(g.failed.size(), 20u);
  EXPECT_FALSE(g.failed.count("g100")) << "the one that would end first goes";
  EXPECT_TRUE(EndpointFailures{}.excluded(t0).empty());
}

}  // namespace
}  // namespace tivane::kit
