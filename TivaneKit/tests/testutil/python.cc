/*
 * Runs Python programs for tests and reads files from the source tree. runPython() puts the
 * program and its input into temporary files, so neither has to be quoted for the shell, and both
 * stay on disk until the child has ended. Trouble is reported as a gtest failure and not thrown,
 * so a caller still gets a string back, which may be empty or cut short.
 */
#include "testutil/python.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tivane::kit::testing {

TempFile::TempFile(const std::string& content) {
  char tmpl[] = "/tmp/tivane-kit-test-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return;
  }
  path_ = tmpl;
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
}

// path_ stays empty when mkstemp failed, and then there is nothing to remove.
TempFile::~TempFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sourcePath(const std::string& relative) {
  const char* root = std::getenv("TIVANE_SOURCE_DIR");
  return std::string(root ? root : TIVANE_SOURCE_DIR) + "/" + relative;
}

std::string runPython(const std::string& program, const std::string& input) {
  TempFile script(program);
  TempFile in(input);
  std::string cmd = "/usr/bin/python3 " + script.path() + " < " + in.path();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen failed";
    return {};
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output was read to its end first: a child with more to say than the pipe holds would
  // otherwise block while this waits for it.
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python failed: " << program;
  return out;
}

}  // namespace tivane::kit::testing
