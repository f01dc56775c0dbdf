#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/net/conn.h"
#include "common/net/socket_addr.h"
#include "platform/sync/sync.h"
#include "transport/internet/raw_conn.h"
#include "transport/internet/socket_listener.h"

// The PROXY protocol (versions 1 and 2, as published by HAProxy): a header
// in front of an accepted connection that names the client a proxy in
// front of us accepted.
namespace korrin::transport::internet {

// Version 1 lines end within 107 bytes; version 2 headers with their TLVs
// are refused above this many bytes after the fixed 16.
inline constexpr std::size_t kProxyV1MaxLen = 107;
inline constexpr std::size_t kProxyV2MaxPayload = 4096;
// Time a client gets to send its header.
inline constexpr std::chrono::seconds kProxyHeaderTimeout{10};

struct ProxyHeader {
  // The client and the address it reached; none for LOCAL, UNKNOWN or an
  // unspecified family: the connection's own addresses stand.
  net::SocketAddr source, destination;
  std::size_t length = 0;  // bytes the header takes
};

struct ProxyParse {
  enum Status { kNeedMore, kDone, kInvalid } status = kNeedMore;
  ProxyHeader header;
  error err;  // kInvalid only
};

// Parses a header at the start of buf. kNeedMore: buf is a proper prefix of
// a header that may still be valid; kDone: header.length bytes make a
// header (the rest belongs to the stream); kInvalid: anything else,
// including a stream that does not start with a header at all.
ProxyParse ParseProxyHeader(std::span<const std::uint8_t> buf);

// The header a proxy sends in front of a connection it opened for the
// client at source toward destination: version 1 (text, TCP only; other
// networks give "PROXY UNKNOWN") or 2 (binary). Addresses of different
// families are both sent as IPv6. Fails for any other version or for an
// address that is no TCP or UDP address.
Result<std::vector<std::uint8_t>> EncodeProxyHeader(int version, const net::SocketAddr& source,
                                                    const net::SocketAddr& destination);

// An accepted connection that must start with a PROXY header. The header is
// read on the first Read, RemoteAddr or LocalAddr (within
// kProxyHeaderTimeout); a missing or broken header closes the connection
// and every later Read fails with that error.
class ProxyProtocolConn final : public net::Conn, public HasRawConn {
 public:
  explicit ProxyProtocolConn(std::shared_ptr<net::Conn> c, clock::Clock& clk = clock::System())
      : c_(std::move(c)), clock_(clk) {}
  // The accepted connection the header arrived on.
  const std::shared_ptr<net::Conn>& Inner() const { return c_; }

  io::IOResult Read(std::span<std::uint8_t> p) override;
  io::IOResult Write(std::span<const std::uint8_t> p) override { return c_->Write(p); }
  error Close() override { return c_->Close(); }
  net::SocketAddr LocalAddr() const override;
  net::SocketAddr RemoteAddr() const override;
  error SetDeadline(clock::TimePoint t) override;
  error SetReadDeadline(clock::TimePoint t) override;
  error SetWriteDeadline(clock::TimePoint t) override { return c_->SetWriteDeadline(t); }
  RawConn& SyscallConn() override { return *SyscallConnOf(*c_); }

 private:
  struct State {
    tivane::platform::sync::Mutex mu;  // one header read
    std::atomic<bool> done{false};
    error err;                       // set once, before done
    ProxyHeader header;              // set once, before done
    std::vector<std::uint8_t> rest;  // stream bytes that came with the header
    std::size_t rest_off = 0;        // the reader's, after done
    tivane::platform::sync::Mutex dl_mu;
    clock::TimePoint user_deadline GUARDED_BY(dl_mu){};
    clock::TimePoint header_deadline GUARDED_BY(dl_mu){};  // set while reading
  };

  // The header's outcome; reads it first if nobody has.
  error EnsureHeader() const;
  error ReadHeader() const;
  // The inner read deadline: the caller's, or sooner while the header is due.
  error ApplyReadDeadlineLocked() const REQUIRES(st_->dl_mu);

  std::shared_ptr<net::Conn> c_;
  clock::Clock& clock_;
  std::unique_ptr<State> st_ = std::make_unique<State>();
};

// Wraps every accepted connection in a ProxyProtocolConn.
class ProxyProtocolListener final : public StreamListener, public HasRawConn {
 public:
  explicit ProxyProtocolListener(std::shared_ptr<StreamListener> l) : l_(std::move(l)) {}
  Result<std::shared_ptr<net::Conn>> Accept() override;
  error Close() override { return l_->Close(); }
  net::SocketAddr Addr() const override { return l_->Addr(); }
  RawConn& SyscallConn() override { return *SyscallConnOf(*l_); }
  const std::shared_ptr<StreamListener>& Inner() const { return l_; }

 private:
  std::shared_ptr<StreamListener> l_;
};

}  // namespace korrin::transport::internet
