/*
 * Makes EC keys and signatures with the openssl command line, in a folder that lasts as long as
 * the signer. Each key is a file found by name, so makeKey() has to run before publicKeyBase64()
 * or sign() is asked for that name. Every command goes through runCommand(), which reports trouble
 * to gtest and does not throw.
 */
#include "testutil/openssl_signer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testutil/python.h"

namespace tivane::kit::testing {

std::string runCommand(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen: " << command;
    return {};
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // pclose returns a wait status, so an exit code of 1 shows here as 256. The output is returned
  // even after a failure.
  EXPECT_EQ(rc, 0) << command;
  return out;
}

OpensslSigner::OpensslSigner() {
  char tmpl[] = "/tmp/tivane-kit-keys-XXXXXX";
  if (!mkdtemp(tmpl)) ADD_FAILURE() << "mkdtemp";
  dir_ = tmpl;
}

OpensslSigner::~OpensslSigner() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void OpensslSigner::makeKey(const std::string& name, const std::string& curve) {
  runCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -out " + dir_ + "/" + name +
             ".pem 2>/dev/null");
}

std::string OpensslSigner::publicKeyBase64(const std::string& name) {
  std::string out = runCommand("openssl pkey -in " + dir_ + "/" + name + ".pem -pubout -outform DER | base64 -w0");
  return out;
}

std::vector<uint8_t> OpensslSigner::sign(const std::string& name, const std::string& message) {
  std::string msg = dir_ + "/msg", sig = dir_ + "/sig";
  // The unnamed stream is closed at the end of this statement, so the whole message is on disk
  // before openssl reads it.
  std::ofstream(msg, std::ios::binary) << message;
  runCommand("openssl dgst -sha256 -sign " + dir_ + "/" + name + ".pem -out " + sig + " " + msg);
  std::string s = readFile(sig);
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace tivane::kit::testing
