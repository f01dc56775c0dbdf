#pragma once

#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace korrin::testutil {

// Sends standard output to a temporary file for its lifetime; Text() reads
// what was written so far.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string Text() {
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    ::lseek(::fileno(file_), 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(::fileno(file_), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  FILE* file_;
  int saved_;
};

// Sets an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

}  // namespace korrin::testutil
