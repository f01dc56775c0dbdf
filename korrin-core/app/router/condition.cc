/*
 * Decides whether a flow meets the conditions of a routing rule. The matchers read values from the
 * routing context in Apply and compare them with data prepared when the matcher was built, and
 * ConditionChan joins them into one answer, stopping at the first refusal. The New functions
 * parse, compile and sort the configured text up front, so Apply changes no member state. The tag,
 * protocol, user, attribute and domain tests refuse a flow that lacks the value they look for.
 */
#include "app/router/condition.h"

#include <unistd.h>

#include <climits>
#include <filesystem>

#include "common/errors/errors.h"
#include "common/geodata/ip_registry.h"
#include "common/net/find_process.h"
#include "common/net/local_ip.h"
#include "features/routing/dns/context.h"

namespace korrin::app::router {

namespace errors = common::errors;
namespace net = common::net;

namespace {

// The cast to unsigned char is required because std::tolower is undefined for negative values, and
// a plain char holding a byte above 127 can be negative.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<common::geodata::IP> IPsOf(const std::vector<net::Address>& addrs) {
  std::vector<common::geodata::IP> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) {
    // Unset and non-IP addresses are skipped, so the result can be shorter than the input, or
    // empty.
    if (a && a.Family().IsIP()) out.push_back(a.IP());
  }
  return out;
}

}  // namespace

bool ConditionChan::Apply(const Context& ctx) const {
  // An empty chain applies to every flow, which is why BuildCondition rejects a rule that added no
  // member.
  for (const auto& c : list_) {
    if (!c->Apply(ctx)) return false;
  }
  return true;
}

bool InboundTagMatcher::Apply(const Context& ctx) const {
  const std::string tag = ctx.GetInboundTag();
  if (tag.empty()) return false;
  for (const auto& t : tags_) {
    if (t == tag) return true;
  }
  return false;
}

NetworkMatcher::NetworkMatcher(const std::vector<int>& networks) {
  for (int n : networks) {
    // Values outside the table are ignored.
    if (n >= 0 && n < static_cast<int>(list_.size())) list_[n] = true;
  }
}

bool NetworkMatcher::Apply(const Context& ctx) const {
  // A negative network value would become a huge std::size_t here, so the single upper bound check
  // covers both ends of the table.
  auto n = static_cast<std::size_t>(ctx.GetNetwork());
  return n < list_.size() && list_[n];
}

bool ProtocolMatcher::Apply(const Context& ctx) const {
  const std::string p = ctx.GetProtocol();
  if (p.empty()) return false;
  for (const auto& want : protocols_) {
    // Configured names are prefixes: "http" accepts the protocol "http2", but "http2" does not
    // accept "http". An empty name would accept every protocol, so BuildCondition drops those.
    if (p.starts_with(want)) return true;
  }
  return false;
}

bool PortMatcher::Apply(const Context& ctx) const {
  net::Port p;
  switch (as_) {
    case kLocal: p = ctx.GetLocalPort(); break;
    case kSource: p = ctx.GetSourcePort(); break;
    case kTarget: p = ctx.GetTargetPort(); break;
    case kVlessRoute: p = net::Port(ctx.GetVlessRoute()); break;
  }
  for (const auto& r : port_) {
    if (r.Contains(p)) return true;
  }
  return false;
}

std::unique_ptr<UserMatcher> NewUserMatcher(const std::vector<std::string>& users) {
  auto m = std::make_unique<UserMatcher>();
  for (const auto& u : users) {
    if (u.empty()) continue;
    // The length test leaves a bare "regexp:" to be stored as a literal user name. For
    // "regexp:^a", nine characters long, the prefix of seven is cut and "^a" is compiled.
    if (u.size() > 7 && u.starts_with("regexp:")) {
      auto re = std::make_unique<re2::RE2>(u.substr(7), re2::RE2::Quiet);
      if (re->ok()) m->pattern_.push_back(std::move(re));
      continue;
    }
    m->user_.push_back(u);
  }
  return m;
}

bool UserMatcher::Apply(const Context& ctx) const {
  const std::string user = ctx.GetUser();
  if (user.empty()) return false;
  for (const auto& u : user_) {
    if (u == user) return true;
  }
  for (const auto& re : pattern_) {
    // The match is unanchored, so the pattern "bob" also accepts the user "bob2" unless it carries
    // its own anchors.
    if (re2::RE2::PartialMatch(user, *re)) return true;
  }
  return false;
}

Result<std::unique_ptr<AttributeMatcher>> AttributeMatcher::New(
    const std::vector<std::pair<std::string, std::string>>& attrs) {
  auto m = std::unique_ptr<AttributeMatcher>(new AttributeMatcher());
  for (const auto& [k, v] : attrs) {
    auto re = std::make_unique<re2::RE2>(v, re2::RE2::Quiet);
    if (!re->ok()) {
      return error(errors::New("invalid attribute expression for ", k, ": ", re->error()));
    }
    m->configured_.emplace_back(Lower(k), std::move(re));
  }
  return m;
}

