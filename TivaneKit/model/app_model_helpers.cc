/*
 * Trims and measures UTF-8 text without decoding it, and sorts errors by kind so that callers can
 * choose how to react. The counting functions look only at the leading bits of each byte and do
 * not validate the text. No state is kept between calls.
 */
#include "TivaneKit/model/app_model_helpers.h"

#include "platform/async/offload.h"

namespace tivane::kit::model_detail {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Code points of UTF-8 text; a stray byte counts as one.
size_t characters(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string firstCharacters(const std::string& s, size_t limit) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // The limit is tested on a lead byte, so the cut never splits a well-formed character: "aéb"
    // with limit 2 gives the three bytes of "aé".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == limit) return s.substr(0, i);
  }
  return s;
}

size_t utf16Length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    // A four-byte sequence lies above U+FFFF and takes a surrogate pair in UTF-16, so one letter
    // and one such character count 3.
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

bool hasControl(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool serverTrouble(const TivaneError& e) {
  switch (e.kind()) {
    case TivaneError::Kind::network:
    case TivaneError::Kind::timeout:
    case TivaneError::Kind::invalidResponse:
      return true;
    case TivaneError::Kind::api:
    case TivaneError::Kind::http:
      return e.status() >= 500;
    case TivaneError::Kind::local:
      return false;
  }
  return false;
}

bool isApi401(const TivaneError& e) {
  return e.kind() == TivaneError::Kind::api && e.status() == 401;
}

// Needs a non-null pointer, since rethrowing a null one is undefined.
bool isCancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const platform::async::TaskCancelled&) {
    return true;
  } catch (const TivaneError& t) {
    return t.kind() == TivaneError::Kind::local && t.localFailure() == LocalFailure::cancelled;
  } catch (...) {
    return false;
  }
}

}  // namespace tivane::kit::model_detail
