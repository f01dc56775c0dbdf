/*
 * Wraps stream content in padded blocks, takes it out again, and watches the inner TLS handshake
 * to decide whether later data may be copied directly. A block is a 16-byte user id (first block
 * only), a command byte, content length and padding length as two big-endian bytes each, then
 * content and padding. ReshapeMultiBuffer has to run before VisionPadding, so that content and
 * header fit one buffer. VisionUnpadding keeps its place in a VisionHalf, so a block may span
 * several calls. VisionFilterTls leaves its verdict in the atomics of TrafficState, which both
 * directions share.
 */
#include "proxy/vision.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/errors/errors.h"
#include "platform/crypto/random.h"

namespace korrin::proxy {
namespace {

namespace errors = common::errors;
namespace buf = common::buf;

constexpr std::uint8_t kAppDataStart[3] = {0x17, 0x03, 0x03};
constexpr std::uint8_t kTLS13SupportedVersions[6] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
constexpr std::uint16_t kCCM8 = 0x1305;
// A server hello shorter than this cannot hold the cipher at its usual place.
constexpr std::int32_t kMinServerHello = 79;
// Record header, handshake header, version and random come first: 5 + 4 + 2 + 32 = 43.
constexpr std::int32_t kSessionIDLenOffset = 43;

// Uniform in [0, n) from the system random source; false when it fails.
bool RandomBelow(std::uint32_t n, std::uint32_t& out) {
  // Covers n == 0 too, which would otherwise divide by zero below.
  if (n <= 1) {
    out = 0;
    return true;
  }
  // A multiple of n; draws at or above it are thrown away, since they would favour small
  // remainders. For n = 10, UINT32_MAX % 10 is 5, so the limit is 4294967290 and the top six
  // values are redrawn.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    std::uint32_t v = 0;
    if (!tivane::platform::crypto::RandomBytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v}))
      return false;
    if (v < limit) {
      out = v % n;
      return true;
    }
  }
}

bool Contains(std::span<const std::uint8_t> hay, std::span<const std::uint8_t> needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

std::string Hex(std::uint16_t v) {
  char s[8];
  std::snprintf(s, sizeof s, "%x", v);
  return s;
}

}  // namespace

const char* TLS13CipherName(std::uint16_t code) {
  switch (code) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
    default: return nullptr;
  }
}

buf::BufferPtr VisionPadding(buf::BufferPtr content, std::uint8_t command,
                             std::vector<std::uint8_t>& user, bool longPadding,
                             const Context& ctx, const PaddingSeed& seed) {
  const std::int32_t c = content ? content->Len() : 0;
  std::uint32_t r = 0;
  std::int64_t p = 0;
  bool ok = true;
  // Long padding brings short content up to a random size: with seed {1000, 400, 800, 200} and c =
  // 100, r is 0 to 399 and content plus padding comes to 800 to 1199. With c = 900 and r = 50 the
  // result is -50, which the clamp below turns into 0.
  if (c < static_cast<std::int64_t>(seed[0]) && longPadding) {
    ok = RandomBelow(seed[1], r);
    p = static_cast<std::int64_t>(r) + seed[2] - c;
  } else {
    ok = RandomBelow(seed[3], r);
    p = r;
  }
  if (!ok) {
    // No padding rather than a guessable one.
    errors::LogDebug(ctx, "failed to generate padding");
    p = 0;
  }
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // requires; content over kMaxBlockContent gets no padding.
  p = std::clamp<std::int64_t>(p, 0, std::max(0, kMaxBlockContent - c));
  const auto pad = static_cast<std::int32_t>(p);
  const std::int32_t total = static_cast<std::int32_t>(user.size()) + 5 + c + pad;
  // Content beyond one buffer is the caller's mistake, but it must not be cut.
  buf::BufferPtr b = total <= buf::BufferSize ? buf::New() : buf::NewWithSize(total);
  if (!user.empty()) {
    b->Write(user);
    user.clear();
  }
  // The length fields are 16 bits wide, so content must stay below 65536 bytes; c = 300 goes out
  // as 01 2C.
  const std::uint8_t head[5] = {command, static_cast<std::uint8_t>(c >> 8),
                                static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(pad >> 8),
                                static_cast<std::uint8_t>(pad)};
  b->Write(head);
  if (content) b->Write(content->Bytes());
  content.reset();
  b->Extend(pad);
  errors::LogDebug(ctx, "VisionPadding ", c, " ", pad, " ", static_cast<int>(command));
  return b;
}

