/*
 * Converts tunnel messages and replies to and from short texts. data() writes what parse() reads
 * on the other side, and statusReply() pairs with parseStatusReply(). Both parsers check the UTF-8
 * before the content and return nullopt for a text they refuse, so a caller does not see a
 * half-filled message.
 */
#include "TivaneKit/tunnel_message.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <unicode/utf8.h>

namespace tivane::kit {

namespace {

// Ill-formed sequences, overlong forms and surrogates all fail.
bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

int64_t epochSeconds(Date d) {
  double v = std::trunc(d.seconds);
  // Must come before the range tests: NaN fails both of them, and its cast would be undefined.
  if (std::isnan(v)) return 0;
  // This is 2^63, one above the int64_t maximum, which a double cannot hold exactly; hence >= here
  // and < at the lower bound, where -2^63 fits.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::string TunnelMessage::data() const {
  switch (kind) {
    case Kind::renew:
      return "renew " + std::to_string(epochSeconds(expiry));
    case Kind::switchServer:
      return "switch " + std::to_string(epochSeconds(expiry)) + "\n" + params;
    case Kind::status:
      return "status";
    case Kind::verify:
      return "verify";
  }
  return {};
}

std::optional<Date> TunnelMessage::epoch(std::string_view text) {
  // Twelve digits stay below 10^12, so v cannot overflow and converts to double exactly.
  if (text.empty() || text.size() > 12) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return Date{static_cast<double>(v)};
}

std::optional<TunnelMessage> TunnelMessage::parse(std::string_view bytes) {
  if (bytes.size() > kMaxBytes || !validUtf8(bytes)) return std::nullopt;
  if (bytes.substr(0, 7) == "switch ") {
    // Only the first line feed splits, so the parameters may hold more of them. A switch text with
    // none falls through and is refused at the renew test.
    size_t lf = bytes.find('\n');
    if (lf != std::string_view::npos) {
      auto e = epoch(bytes.substr(7, lf - 7));
      std::string_view params = bytes.substr(lf + 1);
      if (!e || params.empty() || params.size() > kMaxParamsBytes) return std::nullopt;
      return switchServer(std::string(params), *e);
    }
  }
  if (bytes.size() > kMaxShortBytes) return std::nullopt;
  if (bytes == "status") return status();
  if (bytes == "verify") return verify();
  size_t sp = bytes.find(' ');
  if (sp == std::string_view::npos || bytes.substr(0, sp) != "renew") return std::nullopt;
  std::string_view rest = bytes.substr(sp + 1);
  if (rest.find(' ') != std::string_view::npos) return std::nullopt;
  auto e = epoch(rest);
  if (!e) return std::nullopt;
  return renew(*e);
}

std::string TunnelMessage::statusReply(std::optional<Date> expiry) {
  if (!expiry) return "stopped";
  return "running " + std::to_string(epochSeconds(*expiry));
}

std::optional<Date> TunnelMessage::parseStatusReply(const std::optional<std::string>& bytes) {
  if (!bytes || !validUtf8(*bytes) || bytes->rfind("running ", 0) != 0) return std::nullopt;
  std::string rest = bytes->substr(8);
  // A plain decimal number, nothing before or after it.
  if (rest.empty() || rest.size() > 64 || std::isspace(static_cast<unsigned char>(rest[0])))
    return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(rest.c_str(), &end);
  // Comparing with the full size also refuses text behind an embedded NUL, where strtod stops; the
  // finite test drops inf, nan and overflow.
  if (end != rest.c_str() + rest.size() || !std::isfinite(v)) return std::nullopt;
  return Date{v};
}

bool TunnelMessage::isSuccess(const std::optional<std::string>& reply) {
  return reply && reply->rfind("ok", 0) == 0;
}

}  // namespace tivane::kit
