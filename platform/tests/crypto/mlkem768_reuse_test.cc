#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/crypto/mlkem768.h"

namespace tivane::platform::crypto::mlkem768 {
namespace {

using Bytes = std::vector<uint8_t>;

template <size_t N>
Bytes ToBytes(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Runs fn on a thread of its own, where nothing of an earlier call is kept.
Bytes OnFreshThread(const std::function<Bytes()>& fn) {
  Bytes out;
  std::thread([&] { out = fn(); }).join();
  return out;
}

// A thread keeps the last matrix it expanded. Calls under two keys in an order
// that reuses it and replaces it must each give what the same call gives on a
// thread that kept nothing, including a ciphertext decapsulated under the
// wrong key (implicit rejection, where the kept matrix is the other key's).
TEST(MlKem768ReuseTest, InterleavedKeysGiveWhatFreshThreadsGive) {
  const Bytes seed_a(kSeedSize, 0x11), seed_b(kSeedSize, 0x22), m(kMessageSize, 0x33);
  const KeyPair a = KeyGenFromSeed(seed_a).value(), b = KeyGenFromSeed(seed_b).value();
  const Ciphertext ct_a = Encapsulate(a.encapsulation_key, m).value().ciphertext;
  const Ciphertext ct_b = Encapsulate(b.encapsulation_key, m).value().ciphertext;

  const std::vector<std::pair<const char*, std::function<Bytes()>>> calls = {
      {"keygen a", [&] { return ToBytes(KeyGenFromSeed(seed_a).value().decapsulation_key); }},
      {"decaps a", [&] { return ToBytes(Decapsulate(a.decapsulation_key, ct_a).value()); }},
      {"decaps a of b's", [&] { return ToBytes(Decapsulate(a.decapsulation_key, ct_b).value()); }},
      {"encaps b", [&] { return ToBytes(Encapsulate(b.encapsulation_key, m).value().ciphertext); }},
      {"decaps a after b", [&] { return ToBytes(Decapsulate(a.decapsulation_key, ct_a).value()); }},
      {"keygen b", [&] { return ToBytes(KeyGenFromSeed(seed_b).value().encapsulation_key); }},
      {"decaps b of a's", [&] { return ToBytes(Decapsulate(b.decapsulation_key, ct_a).value()); }},
      {"decaps b", [&] { return ToBytes(Decapsulate(b.decapsulation_key, ct_b).value()); }},
      {"encaps a",
       [&] { return ToBytes(Encapsulate(a.encapsulation_key, m).value().shared_secret); }},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [name, call] : calls) EXPECT_EQ(call(), OnFreshThread(call)) << name;
  }
  EXPECT_NE(Decapsulate(a.decapsulation_key, ct_b).value(),
            Decapsulate(b.decapsulation_key, ct_b).value());
}

}  // namespace
}  // namespace tivane::platform::crypto::mlkem768
