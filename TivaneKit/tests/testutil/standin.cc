#include "testutil/standin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "TivaneKit/json_coding.h"
#include "testutil/nginx.h"
#include "testutil/openssl_signer.h"
#include "testutil/python.h"

namespace tivane::kit::testing {

StandIn::StandIn(Options options) {
  char tmpl[] = "/tmp/tivane-kit-standin-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  ca_ = dir_ + "/ca.pem";
  makeTestCertificates(dir_);
  // The free port can be taken by another test before the stand-in binds it:
  // a stand-in that ended is started again on another port. Python's start-up
  // takes seconds on a loaded machine.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freePort();
    const std::string script = sourcePath("tools/service-standin/standin.py");
    const std::string cert = dir_ + "/srv.pem", key = dir_ + "/srv.key",
                      port = std::to_string(port_), shift = std::to_string(options.clockShift),
                      keyOut = dir_ + "/update-key", lease = std::to_string(options.leaseSeconds);
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/python3", "python3", script.c_str(), "--cert", cert.c_str(), "--key",
            key.c_str(), "--port", port.c_str(), "--token", options.token.c_str(), "--clock-shift",
            shift.c_str(), "--update-key-out", keyOut.c_str(), "--lease-seconds", lease.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when execl failed. _exit ends the forked copy at once, without the exit
      // handlers and buffered output it shares with the test program.
      _exit(127);
    }
    const ChildPort seen = waitForChildPort(port_, pid_, 30);
    if (seen == ChildPort::accepts) return;
    if (seen == ChildPort::timedOut) stopChild(pid_, SIGKILL);
    // running() tests for a pid above 0, so it answers false when the last attempt fails too.
    pid_ = -1;
  }
  ADD_FAILURE() << "the service stand-in did not start";
}

StandIn::~StandIn() {
  stopChild(pid_, SIGTERM);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string StandIn::updateKey() const { return readFile(dir_ + "/update-key"); }

// curl's -f turns an HTTP error status into no output, and at() throws for a name the answer lacks
// instead of reading it as 0.
int StandIn::count(const std::string& name) const {
  const std::string counts =
      runCommand("curl -sf --cacert '" + ca_ + "' '" + url("/stand-in/counts") + "'");
  return parseJson(counts).at(name).get<int>();
}

std::string StandIn::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace tivane::kit::testing
