/*
 * Reads the desktop's or the environment's proxy settings into one dictionary form, turns that
 * into typed settings, and answers questions about them. read tries GNOME first and falls back to
 * the environment variables; both sources write the same keys that the settings constructor reads
 * back. From the settings, skipsTivane decides whether traffic goes around the tunnel and
 * localPort finds a proxy port on this machine. That port can then be traced through /proc to a
 * process name and, by way of a table, to an application name for the warning text.
 */
#include "TivaneKit/system_proxy.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <vector>

#include "TivaneKit/l10n.h"
#include "TivaneKit/process_runner.h"

extern char** environ;

namespace tivane::kit {

namespace {

// A missing key or a text value counts as off; a number other than zero counts as on.
bool flag(const ProxyDictionary& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return false;
  const double* n = std::get_if<double>(&it->second);
  return n && *n != 0;
}

std::optional<std::string> textOf(const ProxyDictionary& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

// The integer value of a number, clamped into 64 bits.
std::optional<int64_t> integerOf(const ProxyDictionary& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  const double* n = std::get_if<double>(&it->second);
  if (!n || std::isnan(*n)) return std::nullopt;
  // The bound is 2^63, which a double holds exactly, while the largest int64_t is not
  // representable. Values at or beyond the limits, infinities included, are clamped because
  // casting an out-of-range double is undefined behaviour.
  if (*n >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (*n < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(*n);
}

// Builds its three keys from the prefix, so "HTTP" reads HTTPEnable, HTTPProxy and HTTPPort. A
// proxy that is switched off, has no host or has a port below 1 is treated as not configured.
std::optional<SystemProxySettings::Proxy> proxyOf(const ProxyDictionary& d,
                                                  const std::string& prefix) {
  if (!flag(d, prefix + "Enable")) return std::nullopt;
  auto host = textOf(d, prefix + "Proxy");
  auto port = integerOf(d, prefix + "Port");
  if (!host || host->empty() || !port || *port < 1) return std::nullopt;
  return SystemProxySettings::Proxy{*host, *port};
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parts of an absolute URL that matter here; none when it has no host.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<int64_t> port;
};

std::optional<UrlParts> parseUrl(std::string_view url) {
  UrlParts p;
  std::string_view rest = url;
  size_t sep = rest.find("://");
  if (sep != std::string_view::npos) {
    p.scheme = std::string(rest.substr(0, sep));
    if (p.scheme.empty() || !std::isalpha(static_cast<unsigned char>(p.scheme[0])))
      return std::nullopt;
    for (char c : p.scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
        return std::nullopt;
    }
    rest.remove_prefix(sep + 3);
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
  } else {
    return std::nullopt;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user part, so a password that itself contains '@' does not leak into the
  // host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view portText;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    // With no colon the position is npos, and the substring is the whole authority.
    size_t colon = authority.rfind(':');
    p.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (p.host.empty()) return std::nullopt;
  for (char c : p.host) {
    if (c == ' ' || static_cast<unsigned char>(c) < 0x21) return std::nullopt;
  }
  if (!portText.empty()) {
    // Five digits at most keeps stoll from overflowing before the range test. An empty port, as in
    // "host:", never gets here and leaves port unset.
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit))
      return std::nullopt;
    int64_t port = std::stoll(std::string(portText));
    if (port > 65535) return std::nullopt;
    p.port = port;
  }
  return p;
}

}  // namespace

SystemProxySettings::SystemProxySettings(std::optional<Proxy> h, std::optional<Proxy> hs,
                                         std::optional<Proxy> s, std::optional<std::string> pac,
                                         bool discovery)
    : http(std::move(h)),
      https(std::move(hs)),
      socks(std::move(s)),
      autoConfigURL(std::move(pac)),
      autoDiscovery(discovery) {}

SystemProxySettings::SystemProxySettings(const ProxyDictionary& d)
    : http(proxyOf(d, "HTTP")),
      https(proxyOf(d, "HTTPS")),
      socks(proxyOf(d, "SOCKS")),
      autoDiscovery(flag(d, "ProxyAutoDiscoveryEnable")) {
  if (flag(d, "ProxyAutoConfigEnable")) {
    auto url = textOf(d, "ProxyAutoConfigURLString");
    if (url && !url->empty()) autoConfigURL = *url;
  }
}

// Always returns a value here: when GNOME gives nothing, the environment is used, and with no
// proxy variables the settings are simply empty.
std::optional<SystemProxySettings> SystemProxySettings::current() {
  return SystemProxySettings(SystemProxySource::read(SystemProxySource::processEnvironment()));
}

// The keys have to be lower case, because knownApp lowers the process name before the lookup.
const std::map<std::string, std::string>& SystemProxy::knownApps() {
  static const std::map<std::string, std::string> table{
      {"verge-mihomo", "Clash Verge"},
      {"verge-mihomo-alpha", "Clash Verge"},
      {"clash-verge", "Clash Verge"},
      {"clash verge", "Clash Verge"},
      {"clashx", "ClashX"},
      {"clashx pro", "ClashX"},
      {"clashx meta", "ClashX"},
      {"mihomo", "Clash"},
      {"clash", "Clash"},
      {"clash-meta", "Clash"},
      {"flclash", "FlClash"},
      {"flclashcore", "FlClash"},
      {"korrin", "Korrin"},
      {"shadowsocksx-ng", "Shadowsocks"},
      {"ss-local", "Shadowsocks"},
      {"sslocal", "Shadowsocks"},
      {"sing-box", "sing-box"},
      {"hiddify", "Hiddify"},
      {"hiddifycli", "Hiddify"},
      {"nekoray", "NekoRay"},
      {"nekobox", "NekoRay"},
      {"surge", "Surge"},
      {"stash", "Stash"},
      {"shadowrocket", "Shadowrocket"},
  };
  return table;
}

bool SystemProxy::isLoopback(std::string_view host) {
  std::string h = lower(host);
  size_t b = h.find_first_not_of("[]");
  if (b == std::string::npos) return false;
  h = h.substr(b, h.find_last_not_of("[]") - b + 1);
  if (h == "localhost" || h == "::1") return true;
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t dot = h.find('.', start);
    pieces.push_back(h.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (pieces.size() != 4 || pieces[0] != "127") return false;
  for (const auto& p : pieces) {
    // The length and digit tests come first so that stoi cannot throw on an empty, textual or huge
    // part.
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), ::isdigit)) return false;
    if (std::stoi(p) > 255) return false;
  }
  return true;
}

// An enabled proxy counts wherever its host is, but an automatic configuration address counts only
// when it points at this machine. Automatic discovery alone does not count.
bool SystemProxy::skipsTivane(const SystemProxySettings& s) {
  if (s.http || s.https || s.socks) return true;
  if (s.autoConfigURL) {
    if (auto u = parseUrl(*s.autoConfigURL)) return isLoopback(u->host);
  }
  return false;
}

std::optional<int64_t> SystemProxy::localPort(const SystemProxySettings& s) {
  for (const auto* p : {&s.https, &s.http, &s.socks}) {
    if (*p && isLoopback((*p)->host)) return (*p)->port;
  }
  if (s.autoConfigURL) {
    auto u = parseUrl(*s.autoConfigURL);
    if (u && isLoopback(u->host)) {
      if (u->port) return *u->port;
      return lower(u->scheme) == "https" ? 443 : 80;
    }
  }
  return std::nullopt;
}

namespace {

// Inodes of TCP sockets listening on `port`, from the kernel's socket tables.
std::set<std::string> listeningInodes(int64_t port) {
  std::set<std::string> out;
  // The kernel lists IPv4 and IPv6 sockets in separate tables, and a program may listen through
  // either. A table that cannot be opened just yields no lines.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
            inode))
        continue;
      if (state != "0A") continue;  // TCP_LISTEN
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The local column is hexadecimal address and port: "0100007F:1F90" ends in 1F90, which is
      // 8080.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      // Stored in the form that a descriptor's link in /proc shows, so holdsSocket can compare the
      // texts directly.
      out.insert("socket:[" + inode + "]");
    }
  }
  return out;
}

