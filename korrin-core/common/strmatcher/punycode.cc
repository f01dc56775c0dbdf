/*
 * Turns names with non-ASCII labels into their ASCII form. PunycodeToASCII splits at the dots,
 * copies ASCII labels and decodes the others to code points for PunycodeEncode. That writes the
 * ASCII characters first, then one variable-length number per remaining code point, with Adapt
 * tuning the digit thresholds after each.
 */
#include "common/strmatcher/punycode.h"

#include <cstdint>

#include "common/errors/errors.h"
#include "common/strmatcher/utf8.h"

namespace korrin::common::strmatcher {
namespace {

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
// Deltas stay within 32 bits, as in the RFC's reference encoder.
constexpr std::uint64_t kMaxDelta = 0xFFFFFFFF;

// Scales the last delta down to the next bias; points counts the code points placed so far. For
// the first delta 745 with 6 points: 745 / 700 = 1, 1 / 6 adds 0, and 36 * 1 / 39 gives bias 0.
std::uint32_t Adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char Digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

}  // namespace

Result<std::string> PunycodeEncode(std::u32string_view label) {
  std::string out;
  for (char32_t c : label) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const std::uint64_t b = out.size();
  // An all-ASCII label would end in "-" too, which is why PunycodeToASCII does not send such
  // labels here.
  if (b > 0) out += '-';
  std::uint64_t h = b;
  std::uint64_t n = kInitialN, delta = 0;
  std::uint32_t bias = kInitialBias;
  while (h < label.size()) {
    std::uint64_t m = UINT64_MAX;
    for (char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    // Each skipped code point value accounts for h + 1 insertion positions. In "bücher" this is
    // (252 - 128) * 6 = 744, and the "b" before the "ü" makes it 745.
    delta += (m - n) * (h + 1);
    if (delta > kMaxDelta) return errors::New("punycode: label too long to encode");
    n = m;
    for (char32_t c : label) {
      if (c < n && ++delta > kMaxDelta) return errors::New("punycode: label too long to encode");
      if (c != n) continue;
      std::uint64_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        // With bias 72, 745 gives digits 10, 21 and 0, so "bücher" becomes "bcher-kva".
        std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out += Digit(static_cast<std::uint32_t>(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out += Digit(static_cast<std::uint32_t>(q));
      bias = Adapt(static_cast<std::uint32_t>(delta), static_cast<std::uint32_t>(h + 1), h == b);
      delta = 0;
      ++h;
    }
    // Steps past the last position of this round, to the first one of the next code point value.
    ++delta;
    ++n;
  }
  return out;
}

Result<std::string> PunycodeToASCII(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 8);
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    bool ascii = true;
    for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // An empty label counts as ASCII, so doubled and trailing dots are kept.
    if (ascii) {
      out += label;
    } else {
      std::u32string runes;
      for (std::size_t i = 0; i < label.size();) {
        char32_t r;
        std::size_t len = DecodeRune(label, i, r);
        if (len == 0) return errors::New("invalid UTF-8 in domain label");
        runes += r;
        i += len;
      }
      auto enc = PunycodeEncode(runes);
      if (!enc.ok()) return enc.err();
      out += "xn--";
      out += *enc;
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

}  // namespace korrin::common::strmatcher
