#include "helper/system/resolver.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "helper/pf/anchor.h"
#include "helper/system/small_file.h"
#include "helper/system/spawn.h"

namespace tivane::helper {
namespace {

// The first line of every text of ours.
constexpr std::string_view kOursHead =
    "# Tivane VPN: names resolve through the tunnel while it is connected\n";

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

// Writes through a temporary file beside path and renames it over path. The
// temporary name is this write's alone: runs in other mount namespaces (the
// tests', a container's) may share the folder, and a name one of them left
// there answers "exists" instead of "read-only" in a read-only folder.
std::string writeAtomically(const std::string& path, const std::string& text, mode_t mode) {
  std::string tmp = path + ".tmp.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    if (onlyInPlace(errno)) return rewriteInPlace(path, text, mode);
    return errnoText("write " + path + ".tmp.XXXXXX");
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

std::optional<std::string> readLink(const std::string& path) {
  char target[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n < 0) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

bool under(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root.back() == '/' || path[root.size()] == '/'));
}

// Only root may change what is in it.
bool rootsOwn(const std::string& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<Resolver::Through> Resolver::throughLink(const std::string& linkText) const {
  if (linkText.empty() || linkText.find('\n') != std::string::npos) return std::nullopt;
  std::string path = linkText[0] == '/' ? linkText : parentOf(p_.resolvConf) + "/" + linkText;
  std::string name = path.substr(path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // The deepest folder that exists, and the names below it still to make.
  std::string folder = parentOf(path);
  std::vector<std::string> below;
  char real[PATH_MAX];
  while (::realpath(folder.c_str(), real) == nullptr) {
    if (errno != ENOENT || folder == "/" || folder == ".") return std::nullopt;
    std::string part = folder.substr(folder.rfind('/') + 1);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    below.insert(below.begin(), part);
    folder = parentOf(folder);
  }
  Through t;
  t.link = linkText;
  std::string at = real;
  bool inRoot = false;
  for (const auto& root : p_.linkRoots) inRoot = inRoot || (!root.empty() && under(at, root));
  if (!inRoot || !rootsOwn(at)) return std::nullopt;
  for (const auto& part : below) {
    at += (at == "/" ? "" : "/") + part;
    t.missing.push_back(at);
  }
  t.target = at + (at == "/" ? "" : "/") + name;
  struct stat st {};
  if (::lstat(t.target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::nullopt;
  return t;
}

std::optional<Resolver::Through> Resolver::throughLinkNow() const {
  struct stat st {};
  if (::lstat(p_.resolvConf.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  auto text = readLink(p_.resolvConf);
  return text ? throughLink(*text) : std::nullopt;
}

bool Resolver::resolvedRuns() {
  struct stat st {};
  return ::stat("/run/systemd/resolve/io.systemd.Resolve", &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string Resolver::oursText() const {
  std::string t(kOursHead);
  for (const auto& s : published_) t += "nameserver " + s + "\n";
  return t;
}

// The original is kept once, before the first rewrite; later rewrites (a
// repair after someone else changed the file) keep the first one. Kinds:
// "none"; "file" and its text; "link" and its text (the link is replaced by
// a file); "through", the link's text, the folders made for its target
// ("made DIR" lines) and then "file" and the target's text or "none".
std::string Resolver::saveOriginalLocked(const std::optional<Through>& through) {
  // Our own text is never kept as what to put back: a restore would leave the
  // tunnel's resolver behind for good. It goes on without an original.
  auto notKept = [this](const std::string& path) {
    if (p_.log)
      p_.log("DNS: " + path +
             " already names the tunnel's resolver; it is not kept as the original");
    return std::string();
  };
  std::string saved = p_.stateDir + "/" + kResolvOriginal;
  struct stat st {};
  if (::lstat(saved.c_str(), &st) == 0) return {};
  std::string record;
  if (through) {
    record = "through\n" + through->link + "\n";
    for (const auto& d : through->missing) record += "made " + d + "\n";
    if (::lstat(through->target.c_str(), &st) != 0) {
      if (errno != ENOENT) return errnoText("stat " + through->target);
      record += "none\n";
    } else {
      auto text = readSmallFile(through->target);
      if (!text) return errnoText("read " + through->target);
      if (text->starts_with(kOursHead)) return notKept(through->target);
      record += "file\n" + *text;
    }
  } else if (::lstat(p_.resolvConf.c_str(), &st) != 0) {
    if (errno != ENOENT) return errnoText("stat " + p_.resolvConf);
    record = "none\n";
  } else if (S_ISLNK(st.st_mode)) {
    auto target = readLink(p_.resolvConf);
    if (!target) return errnoText("readlink " + p_.resolvConf);
    record = "link\n" + *target;
  } else {
    auto text = readSmallFile(p_.resolvConf);
    if (!text) return errnoText("read " + p_.resolvConf);
    if (text->starts_with(kOursHead)) return notKept(p_.resolvConf);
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
  auto through = throughLinkNow();
  if (auto e = saveOriginalLocked(through); !e.empty()) return e;
  if (!through) return writeAtomically(p_.resolvConf, oursText(), 0644);
  // Readable by all, whatever the unit's umask: every user resolves through it.
  for (const auto& d : through->missing)
    if ((::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) || ::chmod(d.c_str(), 0755) != 0)
      return errnoText("mkdir " + d);
  return writeAtomically(through->target, oursText(), 0644);
}

// Puts back the target of a link that was written through; the link was
// never touched. The target is found again by the same rules.
std::string Resolver::restoreThrough(const std::string& body) const {
  std::size_t at = body.find('\n');
  if (at == std::string::npos) return "unreadable " + p_.stateDir + "/" + kResolvOriginal;
  auto through = throughLink(body.substr(0, at));
  if (!through)
    return "restore " + p_.resolvConf + ": its link no longer leads to a file the helper writes";
  std::vector<std::string> made;
  std::string rest = body.substr(at + 1);
  while (rest.starts_with("made ")) {
    std::size_t nl = rest.find('\n');
    made.push_back(rest.substr(5, nl == std::string::npos ? nl : nl - 5));
    rest = nl == std::string::npos ? "" : rest.substr(nl + 1);
  }
  if (rest.starts_with("file\n")) return writeAtomically(through->target, rest.substr(5), 0644);
  if (rest != "none\n") return "unreadable " + p_.stateDir + "/" + kResolvOriginal;
  if (::unlink(through->target.c_str()) != 0 && errno != ENOENT)
    return errnoText("remove " + through->target);
  // Only what is empty again goes; a folder someone else filled meanwhile stays.
  for (auto d = made.rbegin(); d != made.rend(); ++d) ::rmdir(d->c_str());
  return {};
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
  if (!record) return errno == ENOENT ? withoutOriginal() : errnoText("read " + saved);
  auto nl = record->find('\n');
  std::string kind = record->substr(0, nl);
  std::string body = nl == std::string::npos ? "" : record->substr(nl + 1);
  std::string err;
  if (kind == "file") {
    err = writeAtomically(p_.resolvConf, body, 0644);
  } else if (kind == "link") {
    // This process's own name, as for files (writeAtomically).
    std::string tmp = p_.resolvConf + ".tmp." + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    if (::symlink(body.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), p_.resolvConf.c_str()) != 0) {
      err = errnoText("link " + p_.resolvConf);
      ::unlink(tmp.c_str());
    }
  } else if (kind == "through") {
    err = restoreThrough(body);
  } else if (kind == "none") {
    if (::unlink(p_.resolvConf.c_str()) != 0 && errno != ENOENT) err = errnoText("remove " + p_.resolvConf);
  } else {
    err = "unreadable " + saved;
  }
  if (err.empty()) ::unlink(saved.c_str());
  return err;
}

// Nothing kept is nothing to do, unless the file still holds our text: then
// there is nothing to put back either, and that is said.
std::string Resolver::withoutOriginal() const {
  std::string path;
  auto text = shownText(path);
  if (!text || !text->starts_with(kOursHead)) return {};
  if (p_.log)
    p_.log("DNS: " + path + " names the tunnel's resolver and no original was kept to put back");
  return "restore " + path + ": no original was kept";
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
  std::string path;
  auto text = shownText(path);
  return text && *text == oursText();
}

std::optional<std::string> Resolver::shownText(std::string& path) const {
  path = p_.resolvConf;
  if (auto through = throughLinkNow()) path = through->target;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return readSmallFile(path);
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
