#pragma once

#include <string>

namespace tivane::kit::testing {

// Runs a Python program with Debian's interpreter (whose modules, such as
// babel, come from Debian packages), the input on standard input; returns
// its standard output. Fails the test when the program does not exit 0.
std::string runPython(const std::string& program, const std::string& input);

// A fresh temporary file holding `content`; removed on destruction.
class TempFile {
 public:
  explicit TempFile(const std::string& content);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
std::string sourcePath(const std::string& relative);

}  // namespace tivane::kit::testing