buf::BufferPtr VisionUnpadding(buf::BufferPtr b, TrafficState& s, bool uplink, const Context& ctx) {
  VisionHalf& h = s.Reader(uplink);
  if (!b) return b;
  // All three at -1 means no block is open, as at the start or after a final command. The buffer
  // must then begin with the id and hold at least 21 bytes, or it goes back as it came.
  if (h.RemainingCommand == -1 && h.RemainingContent == -1 && h.RemainingPadding == -1) {
    if (b->Len() < kBlockHeaderMax ||
        std::memcmp(b->Bytes().data(), s.UserUUID.data(), s.UserUUID.size()) != 0) {
      return b;
    }
    b->Advance(16);
    h.RemainingCommand = 5;
  }
  buf::BufferPtr out = buf::New();
  // RemainingCommand counts the header bytes still due, so a header cut between buffers resumes at
  // the right field. The bytes 00 01 2C 00 0A give command 0, content 300 and padding 10. It is
  // tested first because the content count is set before the header is complete.
  while (!b->IsEmpty()) {
    if (h.RemainingCommand > 0) {
      const std::uint8_t v = b->Byte(0);
      b->Advance(1);
      switch (h.RemainingCommand) {
        case 5: h.CurrentCommand = v; break;
        case 4: h.RemainingContent = v << 8; break;
        case 3: h.RemainingContent |= v; break;
        case 2: h.RemainingPadding = v << 8; break;
        case 1:
          h.RemainingPadding |= v;
          errors::LogDebug(ctx, "Vision unpadding new block, content ", h.RemainingContent,
                           " padding ", h.RemainingPadding, " command ", h.CurrentCommand);
          break;
      }
      h.RemainingCommand--;
    } else if (h.RemainingContent > 0) {
      const std::int32_t n = std::min(h.RemainingContent, b->Len());
      out->Write(b->BytesTo(n));
      b->Advance(n);
      h.RemainingContent -= n;
    } else {
      const std::int32_t n = std::min(h.RemainingPadding, b->Len());
      b->Advance(n);
      h.RemainingPadding -= n;
    }
    // Tested after each step, so a block that ends exactly with the buffer still opens the next
    // header or closes the parser before the loop stops.
    if (h.RemainingCommand <= 0 && h.RemainingContent <= 0 && h.RemainingPadding <= 0) {
      if (h.CurrentCommand == CommandContinue) {
        h.RemainingCommand = 5;
      } else {
        // CurrentCommand is kept, since VisionReader looks at it after the call. What follows the
        // final block in this buffer is plain stream data and goes out unparsed.
        h.RemainingCommand = h.RemainingContent = h.RemainingPadding = -1;
        if (!b->IsEmpty()) out->Write(b->Bytes());
        break;
      }
    }
  }
  return out;
}