std::vector<long> processIds() {
  std::vector<long> ids;
  DIR* d = opendir("/proc");
  if (!d) return ids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // The whole name has to be a number, which drops entries such as "self" and "net".
    if (end && *end == '\0' && pid >= 1) ids.push_back(pid);
  }
  closedir(d);
  // Directory order is not defined; sorting makes the lowest matching process id win each time.
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool holdsSocket(long pid, const std::set<std::string>& inodes) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  // Descriptors of other users' processes are usually unreadable, so such a process counts as not
  // holding the socket.
  if (!d) return false;
  bool found = false;
  char target[64];
  while (!found) {
    dirent* e = readdir(d);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    std::string link = dir + "/" + e->d_name;
    // readlink does not terminate its text, hence the byte kept free. A longer target is cut
    // short, which does no harm because "socket:[...]" with a 20-digit inode takes just 29
    // characters.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    found = inodes.count(target) > 0;
  }
  closedir(d);
  return found;
}

}  // namespace

std::optional<std::string> SystemProxy::listeningProcessName(int64_t port) {
  if (port < 1 || port > 65535) return std::nullopt;
  auto inodes = listeningInodes(port);
  if (inodes.empty()) return std::nullopt;
  for (long pid : processIds()) {
    if (!holdsSocket(pid, inodes)) continue;
    // The executable's name in full: the kernel's comm is cut to 15 characters.
    char path[4096];
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(exe.c_str(), path, sizeof path - 1);
    // The search ends at the first process that holds the socket; when its executable link cannot
    // be read, no later process is tried.
    if (n <= 0) return std::nullopt;
    std::string p(path, static_cast<size_t>(n));
    // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole text is returned.
    return p.substr(p.rfind('/') + 1);
  }
  return std::nullopt;
}

