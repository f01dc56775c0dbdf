/*
 * Works out the cost weight of an outbound tag from an ordered list of rules, with Get caching
 * what getWeight computes.
 */
#include "app/router/weight.h"

#include <re2/re2.h>

#include <charconv>

#include "common/errors/errors.h"

namespace korrin::app::router {

namespace errors = common::errors;

// The lock is held during the computation, so concurrent callers don't evaluate the same tag
// twice.
float WeightManager::Get(const std::string& tag) {
  tivane::platform::sync::MutexLock lk(mu_);
  auto it = cache_.find(tag);
  if (it != cache_.end()) return it->second;
  float w = getWeight(tag);
  cache_.emplace(tag, w);
  return w;
}

float WeightManager::getWeight(const std::string& tag) const {
  static const RE2 kNumber("([0-9]+(?:\\.[0-9]+)?)");
  for (const auto& s : settings_) {
    std::string matched;
    if (s.regexp()) {
      // The added parentheses capture the whole match as the first group.
      RE2 re("(" + s.match() + ")");
      if (!re.ok()) {
        errors::LogError(ctx_, "invalid regexp: ", s.match(), " err: ", re.error());
        continue;
      }
      if (!RE2::PartialMatch(tag, re, &matched)) continue;
    } else if (tag.find(s.match()) != std::string::npos) {
      matched = s.match();
    }
    if (matched.empty()) continue;
    // A positive value is final; otherwise the first number in the matched text counts. Pattern
    // "x[0-9.]+" on tag "node-x2.5" matches "x2.5" and gives 2.5.
    if (s.value() > 0) return s.value();
    std::string number;
    if (!RE2::PartialMatch(matched, kNumber, &number)) return defaultWeight_;
    float v = 0;
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (ec != std::errc() || p != number.data() + number.size()) {
      errors::LogError(ctx_, "unexpected error from ParseFloat: ", "invalid number ", number);
      return defaultWeight_;
    }
    return v;
  }
  return defaultWeight_;
}

}  // namespace korrin::app::router
