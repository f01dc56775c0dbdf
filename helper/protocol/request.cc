/*
 * Decodes one request line into a Request, or reports the first fault found as text. decodeRequest
 * checks the size, lets exactKeys scan the key names, then parses the line again into a JSON value
 * for decodeFields to type. Trailing bytes are judged next, and commandRule comes last because it
 * needs the typed fields. The separate scan is needed because a parsed JSON object no longer shows
 * that a key was repeated. leaseExpiry stands apart and judges an expiry time against the clock.
 */
#include "helper/protocol/request.h"

#include <array>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tivane::helper {
namespace {

using nlohmann::json;

constexpr std::array<std::pair<std::string_view, RequestKey>, 5> kKeyNames = {{
    {"cmd", kKeyCmd},
    {"params", kKeyParams},
    {"expiresAt", kKeyExpiresAt},
    {"ownerPid", kKeyOwnerPid},
    {"allow", kKeyAllow},
}};

// Walks the first JSON value and records the top-level keys; nothing is built.
class KeyScanner : public nlohmann::json_sax<json> {
 public:
  unsigned keys = 0;
  std::string error;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  // The object counts as a value of its parent before the depth grows, so the outermost one, at
  // depth 0, leaves the key state alone until it is entered.
  bool start_object(std::size_t) override {
    if (!value()) return false;
    ++depth_;
    if (depth_ == 1) expectingKey_ = true;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (!value()) return false;
    ++depth_;
    return true;
  }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Keys of nested objects are let through here; decodeFields refuses them later, since no field
    // accepts an object.
    if (depth_ != 1) return true;
    for (const auto& [name, bit] : kKeyNames) {
      // A name whose bit is already set does not match, so in {"cmd":"stop","cmd":"stop"} the
      // second key falls through to the error. Returning false ends the scan.
      if (k == name && !(keys & bit)) {
        keys |= bit;
        expectingKey_ = false;
        return true;
      }
    }
    error = "unknown or repeated field";
    return false;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Broken syntax where a key is due, as in {"cmd":"stop",}, gets the same text as a bad key;
    // elsewhere the parser's own message is used.
    if (error.empty()) error = (depth_ == 1 && expectingKey_) ? "unknown or repeated field" : ex.what();
    return false;
  }

 private:
  // A value ended or began at the top level: a key comes next.
  bool value() {
    if (depth_ == 1) expectingKey_ = true;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) expectingKey_ = true;
    return true;
  }

  int depth_ = 0;
  bool expectingKey_ = false;
};

bool firstTokenOpensObject(std::string_view line) {
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // Only the first character that is not blank counts. An array or a bare number is valid JSON
    // and would otherwise pass the scan with no keys.
    return c == '{';
  }
  return false;
}

std::string typeError(std::string_view key, std::string_view want) {
  return "cannot decode " + std::string(key) + " as " + std::string(want);
}

// Typed decoding; a null leaves the field as it was.
std::string decodeFields(const json& j, Request& r) {
  for (const auto& [k, v] : j.items()) {
    if (v.is_null()) {
      // A null allow still counts as given, so "stop" with "allow":null is refused, while
      // "params":null is the same as leaving params out.
      if (k == "allow") r.hasAllow = true;
      continue;
    }
    if (k == "cmd" || k == "params") {
      if (!v.is_string()) return typeError(k, "string");
      (k == "cmd" ? r.cmd : r.params) = v.get<std::string>();
    } else if (k == "expiresAt" || k == "ownerPid") {
      std::int64_t n = 0;
      // The library calls unsigned numbers integers too, and parses literals without a minus sign
      // as unsigned. They go to the next branch, which refuses 9223372036854775808 as too large
      // for int64. Fractions such as 1.0 match neither.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        n = v.get<std::int64_t>();
      } else if (v.is_number_unsigned() &&
                 v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        n = static_cast<std::int64_t>(v.get<std::uint64_t>());
      } else {
        return typeError(k, "integer");
      }
      (k == "expiresAt" ? r.expiresAt : r.ownerPid) = n;
    } else if (k == "allow") {
      r.hasAllow = true;
      if (!v.is_array()) return typeError(k, "array of strings");
      for (const auto& e : v) {
        if (e.is_null()) {
          // A null element becomes an empty string and still counts towards the entry limit.
          r.allow.emplace_back();
          continue;
        }
        if (!e.is_string()) return typeError(k, "array of strings");
        r.allow.push_back(e.get<std::string>());
      }
    } else {
      return "unknown field " + k;
    }
  }
  return {};
}

