#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/dns/resolver.h"
#include "transport/internet/netns_fixture.h"

namespace korrin::testutil {

// dnsmasq, a name server nobody here wrote, serving a few fixed records on
// kServer:53 inside the peer namespace of a TwoLinkNet; the client
// namespace reaches it over the veth link. Stopped with the net.
//
//   host.example.test   A 192.0.2.8, AAAA 2001:db8::8
//   *.example.test      A 192.0.2.7
//   nx.test             NXDOMAIN
class DnsmasqNet {
 public:
  static constexpr const char* kServer = transport::internet::testing::TwoLinkNet::kService1;

  // Null with the reason when the machine cannot (not root, tools missing,
  // dnsmasq not answering).
  static std::unique_ptr<DnsmasqNet> Make(std::string* why) {
    auto net = transport::internet::testing::TwoLinkNet::Make(why);
    if (!net) return nullptr;
    if (!net->Sh("command -v dnsmasq >/dev/null")) {
      *why = "dnsmasq is missing";
      return nullptr;
    }
    std::unique_ptr<DnsmasqNet> d(new DnsmasqNet(std::move(net)));
    if (!d->net_->SpawnInPeer({"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                               "--pid-file=", "--user=root",
                               std::string("--listen-address=") + kServer, "--bind-interfaces",
                               "--port=53", "--local-ttl=300", "--local=/example.test/",
                               "--address=/example.test/192.0.2.7",
                               "--host-record=host.example.test,192.0.2.8,2001:db8::8",
                               "--address=/nx.test/", "--dns-forward-max=1000"}) ||
        !d->WaitUntilServing()) {
      *why = "dnsmasq did not start";
      return nullptr;
    }
    return d;
  }

  transport::internet::testing::TwoLinkNet& net() { return *net_; }

  // A resolver configuration naming only this server, quick to give up.
  static std::string ResolvConf() {
    return std::string("nameserver ") + kServer + "\noptions timeout:2 attempts:1\n";
  }

 private:
  explicit DnsmasqNet(std::unique_ptr<transport::internet::testing::TwoLinkNet> n)
      : net_(std::move(n)) {}

  bool WaitUntilServing() {
    tivane::platform::dns::ResolverConfig conf;
    conf.servers = {std::string(kServer) + ":53"};
    conf.timeout = std::chrono::milliseconds(200);
    conf.attempts = 1;
    tivane::platform::dns::Resolver r(conf);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      bool ok = net_->InClient([&] { return r.LookupIP("host.example.test.", true, false).ok(); });
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::unique_ptr<transport::internet::testing::TwoLinkNet> net_;
};

}  // namespace korrin::testutil
