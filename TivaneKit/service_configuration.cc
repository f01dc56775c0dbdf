/*
 * Supplies the API base and brings any base text into one normal form. validatedBase() trims the
 * text, splits it by hand into scheme, authority and path, and throws at the first part that
 * breaks a rule. current() and movedTo() both go through it, so their results can be compared as
 * plain strings.
 */
#include "TivaneKit/service_configuration.h"

#include <algorithm>
#include <cctype>

#include "TivaneKit/error.h"

namespace tivane::kit {
namespace {

[[noreturn]] void refuse(LocalFailure f) { throw TivaneError::local(f); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Spaces, tabs and the other Unicode space separators (Zs), as UTF-8.
size_t horizontalSpaceAt(std::string_view s, size_t i) {
  // Returns the length in bytes of the space starting at `i`, or 0 if there is none; `i` must be
  // inside the text.
  static constexpr std::string_view kMulti[] = {
      "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};
  if (s[i] == ' ' || s[i] == '\t') return 1;
  for (auto m : kMulti) {
    if (s.substr(i, m.size()) == m) return m.size();
  }
  return 0;
}

size_t horizontalSpaceBefore(std::string_view s, size_t end) {
  if (end == 0) return 0;
  if (s[end - 1] == ' ' || s[end - 1] == '\t') return 1;
  // The listed spaces take 2 or 3 bytes. The length must match exactly, so that the space found
  // ends at `end` and not before it.
  for (size_t len = 2; len <= 3 && len <= end; ++len) {
    if (horizontalSpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

std::string_view trimHorizontal(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = horizontalSpaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t n = horizontalSpaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

// Characters a URL may hold as they are (RFC 3986), "%" included; anything
// else (spaces, line breaks, controls, non-ASCII) is no URL.
bool urlChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/?#[]%").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

}  // namespace

const std::map<std::string, std::string>& ServiceConfiguration::moved() {
  static const std::map<std::string, std::string> table = {{"https://198.51.100.20:8443", releaseBase}};
  return table;
}

ServiceConfiguration ServiceConfiguration::current(const std::map<std::string, std::string>&,
                                                   const std::vector<std::string>&) {
  // Even the built-in base is validated, which is how it gets its "/v1".
  return {validatedBase(releaseBase), false};
}

std::string ServiceConfiguration::validatedBase(std::string_view input) {
  // Only horizontal space is trimmed; a line break at either end remains and is refused by the
  // next check.
  std::string_view text = trimHorizontal(input);
  if (!std::all_of(text.begin(), text.end(), [](char c) { return urlChar(static_cast<unsigned char>(c)); })) {
    refuse(LocalFailure::serviceAddress);
  }
  // scheme ":" ["//" authority] path ["?" query] ["#" fragment]
  size_t colon = text.find(':');
  // The missing colon is tested first, so `text[0]` is never read from an empty text. A colon
  // after "/", "?" or "#" belongs to a later part and does not end a scheme.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])) ||
      text.substr(0, colon).find_first_of("/?#") != std::string_view::npos) {
    refuse(LocalFailure::serviceAddress);
  }
  std::string_view schemeText = text.substr(0, colon);
  if (!std::all_of(schemeText.begin(), schemeText.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; })) {
    refuse(LocalFailure::serviceAddress);
  }
  std::string scheme = lower(schemeText);
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") refuse(LocalFailure::serviceAddress);  // no host
  rest.remove_prefix(2);
  // Without a path the search gives npos, which min() turns into the full length.
  size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = rest.substr(authorityEnd);
  // A base gets paths appended, so a query or fragment has no place in it; user information is
  // refused next.
  if (tail.find_first_of("?#") != std::string_view::npos) refuse(LocalFailure::serviceAddress);
  if (authority.find('@') != std::string_view::npos) refuse(LocalFailure::serviceAddress);
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) refuse(LocalFailure::serviceAddress);
    // The brackets are dropped for the host checks only: "[::1]:8080" gives host "::1" and port
    // "8080".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') refuse(LocalFailure::serviceAddress);
      port = after.substr(1);
    }
  } else {
    // Splits at the first colon, so an IPv6 address without brackets leaves a colon in the port
    // and fails the digit check.
    size_t pc = authority.find(':');
    if (pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
    }
  }
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) refuse(LocalFailure::serviceAddress);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    refuse(LocalFailure::serviceAddress);
  }
  const std::string h = lower(host);
  // Compared in full, so a name that merely starts with "localhost" still needs HTTPS.
  const bool loopback = h == "localhost" || h == "127.0.0.1" || h == "::1";
  if (scheme != "https" && !(scheme == "http" && loopback)) refuse(LocalFailure::httpsRequired);

  std::string path(tail);
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Removing "/v1" before adding it makes the result stable: "/api", "/api/" and "/api/v1/" all
  // become "/api/v1", and a normalised base comes out unchanged.
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, "/v1") == 0) path.resize(path.size() - 3);
  path += "/v1";
  // The scheme is lowercased, but the authority keeps the caller's spelling, port included.
  return scheme + "://" + std::string(authority) + path;
}

std::optional<std::string> ServiceConfiguration::movedTo(std::string_view base) {
  for (const auto& [from, to] : moved()) {
    try {
      // The table key is normalised but `base` is not, so callers must pass a base that
      // validatedBase() returned. A key that fails validation is skipped.
      if (validatedBase(from) != base) continue;
    } catch (const TivaneError&) {
      continue;
    }
    try {
      return validatedBase(to);
    } catch (const TivaneError&) {
      // A replacement that is not valid counts as no move, which keeps exceptions from the caller.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace tivane::kit
