// Compiled rule lists against brute-force models of the string matcher
// groups, on random lists that mix literal rules and site lists.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/geodata/domain_matcher.h"
#include "common/strmatcher/utf8.h"
#include "geo_files.h"
#include "tests/common/strmatcher/random_text.h"
#include "tests/common/strmatcher/reference.h"
#include "testutil/log_capture.h"

namespace korrin::common::geodata {
namespace {

namespace sm = strmatcher;
using sm::testing::Choose;
using sm::testing::Pick;

// What a rule list must report: the hash group's values, then the keywords',
// then the expressions' in the order they were added.
class Reference {
 public:
  // Adds one pattern under the position i of the rule it came from. Literal types are lowercased
  // first, while an expression is compiled from the value as written, since lowercasing could
  // change its meaning (\D and \d differ).
  void Add(Domain::Type type, const std::string& value, std::uint32_t i) {
    std::string lower = sm::ToLowerSimple(value);
    switch (type) {
      case Domain::Full:
        mph_.AddFull(lower, i);
        break;
      case Domain::RootDomain:
        mph_.AddDomain(lower, i);
        break;
      case Domain::Substr:
        ac_.Add(sm::Type::Substr, lower, i);
        break;
      case Domain::Regex: {
        re2::RE2::Options opts;
        opts.set_log_errors(false);
        regexes_.emplace_back(std::make_unique<re2::RE2>(value, opts), i);
        break;
      }
      default:
        break;
    }
  }
  // Joins the three models' answers in the order the compiled matcher must use. Repeats stay in: a
  // rule whose domain entry and keyword entry both hit appears twice.
  sm::reference::Values Want(const std::string& in) const {
    auto out = mph_.Match(in);
    auto kw = ac_.Match(in);
    out.insert(out.end(), kw.begin(), kw.end());
    for (const auto& [re, v] : regexes_) {
      // PartialMatch is unanchored, so an expression hits anywhere in the name unless it carries
      // its own ^ or $. Each one adds its value at most once per name.
      if (re2::RE2::PartialMatch(in, *re)) out.push_back(v);
    }
    return out;
  }

 private:
  sm::reference::MphModel mph_;
  sm::reference::AcModel ac_;
  std::vector<std::pair<std::unique_ptr<re2::RE2>, std::uint32_t>> regexes_;
};

const std::vector<std::string> kAttrs = {"a", "b", "c"};

struct Entry {
  Domain::Type type;
  std::string value;
  std::vector<std::string> attrs;
};

// A pattern the matcher accepts; expressions it refuses are left out of the
// lists (the skipping of bad entries has a test of its own).
Entry RandomEntry(const Choose& choose, sm::testing::RegexGenerator& gen) {
  // A literal is returned on the first pass; the loop repeats only when the matcher refuses a
  // generated expression.
  for (;;) {
    static const std::vector<Domain::Type> kLiteral = {Domain::Substr, Domain::RootDomain,
                                                       Domain::Full};
    // One entry in eight is an expression, the rest are spread over the three literal types.
    Domain::Type type = choose(8) == 0 ? Domain::Regex : Pick(choose, kLiteral);
    std::string v =
        type == Domain::Regex ? gen.Expression() : sm::testing::RandomName(choose, true);
    Entry e{type, v, {}};
    for (const auto& a : kAttrs) {
      if (choose(2)) e.attrs.push_back(a);
    }
    if (type != Domain::Regex || sm::New(sm::Type::Regex, v).ok()) return e;
  }
}

// Tells whether the entry carries each attribute named in attrs, which are joined by '@'; an empty
// string selects every entry. For "b@c" the first pass takes "b" and moves start to 2, the second
// finds no '@' and takes the rest, "c".
bool HasAll(const Entry& e, const std::string& attrs) {
  if (attrs.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    auto at = attrs.find('@', start);
    // When no '@' is left, at is npos and at - start is still longer than the string, so substr
    // returns the remainder.
    std::string want = attrs.substr(start, at - start);
    if (std::find(e.attrs.begin(), e.attrs.end(), want) == e.attrs.end()) return false;
    if (at == std::string::npos) return true;
    start = at + 1;
  }
}

TEST(DomainFactoryDifferential, RandomListsAgainstModels) {
  // The fixed seed makes each run draw the same lists, so a set number in a failure message can be
  // reproduced.
  std::mt19937 rng(0xd0a1);
  Choose choose = [&rng](std::uint32_t n) { return n == 0 ? 0 : rng() % n; };
  sm::testing::RegexGenerator gen(choose);
  testing::AssetDir dir;
  testutil::LogCapture quiet(log::Error);
  const std::vector<std::string> codes = {"L0", "L1", "L2"};
  // The empty choice stands twice so that two site rules in five, on average, take the whole list.
  const std::vector<std::string> attr_choices = {"", "", "a", "b@c", "a@b@c"};
  int cases = 0, hits = 0;
  for (int set = 0; set < 60; ++set) {
    std::vector<std::pair<std::string, std::vector<Entry>>> lists;
    std::vector<std::pair<std::string, std::vector<testing::SiteEntry>>> file;
    for (const auto& code : codes) {
      std::vector<Entry> entries;
      for (std::uint32_t n = choose(25); n > 0; --n) entries.push_back(RandomEntry(choose, gen));
      std::vector<testing::SiteEntry> written;
      for (const auto& e : entries) written.push_back({e.type, e.value, e.attrs});
      lists.emplace_back(code, entries);
      file.emplace_back(code, written);
    }
    dir.Write("geosite.dat", testing::SiteListFile(file));

    // Each set gets a new factory because the file is rewritten under the same name and codes; no
    // matcher compiled for an earlier set can be handed back.
    MphDomainMatcherFactory factory;
    Reference ref;
    std::vector<DomainRule> rules;
    // Between 1 and 20 rules, never none, since the factory refuses an empty list.
    for (std::uint32_t i = 0, n = 1 + choose(20); i < n; ++i) {
      DomainRule r;
      if (choose(4) == 0) {
        const auto& [code, entries] = Pick(choose, lists);
        const std::string& attrs = Pick(choose, attr_choices);
        r.mutable_geosite()->set_file("geosite.dat");
        r.mutable_geosite()->set_code(code);
        r.mutable_geosite()->set_attrs(attrs);
        for (const Entry& e : entries) {
          // Selected entries of a site list all report the position of the one rule that names the
          // list.
          if (HasAll(e, attrs)) ref.Add(e.type, e.value, i);
        }
      } else {
        Entry e = RandomEntry(choose, gen);
        r.mutable_custom()->set_type(e.type);
        r.mutable_custom()->set_value(e.value);
        ref.Add(e.type, e.value, i);
      }
      rules.push_back(std::move(r));
    }
    auto m = factory.BuildMatcher(rules);
    ASSERT_TRUE(m.ok()) << "set " << set << ": " << m.err()->Error();
    for (int q = 0; q < 150; ++q, ++cases) {
      std::string in =
          choose(3) ? sm::testing::RandomName(choose, false) : sm::testing::RandomInput(choose);
      auto want = ref.Want(in);
      hits += !want.empty();
      ASSERT_EQ((*m)->Match(in), want) << "set " << set << " input \"" << in << "\"";
      ASSERT_EQ((*m)->MatchAny(in), !want.empty()) << "set " << set << " input \"" << in << "\"";
    }
  }
  // The loops make 60 * 150 = 9000 lookups. The second check wants more than a fifth of them to
  // hit, because comparing mostly empty answers would prove little.
  EXPECT_GT(cases, 8000);
  EXPECT_GT(hits, cases / 5);
}

}  // namespace
}  // namespace korrin::common::geodata
