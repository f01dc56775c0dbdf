/*
 * Reads resolver settings from resolv.conf text into a ResolverConfig. LoadResolvConf fetches the
 * file and hands its text to ParseResolvConf, which cuts each line into fields and passes them on
 * by keyword. Parsing cannot report an error: entries that are unknown or malformed are dropped,
 * and numbers are brought into range.
 */
#include "platform/dns/resolv_conf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/dns/name.h"
#include "platform/dns/socket.h"

namespace tivane::platform::dns {
namespace {

constexpr size_t kMaxFileSize = 64 * 1024;

// The fields are views into line and none is empty. Counting '\r' as a blank lets files with CRLF
// line ends work.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole text must be a number: "5x", "-1", an empty text and a value too large for int all
// give false.
bool Number(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

void AddServer(ResolverConfig& c, std::string_view ip) {
  if (c.servers.size() >= kMaxNameservers) return;
  std::string text(ip);
  unsigned char buf[16];
  // The parsed address is thrown away; the call only tests the text, which is stored as written
  // with port 53. Text that is no address does not use up a server slot.
  if (inet_pton(AF_INET, text.c_str(), buf) != 1 && inet_pton(AF_INET6, text.c_str(), buf) != 1)
    return;
  c.servers.push_back(JoinHostPort(text, 53));
}

void SetSearch(ResolverConfig& c, const std::vector<std::string_view>& f) {
  // The last search or domain line wins; lists from several lines are not joined.
  c.search.clear();
  for (size_t i = 1; i < f.size() && c.search.size() < kMaxSearchDomains; ++i) {
    std::string d = Fqdn(f[i]);
    if (d != "." && Name::Parse(d).ok()) c.search.push_back(std::move(d));
  }
}

void SetOption(ResolverConfig& c, std::string_view opt) {
  int n;
  if (opt.starts_with("ndots:") && Number(opt.substr(6), n)) {
    c.ndots = std::min(n, kMaxNdots);
  } else if (opt.starts_with("timeout:") && Number(opt.substr(8), n)) {
    // Clamping turns "timeout:0" into one second. For ndots no lower bound is needed, as Number
    // refuses negatives, and 0 is kept.
    c.timeout = std::chrono::seconds(std::clamp(n, 1, static_cast<int>(kMaxTimeout.count())));
  } else if (opt.starts_with("attempts:") && Number(opt.substr(9), n)) {
    c.attempts = std::clamp(n, 1, kMaxAttempts);
  } else if (opt == "edns0") {
    c.edns0 = true;
  } else if (opt == "use-vc") {
    c.use_tcp = true;
  }
}

}  // namespace

ResolverConfig ParseResolvConf(std::string_view text) {
  ResolverConfig c;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A '#' or ';' starts a comment anywhere in the line, not just at its beginning.
    line = line.substr(0, line.find_first_of("#;"));
    std::vector<std::string_view> f = Fields(line);
    if (f.empty()) continue;
    if (f[0] == "nameserver" && f.size() >= 2) {
      AddServer(c, f[1]);
    } else if (f[0] == "search" || f[0] == "domain") {
      SetSearch(c, f);
    } else if (f[0] == "options") {
      for (size_t i = 1; i < f.size(); ++i) SetOption(c, f[i]);
    }
  }
  // With no usable server line, fall back to a resolver on this machine over IPv4 or IPv6.
  if (c.servers.empty()) c.servers = {"127.0.0.1:53", "[::1]:53"};
  return c;
}

Result<ResolverConfig> LoadResolvConf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is not an error and gives the defaults, as an empty file would.
    if (errno == ENOENT) return ParseResolvConf("");
    return Error(Errc::kBadConfig, path + ": " + std::strerror(errno));
  }
  std::string text(kMaxFileSize, '\0');
  size_t got = 0;
  // One read may return less than asked, so go on until the end of the file or the size cap; text
  // beyond the cap is ignored.
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before the close, which may overwrite errno.
      Error e(Errc::kBadConfig, path + ": " + std::strerror(errno));
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return ParseResolvConf(text);
}

}  // namespace tivane::platform::dns
