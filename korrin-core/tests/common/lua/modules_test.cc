/*
 * Tests the geodata and log modules as a script meets them, through require inside a sandboxed
 * state. ScriptState compiles a script and builds its state with PreloadBoth as the setup hook,
 * and the script's top level leaves matchers or functions in globals for later RunChunk calls. One
 * test gives the same rules to the C++ matchers and compares the answers, and the log test reads
 * back the lines that a LogCapture collected.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/geodata/domain_registry.h"
#include "common/geodata/ip_registry.h"
#include "common/geodata/lua_module.h"
#include "common/geodata/rule_parser.h"
#include "common/lua/log_module.h"
#include "common/lua/lua.h"
#include "lua_test_util.h"
#include "testutil/log_capture.h"

namespace korrin::common::lua {
namespace {

using context::Background;
using testutil::Outcome;
using testutil::RunChunk;
using testutil::ScriptDir;

// Has to be passed as the setup hook: the scripts here call require at their top level, so both
// names must be registered before the script runs. Returning null means success.
error PreloadBoth(State& s) {
  PreloadModule(s.L(), "korrin.geodata", geodata::OpenLuaModule);
  PreloadModule(s.L(), "korrin.log", OpenLogModule);
  return nullptr;
}

// The name is more than a label: it becomes the script's file name, which the log module puts in
// front of each line. Failures are recorded without ending the test, and null is returned for the
// caller to check.
StatePtr ScriptState(const ScriptDir& dir, const std::string& text, const std::string& name = "rules.lua") {
  auto p = Compile(dir.Write(name, text));
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.err()->Error());
  if (!p.ok()) return nullptr;
  auto st = NewState(Background(), *p, 256, PreloadBoth, nullptr);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.err()->Error());
  return st.ok() ? std::move(st).value() : nullptr;
}

TEST(LuaGeodataModule, MatcherObjectsBehaveAsScriptsSeeThem) {
  ScriptDir dir;
  // g, ipm and dm are deliberately globals, since a local would vanish when the top level ends and
  // the chunks below couldn't reach it.
  auto st = ScriptState(dir,
                        "g = require('korrin.geodata') "
                        "ipm = g.BuildIPMatcher('10.0.0.0/8', 'fd00::/8') "
                        "dm = g.BuildDomainMatcher('example.org', 'full:exact.net', 'keyword:ads')");
  ASSERT_TRUE(st);
  struct Case {
    const char* code;
    bool ok;
    const char* want;
  };
  // Match on a domain gives the zero-based positions of the rules that hit: 'adserver.exact.net'
  // contains "ads", the third rule, hence [2], while full:exact.net wants the whole name and stays
  // out. FilterIPs returns the matching addresses first and the rest second, so two of the three
  // given addresses land in a and one in b, printed as "21".
  const Case cases[] = {
      {"g.BuildIPMatcher(1)", false, "geodata rules must be strings"},
      {"g.BuildDomainMatcher('a.com', {})", false, "geodata rules must be strings"},
      {"g.BuildIPMatcher()", false, "no valid ip matcher"},
      {"g.BuildIPMatcher('not an ip rule')", false, "not an ip rule"},
      {"return select(2, pcall(g.BuildIPMatcher, 'ext:missing.dat:cn'))", true, "missing.dat"},
      // Match by IP text (general path) and by IP object (direct path).
      {"return ipm:Match('10.1.2.3')", true, "true"},
      {"return ipm:match('11.1.2.3')", true, "false"},
      {"return ipm:Match(nil)", true, "false"},
      {"local a, b = ipm:FilterIPs({'10.9.9.9', '8.8.8.8', 'fd00::1'}) "
       "return #a .. #b .. tostring(ipm:Match(a[1])) .. tostring(ipm:Match(b[1]))",
       true, "21truefalse"},
      {"local a, b = ipm:FilterIPs(nil) return #a .. #b", true, "00"},
      {"local a = ipm:FilterIPs(nil) a[1] = 1", false, "slice is read-only"},
      {"local a, b = ipm:FilterIPs({'8.8.8.8'}) b[1][1] = 9", false, "slice is read-only"},
      {"local a = ipm:FilterIPs({'10.0.0.1', '10.0.0.2'}) "
       "return tostring(ipm:Matches(a)) .. tostring(ipm:AnyMatch(a)) .. tostring(ipm:anyMatch(nil))",
       true, "truetruefalse"},
      {"return ipm:Matches({'10.0.0.1', '9.9.9.9'})", true, "false"},
      {"ipm:Reload()", false, "Reload"},
      {"ipm.Foo = 1", false, "attempt to index"},
      {"return -ipm", false, "attempt to perform arithmetic"},
      {"return ipm.Match == ipm.match", true, "true"},
      {"ipm:Match('not an ip')", false, "IP expected"},
      {"return dm:MatchAny('www.example.org')", true, "true"},
      {"return dm:matchAny('exact.net.evil')", true, "false"},
      {"return tostring(dm:Match('sub.example.org'))", true, "[0]"},
      {"return tostring(dm:Match('adserver.exact.net'))", true, "[2]"},
      {"return dm:Match('nothing.test')", true, "nil"},
      {"return dm:Match(42)", true, "nil"},
      {"dm:Match({})", false, "string expected"},
      {"dm:Reload()", false, "attempt to call method 'Reload'"},
  };
  for (const auto& c : cases) {
    Outcome o = RunChunk(*st, c.code);
    EXPECT_EQ(o.ok, c.ok) << c.code << ": " << o.text;
    EXPECT_NE(o.text.find(c.want), std::string::npos) << c.code << ": " << o.text;
  }
}

TEST(LuaGeodataModule, ReverseIsPerObject) {
  ScriptDir dir;
  // Both matchers are built from the same rule, so if they shared their reverse flag, turning it
  // on for a would change b's answer too.
  auto st = ScriptState(dir,
                        "local g = require('korrin.geodata') "
                        "a = g.BuildIPMatcher('10.0.0.0/8') b = g.BuildIPMatcher('10.0.0.0/8')");
  ASSERT_TRUE(st);
  EXPECT_EQ(RunChunk(*st, "a:setReverse(true) return tostring(a:Match('10.0.0.1')) .. "
                          "tostring(b:Match('10.0.0.1'))")
                .text,
            "falsetrue");
  EXPECT_EQ(RunChunk(*st, "a:ToggleReverse() return a:Match('10.0.0.1')").text, "true");
}

// Scripts and the core match the same rule strings the same way.
TEST(LuaGeodataModule, AgreesWithTheCoreMatchers) {
  // The rules overlap on purpose: b.example.org falls under both the first and the last one, so
  // the lists of positions are compared and not merely whether anything matched.
  const std::vector<std::string> domain_rules = {"example.org", "full:exact.net", "keyword:track",
                                                 "regexp:^ad[0-9]+\\.", "domain:b.example.org"};
  const std::vector<std::string> names = {"example.org", "b.example.org", "x.b.example.org",
                                          "exact.net",   "a.exact.net",  "tracker.io",
                                          "ad12.cdn.io", "adx.cdn.io",   "org"};
  const std::vector<std::string> ip_rules = {"10.0.0.0/8", "!192.168.0.0/16", "2001:db8::/32"};
  const std::vector<std::string> ips = {"10.2.3.4", "192.168.1.1", "8.8.8.8", "2001:db8::1", "::1"};

  // The core side parses and builds directly in C++, and its answers serve as the expected values
  // below; none are written out by hand.
  auto parsed = geodata::ParseDomainRules(domain_rules, geodata::Domain::RootDomain);
  ASSERT_TRUE(parsed.ok()) << parsed.err()->Error();
  auto core_dm = geodata::GlobalDomainRegistry().BuildDomainMatcher(*parsed);
  ASSERT_TRUE(core_dm.ok());
  auto ip_parsed = geodata::ParseIPRules(ip_rules);
  ASSERT_TRUE(ip_parsed.ok()) << ip_parsed.err()->Error();
  auto core_ipm = geodata::GlobalIPRegistry().BuildIPMatcher(*ip_parsed);
  ASSERT_TRUE(core_ipm.ok());

  std::string script = "local g = require('korrin.geodata') dm = g.BuildDomainMatcher(";
  // Long brackets keep the backslash of the regexp rule as it is, whereas inside a quoted Lua
  // string it would start an escape. The IP rules hold no backslash, so plain quotes do for them.
  for (std::size_t i = 0; i < domain_rules.size(); ++i) {
    script += (i ? ", [[" : "[[") + domain_rules[i] + "]]";
  }
  script += ") ipm = g.BuildIPMatcher(";
  for (std::size_t i = 0; i < ip_rules.size(); ++i) script += (i ? ", '" : "'") + ip_rules[i] + "'";
  script += ")";
  ScriptDir dir;
  auto st = ScriptState(dir, script);
  ASSERT_TRUE(st);
  for (const auto& n : names) {
    // Rebuilds the text a script gets from tostring: positions parted by spaces inside brackets,
    // so hits on rules 0 and 4 read "[0 4]", and nil when nothing matched.
    std::string want = "nil";
    auto m = (*core_dm)->Match(n);
    if (!m.empty()) {
      want = "[";
      for (std::size_t i = 0; i < m.size(); ++i) want += (i ? " " : "") + std::to_string(m[i]);
      want += "]";
    }
    EXPECT_EQ(RunChunk(*st, "return tostring(dm:Match('" + n + "'))").text, want) << n;
    EXPECT_EQ(RunChunk(*st, "return dm:MatchAny('" + n + "')").text,
              (*core_dm)->MatchAny(n) ? "true" : "false")
        << n;
  }
  for (const auto& ip : ips) {
    std::uint8_t buf[16];
    geodata::IP bytes;
    // inet_pton returns 1 only for text of the family asked for, so IPv4 is tried first and
    // anything else must parse as IPv6. The byte string is cut to 4 or 16 bytes to fit the family;
    // passing the whole buffer would hand over unset bytes for IPv4.
    if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
      bytes.assign(buf, buf + 4);
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, ip.c_str(), buf), 1);
      bytes.assign(buf, buf + 16);
    }
    EXPECT_EQ(RunChunk(*st, "return ipm:Match('" + ip + "')").text,
              (*core_ipm)->Match(bytes) ? "true" : "false")
        << ip;
  }
}

TEST(LuaLogModule, WritesAtTheLevelWithTheScriptName) {
  ScriptDir dir;
  // The functions are globals so that the chunks below can call them, and log stays reachable as a
  // local captured by each.
  auto st = ScriptState(dir,
                        "local log = require('korrin.log') "
                        "function Say() log.Debug('a', 1, nil) end "
                        "function Table() local t = {} log.Info(t) return tostring(t) end "
                        "function Mixed() log.Error(true, ' ', 2.5) log.Warning('w') end",
                        "handler.lua");
  ASSERT_TRUE(st);
  {
    // Say logs at Debug, below the Warning level captured here, so the call succeeds but leaves no
    // line. The block ends this capture before the next one begins.
    testutil::LogCapture capture(log::Warning);
    EXPECT_TRUE(RunChunk(*st, "Say()").ok);
    EXPECT_TRUE(capture.Lines().empty());
  }
  {
    testutil::LogCapture capture(log::Debug);
    EXPECT_TRUE(RunChunk(*st, "Say()").ok);
    Outcome o = RunChunk(*st, "return Table()");
    EXPECT_EQ(o.text, "<opaque>");
    EXPECT_TRUE(RunChunk(*st, "Mixed()").ok);
    auto lines = capture.Lines();
    // Say and Table write one line each and Mixed writes two, in the order of the calls.
    ASSERT_EQ(lines.size(), 4u);
    // Arguments are joined with nothing between them and nil is written out, so 'a', 1, nil
    // becomes "a1nil". The space in "true 2.5" below is there because the script passed one.
    EXPECT_EQ(lines[0], "[Debug] handler.lua: a1nil");
    // The log shows the table's real address while the script gets "<opaque>" from tostring. The
    // address changes from run to run, so just the start is compared; rfind with position 0 is a
    // prefix test.
    EXPECT_EQ(lines[1].rfind("[Info] handler.lua: table: 0x", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "[Error] handler.lua: true 2.5");
    EXPECT_EQ(lines[3], "[Warning] handler.lua: w");
  }
}

}  // namespace
}  // namespace korrin::common::lua