bool AttributeMatcher::Apply(const Context& ctx) const {
  const auto* attrs = ctx.GetAttributes();
  if (!attrs || !*attrs) return false;
  std::map<std::string, std::string> lower;
  // Names that differ only in case collapse into one entry and the last one visited wins. The
  // source map is in byte order, so with both "Host" and "host" present the value of "host" is
  // kept.
  for (const auto& [k, v] : **attrs) lower[Lower(k)] = v;
  for (const auto& [k, re] : configured_) {
    auto it = lower.find(k);
    // Every configured key must be present and its pattern must be found somewhere in the value;
    // one miss refuses the flow.
    if (it == lower.end() || !re2::RE2::PartialMatch(it->second, *re)) return false;
  }
  return true;
}

Result<std::unique_ptr<IPMatcher>> NewIPMatcher(const std::vector<common::geodata::IPRule>& rules,
                                                IPMatcher::AsType as) {
  auto m = common::geodata::GlobalIPRegistry().BuildIPMatcher(rules);
  if (!m.ok()) return m.err();
  return std::make_unique<IPMatcher>(*m, as);
}

bool IPMatcher::Apply(const Context& ctx) const {
  std::vector<net::Address> addrs;
  switch (as_) {
    case kLocal: addrs = ctx.GetLocalIPs(); break;
    case kSource: addrs = ctx.GetSourceIPs(); break;
    case kTarget: addrs = ctx.GetTargetIPs(); break;
  }
  auto ips = IPsOf(addrs);
  return matcher_->AnyMatch(ips);
}

bool DomainMatcher::ApplyDomain(const std::string& domain) const {
  if (domain.empty()) return false;
  return m_->MatchAny(Lower(domain));
}

std::unique_ptr<ProcessNameMatcher> NewProcessNameMatcher(const std::vector<std::string>& entries) {
  auto m = std::make_unique<ProcessNameMatcher>();
  for (std::string e : entries) {
    if (e == "self/") {
      m->MatchKorrinSelf = true;
      continue;
    }
    if (e == "korrin/") {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) {
        errors::LogError(korrin::Context(), "Failed to get korrin executable path: ", ec.message());
        continue;
      }
      // The resolved path contains a slash and does not end in one, so the sorting below puts it
      // in AbsPaths.
      e = exe.string();
    }
    // The trailing slash is kept so that the prefix test in Apply ends at a directory boundary:
    // "/opt/app/" accepts "/opt/app/x" but not "/opt/apple".
    if (e.ends_with("/")) {
      m->Folders.push_back(e);
    } else if (e.find('/') == std::string::npos) {
      // Bare names lose a final ".exe", so "curl.exe" with eight characters is cut to the four of
      // "curl". Paths and folders keep their text unchanged.
      if (e.size() > 3 && e.ends_with(".exe")) e.resize(e.size() - 4);
      m->ProcessNames.push_back(e);
    } else {
      m->AbsPaths.push_back(e);
    }
  }
  return m;
}

bool ProcessNameMatcher::Apply(const Context& ctx) const {
  auto src = ctx.GetSourceIPs();
  const auto network = ctx.GetNetwork();
  if (src.empty() || (network != net::TCP && network != net::UDP)) return false;
  // The target as the flow arrived; the resolving view only when it has none.
  std::vector<net::Address> target;
  if (auto* r = dynamic_cast<const features::routing::dns::ResolvableContext*>(&ctx)) {
    target = r->Inner().GetTargetIPs();
  }
  if (target.empty()) target = ctx.GetTargetIPs();
  std::string target_ip;
  // An empty address with port 0 is passed to the lookup when the flow has no target IP, even if
  // it has a target port.
  std::uint16_t target_port = 0;
  if (!target.empty()) {
    target_ip = target.front().String();
    target_port = ctx.GetTargetPort().Value();
  }
  auto info = net::FindProcess(network == net::TCP ? "tcp" : "udp", src.front().String(),
                               ctx.GetSourcePort().Value(), target_ip, target_port);
  if (!info.ok()) {
    // A source that is not on this machine is an ordinary non-match and is not logged. Other
    // lookup failures are logged, and they refuse the flow as well.
    if (info.err() != net::ErrSourceNotLocal()) {
      errors::LogError(korrin::Context(), "Unables to find local process name: ", info.err()->Error());
    }
    return false;
  }
  if (MatchKorrinSelf && info->pid == getpid()) return true;
  for (const auto& n : ProcessNames) {
    if (n == info->name) return true;
  }
  for (const auto& p : AbsPaths) {
    if (p == info->path) return true;
  }
  for (const auto& f : Folders) {
    if (info->path.starts_with(f)) return true;
  }
  return false;
}

}  // namespace korrin::app::router
