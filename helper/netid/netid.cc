/*
 * Derives a short, stable id for the network behind an uplink from the router's MAC address and
 * the kind of port, keyed with a stored salt. NetIdentity::id drives it: it loads the key once,
 * reads the router through a callback at a limited rate and remembers the last id for the current
 * uplink. The parsers turn the text of system tools into the MAC and port kinds. The salt must
 * stay the same, or every id changes.
 */
#include "helper/netid/netid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "helper/params/params.h"
#include "helper/pf/anchor.h"

namespace tivane::helper {
namespace {

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> f;
  while (true) {
    line = trim(line);
    if (line.empty()) break;
    auto end = line.find_first_of(" \t");
    f.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return f;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six parts of one or two hex digits, the tool drops leading zeros.
std::optional<Bytes> parseMAC(std::string_view s) {
  Bytes mac;
  while (true) {
    auto colon = s.find(':');
    std::string_view part = s.substr(0, colon);
    if (part.empty() || part.size() > 2) return std::nullopt;
    int v = 0;
    for (char c : part) {
      int d = hexDigit(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    mac.push_back(static_cast<std::uint8_t>(v));
    // A trailing colon leaves an empty part for the next round, which is refused.
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
  }
  if (mac.size() != 6) return std::nullopt;
  return mac;
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string computeNetID(const Bytes& key, std::string_view kind, const Bytes& mac) {
  std::string text = std::string(kind) + "|" + hex(mac.data(), mac.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &len);
  // The first 8 bytes of the digest, so 16 hex characters.
  return hex(digest, 8);
}

std::optional<Bytes> loadOrCreateSalt(const std::string& path, const std::function<bool(Bytes&)>& random,
                                      std::string* error) {
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    // One byte more than a salt, so that a file that is too long shows as the wrong size instead
    // of passing for a good one.
    Bytes have(kSaltBytes + 1);
    ssize_t n = ::read(fd, have.data(), have.size());
    int readErr = errno;
    ::close(fd);
    if (n < 0) {
      errno = readErr;
      *error = errnoText("read " + path);
      return std::nullopt;
    }
    // A file of any other size falls through and is replaced by a fresh salt. An open or read
    // error other than a missing file returns instead, so a salt that may still be good is not
    // overwritten.
    if (static_cast<std::size_t>(n) == kSaltBytes) {
      have.resize(kSaltBytes);
      return have;
    }
  } else if (errno != ENOENT) {
    *error = errnoText("read " + path);
    return std::nullopt;
  }
  Bytes fresh(kSaltBytes);
  if (!random(fresh)) {
    *error = "no random bytes";
    return std::nullopt;
  }
  // The salt is built under another name and renamed into place, so path does not hold a
  // half-written one. A leftover is unlinked first, because O_EXCL refuses an existing name.
  std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = errnoText("write " + tmp);
    return std::nullopt;
  }
  bool ok = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    *error = errnoText("write " + tmp);
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = errnoText("rename " + tmp);
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  return fresh;
}

std::optional<Bytes> parseArpMAC(std::string_view output, std::string_view gateway, std::string_view interface) {
  std::string inParens = "(" + std::string(gateway) + ")";
  for (auto line : trimmedLines(output)) {
    auto f = fields(line);
    if (f.size() < 6 || f[1] != inParens || f[2] != "at" || f[4] != "on" || f[5] != interface) continue;
    if (auto mac = parseMAC(f[3])) return mac;
  }
  return std::nullopt;
}

std::string portKind(std::string_view portName) {
  std::string n(portName);
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "wi-fi" || n == "airport") return "wifi";
  if (n.find("ethernet") != std::string::npos || n.find("lan") != std::string::npos) return "ethernet";
  return "other";
}

std::map<std::string, std::string> parseHardwarePorts(std::string_view output) {
  constexpr std::string_view port = "Hardware Port: ", device = "Device: ";
  std::map<std::string, std::string> kinds;
  std::optional<std::string> current;
  for (auto line : trimmedLines(output)) {
    if (line.substr(0, port.size()) == port) {
      current = std::string(line.substr(port.size()));
    } else if (line.substr(0, device.size()) == device && current) {
      kinds[std::string(line.substr(device.size()))] = portKind(*current);
      // Each port name serves one device line; a second one without its own port line is ignored.
      current.reset();
    }
  }
  return kinds;
}

std::string NetIdentity::id(const Uplink& up, bool force) {
  platform::sync::ThreadMutexLock lock(mu_);
  if (up.interface.empty()) {
    last_ = {};
    lastID_.clear();
    return {};
  }
  // The old id belongs to another network, so it is dropped, and clearing readAt_ lets the new
  // router be read at once.
  if (up != last_) {
    last_ = up;
    lastID_.clear();
    readAt_.reset();
  }
  if (!keyTried_) {
    // Set before the attempt: a salt that cannot be loaded is not tried again, and the id stays
    // empty for this object's life.
    keyTried_ = true;
    if (auto k = salt_(); k && k->size() == kSaltBytes) key_ = std::move(*k);
  }
  if (key_.empty() || up.gateway.empty()) return lastID_;
  std::int64_t now = now_();
  // A clock that has stepped back makes now smaller than readAt_ and leads to a new read rather
  // than a long wait.
  if (!force && readAt_ && now >= *readAt_ && now - *readAt_ < kRouterReadSeconds) return lastID_;
  // Stamped before the read, so failed reads are held to the same rate.
  readAt_ = now;
  if (auto info = read_(up)) {
    bool nonZero = false;
    for (auto b : info->mac) nonZero = nonZero || b != 0;
    // An all-zero or failed read keeps the last id of this uplink.
    if (nonZero) lastID_ = computeNetID(key_, info->kind, info->mac);
  }
  return lastID_;
}

}  // namespace tivane::helper
