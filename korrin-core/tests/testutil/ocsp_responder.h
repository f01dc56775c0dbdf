/*
 * Gives TLS tests certificates with revocation data and a live responder to ask about them. The
 * responder comes first: it writes its index and the CA's certificate and key into the PKI's
 * folder, starts openssl on a port the system picks, and learns that port from the process's
 * output. Its url() can then go into LeafWithAia, with a serial that matches an index entry or
 * deliberately matches none. The pki object must outlive the responder's construction, which
 * writes through it.
 */
#pragma once

// `openssl ocsp` as an OCSP responder on loopback for a test CA, and leaves
// that name it as their OCSP server.

#include <fcntl.h>
#include <openssl/x509v3.h>
#include <unistd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pki.h"

extern char** environ;

namespace korrin::testutil {

namespace pt = tivane::platform::tls::testing;

// A leaf for "localhost" under the test CA with the given serial, OCSP
// server and (unless empty) issuing-certificate URL; signed after both are set.
inline tivane::platform::tls::X509Ptr LeafWithAia(const pt::TestPki& pki, long serial, const std::string& ocsp_url,
                               const std::string& issuer_url = "") {
  tivane::platform::tls::X509Ptr leaf = pt::MakeCert({.common_name = "localhost", .dns = {"localhost"}}, pki.leaf_key.get(),
                                  pki.ca.get(), pki.ca_key.get());
  // The serial is changed in place inside the certificate that MakeCert returned, which is why the
  // leaf is signed again below.
  ASN1_INTEGER_set(X509_get_serialNumber(leaf.get()), serial);
  std::string aia;
  if (!ocsp_url.empty()) aia = "OCSP;URI:" + ocsp_url;
  // With both URLs the value reads "OCSP;URI:X,caIssuers;URI:Y"; with one of them there is no
  // comma, and with neither the extension is left out.
  if (!issuer_url.empty()) aia += (aia.empty() ? "" : ",") + std::string("caIssuers;URI:") + issuer_url;
  if (!aia.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, pki.ca.get(), leaf.get(), nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_info_access, aia.c_str());
    // Position -1 appends. The certificate takes a copy, so e is still ours to free.
    X509_add_ext(leaf.get(), e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(leaf.get(), pki.ca_key.get(), EVP_sha256());
  return leaf;
}

// The responder, signing with the CA; it answers for the serials in its
// index ("V" good, "R" revoked) and "unknown" for others. Killed on destruction.
class OcspResponder {
 public:
  struct Entry {
    char status;  // 'V' or 'R'
    long serial;
  };
  OcspResponder(const pt::TestPki& pki, const std::vector<Entry>& entries) {
    std::string index;
    for (const Entry& e : entries) {
      char serial[32];
      std::snprintf(serial, sizeof serial, "%lX", e.serial);
      std::string hex = serial;
      // The index wants whole bytes in hex: serial 10 prints as "A" and becomes "0A", while 4096
      // prints as "1000" and stays as it is.
      if (hex.size() % 2) hex = "0" + hex;
      // Tab-separated fields: status, expiry, revocation time, serial, file name, subject. The
      // revocation time is empty for a good certificate, but its tab must remain to keep the later
      // fields in place.
      index += std::string(1, e.status) + "\t301231000000Z\t" + (e.status == 'R' ? "240101000000Z" : "") + "\t" +
               hex + "\tunknown\t/CN=localhost\n";
    }
    std::string index_path = pki.dir.Write("index.txt", index);
    std::string ca = pki.dir.Write("ocsp-ca.pem", pt::CertPem(pki.ca.get()));
    std::string key = pki.dir.Write("ocsp-ca.key", pt::KeyPem(pki.ca_key.get()));
    out_path_ = pki.dir.path() + "/ocsp.out";
    std::vector<std::string> argv = {"openssl", "ocsp",   "-index", index_path, "-port", "0",  "-rsigner",
                                     ca,        "-rkey",  key,      "-CA",      ca,      "-ignore_err"};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both output streams go to the file, so the port line is found whichever one carries it. The
    // duplicates do not inherit O_CLOEXEC and so survive the exec.
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out);
    // Rereads the whole file every 10 ms, up to 500 times. If no port shows up, port() stays 0,
    // which a test can check.
    for (int i = 0; i < 500 && pid_ > 0 && port_ == 0; ++i) {
      std::ifstream f(out_path_);
      std::string line;
      while (std::getline(f, line)) {
        auto at = line.find("ACCEPT ");
        // Takes the last colon before the space that ends the address, so "ACCEPT [::]:40123
        // PID=7" gives 40123 despite the colons in the address.
        auto colon = line.rfind(':', line.find(' ', at + 7));
        if (at != std::string::npos && colon != std::string::npos) port_ = std::atoi(line.c_str() + colon + 1);
      }
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~OcspResponder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  OcspResponder(const OcspResponder&) = delete;
  OcspResponder& operator=(const OcspResponder&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string out_path_;
};

}  // namespace korrin::testutil
