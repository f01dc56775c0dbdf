#pragma once
// Admits only the app executable, run by root or by an allowed user. The
// result is the evidence the request handler needs; it keeps a pidfd so that
// the same process can be checked again once the request line is read.
#include <sys/types.h>

#include <functional>
#include <string>
#include <variant>

#include "platform/peer/peer.h"

namespace tivane::helper {

struct PeerError {
  std::string message;
};

// Is this non-root user one the app may run as (the user of the active seat)?
using UidAllowed = std::function<bool(uid_t)>;

class CheckedPeer {
 public:
  pid_t pid() const { return pid_; }
  uid_t uid() const { return uid_; }
  CheckedPeer(CheckedPeer&&) = default;
  CheckedPeer& operator=(CheckedPeer&&) = default;

 private:
  friend class PeerChecker;
  CheckedPeer(pid_t pid, uid_t uid, platform::peer::Pidfd fd) : pid_(pid), uid_(uid), pidfd_(std::move(fd)) {}
  pid_t pid_;
  uid_t uid_;
  platform::peer::Pidfd pidfd_;
};

class PeerChecker {
 public:
  PeerChecker(std::string appPath, UidAllowed uidAllowed)
      : appPath_(std::move(appPath)), uidAllowed_(std::move(uidAllowed)) {}

  std::variant<CheckedPeer, PeerError> check(int socketFd) const;
  // After the request was read: the same process, still the app, same user.
  std::variant<std::monostate, PeerError> recheck(int socketFd, const CheckedPeer& peer) const;

 private:
  std::variant<std::monostate, PeerError> checkExecutable(pid_t pid) const;
  std::variant<std::monostate, PeerError> checkCode(pid_t pid) const;
  std::variant<std::monostate, PeerError> checkConnection(int socketFd, pid_t pid) const;
  std::string appPath_;
  UidAllowed uidAllowed_;
};

}  // namespace tivane::helper