std::optional<std::string> SystemProxy::knownApp(std::string_view processName) {
  auto it = knownApps().find(lower(processName));
  if (it == knownApps().end()) return std::nullopt;
  return it->second;
}

std::string SystemProxy::note(const std::optional<std::string>& app) {
  if (app) {
    // Both placeholders carry index 1, so the single argument fills the two places.
    return L10n::tr("%1$@ is routing your browser around Tivane. Turn off System Proxy in %1$@.",
                    {FormatArg(*app)});
  }
  return L10n::tr(
      "A system proxy is routing your browser around Tivane. Turn it off in your network "
      "settings.");
}

std::optional<std::string> ProxyAppLookup::app(int64_t port, Date now) {
  // Unknown or missing programs are cached as well, so a fruitless scan is not repeated at once. A
  // result stored at second 100 serves up to just before 160. A clock that has moved back forces a
  // new scan, and a different port replaces the single entry.
  if (last && last->port == port && now >= last->at && now - last->at < kCacheSeconds)
    return last->app;
  std::optional<std::string> app;
  if (auto name = scan(port)) app = SystemProxy::knownApp(*name);
  last = Last{port, app, now};
  return app;
}

// --- Linux sources ------------------------------------------------------------

namespace {

// Writes the keys that proxyOf reads. Flag and port are stored as doubles because flag and
// integerOf ignore other types.
void putProxy(ProxyDictionary& d, const std::string& prefix, const std::string& host,
              int64_t port) {
  d[prefix + "Enable"] = 1.0;
  d[prefix + "Proxy"] = host;
  d[prefix + "Port"] = static_cast<double>(port);
}

std::optional<std::string> envValue(const SystemProxySource::Environment& env,
                                    const std::string& name) {
  for (const std::string& n :
       {name, [&] {
          std::string u = name;
          for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          return u;
        }()}) {
    // A variable that is set but empty counts as unset, so the upper-case name still gets its
    // turn.
    auto it = env.find(n);
    if (it != env.end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

// "host:port" or "scheme://host:port/"; the port defaults by scheme.
std::optional<std::pair<std::string, int64_t>> proxyAddress(const std::string& value,
                                                            const std::string& scheme) {
  auto u = parseUrl(value.find("://") == std::string::npos ? scheme + "://" + value : value);
  if (!u) return std::nullopt;
  std::string s = lower(u->scheme);
  int64_t port = u->port.value_or(s == "https" ? 443 : s.rfind("socks", 0) == 0 ? 1080 : 80);
  std::string host = u->host;
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, port);
}

// A GVariant text value: 'quoted' strings with backslash escapes, or a number.
std::string gvariantText(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      // The backslash is dropped and the next character kept, so 'a\'b' gives a'b. A backslash
      // right before the closing quote has nothing to escape and is kept.
      if (v[i] == '\\' && i + 2 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

ProxyDictionary SystemProxySource::fromEnvironment(const Environment& env) {
  ProxyDictionary d;
  if (auto v = envValue(env, "http_proxy")) {
    if (auto a = proxyAddress(*v, "http")) putProxy(d, "HTTP", a->first, a->second);
  }
  if (auto v = envValue(env, "https_proxy")) {
    // The variable names the traffic to be proxied, not how the proxy is spoken to, so an address
    // without a scheme still defaults to http and port 80.
    if (auto a = proxyAddress(*v, "http")) putProxy(d, "HTTPS", a->first, a->second);
  }
  if (auto v = envValue(env, "all_proxy")) {
    // Tested on the raw value, since proxyAddress returns host and port without the scheme.
    bool socks = lower(*v).rfind("socks", 0) == 0;
    if (auto a = proxyAddress(*v, "http")) {
      if (socks) {
        putProxy(d, "SOCKS", a->first, a->second);
      } else if (!d.count("HTTPEnable")) {
        putProxy(d, "HTTP", a->first, a->second);
      }
    }
  }
  return d;
}

std::optional<ProxyDictionary> SystemProxySource::fromGnome(std::string_view listing) {
  std::map<std::string, std::string> keys;  // "schema key" -> text
  std::istringstream in{std::string(listing)};
  std::string line;
  while (std::getline(in, line)) {
    // Just the first two spaces separate, because a value may contain spaces itself.
    // "org.gnome.system.proxy.http port 8080" is stored under "org.gnome.system.proxy.http port"
    // with the text "8080".
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    keys[line.substr(0, b)] = gvariantText(line.substr(b + 1));
  }
  // The argument continues the schema name: " mode" reads the root schema and ".http host" a child
  // schema. A missing key reads as empty text.
  auto get = [&](const std::string& k) {
    auto it = keys.find("org.gnome.system.proxy" + k);
    return it == keys.end() ? std::string() : it->second;
  };
  std::string mode = get(" mode");
  ProxyDictionary d;
  if (mode == "manual") {
    for (auto [schema, prefix] :
         {std::pair{".http", "HTTP"}, {".https", "HTTPS"}, {".socks", "SOCKS"}}) {
      std::string host = get(std::string(schema) + " host");
      std::string port = get(std::string(schema) + " port");
      // Nine digits at most keeps stoll in range. A port of 0 passes here but is refused later by
      // proxyOf.
      if (host.empty() || port.empty() || port.size() > 9 ||
          !std::all_of(port.begin(), port.end(), ::isdigit)) {
        continue;
      }
      putProxy(d, prefix, host, std::stoll(port));
    }
    // Manual mode with no usable host gives an empty dictionary, not none, so read does not turn
    // to the environment.
    return d;
  }
  if (mode == "auto") {
    std::string url = get(" autoconfig-url");
    // An empty address means discovery by WPAD.
    if (url.empty()) {
      d["ProxyAutoDiscoveryEnable"] = 1.0;
    } else {
      d["ProxyAutoConfigEnable"] = 1.0;
      d["ProxyAutoConfigURLString"] = url;
    }
    return d;
  }
  return std::nullopt;
}

ProxyDictionary SystemProxySource::read(const Environment& env) {
  std::vector<std::string> envList;
  for (const auto& [k, v] : env) envList.push_back(k + "=" + v);
  auto r = ProcessRunner::run({"/usr/bin/gsettings", "list-recursively", "org.gnome.system.proxy"},
                              envList);
  // A failed run, a nonzero exit or a mode that fromGnome does not handle leads on to the
  // environment.
  if (r && r->status == 0) {
    if (auto d = fromGnome(r->output)) return *d;
  }
  return fromEnvironment(env);
}

SystemProxySource::Environment SystemProxySource::processEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    // Entries without '=' are skipped, and emplace keeps the first of two entries with the same
    // name.
    if (eq != std::string_view::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

}  // namespace tivane::kit
