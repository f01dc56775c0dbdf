// Ed25519 CertificateVerify signatures, made and checked by our own Ed25519
// behind the same calls and errors as OpenSSL's other schemes.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/tls/cert_verifier.h"
#include "platform/tls/constants.h"
#include "platform/tls/server_signature.h"
#include "testutil/pki.h"

namespace tivane::platform::tls {
namespace {

namespace pt = testing;

// Ed25519 hashes internally, so OpenSSL takes a null digest here and signs in one call. len goes
// in as the buffer's capacity, the 64 bytes of a signature.
Bytes OpenSslSign(EVP_PKEY* key, ByteSpan message) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes sig(64);
  size_t len = sig.size();
  EXPECT_TRUE(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) == 1);
  return sig;
}

TEST(Ed25519SignatureTest, SignsAsOpenSslAndVerifiesWithTheSameErrors) {
  PkeyPtr key = pt::MakeKey(pt::KeyKind::kEd25519);
  const Bytes content = SignedContent13("TLS 1.3, server CertificateVerify", Bytes(32, 0x5a));
  auto signature = SignWithScheme(key.get(), sig::kEd25519, content);
  ASSERT_TRUE(signature.ok()) << signature.err().message();
  // Ed25519 signatures are deterministic: the same key and message give the same bytes, so two
  // implementations can be compared directly rather than just verified against each other.
  EXPECT_EQ(*signature, OpenSslSign(key.get(), content));
  EXPECT_TRUE(VerifySignature(key.get(), sig::kEd25519, content, *signature, true).ok());

  // A signature is R in bytes 0 to 31 followed by S in bytes 32 to 63, so index 3 damages R and
  // index 40 damages S.
  Bytes flipped_r = *signature, flipped_s = *signature, flipped_message = content;
  flipped_r[3] ^= 0x10;
  flipped_s[40] ^= 0x01;
  flipped_message.back() ^= 0x80;
  const Bytes short_sig(signature->begin(), signature->end() - 1);
  Bytes long_sig = *signature;
  long_sig.push_back(0);
  struct Case {
    const char* name;
    Bytes message, sig;
  };
  for (const Case& c :
       {Case{"R", content, flipped_r}, Case{"S", content, flipped_s},
        Case{"message", flipped_message, *signature}, Case{"63 bytes", content, short_sig},
        Case{"65 bytes", content, long_sig}}) {
    SCOPED_TRACE(c.name);
    Status s = VerifySignature(key.get(), sig::kEd25519, c.message, c.sig, true);
    // A wrong length gets the same code and text as a wrong value, so callers have one failure to
    // handle.
    EXPECT_EQ(s.code(), Code::kBadSignature);
    EXPECT_EQ(s.message(), "the server's signature does not verify");
  }

  // A scheme that does not fit the key is refused before any signing.
  PkeyPtr p256 = pt::MakeKey(pt::KeyKind::kEcdsaP256);
  EXPECT_EQ(SignWithScheme(p256.get(), sig::kEd25519, content).err().message(),
            "the key cannot sign with scheme " + std::to_string(sig::kEd25519));
  // The signature and content are the valid pair from above, so the key's type alone causes the
  // refusal, and its text differs from that of a failed check.
  EXPECT_EQ(VerifySignature(p256.get(), sig::kEd25519, content, *signature, true).message(),
            "signature scheme does not fit the leaf key");
}

}  // namespace
}  // namespace tivane::platform::tls
