#pragma once
// A client namespace with two uplinks to a router namespace, which stands in
// for the internet with two public addresses on its loopback:
//
//   client eth0 10.80.0.2/24 ---- eth0 10.80.0.1 router   203.0.113.1,
//   client eth1 10.81.0.2/24 ---- eth1 10.81.0.1 router   198.51.100.1
//   client: default via 10.80.0.1 dev eth0
//
// Names carry the pid; both namespaces go with the object.
#include <memory>
#include <string>

#include "platform/tests/route/netns.h"

namespace tivane::helper::testing {
using platform::testing::Netns;

struct UplinkNet {
  Netns client{"tvhc"}, router{"tvhr"};
  bool ok = false;

  UplinkNet() {
    if (!client.ok() || !router.ok()) return;
    const std::string c = client.name(), r = router.name();
    ok = true;
    for (const std::string& cmd : {
             "ip link add eth0 netns " + c + " type veth peer name eth0 netns " + r,
             "ip link add eth1 netns " + c + " type veth peer name eth1 netns " + r,
             "ip -n " + c + " addr add 10.80.0.2/24 dev eth0", "ip -n " + c + " addr add 10.81.0.2/24 dev eth1",
             "ip -n " + r + " addr add 10.80.0.1/24 dev eth0", "ip -n " + r + " addr add 10.81.0.1/24 dev eth1",
             "ip -n " + r + " addr add 203.0.113.1/32 dev lo", "ip -n " + r + " addr add 198.51.100.1/32 dev lo",
             "ip -n " + c + " link set eth0 up", "ip -n " + c + " link set eth1 up",
             "ip -n " + r + " link set eth0 up", "ip -n " + r + " link set eth1 up",
             "ip -n " + c + " route add default via 10.80.0.1 dev eth0",
             // The router answers the tunnel's addresses too, so a leak would be seen.
             "ip -n " + r + " route add 172.19.0.0/30 via 10.80.0.2",
         })
      ok = ok && platform::testing::Sh(cmd + " 2>/dev/null") == 0;
    // Neighbours learnt, as after the first packets.
    ok = ok && client.sh("ping -c1 -W2 10.80.0.1 >/dev/null") == 0 &&
         client.sh("ping -c1 -W2 10.81.0.1 >/dev/null") == 0;
  }
  // Whether the client reaches addr (ICMP echo), within a second.
  bool reaches(const std::string& addr) const {
    return client.sh("ping -c1 -W1 " + addr + " >/dev/null 2>&1") == 0;
  }
};

}  // namespace tivane::helper::testing
