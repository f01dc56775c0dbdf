/*
 * Starts a TLS server process on a loopback port with the certificate and key of its own test PKI,
 * and hands it out once it is ready to use. Both factories fill a TlsSite in the same order, PKI
 * first, since the command line or configuration names its files.
 */
#include "testutil/tls_sites.h"

#include <stdexcept>

namespace korrin::testutil {

std::unique_ptr<TlsSite> TlsSite::SServer(const std::vector<std::string>& args) {
  std::unique_ptr<TlsSite> s(new TlsSite());
  std::vector<std::string> all = {"-cert", s->pki_.cert_path, "-key", s->pki_.key_path, "-tls1_3"};
  // The caller's arguments follow the fixed ones.
  all.insert(all.end(), args.begin(), args.end());
  s->s_server_ = tivane::platform::tls::testing::SServer::Start(all, s->pki_.dir.path());
  s->port_ = s->s_server_->port();
  return s;
}

std::unique_ptr<TlsSite> TlsSite::Nginx() {
  std::unique_ptr<TlsSite> s(new TlsSite());
  const std::string& d = s->pki_.dir.path();
  // The port is chosen before nginx runs, because the configuration has to name it.
  s->port_ = UnusedPort();
  s->pki_.dir.Write("nginx.conf", "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                                      "/error.log;\nevents {}\nhttp { access_log off; client_body_temp_path " + d +
                                      ";\n  server { listen 127.0.0.1:" + std::to_string(s->port_) +
                                      " ssl; ssl_protocols TLSv1.3; ssl_certificate " + s->pki_.cert_path +
                                      "; ssl_certificate_key " + s->pki_.key_path + "; root " + d + "; } }\n");
  s->nginx_ = std::make_unique<Child>("nginx -c " + d + "/nginx.conf -p " + d + " -e " + d + "/error.log");
  // Starting the process does not mean that it listens yet. On the throw, s is destroyed along
  // with the child it holds.
  if (!WaitListening(s->port_)) throw std::runtime_error("nginx did not start");
  return s;
}

}  // namespace korrin::testutil
