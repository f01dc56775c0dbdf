#pragma once

// Peers and helpers of the TLS tests: loopback sockets as core connections,
// s_server arguments, a configuration trusting the test CA.

#include <fcntl.h>
#include <openssl/sha.h>

#include <memory>
#include <string>
#include <vector>

#include "pki.h"
#include "s_server.h"
#include "testutil/socket_conn.h"
#include "transport/internet/socket_conn.h"
#include "transport/internet/tls/config.h"

namespace korrin::transport::internet::tls::testing {

namespace pt = tivane::platform::tls::testing;

// A core connection to 127.0.0.1:port.
inline std::shared_ptr<common::net::Conn> Dial(uint16_t port) {
  int fd = testutil::ConnectTcpFd(port);
  if (fd < 0) return nullptr;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto c = SocketConn::New(fd, common::net::SocketAddr::Kind::TCP);
  return c.ok() ? *c : nullptr;
}

// Both ends of one loopback TCP connection as core connections.
inline std::pair<std::shared_ptr<common::net::Conn>, std::shared_ptr<common::net::Conn>> Pair() {
  testutil::TcpListener l;
  auto a = Dial(l.port());
  int fd = l.AcceptFd();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto b = SocketConn::New(fd, common::net::SocketAddr::Kind::TCP);
  return {a, b.ok() ? *b : nullptr};
}

inline std::vector<std::string> ServerArgs(const pt::TestPki& pki, std::vector<std::string> extra) {
  std::vector<std::string> a = {"-cert", pki.cert_path, "-key", pki.key_path};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// A configuration that trusts only the test CA and expects `name`.
inline Config TrustingConfig(const pt::TestPki& pki, const std::string& name = "localhost") {
  Config c;
  c.set_disable_system_root(true);
  c.set_server_name(name);
  Certificate* ca = c.add_certificate();
  ca->set_certificate(pki.ca_pem);
  ca->set_usage(Certificate::AUTHORITY_VERIFY);
  return c;
}

inline std::string Sha256Hex(const std::string& data) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), h);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char x : h) {
    out.push_back(d[x >> 4]);
    out.push_back(d[x & 15]);
  }
  return out;
}

inline std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads until n bytes came or the stream ended.
inline std::string ReadUpTo(common::net::Conn& c, size_t n) {
  std::string out;
  std::vector<std::uint8_t> buf(16384);
  while (out.size() < n) {
    io::IOResult r = c.Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  return out;
}

}  // namespace korrin::transport::internet::tls::testing
