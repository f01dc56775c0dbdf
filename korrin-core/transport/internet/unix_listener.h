#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "common/net/conn.h"
#include "platform/sync/sync.h"
#include "transport/internet/file_locker.h"
#include "transport/internet/raw_conn.h"
#include "transport/internet/socket_listener.h"

namespace korrin::transport::internet {

// An accepted Unix connection whose peer shows as TCP 0.0.0.0 port 0, so
// that code written for IP peers takes it as an anonymous local one.
class UnixConnWrapper final : public net::Conn, public HasRawConn {
 public:
  explicit UnixConnWrapper(std::shared_ptr<net::Conn> c) : c_(std::move(c)) {}
  const std::shared_ptr<net::Conn>& Inner() const { return c_; }

  io::IOResult Read(std::span<std::uint8_t> p) override { return c_->Read(p); }
  io::IOResult Write(std::span<const std::uint8_t> p) override { return c_->Write(p); }
  error Close() override { return c_->Close(); }
  net::SocketAddr LocalAddr() const override { return c_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override;
  error SetDeadline(clock::TimePoint t) override { return c_->SetDeadline(t); }
  error SetReadDeadline(clock::TimePoint t) override { return c_->SetReadDeadline(t); }
  error SetWriteDeadline(clock::TimePoint t) override { return c_->SetWriteDeadline(t); }
  RawConn& SyscallConn() override { return *SyscallConnOf(*c_); }

 private:
  std::shared_ptr<net::Conn> c_;
};

// A Unix listening socket together with the lock of its path. Close stops
// accepting, removes the socket file it created (only if it is still that
// file) and then releases the lock, once: the next holder finds the path
// free. The lock file itself stays.
class UnixListenerWrapper final : public StreamListener, public HasRawConn {
 public:
  UnixListenerWrapper(std::shared_ptr<SocketListener> l, std::unique_ptr<FileLocker> locker,
                      std::string path);
  ~UnixListenerWrapper() override { Close(); }

  // The accepted connection in a UnixConnWrapper.
  Result<std::shared_ptr<net::Conn>> Accept() override;
  error Close() override;
  net::SocketAddr Addr() const override { return l_->Addr(); }
  error SetDeadline(clock::TimePoint t) { return l_->SetDeadline(t); }
  RawConn& SyscallConn() override { return l_->SyscallConn(); }

 private:
  std::shared_ptr<SocketListener> l_;
  const std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  tivane::platform::sync::Mutex mu_;
  std::unique_ptr<FileLocker> locker_ GUARDED_BY(mu_);  // null once released
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace korrin::transport::internet
