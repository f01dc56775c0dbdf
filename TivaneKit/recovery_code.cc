/*
 * Pulls a signed recovery code out of free text and turns it into checked fields. parse() finds
 * the marked text, decodes its two base64url parts and verifies the signature over a fixed prefix
 * plus the payload bytes. The payload is read as JSON only after that. Each failed check ends in
 * the same Refusal of kind invalid, so the caller cannot tell from it which check failed.
 */
#include "TivaneKit/recovery_code.h"

#include <optional>
#include <set>

#include "TivaneKit/endpoint_directory.h"
#include "TivaneKit/json_coding.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/signature.h"
#include "TivaneKit/update_manifest.h"

namespace tivane::kit {
namespace {

constexpr std::string_view kMarker = "tivane-recovery-1:";
// Signed ahead of the payload but absent from the code's text. Changing a byte of it makes
// existing signatures fail.
constexpr std::string_view kPrefix = "tivane-api-recovery-v1\n";

bool urlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Counts the base64url characters from a position; 0 when there are none or the position is the
// end.
size_t run(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size() && urlChar(s[i])) ++i;
  return i - from;
}

// Offsets into the searched text, so they are meaningful only with that same string.
struct Match {
  size_t start, payloadAt, payloadLen, signatureAt, signatureLen;
};

// The first "tivane-recovery-1:<b64url>.<b64url>" in the text, scanned once:
// the marker holds a colon, which no group can, so no scan repeats.
std::optional<Match> find(std::string_view s) {
  size_t from = 0;
  for (;;) {
    size_t at = s.find(kMarker, from);
    if (at == std::string_view::npos) return std::nullopt;
    size_t p = at + kMarker.size();
    size_t plen = run(s, p);
    // The bound is tested before the index, as the run may reach the end of the text. In
    // "tivane-recovery-1:AB.CD" the payload starts at 18 with length 2, and the signature at 21.
    if (plen > 0 && p + plen < s.size() && s[p + plen] == '.') {
      size_t q = p + plen + 1;
      size_t qlen = run(s, q);
      if (qlen > 0) return Match{at, p, plen, q, qlen};
    }
    // A marker without a complete code after it is passed over, so a later one in the text can
    // still match.
    from = at + 1;
  }
}

[[noreturn]] void invalid() { throw RecoveryCode::Refusal(RecoveryCode::Refusal::Kind::invalid); }

// A missing key and a value that is not an integer are refused alike.
int64_t integerOf(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) invalid();
  auto v = DirectoryVerification::integer(&*it);
  if (!v) invalid();
  return *v;
}

}  // namespace

// The span views a string literal, so it stays valid for the life of the program.
std::span<const uint8_t> RecoveryCode::signedPrefix() {
  return {reinterpret_cast<const uint8_t*>(kPrefix.data()), kPrefix.size()};
}

std::optional<std::vector<uint8_t>> decodeBase64Url(std::string_view text) {
  // One leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string s(text);
  for (char& c : s) {
    // Characters of the standard alphabet and padding are refused here, before the swap could make
    // them look legitimate. "-_8" becomes "+/8=".
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return decodeBase64(s);
}

// The return after the switch covers a value outside the enumerators.
std::string_view RecoveryCode::Refusal::rawValue() const {
  switch (kind_) {
    case Kind::invalid: return "invalid";
    case Kind::clock: return "clock";
    case Kind::expired: return "expired";
    case Kind::older: return "older";
  }
  return "invalid";
}

const char* RecoveryCode::Refusal::what() const noexcept {
  switch (kind_) {
    case Kind::invalid: return "This code is not valid.";
    case Kind::clock: return "Check this device's date and time, then try again.";
    case Kind::expired: return "This code has expired.";
    case Kind::older: return "A newer code is already added.";
  }
  return "This code is not valid.";
}

// The English text from what() serves as the lookup key for the translation.
std::string RecoveryCode::Refusal::message() const { return L10n::tr(what()); }

RecoveryCode RecoveryCode::parse(std::string_view input, std::string_view root) {
  // The size limit comes before the search, which bounds the text to be scanned.
  if (utf16Length(input) > maxText) invalid();
  std::optional<Match> m = find(input);
  if (!m) invalid();
  const size_t end = m->signatureAt + m->signatureLen;
  // Only the code itself is kept, without the words around it.
  std::string_view matched = input.substr(m->start, end - m->start);
  if (matched.size() > maxMatch) invalid();  // ASCII: one unit per byte
  auto payload = decodeBase64Url(input.substr(m->payloadAt, m->payloadLen));
  if (!payload) invalid();
  auto signature = decodeBase64Url(input.substr(m->signatureAt, m->signatureLen));
  if (!signature) invalid();
  // A root key that does not decode is reported as an invalid code too.
  auto key = decodeBase64(root);
  if (!key) invalid();
  std::vector<uint8_t> message(kPrefix.begin(), kPrefix.end());
  message.insert(message.end(), payload->begin(), payload->end());
  try {
    if (!verifyP256(*key, message, *signature)) invalid();
  } catch (const CryptoError&) {
    invalid();
  }
  Json j;
  try {
    j = parseJson(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  } catch (const DecodeError&) {
    invalid();
  }
  if (!j.is_object()) invalid();
  if (integerOf(j, "schema") != 1) invalid();
  const int64_t version = integerOf(j, "version");
  if (version < 1) invalid();
  const int64_t issued = integerOf(j, "issued");
  const int64_t expires = integerOf(j, "expires");
  // A span of exactly 2,678,400 seconds passes; one second more is refused.
  if (!(issued < expires) || expires - issued > kMaxLifetime) invalid();
  auto list = j.find("origins");
  if (list == j.end() || !list->is_array() || list->empty() || list->size() > kMaxOrigins) invalid();
  std::vector<std::string> origins;
  std::set<std::string> seen;
  for (const auto& o : *list) {
    if (!o.is_string()) invalid();
    const auto& text = o.get_ref<const std::string&>();
    // One repeated or malformed origin refuses the whole code rather than being skipped. Repeats
    // are found by exact text.
    if (!seen.insert(text).second || !DirectoryVerification::isOrigin(text)) invalid();
    origins.push_back(text);
  }
  return RecoveryCode{std::string(matched), std::move(*payload), version, issued, expires, std::move(origins)};
}

}  // namespace tivane::kit