std::string commandRule(const Request& r) {
  // Apart from allow, presence is judged by value: "expiresAt":0 or an empty params is the same as
  // none.
  bool noFields = r.params.empty() && r.expiresAt == 0 && r.ownerPid == 0 && !r.hasAllow;
  if (r.cmd == "start") {
    if (r.params.empty() || r.expiresAt <= 0 || r.ownerPid <= 0) return "start needs params, expiresAt and ownerPid";
    // Only the number and length of the entries are limited here; whether they are addresses is
    // not tested.
    if (r.allow.size() > kMaxAllowEntries) return "too many direct addresses";
    for (const auto& a : r.allow)
      if (a.size() > kMaxAllowEntryBytes) return "direct address too long";
    return {};
  }
  if (r.cmd == "renew") {
    if (r.expiresAt <= 0 || !r.params.empty() || r.ownerPid != 0 || r.hasAllow) return "renew takes expiresAt only";
    return {};
  }
  if (r.cmd == "pace") {
    if ((r.params != "background" && r.params != "foreground") || r.expiresAt != 0 || r.ownerPid != 0 || r.hasAllow)
      return "pace takes params background or foreground";
    return {};
  }
  for (std::string_view c : {"stop", "hold", "status", "blocked", "network"}) {
    if (r.cmd == c) return noFields ? std::string() : r.cmd + " takes no fields";
  }
  return "unknown command";
}

}  // namespace

std::variant<unsigned, DecodeError> exactKeys(std::string_view line) {
  if (!firstTokenOpensObject(line)) return DecodeError{"not an object"};
  KeyScanner scan;
  // Not strict, so {"cmd":"stop"} x passes the scan and is refused by decodeRequest as trailing
  // data.
  json::sax_parse(line.begin(), line.end(), &scan, json::input_format_t::json, /*strict=*/false);
  if (!scan.error.empty()) return DecodeError{scan.error};
  return scan.keys;
}

std::variant<Request, DecodeError> decodeRequest(std::string_view line) {
  if (line.empty() || line.size() > kMaxRequestBytes) return DecodeError{"size"};
  auto keys = exactKeys(line);
  if (auto* e = std::get_if<DecodeError>(&keys)) return *e;

  // The stream stops after the first value, so what follows can be judged apart.
  std::istringstream in{std::string(line)};
  json j;
  try {
    in >> j;
  } catch (const json::exception& ex) {
    return DecodeError{ex.what()};
  }
  Request r;
  if (auto err = decodeFields(j, r); !err.empty()) return DecodeError{err};
  // An object ends at its closing brace, so the next byte read is the first one after it. get()
  // does not skip blanks, which the test allows by name.
  for (char c; in.get(c);) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return DecodeError{"trailing data"};
  }
  if (auto err = commandRule(r); !err.empty()) return DecodeError{err};
  return r;
}

std::pair<std::int64_t, bool> leaseExpiry(std::int64_t expiresAt, std::int64_t nowUnixSeconds) {
  // The first test also keeps the subtraction from overflowing when expiresAt is far below zero. A
  // time equal to now is invalid; one exactly kLeaseWindowSeconds ahead is valid.
  bool valid = expiresAt > nowUnixSeconds && expiresAt - nowUnixSeconds <= kLeaseWindowSeconds;
  return {expiresAt, valid};
}

}  // namespace tivane::helper
