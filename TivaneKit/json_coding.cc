/*
 * Converts between JSON values and the basic types that records are made of, and reports each
 * mismatch as a DecodeError with the path of the value. The decodeValue overloads check the JSON
 * type first and write the result only once the value has passed. The encodeValue overloads are
 * their counterparts, with the same DateForm needed on both sides for a date to survive the round
 * trip. parseJson and dumpSorted are the text ends of the same path.
 */
#include "TivaneKit/json_coding.h"

#include <cmath>
#include <limits>
#include <vector>

namespace tivane::kit {

// Follows the parent links from the value up to the root, then writes the chain in reverse. The
// root has an empty key and adds nothing, so a list at the top gives "[0].id" with no leading dot.
std::string JsonPath::render() const {
  std::vector<const JsonPath*> chain;
  for (const JsonPath* p = this; p; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const JsonPath* p = *it;
    if (p->isIndex) {
      out += "[" + std::to_string(p->index) + "]";
    } else if (!p->key.empty()) {
      if (!out.empty()) out += '.';
      out += p->key;
    }
  }
  return out;
}

void failDecode(const JsonPath& at, std::string reason) { throw DecodeError(at.render(), std::move(reason)); }

// Checks form only: a scheme that starts with a letter, a colon, at least one more character, and
// no blanks or control characters. "mailto:a" passes; "/path" and "1a:b" do not.
bool isAbsoluteUrl(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  if (colon + 1 == s.size()) return false;
  // The bytes must be unsigned here: as negative chars, UTF-8 bytes above 0x7f would count as
  // control characters.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

void decodeValue(const Json& j, const JsonPath& at, const DecodeContext&, std::string& out) {
  if (!j.is_string()) failDecode(at, "expected a string");
  out = j.get_ref<const std::string&>();
}

void decodeValue(const Json& j, const JsonPath& at, const DecodeContext&, int64_t& out) {
  // Tested first because nlohmann also calls unsigned values integers, and reading a large one as
  // int64_t would wrap. 9223372036854775807 is accepted, one more is refused.
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) failDecode(at, "integer out of range");
    out = static_cast<int64_t>(u);
    return;
  }
  if (j.is_number_integer()) {
    out = j.get<int64_t>();
    return;
  }
  // Only integer tokens: a number written with a fraction or an exponent may
  // have lost digits on its way into a double, so it cannot be trusted to be
  // the integer that was sent.
  failDecode(at, "expected an integer");
}

void decodeValue(const Json& j, const JsonPath& at, const DecodeContext&, bool& out) {
  if (!j.is_boolean()) failDecode(at, "expected a Boolean");
  out = j.get<bool>();
}

// Integer tokens are accepted as well, so 5 reads as 5.0.
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext&, double& out) {
  if (!j.is_number()) failDecode(at, "expected a number");
  out = j.get<double>();
}

void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, Date& out) {
  if (c.dates == DateForm::referenceSeconds) {
    if (!j.is_number()) failDecode(at, "expected a number");
    double s = j.get<double>();
    if (!std::isfinite(s)) failDecode(at, "expected a number");
    // The offset moves seconds counted from 2001 to the count that Date uses; encodeValue
    // subtracts the same offset.
    out = Date{s + Date::kReferenceOffset};
    return;
  }
  if (!j.is_string()) failDecode(at, "expected a string");
  auto d = parseISO8601(j.get_ref<const std::string&>());
  if (!d) failDecode(at, std::string(kExpectedISO8601));
  out = *d;
}

void decodeValue(const Json& j, const JsonPath& at, const DecodeContext&, Url& out) {
  if (!j.is_string()) failDecode(at, "expected a string");
  const auto& s = j.get_ref<const std::string&>();
  if (!isAbsoluteUrl(s)) failDecode(at, "expected an absolute URL");
  out.text = s;
}

Json encodeValue(const std::string& v, DateForm) { return v; }
Json encodeValue(int64_t v, DateForm) { return v; }
Json encodeValue(bool v, DateForm) { return v; }
Json encodeValue(double v, DateForm) { return v; }
Json encodeValue(const Date& v, DateForm form) {
  if (form == DateForm::referenceSeconds) return v.seconds - Date::kReferenceOffset;
  return formatISO8601(v);
}
Json encodeValue(const Url& v, DateForm) { return v.text; }

Json parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Parser errors become DecodeError with an empty path, so callers have one exception type to
    // catch for bad text and bad values.
    throw DecodeError("", std::string("not JSON: ") + e.what());
  }
}

std::string dumpSorted(const Json& j) {
  // nlohmann keeps object members in a std::map, so dump() sorts by the
  // UTF-8 bytes of the keys, which is code-point order.
  return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace tivane::kit
