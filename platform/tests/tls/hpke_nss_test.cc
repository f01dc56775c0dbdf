// Our HPKE against NSS's, an implementation nobody here wrote: for every
// suite each side seals to a key of the other, and both derive the same
// exported secrets.

#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/tls/hpke.h"

namespace tivane::platform::tls::hpke {
namespace {

ByteSpan S(const Bytes& b) { return ByteSpan(b.data(), b.size()); }
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A view, not a copy: the Bytes must outlive the item, so callers keep them in named variables.
// The cast is there because SECItem has no const form; the items made here serve as inputs.
SECItem Item(const Bytes& b) {
  return SECItem{siBuffer, const_cast<unsigned char*>(b.data()),
                 static_cast<unsigned int>(b.size())};
}
Bytes FromItem(const SECItem* i) { return Bytes(i->data, i->data + i->len); }

// PR_TRUE, here and in ItemFree, releases the structure itself as well as what it holds. NSS
// allocates both kinds on the heap and hands over the pointer.
struct ContextFree {
  void operator()(HpkeContext* c) const { PK11_HPKE_DestroyContext(c, PR_TRUE); }
};
struct PublicFree {
  void operator()(SECKEYPublicKey* k) const { SECKEY_DestroyPublicKey(k); }
};
struct PrivateFree {
  void operator()(SECKEYPrivateKey* k) const { SECKEY_DestroyPrivateKey(k); }
};
struct ItemFree {
  void operator()(SECItem* i) const { SECITEM_FreeItem(i, PR_TRUE); }
};
struct SymFree {
  void operator()(PK11SymKey* k) const { PK11_FreeSymKey(k); }
};
using NssContext = std::unique_ptr<HpkeContext, ContextFree>;
using NssItem = std::unique_ptr<SECItem, ItemFree>;

class NssHpke : public ::testing::Test {
 protected:
  // NSS must be initialised before any PK11 call. Doing it once for the suite, without a
  // certificate database, keeps the tests independent of files on the machine.
  static void SetUpTestSuite() { ASSERT_EQ(NSS_NoDB_Init(nullptr), SECSuccess); }

