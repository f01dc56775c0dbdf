// Datagrams of any UDP flow of the tunnel, unprotected and decrypted in
// place. Invariants beyond "no crash": the sniffer stays inside the bytes
// it was given (ASan) and a name it gives passes the ClientHello rules.
// Seeds that the fuzzer mutates rarely survive authentication, so a second
// pass reads the input as the plaintext frames of an Initial and seals them
// first with the published version 1 keys.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/protocol/quic/sniff.h"

using korrin::common::protocol::quic::SniffQUIC;

namespace {

void Check(std::vector<std::uint8_t>& b) {
  auto r = SniffQUIC(b);
  if (!r.ok()) {
    if (!r.err()) std::abort();
    return;
  }
  if (r->domain.empty() || r->domain.back() == '.') std::abort();
  for (unsigned char c : r->domain) {
    if (c <= ' ') std::abort();
  }
}

// RFC 9001 A.1 keys for the connection id 8394c8f03e515708.
const std::uint8_t kKey[16] = {0x1f, 0x36, 0x96, 0x13, 0xdd, 0x76, 0xd5, 0x46,
                               0x77, 0x30, 0xef, 0xcb, 0xe3, 0xb1, 0xa2, 0x2d};
const std::uint8_t kIV[12] = {0xfa, 0x04, 0x4b, 0x2f, 0x42, 0xa3, 0xfd, 0x3b, 0x46, 0xfb, 0x25, 0x5c};
const std::uint8_t kHP[16] = {0x9f, 0x50, 0x44, 0x9e, 0x04, 0xa0, 0xe8, 0x10,
                              0x28, 0x3a, 0x1e, 0x99, 0x33, 0xad, 0xed, 0xd2};

std::vector<std::uint8_t> Sealed(const std::uint8_t* frames, std::size_t n) {
  std::vector<std::uint8_t> out = {0xc3, 0, 0, 0, 1, 8, 0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08, 0, 0};
  const std::size_t len = 4 + n + 16;
  out.push_back(static_cast<std::uint8_t>(0x40 | len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  const std::size_t pn = out.size();
  out.insert(out.end(), {0, 0, 0, 0});
  std::vector<std::uint8_t> ct(n + 16);
  int k = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, kKey, kIV);
  EVP_EncryptUpdate(c, nullptr, &k, out.data(), static_cast<int>(out.size()));
  if (n) EVP_EncryptUpdate(c, ct.data(), &k, frames, static_cast<int>(n));
  EVP_EncryptFinal_ex(c, ct.data() + n, &k);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + n);
  EVP_CIPHER_CTX_free(c);
  out.insert(out.end(), ct.begin(), ct.end());
  std::uint8_t mask[16];
  c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, kHP, nullptr);
  EVP_EncryptUpdate(c, mask, &k, out.data() + pn + 4, 16);
  EVP_CIPHER_CTX_free(c);
  out[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) out[pn + i] ^= mask[1 + i];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> raw(data, data + size);
  Check(raw);
  if (size < 4 || size > 16000) return 0;
  std::vector<std::uint8_t> sealed = Sealed(data, size);
  Check(sealed);
  return 0;
}
