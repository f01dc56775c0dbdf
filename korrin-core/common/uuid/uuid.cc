/*
 * Converts 16-byte UUIDs to and from text and makes new ones from random bytes or by hashing short
 * text. ParseString picks its path by length alone: short text is hashed, so its content cannot be
 * rejected, while longer text must pass the group and digit checks. New and the hashing path both
 * overwrite the version and variant bits last, because the bytes they fill in first are arbitrary.
 */
#include "common/uuid/uuid.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/common.h"
#include "common/errors/errors.h"

namespace korrin::common::uuid {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UUID::String() const {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

bool Equals(const UUID* a, const UUID* b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

UUID New() {
  UUID u;
  if (RAND_bytes(u.bytes.data(), 16) != 1) Must(MakeError("uuid: system random source failed"));
  // The high nibble of byte 6 becomes the version and the top two bits of byte 8 the variant: 0xff
  // turns into 0x4f and 0xbf.
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

Result<UUID> ParseString(std::string_view text) {
  const std::size_t n = text.size();
  UUID u;
  if (n >= 1 && n <= 30) {
    std::string input(16, '\0');
    input.append(text);
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    // SHA-1 yields 20 bytes; the last four are dropped.
    std::copy(digest, digest + 16, u.bytes.begin());
    u.bytes[6] = (u.bytes[6] & 0x0f) | 0x50;
    u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
    return u;
  }
  if (n < 32 || n > 36) return error(errors::New("invalid UUID: ", std::string(text)));

  static constexpr int kGroupBytes[] = {4, 2, 2, 2, 6};
  std::size_t pos = 0;
  int out = 0;
  for (int group : kGroupBytes) {
    if (pos < n && text[pos] == '-') ++pos;
    // Checking the whole group first keeps every text[k] below in range. pos never exceeds n, so
    // the subtraction cannot wrap.
    if (n - pos < static_cast<std::size_t>(group) * 2) {
      return error(errors::New("invalid UUID: ", std::string(text)));
    }
    for (int i = 0; i < group; ++i, pos += 2) {
      for (std::size_t k = pos; k < pos + 2; ++k) {
        if (HexValue(text[k]) < 0) {
          return error(errors::New("encoding/hex: invalid byte: U+00",
                                   "0123456789ABCDEF"[static_cast<std::uint8_t>(text[k]) >> 4],
                                   "0123456789ABCDEF"[static_cast<std::uint8_t>(text[k]) & 0xf], " '",
                                   text[k], "'"));
        }
      }
      u.bytes[out++] = static_cast<std::uint8_t>(HexValue(text[pos]) << 4 | HexValue(text[pos + 1]));
    }
  }
  return u;
}

}  // namespace korrin::common::uuid