  static NssContext NewContext(const Suite& s) {
    return NssContext(PK11_HPKE_NewContext(static_cast<HpkeKemId>(s.kem),
                                           static_cast<HpkeKdfId>(s.kdf),
                                           static_cast<HpkeAeadId>(s.aead), nullptr, nullptr));
  }
  // Returns empty bytes when NSS fails. The tests compare the result with a 32-byte export of
  // ours, so a failure shows up as a mismatch.
  static Bytes Exported(const HpkeContext* c, const Bytes& exporter_context, unsigned length) {
    SECItem ctx = Item(exporter_context);
    PK11SymKey* raw = nullptr;
    if (PK11_HPKE_ExportSecret(c, &ctx, length, &raw) != SECSuccess) return {};
    std::unique_ptr<PK11SymKey, SymFree> key(raw);
    // The key's value has to be extracted before PK11_GetKeyData can return it. That item belongs
    // to the key, so it is copied out before the key is freed.
    if (PK11_ExtractKeyValue(key.get()) != SECSuccess) return {};
    return FromItem(PK11_GetKeyData(key.get()));
  }
};

const Bytes kInfo = B("tls ech info");
const Bytes kExporterContext = B("exporter");
// Several messages per context check that both sides advance the nonce alike: HPKE derives it from
// a sequence number that starts at zero. The empty one must still produce and verify a tag.
const char* const kMessages[] = {"first inner hello", "second inner hello", ""};

// One KEM with three KDFs and three AEADs, nine suites in all.
std::vector<Suite> Suites() {
  std::vector<Suite> out;
  for (uint16_t kdf : {kKdfHkdfSha256, kKdfHkdfSha384, kKdfHkdfSha512}) {
    for (uint16_t aead : {kAeadAes128Gcm, kAeadAes256Gcm, kAeadChaCha20Poly1305}) {
      out.push_back({kKemX25519HkdfSha256, kdf, aead});
    }
  }
  return out;
}

TEST_F(NssHpke, NssSealsToOurKey) {
  for (const Suite& suite : Suites()) {
    SCOPED_TRACE(std::to_string(suite.kdf) + "/" + std::to_string(suite.aead));
    auto ours = GenerateKeyPair(suite.kem);
    ASSERT_TRUE(ours.ok());
    NssContext sender = NewContext(suite);
    ASSERT_TRUE(sender);
    SECKEYPublicKey* pk = nullptr;
    ASSERT_EQ(PK11_HPKE_Deserialize(sender.get(), ours->public_key.data(),
                                    static_cast<unsigned>(ours->public_key.size()), &pk),
              SECSuccess);
    std::unique_ptr<SECKEYPublicKey, PublicFree> recipient(pk);
    SECItem info = Item(kInfo);
    // The two null arguments are the ephemeral key pair, which NSS then generates itself. The
    // encapsulated key read next exists only after this setup.
    ASSERT_EQ(PK11_HPKE_SetupS(sender.get(), nullptr, nullptr, recipient.get(), &info), SECSuccess);
    Bytes enc = FromItem(PK11_HPKE_GetEncapPubKey(sender.get()));
    // Both sides must use the same info, as it goes into the key schedule; a difference would
    // surface later, when the first message fails to open.
    auto receiver = SetupBaseR(suite, S(enc), S(ours->private_key), S(kInfo));
    ASSERT_TRUE(receiver.ok()) << receiver.err().ToString();
    for (size_t i = 0; i < std::size(kMessages); ++i) {
      Bytes aad = B("aad " + std::to_string(i));
      Bytes pt = B(kMessages[i]);
      SECItem a = Item(aad), p = Item(pt);
      SECItem* ct = nullptr;
      ASSERT_EQ(PK11_HPKE_Seal(sender.get(), &a, &p, &ct), SECSuccess);
      NssItem sealed(ct);
      // Messages have to be opened in the order they were sealed. The temporary copy of the
      // ciphertext lives until the end of this statement, long enough for the call.
      auto opened = receiver->Open(S(aad), S(FromItem(sealed.get())));
      ASSERT_TRUE(opened.ok()) << "message " << i << ": " << opened.err().ToString();
      EXPECT_EQ(*opened, pt);
    }
    // Exports come from a separate exporter secret and do not depend on the sequence number, so
    // comparing them after three messages is as good as before.
    EXPECT_EQ(receiver->Export(S(kExporterContext), 32),
              Exported(sender.get(), kExporterContext, 32));
  }
}

TEST_F(NssHpke, WeSealToNssKey) {
  // An X25519 key pair of NSS's own (the curve's OID as EC parameters).
  static const unsigned char kCurve25519[] = {0x06, 0x09, 0x2b, 0x06, 0x01, 0x04,
                                              0x01, 0xda, 0x47, 0x0f, 0x01};
  SECItem params{siBuffer, const_cast<unsigned char*>(kCurve25519), sizeof kCurve25519};
  for (const Suite& suite : Suites()) {
    SCOPED_TRACE(std::to_string(suite.kdf) + "/" + std::to_string(suite.aead));
    std::unique_ptr<PK11SlotInfo, decltype(&PK11_FreeSlot)> slot(PK11_GetInternalSlot(),
                                                                 &PK11_FreeSlot);
    SECKEYPublicKey* pub = nullptr;
    // PK11_GenerateKeyPair returns the private key and hands back the public one through pub, so
    // each gets an owner of its own.
    std::unique_ptr<SECKEYPrivateKey, PrivateFree> priv(PK11_GenerateKeyPair(
        slot.get(), CKM_EC_KEY_PAIR_GEN, &params, &pub, PR_FALSE, PR_FALSE, nullptr));
    std::unique_ptr<SECKEYPublicKey, PublicFree> pub_owner(pub);
    ASSERT_TRUE(priv && pub);
    unsigned char raw[64];
    unsigned int raw_len = 0;
    // raw is just an upper bound; raw_len receives the true size, and the key is cut to it before
    // our side sees it.
    ASSERT_EQ(PK11_HPKE_Serialize(pub, raw, &raw_len, sizeof raw), SECSuccess);
    Bytes public_key(raw, raw + raw_len);

    auto sender = SetupBaseS(suite, S(public_key), S(kInfo));
    ASSERT_TRUE(sender.ok()) << sender.err().ToString();
    NssContext receiver = NewContext(suite);
    ASSERT_TRUE(receiver);
    // enc points into sender, which stays alive through the setup below.
    SECItem enc = Item(sender->enc), info = Item(kInfo);
    // The receiver needs its public key as well as the private one, because the KEM mixes the
    // recipient's public key into the shared secret.
    ASSERT_EQ(PK11_HPKE_SetupR(receiver.get(), pub, priv.get(), &enc, &info), SECSuccess);
    for (size_t i = 0; i < std::size(kMessages); ++i) {
      Bytes aad = B("aad " + std::to_string(i));
      Bytes pt = B(kMessages[i]);
      auto ct = sender->context.Seal(S(aad), S(pt));
      ASSERT_TRUE(ct.ok());
      SECItem a = Item(aad), c = Item(*ct);
      SECItem* out = nullptr;
      ASSERT_EQ(PK11_HPKE_Open(receiver.get(), &a, &c, &out), SECSuccess) << "message " << i;
      NssItem opened(out);
      EXPECT_EQ(FromItem(opened.get()), pt);
    }
    EXPECT_EQ(sender->context.Export(S(kExporterContext), 32),
              Exported(receiver.get(), kExporterContext, 32));
  }
}

}  // namespace
}  // namespace tivane::platform::tls::hpke