void VisionFilterTls(const buf::MultiBuffer& mb, TrafficState& s, const Context& ctx) {
  for (const auto& b : mb) {
    if (!b) continue;
    s.NumberOfPacketToFilter.fetch_sub(1, std::memory_order_relaxed);
    const auto bytes = b->Bytes();
    const std::int32_t len = b->Len();
    if (len >= 6) {
      // A handshake record whose first message is type 2, a server hello. Length bytes 00 7A give
      // record = 122 + 5 = 127, header included.
      if (bytes[0] == 0x16 && bytes[1] == 0x03 && bytes[2] == 0x03 && bytes[5] == 2) {
        const std::int32_t record = (bytes[3] << 8 | bytes[4]) + 5;
        s.RemainingServerHello.store(record, std::memory_order_relaxed);
        s.IsTLS12orAbove.store(true, std::memory_order_relaxed);
        s.IsTLS.store(true, std::memory_order_relaxed);
        // The session-id length is the peer's: the cipher after it must still
        // lie inside both the buffer and the record.
        bool found = false;
        if (len >= kMinServerHello && record >= kMinServerHello) {
          // A 32-byte session id puts the cipher at 43 + 1 + 32 = 76.
          const std::int32_t at = kSessionIDLenOffset + 1 + bytes[kSessionIDLenOffset];
          if (at + 2 <= std::min(len, record)) {
            s.Cipher.store(static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]),
                           std::memory_order_relaxed);
            found = true;
          }
        }
        if (!found) {
          errors::LogDebug(ctx, "VisionFilterTls short server hello, tls 1.2 or older? ", len, " ",
                           record);
        }
      } else if (bytes[0] == 0x16 && bytes[1] == 0x03 && bytes[5] == 1) {
        s.IsTLS.store(true, std::memory_order_relaxed);
        errors::LogDebug(ctx, "VisionFilterTls found tls client hello! ", mb.Len());
      }
    }
    const std::int32_t remaining = s.RemainingServerHello.load(std::memory_order_relaxed);
    if (remaining > 0) {
      // Bytes after the server hello record are not searched, so they cannot match by chance. With
      // record = 127 and buffers of 100 bytes, the first is searched whole and the second only for
      // its first 27 bytes.
      const std::int32_t e = std::min(remaining, len);
      s.RemainingServerHello.store(remaining - len, std::memory_order_relaxed);
      if (Contains(bytes.first(static_cast<std::size_t>(e)), kTLS13SupportedVersions)) {
        const std::uint16_t cipher = s.Cipher.load(std::memory_order_relaxed);
        const char* name = TLS13CipherName(cipher);
        // Cipher is 0 until a hello yields one, and 0 has no name, so direct copy stays off. kCCM8
        // does have a name and must be ruled out separately.
        if (name != nullptr && cipher != kCCM8) {
          s.EnableDirectCopy.store(true, std::memory_order_relaxed);
        }
        errors::LogDebug(ctx, "VisionFilterTls found tls 1.3! ", len, " ",
                         name != nullptr ? std::string(name) : "Old cipher: " + Hex(cipher));
        // Zero ends the watch for both directions: VisionWriter and VisionReader call this
        // function only while the count is above zero.
        s.NumberOfPacketToFilter.store(0, std::memory_order_relaxed);
        return;
      }
      if (remaining - len <= 0) {
        errors::LogDebug(ctx, "VisionFilterTls found tls 1.2! ", len);
        s.NumberOfPacketToFilter.store(0, std::memory_order_relaxed);
        return;
      }
      errors::LogDebug(ctx, "VisionFilterTls inconclusive server hello ", len, " ",
                       remaining - len);
    }
    if (s.NumberOfPacketToFilter.load(std::memory_order_relaxed) <= 0) {
      errors::LogDebug(ctx, "VisionFilterTls stop filtering", mb.Len());
    }
  }
}

// header counts down over the five header bytes, then the body is jumped over. 17 03 03 00 02 AA
// BB passes; without BB, length 2 exceeds the one byte left and the answer is false. A zero-length
// body is refused, and an empty mb gives true.
bool IsCompleteRecord(const buf::MultiBuffer& mb) {
  std::vector<std::uint8_t> all(static_cast<std::size_t>(mb.Len()));
  mb.Copy(all);
  std::int32_t header = 5;
  std::int32_t length = 0;
  std::size_t i = 0;
  while (i < all.size()) {
    const std::uint8_t v = all[i];
    if (header > 0) {
      switch (header) {
        case 5: if (v != 0x17) return false; break;
        case 4:
        case 3: if (v != 0x03) return false; break;
        case 2: length = v << 8; break;
        case 1: length |= v; break;
      }
      ++i;
      if (--header == 0) {
        if (length == 0 || static_cast<std::size_t>(length) > all.size() - i) return false;
        i += static_cast<std::size_t>(length);
        header = 5;
      }
    }
  }
  return header == 5;
}

