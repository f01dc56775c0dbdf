#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/result.h"

namespace korrin::common::strmatcher {

// The kind of a pattern. Values outside 0-3 can be made from outside input
// and are refused by New and NewDomainPattern.
enum class Type : std::uint8_t {
  Full = 0,    // the input equals the pattern
  Domain = 1,  // the input equals the pattern or ends with "." and the pattern
  Substr = 2,  // the pattern occurs anywhere in the input (a keyword)
  Regex = 3,   // the regular expression finds a match anywhere in the input
};

// One pattern. Comparison is byte-exact and case-sensitive: lowercasing is done
// where patterns are made. Immutable once made; safe to share across threads.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view input) const = 0;
  // The pattern; for a regular expression, its text.
  virtual std::string Pattern() const = 0;
  // The kind name, ":" and the pattern ("domain:example.com").
  virtual std::string String() const = 0;
  virtual strmatcher::Type Type() const = 0;
};

using MatcherPtr = std::shared_ptr<const Matcher>;

class FullMatcher final : public Matcher {
 public:
  explicit FullMatcher(std::string pattern) : pattern_(std::move(pattern)) {}
  bool Match(std::string_view input) const override { return input == pattern_; }
  std::string Pattern() const override { return pattern_; }
  std::string String() const override { return "full:" + pattern_; }
  strmatcher::Type Type() const override { return Type::Full; }

 private:
  std::string pattern_;
};

class DomainMatcher final : public Matcher {
 public:
  explicit DomainMatcher(std::string pattern) : pattern_(std::move(pattern)) {}
  bool Match(std::string_view input) const override;
  std::string Pattern() const override { return pattern_; }
  std::string String() const override { return "domain:" + pattern_; }
  strmatcher::Type Type() const override { return Type::Domain; }

 private:
  std::string pattern_;
};

// The empty keyword matches every input.
class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string pattern) : pattern_(std::move(pattern)) {}
  bool Match(std::string_view input) const override {
    return input.find(pattern_) != std::string_view::npos;
  }
  std::string Pattern() const override { return pattern_; }
  std::string String() const override { return "keyword:" + pattern_; }
  strmatcher::Type Type() const override { return Type::Substr; }

 private:
  std::string pattern_;
};

// The matcher of the given kind holding the pattern unchanged; a regular
// expression is compiled (its syntax error is returned as RE2 reports it).
// A kind outside 0-3 fails with "unknown matcher type".
Result<MatcherPtr> New(Type type, std::string_view pattern);

// As New, but full, domain and keyword patterns first go through ToDomain.
Result<MatcherPtr> NewDomainPattern(Type type, std::string_view pattern);

// Checks a pattern against the letter-digit-hyphen subset and lowercases it.
// "a"-"z", "0"-"9", "-", "." pass and "A"-"Z" are lowercased; a pattern with
// non-ASCII text is converted to Punycode labels first. Any other byte fails
// with "pattern string does not conform to Letter-Digit-Hyphen (LDH) subset".
Result<std::string> ToDomain(std::string_view pattern);

}  // namespace korrin::common::strmatcher
