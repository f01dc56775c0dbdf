#include "helper/peer/peer_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tivane::helper {
namespace peer = platform::peer;

std::variant<std::monostate, PeerError> PeerChecker::checkExecutable(pid_t pid) const {
  std::string path = peer::processPath(pid);
  if (path.empty()) return PeerError{"no peer path"};
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) path = resolved;
  if (path != appPath_) return PeerError{"not the Tivane VPN app: " + path};
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return PeerError{"stat " + path + ": " + std::strerror(errno)};
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return PeerError{"the app is not installed for all users"};
  return checkCode(pid);
}

// The program file alone says nothing of a library preloaded into it: every
// file the process runs code from must be installed as the program is.
std::variant<std::monostate, PeerError> PeerChecker::checkCode(pid_t pid) const {
  auto maps = peer::executableMappings(pid);
  if (!maps) return PeerError{"no peer path"};
  for (const auto& m : *maps) {
    // The file mapped itself, not what its path leads to now: a library an
    // upgrade replaced under the running app is still the root's, and a
    // user's that was deleted after loading is still the user's.
    auto f = peer::mappedFile(pid, m);
    if (!f || f->uid != 0 || (f->mode & (S_IWGRP | S_IWOTH)) != 0)
      return PeerError{"the app runs code that is not installed for all users: " + m.path};
  }
  return std::monostate{};
}

// The app opens its connection with close-on-exec and keeps it while it
// waits for the reply. A connection that its process holds without the flag
// came through an exec (a program that connected, wrote its request and then
// started the app), and one it does not hold at all was handed on.
std::variant<std::monostate, PeerError> PeerChecker::checkConnection(int socketFd,
                                                                     pid_t pid) const {
  auto inode = peer::peerSocketInode(socketFd);
  if (!inode) {
    // Not in this network namespace. Only root makes one within this user
    // namespace (the tests' namespaces, containers); a user's own comes
    // with a user namespace of its own and is refused.
    if (peer::sameUserNamespace(pid)) return std::monostate{};
    return PeerError{"no peer credentials"};
  }
  auto holding = peer::socketHolding(pid, *inode);
  if (holding == peer::Holding::unknown) return PeerError{"no peer path"};
  if (holding != peer::Holding::closeOnExec)
    return PeerError{"the connection is not the app's own"};
  return std::monostate{};
}

std::variant<CheckedPeer, PeerError> PeerChecker::check(int socketFd) const {
  auto cred = peer::peerCredentials(socketFd);
  if (!cred || cred->pid <= 0) return PeerError{"no peer credentials"};
  // Taken before the path is read, so that a pid reused meanwhile shows.
  peer::Pidfd pidfd = peer::Pidfd::open(cred->pid);
  if (cred->uid != 0 && !(uidAllowed_ && uidAllowed_(cred->uid)))
    return PeerError{"the app runs as another user: uid " + std::to_string(cred->uid)};
  if (auto r = checkExecutable(cred->pid); std::holds_alternative<PeerError>(r)) return std::get<PeerError>(r);
  if (auto r = checkConnection(socketFd, cred->pid); std::holds_alternative<PeerError>(r))
    return std::get<PeerError>(r);
  if (pidfd.valid() && !pidfd.alive()) return PeerError{"no peer path"};
  return CheckedPeer(cred->pid, cred->uid, std::move(pidfd));
}

std::variant<std::monostate, PeerError> PeerChecker::recheck(int socketFd, const CheckedPeer& peer) const {
  auto cred = peer::peerCredentials(socketFd);
  if (!cred || cred->pid != peer.pid() || cred->uid != peer.uid()) return PeerError{"no peer credentials"};
  if (peer.pidfd_.valid() && !peer.pidfd_.alive()) return PeerError{"no peer path"};
  auto r = checkExecutable(peer.pid());
  if (std::holds_alternative<PeerError>(r)) return r;
  r = checkConnection(socketFd, peer.pid());
  if (std::holds_alternative<PeerError>(r)) return r;
  if (peer.pidfd_.valid() && !peer.pidfd_.alive()) return PeerError{"no peer path"};
  return std::monostate{};
}

}  // namespace tivane::helper
