/*
 * Searches for the number whose salted SHA-256 digest matches a challenge, and converts challenge
 * and proof to and from their keyed fields. solve() checks the algorithm, the range and the
 * hexadecimal target before any hashing, then counts up from 0. The first match becomes a proof
 * that carries the challenge's salt and signature unchanged.
 */
#include "TivaneKit/proof_of_work.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

namespace tivane::kit {
namespace {

// Lets unique_ptr release the OpenSSL contexts on every return path of solve().
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Two digits make a byte, high half first: "a5" gives 10 << 4 | 5 = 165. Empty text gives an empty
// vector, not none.
std::optional<std::vector<uint8_t>> decodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The keys must stay the same as those written by encode().
AuthChallenge AuthChallenge::decode(const ObjectReader& in) {
  return AuthChallenge{in.required<std::string>("algorithm"), in.required<std::string>("salt"),
                       in.required<std::string>("challenge"), in.required<int64_t>("maxNumber"),
                       in.required<std::string>("signature")};
}

void AuthChallenge::encode(ObjectWriter& out) const {
  out.put("algorithm", algorithm);
  out.put("salt", salt);
  out.put("challenge", challenge);
  out.put("maxNumber", maxNumber);
  out.put("signature", signature);
}

AuthProof AuthProof::decode(const ObjectReader& in) {
  return AuthProof{in.required<std::string>("salt"), in.required<int64_t>("number"),
                   in.required<std::string>("signature")};
}

void AuthProof::encode(ObjectWriter& out) const {
  out.put("salt", salt);
  out.put("number", number);
  out.put("signature", signature);
}

std::optional<AuthProof> ProofOfWork::solve(const AuthChallenge& c, const std::function<bool()>& cancelled) {
  std::string algorithm = c.algorithm;
  // Upper-casing lets "sha-256" match as well.
  std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  if (algorithm != "SHA-256") return std::nullopt;
  // The ceiling bounds the work a challenge can demand.
  if (c.maxNumber < 0 || c.maxNumber > kMaxNumber) return std::nullopt;
  auto target = decodeHex(c.challenge);
  // A SHA-256 digest has 32 bytes, and the comparison in the loop reads that many from the target.
  if (!target || target->size() != 32) return std::nullopt;

  // The hasher state after the salt is computed once and copied per number:
  // the same digest as hashing salt and digits from a fresh state.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> salted(EVP_MD_CTX_new()), work(EVP_MD_CTX_new());
  if (!salted || !work || EVP_DigestInit_ex2(salted.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(salted.get(), c.salt.data(), c.salt.size()) != 1)
    return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  // Room for any int64_t, at most 19 digits and a sign. to_chars adds no terminating null, so the
  // length comes from its end pointer.
  char digits[24];
  for (int64_t n = 0;; ++n) {
    // Zero is a multiple too, so a call that is already cancelled stops before trying a number.
    if (n % kCancelCheckEvery == 0 && cancelled && cancelled()) return std::nullopt;
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    unsigned int len = 0;
    // Finalising uses up the working context, so each number starts from a new copy of the salted
    // one.
    if (EVP_MD_CTX_copy_ex(work.get(), salted.get()) != 1 ||
        EVP_DigestUpdate(work.get(), digits, static_cast<size_t>(end - digits)) != 1 ||
        EVP_DigestFinal_ex(work.get(), digest, &len) != 1)
      return std::nullopt;
    if (len == 32 && std::memcmp(digest, target->data(), 32) == 0) return AuthProof{c.salt, n, c.signature};
    // Tested after the hash, which makes maxNumber itself a candidate; with 0, just the number 0
    // is tried.
    if (n == c.maxNumber) return std::nullopt;
  }
}

}  // namespace tivane::kit
