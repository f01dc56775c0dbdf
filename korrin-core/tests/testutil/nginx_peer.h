#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "transport/internet/netns_fixture.h"

namespace korrin::testutil {

// nginx, a web server nobody here wrote, in the peer namespace of a
// TwoLinkNet: plain HTTP on kServer:kPort, and the same behind PROXY
// protocol headers on kProxyPort, whose access log records the source the
// header named. Serves /big (1 MiB of a fixed pattern) and /small ("hello").
class NginxPeer {
 public:
  static constexpr const char* kServer = transport::internet::testing::TwoLinkNet::kService1;
  static constexpr int kPort = 8080;
  static constexpr int kProxyPort = 8081;
  static constexpr std::size_t kBigSize = 1 << 20;

  // False with the reason when nginx is missing or does not come up.
  bool Start(transport::internet::testing::TwoLinkNet& net, std::string* why) {
    if (!net.Sh("test -x /usr/sbin/nginx")) {
      *why = "nginx is missing";
      return false;
    }
    char tmpl[] = "/tmp/korrin-nginx-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    std::ofstream(dir_ + "/small") << "hello";
    {
      std::ofstream big(dir_ + "/big", std::ios::binary);
      for (std::size_t i = 0; i < kBigSize; ++i) big.put(static_cast<char>('a' + i % 26));
    }
    std::ofstream(dir_ + "/nginx.conf")
        << "user root;\nworker_processes 1;\ndaemon off;\npid " << dir_ << "/nginx.pid;\n"
        << "error_log " << dir_ << "/error.log;\nevents { worker_connections 1024; }\n"
        << "http {\n  log_format pp '$proxy_protocol_addr:$proxy_protocol_port';\n"
        << "  access_log off;\n  client_body_temp_path " << dir_ << ";\n"
        << "  proxy_temp_path " << dir_ << ";\n  fastcgi_temp_path " << dir_ << ";\n"
        << "  uwsgi_temp_path " << dir_ << ";\n  scgi_temp_path " << dir_ << ";\n"
        << "  server { listen " << kServer << ":" << kPort << " backlog=4096; root " << dir_
        << "; }\n"
        << "  server { listen " << kServer << ":" << kProxyPort << " proxy_protocol; root "
        << dir_ << "; access_log " << dir_ << "/pp.log pp; }\n}\n";
    if (!net.SpawnInPeer({"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf"})) {
      *why = "nginx did not start";
      return false;
    }
    for (int i = 0; i < 100; ++i) {
      if (net.Sh("ip netns exec " + net.peer() + " sh -c 'ss -Hltn | grep -q :" +
                 std::to_string(kProxyPort) + "'")) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *why = "nginx is not listening";
    return false;
  }

  ~NginxPeer() {
    if (!dir_.empty()) transport::internet::testing::TwoLinkNet::Sh("rm -rf " + dir_);
  }

  // The sources the PROXY-protocol server logged, one per request.
  std::string ProxyLog() const {
    std::ifstream f(dir_ + "/pp.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  std::string dir_;
};

}  // namespace korrin::testutil
