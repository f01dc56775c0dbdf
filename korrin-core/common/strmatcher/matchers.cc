#include "common/strmatcher/matchers.h"

#include "common/errors/errors.h"
#include "common/strmatcher/punycode.h"
#include "common/strmatcher/regex_matcher.h"

namespace korrin::common::strmatcher {

bool DomainMatcher::Match(std::string_view input) const {
  if (!input.ends_with(pattern_)) return false;
  std::size_t rest = input.size() - pattern_.size();
  // Testing rest == 0 first keeps the index in range. For "example.com", "a.example.com" gives
  // rest 2 and a dot at index 1; "myexample.com" has "y" there and fails.
  return rest == 0 || input[rest - 1] == '.';
}

Result<MatcherPtr> New(strmatcher::Type type, std::string_view pattern) {
  switch (type) {
    case Type::Full:
      return MatcherPtr(std::make_shared<FullMatcher>(std::string(pattern)));
    case Type::Domain:
      return MatcherPtr(std::make_shared<DomainMatcher>(std::string(pattern)));
    case Type::Substr:
      return MatcherPtr(std::make_shared<SubstrMatcher>(std::string(pattern)));
    case Type::Regex: {
      auto m = NewRegexMatcher(pattern);
      if (!m.ok()) return m.err();
      return MatcherPtr(std::move(*m));
    }
  }
  return errors::New("unknown matcher type");
}

Result<MatcherPtr> NewDomainPattern(strmatcher::Type type, std::string_view pattern) {
  if (type == Type::Regex) return New(type, pattern);
  if (type != Type::Full && type != Type::Domain && type != Type::Substr) {
    return errors::New("unknown matcher type");
  }
  auto domain = ToDomain(pattern);
  if (!domain.ok()) return domain.err();
  return New(type, *domain);
}

namespace {

enum class Scan { Ok, Lower, NonASCII, Bad };

Scan ScanLDH(std::string_view s) {
  bool lower = false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // The first byte outside the ASCII subset decides the result, whereas an uppercase letter is
    // just noted, because a later byte may still be refused.
    if (c >= 0x80) return Scan::NonASCII;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') continue;
    if (c >= 'A' && c <= 'Z') {
      lower = true;
      continue;
    }
    return Scan::Bad;
  }
  return lower ? Scan::Lower : Scan::Ok;
}

}  // namespace

Result<std::string> ToDomain(std::string_view pattern) {
  std::string text(pattern);
  // The Punycode form is ASCII, so the second scan always ends the loop.
  for (int round = 0; round < 2; ++round) {
    switch (ScanLDH(text)) {
      case Scan::Ok:
        return text;
      case Scan::Lower:
        for (char& c : text) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        return text;
      case Scan::Bad:
        return errors::New("pattern string does not conform to Letter-Digit-Hyphen (LDH) subset");
      case Scan::NonASCII: {
        auto ascii = PunycodeToASCII(text);
        if (!ascii.ok()) return ascii.err();
        text = std::move(*ascii);
        break;
      }
    }
  }
  return errors::New("pattern string does not conform to Letter-Digit-Hyphen (LDH) subset");
}

}  // namespace korrin::common::strmatcher
