#pragma once

// The typed layer over nlohmann-json that every service record is read and
// written through: required keys, optional keys (missing or null read as
// absent, never written as null), exact JSON types, 64-bit integer ranges and
// the two date forms. Decoding checks presence and type only.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "TivaneKit/date.h"

namespace tivane::kit {

using Json = nlohmann::json;

// A decoding failure, keyed to where it arose ("account.devices[2].id").
class DecodeError : public std::runtime_error {
 public:
  DecodeError(std::string path, std::string reason)
      : std::runtime_error(path.empty() ? reason : path + ": " + reason),
        path_(std::move(path)),
        reason_(std::move(reason)) {}
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

inline constexpr std::string_view kExpectedISO8601 = "Expected an ISO 8601 time";

// How dates travel: ISO 8601 text (the service) or seconds since 2001 (the
// plain coder of the settings store's account cache).
enum class DateForm { iso8601, referenceSeconds };

// An absolute URL as text.
struct Url {
  std::string text;
  friend bool operator==(const Url&, const Url&) = default;
};
bool isAbsoluteUrl(std::string_view text);

// Where a value sits, rendered only when an error needs it.
struct JsonPath {
  const JsonPath* parent = nullptr;
  std::string_view key;
  size_t index = 0;
  bool isIndex = false;
  std::string render() const;
};

struct DecodeContext {
  DateForm dates = DateForm::iso8601;
};

[[noreturn]] void failDecode(const JsonPath& at, std::string reason);

void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, std::string& out);
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, int64_t& out);
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, bool& out);
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, double& out);
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, Date& out);
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, Url& out);

Json encodeValue(const std::string& v, DateForm);
Json encodeValue(int64_t v, DateForm);
Json encodeValue(bool v, DateForm);
Json encodeValue(double v, DateForm);
Json encodeValue(const Date& v, DateForm);
Json encodeValue(const Url& v, DateForm);

class ObjectReader;
class ObjectWriter;

// A record type R has `static R decode(const ObjectReader&)` and
// `void encode(ObjectWriter&) const`.
template <class R>
concept JsonRecord = requires(const R& r, const ObjectReader& in, ObjectWriter& out) {
  { R::decode(in) } -> std::same_as<R>;
  r.encode(out);
};

template <JsonRecord R>
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, R& out);
template <class T>
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, std::vector<T>& out);

template <JsonRecord R>
Json encodeValue(const R& r, DateForm form);
template <class T>
Json encodeValue(const std::vector<T>& v, DateForm form);

class ObjectReader {
 public:
  ObjectReader(const Json& j, const JsonPath& at, const DecodeContext& c) : j_(j), at_(at), c_(c) {
    if (!j.is_object()) failDecode(at, "expected an object");
  }

  template <class T>
  T required(std::string_view key) const {
    JsonPath here{&at_, key};
    auto it = j_.find(key);
    if (it == j_.end()) failDecode(here, "missing key");
    if (it->is_null()) failDecode(here, "null for a required key");
    T out{};
    decodeValue(*it, here, c_, out);
    return out;
  }

  template <class T>
  std::optional<T> optional(std::string_view key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return std::nullopt;
    JsonPath here{&at_, key};
    T out{};
    decodeValue(*it, here, c_, out);
    return out;
  }

 private:
  const Json& j_;
  const JsonPath& at_;
  const DecodeContext& c_;
};

class ObjectWriter {
 public:
  explicit ObjectWriter(DateForm form) : form_(form), j_(Json::object()) {}

  template <class T>
  void put(const char* key, const T& v) {
    j_[key] = encodeValue(v, form_);
  }
  template <class T>
  void put(const char* key, const std::optional<T>& v) {
    if (v) j_[key] = encodeValue(*v, form_);
  }
  Json take() { return std::move(j_); }

 private:
  DateForm form_;
  Json j_;
};

template <JsonRecord R>
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, R& out) {
  out = R::decode(ObjectReader(j, at, c));
}

template <class T>
void decodeValue(const Json& j, const JsonPath& at, const DecodeContext& c, std::vector<T>& out) {
  if (!j.is_array()) failDecode(at, "expected an array");
  out.clear();
  out.reserve(j.size());
  size_t i = 0;
  for (const auto& e : j) {
    JsonPath here{&at, {}, i++, true};
    if (e.is_null()) failDecode(here, "null in a list");
    T v{};
    decodeValue(e, here, c, v);
    out.push_back(std::move(v));
  }
}

template <JsonRecord R>
Json encodeValue(const R& r, DateForm form) {
  ObjectWriter w(form);
  r.encode(w);
  return w.take();
}

template <class T>
Json encodeValue(const std::vector<T>& v, DateForm form) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(encodeValue(e, form));
  return a;
}

// Parses and decodes a whole answer; throws DecodeError.
Json parseJson(std::string_view text);

template <JsonRecord R>
R decodeRecord(const Json& j, DateForm form = DateForm::iso8601) {
  DecodeContext c{form};
  JsonPath root{};
  return R::decode(ObjectReader(j, root, c));
}

template <JsonRecord R>
R decodeJson(std::string_view text, DateForm form = DateForm::iso8601) {
  return decodeRecord<R>(parseJson(text), form);
}

// Compact output with object keys in sorted order, non-ASCII escaped.
std::string dumpSorted(const Json& j);

template <JsonRecord R>
std::string encodeJson(const R& r, DateForm form = DateForm::iso8601) {
  return dumpSorted(encodeValue(r, form));
}

}  // namespace tivane::kit
