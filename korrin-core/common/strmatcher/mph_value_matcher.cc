/*
 * Sorts the patterns of a rule list into three engines by kind and joins their answers for a name.
 * Add creates an engine with its first pattern, Build prepares the hash group and the automaton,
 * and matching asks the engines that exist. The regular expressions have no build step.
 */
#include "common/strmatcher/mph_value_matcher.h"

#include "common/strmatcher/regex_matcher.h"

namespace korrin::common::strmatcher {

std::shared_ptr<MphValueMatcher> NewMphValueMatcher() {
  return std::make_shared<MphValueMatcher>();
}

void MphValueMatcher::Add(const MatcherPtr& matcher, std::uint32_t value) {
  const Matcher* m = matcher.get();
  if (dynamic_cast<const SubstrMatcher*>(m)) {
    if (!ac_) ac_ = NewACAutomatonMatcherGroup();
    ac_->AddSubstrMatcher(m->Pattern(), value);
  } else if (dynamic_cast<const RegexMatcher*>(m)) {
    if (!regex_) regex_ = std::make_unique<SimpleMatcherGroup>();
    // This group takes the matcher object itself, where the other two take its pattern text.
    regex_->AddMatcher(matcher, value);
  } else if (dynamic_cast<const FullMatcher*>(m)) {
    if (!mph_) mph_ = NewMphMatcherGroup();
    mph_->AddFullMatcher(m->Pattern(), value);
  } else if (dynamic_cast<const DomainMatcher*>(m)) {
    if (!mph_) mph_ = NewMphMatcherGroup();
    mph_->AddDomainMatcher(m->Pattern(), value);
  }
}

error MphValueMatcher::Build() {
  // Each build releases its own temporary storage before the next starts.
  if (mph_) {
    if (error err = mph_->Build()) return err;
  }
  if (ac_) ac_->Build();
  return nullptr;
}

std::vector<std::uint32_t> MphValueMatcher::Match(std::string_view input) const {
  std::vector<std::uint32_t> out;
  if (mph_) out = mph_->Match(input);
  auto append = [&out](std::vector<std::uint32_t> more) {
    // Takes over the first non-empty result without copying; a value reported by two engines stays
    // in twice.
    if (out.empty()) {
      out = std::move(more);
    } else {
      out.insert(out.end(), more.begin(), more.end());
    }
  };
  if (ac_) append(ac_->Match(input));
  if (regex_) append(regex_->Match(input));
  return out;
}

bool MphValueMatcher::MatchAny(std::string_view input) const {
  // Short-circuits, so regular expressions run only when neither other engine hits.
  return (mph_ && mph_->MatchAny(input)) || (ac_ && ac_->MatchAny(input)) ||
         (regex_ && regex_->MatchAny(input));
}

}  // namespace korrin::common::strmatcher
