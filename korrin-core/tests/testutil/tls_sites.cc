#include "testutil/tls_sites.h"

#include <stdexcept>

namespace korrin::testutil {

TlsSite::TlsSite() : port_(UnusedPort()) {
  RunCommand("cd " + dir_.path() +
             " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem "
             "-out cert.pem -days 2 -subj /CN=www.example.com 2>/dev/null");
}

std::unique_ptr<TlsSite> TlsSite::SServer(const std::string& args) {
  std::unique_ptr<TlsSite> s(new TlsSite());
  const std::string& d = s->dir_.path();
  // Standard input stays open (a pipe that is never written) so that
  // s_server does not take its end as a request to quit.
  s->process_ = std::make_unique<Child>("sleep 3600 | openssl s_server -quiet -accept 127.0.0.1:" +
                                        std::to_string(s->port_) + " -tls1_3 -cert " + d + "/cert.pem -key " + d +
                                        "/key.pem " + args);
  if (!WaitListening(s->port_)) throw std::runtime_error("s_server did not start");
  return s;
}

std::unique_ptr<TlsSite> TlsSite::Nginx() {
  std::unique_ptr<TlsSite> s(new TlsSite());
  const std::string& d = s->dir_.path();
  s->dir_.Write("nginx.conf", "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                                  "/error.log;\nevents {}\nhttp { access_log off; client_body_temp_path " + d +
                                  ";\n  server { listen 127.0.0.1:" + std::to_string(s->port_) +
                                  " ssl; ssl_protocols TLSv1.3; ssl_certificate " + d +
                                  "/cert.pem; ssl_certificate_key " + d + "/key.pem; root " + d + "; } }\n");
  s->process_ = std::make_unique<Child>("nginx -c " + d + "/nginx.conf -p " + d + " -e " + d + "/error.log");
  if (!WaitListening(s->port_)) throw std::runtime_error("nginx did not start: " + s->dir_.Read("error.log"));
  return s;
}

}  // namespace korrin::testutil
