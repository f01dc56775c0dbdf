/*
 * Connects to a loopback port, builds a hello and runs the client handshake over it, returning
 * transport, client and outcome together. Setup problems throw, while a failed handshake comes
 * back in the status for the test to judge.
 */
#include "dial.h"

#include <cstdio>
#include <stdexcept>

namespace tivane::platform::tls::testing {

Dialed Dial(uint16_t port, const HelloSpec& spec, ClientConfig config, const std::string& sni) {
  Dialed d;
  auto t = SocketTransport::Connect("127.0.0.1", port);
  if (!t.ok()) throw std::runtime_error(t.err().ToString());
  d.transport = std::move(*t);
  HelloOptions opts;
  opts.server_name = sni;
  auto hello = BuildClientHello(spec, opts);
  if (!hello.ok()) throw std::runtime_error(hello.err().ToString());
  // The transport lives on the heap, so the reference passed here stays valid when d is moved, and
  // the client is destroyed before it.
  d.client = std::make_unique<Client>(*d.transport, std::move(config), std::move(*hello));
  HandshakeLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  d.status = d.client->Handshake(limits);
  return d;
}

std::string ReadAtLeast(Client& client, Transport& transport, size_t want, std::chrono::milliseconds timeout) {
  // One deadline covers the whole loop, so a slow trickle cannot extend it.
  transport.SetDeadline(std::chrono::steady_clock::now() + timeout);
  std::string got;
  uint8_t buf[16384];
  while (got.size() < want) {
    auto n = client.Read(buf);
    if (!n.ok()) {
      std::fprintf(stderr, "ReadAtLeast: %s after %zu bytes\n", n.err().ToString().c_str(),
                   got.size());
      break;
    }
    // The last read may overshoot want; a short result means the loop ended early.
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  transport.SetDeadline(std::nullopt);
  return got;
}

ClientConfig TrustingConfig(const std::string& ca_pem, const std::string& name) {
  ClientConfig c;
  auto roots = RootStore::FromPem(ca_pem);
  if (!roots.ok()) throw std::runtime_error(roots.err().ToString());
  c.verify.roots = *roots;
  c.verify.name = name;
  return c;
}

}  // namespace tivane::platform::tls::testing
