/*
 * Holds an Ed25519 key pair through OpenSSL, signs challenges with it and exports its public half,
 * and derives a display name and a hashed hardware identifier for the machine. The default
 * constructor draws a seed and hands it to the constructor for raw bytes, so both kinds of key
 * load the same way. Key and signing failures are thrown as CryptoError, whereas a hardware
 * identifier that can't be read is simply absent.
 */
#include "TivaneKit/device_identity.h"

#include <fstream>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tivane::kit {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

void DeviceIdentity::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

DeviceIdentity::DeviceIdentity() {
  std::array<uint8_t, 32> seed;
  // RAND_bytes returns 1 on success; anything else must stop here, or the key would be built from
  // an unfilled seed.
  if (RAND_bytes(seed.data(), seed.size()) != 1) throw CryptoError("no random bytes for a device key");
  *this = DeviceIdentity(seed);
  // OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimised away.
  OPENSSL_cleanse(seed.data(), seed.size());
}

DeviceIdentity::DeviceIdentity(std::span<const uint8_t> raw) {
  if (raw.size() != 32) throw CryptoError("a device key is 32 bytes");
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  if (!k) throw CryptoError("device key does not load");
  // The deleter travels with the shared pointer, so copies of a DeviceIdentity share one key,
  // freed with the last of them.
  key_.reset(k, Free());
}

std::vector<uint8_t> DeviceIdentity::rawRepresentation() const {
  std::vector<uint8_t> out(32);
  size_t len = out.size();
  // len goes in as the buffer's capacity and comes back as the bytes written, hence the second
  // check.
  if (EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &len) != 1 || len != 32)
    throw CryptoError("device key has no raw form");
  return out;
}

std::vector<uint8_t> DeviceIdentity::publicKeyRaw() const {
  std::vector<uint8_t> out(32);
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len) != 1 || len != 32)
    throw CryptoError("device key has no public form");
  return out;
}

std::vector<uint8_t> DeviceIdentity::spki(std::span<const uint8_t> publicKey) {
  // Sized once: growing from the prefix trips g++'s -O3 bounds warning.
  std::vector<uint8_t> out(spkiPrefix.size() + publicKey.size());
  std::copy(spkiPrefix.begin(), spkiPrefix.end(), out.begin());
  std::copy(publicKey.begin(), publicKey.end(), out.begin() + spkiPrefix.size());
  return out;
}

std::string DeviceIdentity::pem(std::span<const uint8_t> publicKey) {
  std::string b64 = encodeBase64(spki(publicKey));
  std::string out = "-----BEGIN PUBLIC KEY-----\n";
  // PEM text is broken every 64 characters; substr shortens the last piece by itself. A 32-byte
  // key with its 12-byte prefix fits on one line.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END PUBLIC KEY-----\n";
  return out;
}

std::string DeviceIdentity::sign(std::string_view nonce) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<uint8_t, 64> sig;
  size_t len = sig.size();
  // Ed25519 does its own hashing, so no digest is named, and OpenSSL accepts it only through the
  // one-shot EVP_DigestSign.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(nonce.data()),
                     nonce.size()) != 1 ||
      len != 64)
    throw CryptoError("signing the challenge failed");
  return encodeBase64(sig);
}

// Splits the identifier into leading letters and the rest. "MacBookPro18,3" gives "MacBookPro" and
// "18,3", hence "MacBook Pro". "Mac14,2" matches no table entry, so the product name decides:
// "MacBook Air (M2, 2022)" is cut at " (" to "MacBook Air". What fits neither way is "Mac".
std::string DeviceName::mac(std::optional<std::string_view> identifierIn, std::optional<std::string_view> productName) {
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"MacBookAir", "MacBook Air"}, {"MacBookPro", "MacBook Pro"}, {"MacBook", "MacBook"}, {"iMacPro", "iMac"},
      {"iMac", "iMac"},              {"Macmini", "Mac mini"},       {"MacPro", "Mac Pro"},
  };
  static constexpr std::string_view kModels[] = {"MacBook Air", "MacBook Pro", "MacBook", "iMac",
                                                 "Mac mini",    "Mac Studio",  "Mac Pro"};
  icu::UnicodeString id = icu::UnicodeString::fromUTF8(identifierIn.value_or(""));
  int32_t i = 0;
  while (i < id.length() && u_isalpha(id.char32At(i))) i = id.moveIndex32(i, 1);
  std::string family, rest;
  icu::UnicodeString(id, 0, i).toUTF8String(family);
  icu::UnicodeString restU(id, i);
  restU.toUTF8String(rest);
  // An identifier without a number part, such as a bare "iMac", does not count as a match.
  bool numeric = !rest.empty();
  // Steps by code point, so a surrogate pair is never split.
  for (int32_t k = 0; k < restU.length(); k = restU.moveIndex32(k, 1)) {
    UChar32 ch = restU.char32At(k);
    if (ch != ',' && u_getNumericValue(ch) == U_NO_NUMERIC_VALUE) numeric = false;
  }
  if (numeric) {
    for (const auto& [prefix, name] : kPrefixes) {
      // The whole family is compared, so "MacBook" can't catch "MacBookAir" and the table's order
      // doesn't matter.
      if (prefix == family) return std::string(name);
    }
  }
  if (family == "Mac" && productName) {
    std::string_view p = *productName;
    if (size_t cut = p.find(" ("); cut != std::string_view::npos) p = p.substr(0, cut);
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
    for (auto m : kModels) {
      if (m == p) return std::string(m);
    }
  }
  return "Mac";
}

std::string DeviceName::current() {
  // No Mac model identifier here; the DMI product name goes through the same
  // rule, which names every other machine "Mac" as the service expects.
  std::ifstream in("/sys/class/dmi/id/product_name");
  std::string name;
  if (in && std::getline(in, name) && name.size() <= 255) return mac(std::nullopt, name);
  return mac(std::nullopt, std::nullopt);
}

// Lowercase hex of the SHA-256 over prefix and id, 64 characters. Changing the prefix changes the
// hint of every machine.
std::string HardwareHint::hint(std::string_view stableID) {
  std::string input = std::string(prefix) + std::string(stableID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::optional<std::string> HardwareHint::stableID() {
  std::ifstream in("/sys/class/dmi/id/product_uuid");
  std::string id;
  // An unreadable file and an empty first line both count as no id, so current() never hashes an
  // empty one.
  if (!in || !std::getline(in, id) || id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> HardwareHint::current() {
  auto id = stableID();
  if (!id) return std::nullopt;
  return hint(*id);
}

}  // namespace tivane::kit
