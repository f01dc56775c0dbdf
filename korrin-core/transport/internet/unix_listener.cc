/*
 * Wraps a Unix listening socket so that accepted connections show an IP peer, and ties the socket
 * file and the path's lock to the listener's lifetime.
 */
#include "transport/internet/unix_listener.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/net/address.h"

namespace korrin::transport::internet {

net::SocketAddr UnixConnWrapper::RemoteAddr() const {
  return net::IPSocketAddr(net::SocketAddr::Kind::TCP, net::UnspecifiedIPv4().IPView(), 0);
}

UnixListenerWrapper::UnixListenerWrapper(std::shared_ptr<SocketListener> l,
                                         std::unique_ptr<FileLocker> locker, std::string path)
    : l_(std::move(l)), path_(std::move(path)), locker_(std::move(locker)) {
  struct stat st{};
  // A leading '@' means an abstract socket, which has no file. ino_ then stays 0, and Close leaves
  // the file system alone.
  if (!path_.empty() && path_[0] != '@' && ::lstat(path_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

Result<std::shared_ptr<net::Conn>> UnixListenerWrapper::Accept() {
  auto c = l_->Accept();
  if (!c.ok()) return c.err();
  return std::shared_ptr<net::Conn>(std::make_shared<UnixConnWrapper>(std::move(c).value()));
}

error UnixListenerWrapper::Close() {
  tivane::platform::sync::MutexLock lock(mu_);
  // A second call, such as the destructor's after an explicit Close, stops here and touches
  // neither file nor lock.
  if (closed_) return net::ErrClosed();
  closed_ = true;
  error err = l_->Close();
  // Only the file this listener made; a later one under the path is not ours.
  struct stat st{};
  if (ino_ != 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
  if (locker_) {
    locker_->Release();
    locker_.reset();
  }
  return err;
}

}  // namespace korrin::transport::internet
