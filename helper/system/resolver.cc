#include "helper/system/resolver.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "helper/pf/anchor.h"
#include "helper/system/small_file.h"
#include "helper/system/spawn.h"

namespace tivane::helper {
namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Rewrites a regular file where it is: for a file that cannot be replaced,
// only written (a read-only folder around a writable file, as the unit's
// sandbox leaves /etc/resolv.conf, or a file mounted in place, as in
// containers). The file is never empty on the way: the new text goes over
// the old and the rest is cut off after it.
std::string rewriteInPlace(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errnoText("write " + path);
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "write " + path + ": not a regular file";
  }
  ok = ok && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  ok = ok && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
  ok = ok && ((st.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0);
  ok = ok && ::fsync(fd) == 0;
  std::string e = ok ? std::string() : errnoText("write " + path);
  if (::close(fd) != 0 && e.empty()) e = errnoText("write " + path);
  return e;
}

// Where the folder refuses a new file or the rename, the file itself may
// still be writable.
bool onlyInPlace(int err) {
  return err == EROFS || err == EBUSY || err == EXDEV || err == EACCES || err == EPERM;
}

// Writes through path.tmp and renames it over path.
std::string writeAtomically(const std::string& path, const std::string& text, mode_t mode) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    if (onlyInPlace(errno)) return rewriteInPlace(path, text, mode);
    return errnoText("write " + tmp);
  }
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fchmod(fd, mode) == 0 && ok;
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    std::string e = errnoText("write " + tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
  int err = errno;
  std::string e = errnoText("write " + path);
  ::unlink(tmp.c_str());
  return onlyInPlace(err) ? rewriteInPlace(path, text, mode) : e;
}

}  // namespace

bool Resolver::resolvedRuns() {
  struct stat st {};
  return ::stat("/run/systemd/resolve/io.systemd.Resolve", &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string Resolver::oursText() const {
  std::string t = "# Tivane VPN: names resolve through the tunnel while it is connected\n";
  for (const auto& s : published_) t += "nameserver " + s + "\n";
  return t;
}

// The original is kept once, before the first rewrite; later rewrites (a
// repair after someone else changed the file) keep the first one.
std::string Resolver::saveOriginalLocked() {
  std::string saved = p_.stateDir + "/" + kResolvOriginal;
  struct stat st {};
  if (::lstat(saved.c_str(), &st) == 0) return {};
  std::string record;
  if (::lstat(p_.resolvConf.c_str(), &st) != 0) {
    if (errno != ENOENT) return errnoText("stat " + p_.resolvConf);
    record = "none\n";
  } else if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(p_.resolvConf.c_str(), target, sizeof target - 1);
    if (n < 0) return errnoText("readlink " + p_.resolvConf);
    record = "link\n" + std::string(target, static_cast<std::size_t>(n));
  } else {
    auto text = readSmallFile(p_.resolvConf);
    if (!text) return errnoText("read " + p_.resolvConf);
    record = "file\n" + *text;
  }
  return writeAtomically(saved, record, 0600);
}

std::string Resolver::publish(const std::vector<std::string>& servers, const std::string& interface) {
  platform::sync::ThreadMutexLock lock(mu_);
  published_ = servers;
  interface_ = interface;
  if (p_.resolved) {
    std::vector<std::string> dns = {p_.resolvectl, "dns", interface};
    dns.insert(dns.end(), servers.begin(), servers.end());
    for (const auto& args : {dns, std::vector<std::string>{p_.resolvectl, "domain", interface, "~."},
                             std::vector<std::string>{p_.resolvectl, "default-route", interface, "yes"}}) {
      auto r = runProgram(args, "");
      if (!r.error.empty()) return r.error + ": " + std::string(trim(r.err));
    }
    return {};
  }
  if (auto e = saveOriginalLocked(); !e.empty()) return e;
  return writeAtomically(p_.resolvConf, oursText(), 0644);
}

std::string Resolver::restore() {
  platform::sync::ThreadMutexLock lock(mu_);
  published_.clear();
  if (p_.resolved) {
    // A tunnel that is gone took its link settings with it.
    if (!interface_.empty()) runProgram({p_.resolvectl, "revert", interface_}, "");
    interface_.clear();
    return {};
  }
  std::string saved = p_.stateDir + "/" + kResolvOriginal;
  auto record = readSmallFile(saved);
  if (!record) return errno == ENOENT ? std::string() : errnoText("read " + saved);
  auto nl = record->find('\n');
  std::string kind = record->substr(0, nl);
  std::string body = nl == std::string::npos ? "" : record->substr(nl + 1);
  std::string err;
  if (kind == "file") {
    err = writeAtomically(p_.resolvConf, body, 0644);
  } else if (kind == "link") {
    std::string tmp = p_.resolvConf + ".tmp";
    ::unlink(tmp.c_str());
    if (::symlink(body.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), p_.resolvConf.c_str()) != 0) {
      err = errnoText("link " + p_.resolvConf);
      ::unlink(tmp.c_str());
    }
  } else if (kind == "none") {
    if (::unlink(p_.resolvConf.c_str()) != 0 && errno != ENOENT) err = errnoText("remove " + p_.resolvConf);
  } else {
    err = "unreadable " + saved;
  }
  if (err.empty()) ::unlink(saved.c_str());
  return err;
}

bool Resolver::ours() {
  platform::sync::ThreadMutexLock lock(mu_);
  if (published_.empty()) return false;
  if (p_.resolved) {
    auto r = runProgram({p_.resolvectl, "dns", interface_}, "");
    if (!r.error.empty()) return false;
    for (const auto& s : published_)
      if (r.out.find(s) == std::string::npos) return false;
    return true;
  }
  struct stat st {};
  if (::lstat(p_.resolvConf.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto text = readSmallFile(p_.resolvConf);
  return text && *text == oursText();
}

std::vector<std::string> Resolver::servers() {
  if (p_.resolved) {
    platform::sync::ThreadMutexLock lock(mu_);
    return published_;
  }
  std::vector<std::string> out;
  auto text = readSmallFile(p_.resolvConf);
  if (!text) return out;
  for (auto line : trimmedLines(*text)) {
    constexpr std::string_view key = "nameserver";
    if (line.substr(0, key.size()) != key || line.size() == key.size() ||
        (line[key.size()] != ' ' && line[key.size()] != '\t'))
      continue;
    out.emplace_back(trim(line.substr(key.size())));
  }
  return out;
}

void Resolver::flushCaches() {
  if (p_.resolved) runProgram({p_.resolvectl, "flush-caches"}, "");
}

}  // namespace tivane::helper
