/*
 * Opens and reads local files for assets and certificates, and resolves Lua script paths. File
 * contents come through one process-wide opener, whose readers report the end of a file as an EOF
 * error that the read loop turns into success. Asset names must be relative and stay below their
 * directory, while certificate names may be absolute. Lua paths are only located, by trying a
 * fixed order of directories, and are not opened.
 */
#include "common/platform/filesystem/filesystem.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <span>

#include "common/errors/errors.h"
#include "common/platform/platform.h"

namespace korrin::common::platform::filesystem {
namespace {

class FileReader final : public ReadCloser {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { Close(); }
  io::IOResult Read(std::span<std::uint8_t> p) override {
    // A zero-length read returns 0, which would be mistaken for the end of the file.
    if (p.empty()) return {};
    for (;;) {
      ssize_t n = ::read(fd_, p.data(), p.size());
      if (n > 0) return {static_cast<std::size_t>(n), nullptr};
      if (n == 0) return {0, io::ErrEOF()};
      if (errno != EINTR) return {0, SystemError("read", errno)};
    }
  }
  error Close() override {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close, such as the destructor's after an explicit one, do nothing; the number
    // may by then belong to another file.
    fd_ = -1;
    return nullptr;
  }

 private:
  int fd_;
};

Result<std::unique_ptr<ReadCloser>> OpenForReading(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs this process executes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open " + path, errno);
  return std::unique_ptr<ReadCloser>(std::make_unique<FileReader>(fd));
}

// A local relative path that stays below its directory.
bool IsLocalPath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p == ".") return false;
  // Counts how far below the start the path is: "a/../b" goes 1, 0, 1 and passes, while
  // "a/../../b" reaches -1 and fails.
  int depth = 0;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(start, end - start);
    if (elem == "..") {
      if (--depth < 0) return false;
    } else if (!elem.empty() && elem != ".") {
      ++depth;
    }
    // After the last element end is p.size(), so start becomes one more and the loop stops.
    start = end + 1;
  }
  return true;
}

std::string Join(const std::string& dir, const std::string& file) {
  if (dir.empty() || dir.back() == '/') return dir + file;
  return dir + "/" + file;
}

}  // namespace

// Returns the shared opener itself: assigning to it changes later ReadFile and OpenAsset calls, so
// an assignment must not overlap with them.
FileOpener& NewFileReader() {
  static FileOpener opener = OpenForReading;
  return opener;
}

Result<std::vector<std::uint8_t>> ReadFile(const std::string& path) {
  auto f = NewFileReader()(path);
  if (!f.ok()) return f.err();
  // Read straight into the result: a 16 KiB buffer in this frame would be
  // larger than the guard page of the fiber that reads a certificate.
  std::vector<std::uint8_t> out;
  constexpr std::size_t kStep = 16384;
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + kStep);
    io::IOResult r = (*f)->Read(std::span<std::uint8_t>(out.data() + at, kStep));
    // Cuts the unused part of the step before the error is looked at, so bytes delivered along
    // with an error are counted. A 20000-byte file read in full steps grows to 16384, then 32768,
    // and is cut to 20000.
    out.resize(at + r.n);
    if (r.err == io::ErrEOF()) break;
    if (r.err) {
      (*f)->Close();
      return r.err;
    }
  }
  (*f)->Close();
  return out;
}

Result<Asset> OpenAsset(std::string_view file) {
  if (!IsLocalPath(file)) return error(errors::New("asset path must stay in asset directory"));
  std::string path = GetAssetLocation(file);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SystemError("stat " + path, errno);
  // Tested before opening, since opening a FIFO for reading would block until a writer appears.
  if (!S_ISREG(st.st_mode)) return error(errors::New("asset is not a regular file"));
  auto f = NewFileReader()(path);
  if (!f.ok()) return f.err();
  return Asset{std::move(f).value(), static_cast<std::int64_t>(st.st_size)};
}

Result<std::vector<std::uint8_t>> ReadCert(const std::string& file) {
  if (!file.empty() && file.front() == '/') return ReadFile(file);
  return ReadFile(GetCertLocation(file));
}

Result<std::string> ResolveLuaFile(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  std::string ext;
  // A dot before the last slash belongs to a directory: "a.b/run" has no extension.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".lua") return error(errors::New("Lua file extension must be .lua"));
  // path cannot be empty here, because it ends in an extension. An absolute path is returned as
  // given, without a check that it exists.
  if (path.front() == '/') return path;

  std::vector<std::string> dirs{GetConfDirPath(),
                                NewEnvFlag("korrin.location.config").GetValue(nullptr), ".",
                                GetExecutableDir()};
  for (const auto& d : dirs) {
    // Joining to an empty directory would give the bare path and so search the current directory
    // ahead of its turn.
    if (d.empty()) continue;
    std::string joined = Join(d, path);
    struct stat st;
    // The first directory that has the file wins.
    if (::stat(joined.c_str(), &st) == 0) {
      // realpath allocates the result: no PATH_MAX buffer in this frame.
      std::unique_ptr<char, decltype(&std::free)> abs(::realpath(joined.c_str(), nullptr),
                                                      &std::free);
      if (abs) return std::string(abs.get());
      return SystemError("realpath " + joined, errno);
    }
    // Only a missing file moves the search on. Another failure, such as denied access, ends it, so
    // that a file of the same name in a later directory is not picked instead.
    if (errno != ENOENT) return SystemError("stat " + joined, errno);
  }
  return SystemError("stat " + path, ENOENT);
}

}  // namespace korrin::common::platform::filesystem