namespace {

// The offset of the last 0x17 0x03 0x03 in bytes, or -1. Ciphertext holds a
// 0x17 every 256 bytes or so, so the search matches all three bytes at once,
// sixteen places a step from the end, where a byte-wise search was a tenth of
// a gateway's time on downloads.
std::int64_t LastAppDataStart(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 3) return -1;
  const std::uint8_t* p = bytes.data();
  std::size_t end = bytes.size() - 2;  // places a match may start at
#if defined(__SSE2__)
  const __m128i b0 = _mm_set1_epi8(static_cast<char>(kAppDataStart[0]));
  const __m128i b1 = _mm_set1_epi8(static_cast<char>(kAppDataStart[1]));
  const __m128i b2 = _mm_set1_epi8(static_cast<char>(kAppDataStart[2]));
  // Each step tests the starts from end - 16 to end - 1. The load at w + 2 reads up to p + end +
  // 1, at most the last byte of the span, because end begins two below its size.
  while (end >= 16) {
    const std::uint8_t* w = p + end - 16;
    auto load = [](const std::uint8_t* q) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    };
    const __m128i hit =
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(load(w), b0), _mm_cmpeq_epi8(load(w + 1), b1)),
                      _mm_cmpeq_epi8(load(w + 2), b2));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
      // The highest set bit is the match nearest the end: mask 0x12 has bits 1 and 4, clz gives
      // 27, and 31 - 27 = 4.
      return static_cast<std::int64_t>(end - 16) + 31 - __builtin_clz(static_cast<unsigned>(mask));
    }
    end -= 16;
  }
#endif
  while (end > 0) {
    --end;
    if (p[end] == kAppDataStart[0] && p[end + 1] == kAppDataStart[1] &&
        p[end + 2] == kAppDataStart[2]) {
      return static_cast<std::int64_t>(end);
    }
  }
  return -1;
}

}  // namespace

buf::MultiBuffer ReshapeMultiBuffer(const Context& ctx, buf::MultiBuffer& mb) {
  const bool anyLong = std::any_of(mb.begin(), mb.end(), [](const buf::BufferPtr& b) {
    return b && b->Len() >= kMaxBlockContent;
  });
  if (!anyLong) return std::move(mb);
  buf::MultiBuffer out;
  out.reserve(mb.size() + 4);
  // The sizes are written out only for a log that shows them.
  const bool logged = common::log::GetSeverity() >= common::log::Debug;
  std::string sizes = logged ? "ReshapeMultiBuffer" : "";
  for (auto& b : mb) {
    if (!b || b->Len() < kMaxBlockContent) {
      if (logged) sizes += " " + std::to_string(b ? b->Len() : 0);
      out.push_back(std::move(b));
      continue;
    }
    // The cut falls at the last record start if that lies from 21 to 8171, otherwise here. In an
    // 8192-byte buffer a start at 6000 gives parts of 6000 and 2192 bytes; a start at 10 would
    // leave a tail of 8182, too long for a block, so 4096 stands.
    std::int32_t at = 4096;
    const std::int64_t found = LastAppDataStart(b->Bytes());
    if (found >= kBlockHeaderMax && found <= kMaxBlockContent)
      at = static_cast<std::int32_t>(found);
    buf::BufferPtr tail = buf::New();
    // Copied before the resize, which drops these bytes from b.
    tail->Write(b->BytesFrom(at));
    b->Resize(0, at);
    if (logged) sizes += " " + std::to_string(b->Len()) + " " + std::to_string(tail->Len());
    out.push_back(std::move(b));
    out.push_back(std::move(tail));
  }
  mb.clear();
  if (logged) errors::LogDebug(ctx, sizes);
  return out;
}

}  // namespace korrin::proxy
