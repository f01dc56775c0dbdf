/*
 * Keeps a signed directory document on disk and replaces it with a newer one fetched from a list
 * of candidates. Each use reads the file through readCache and checks it with
 * DirectoryVerification, and origins() remembers the last verified bytes to spare repeated
 * signature checks. fetch() downloads, verifies against the cached document, then writes through
 * writeFileAtomically. Failures are not thrown for bad documents: they lead to an empty list or
 * the next candidate.
 */
#include "TivaneKit/directory_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "TivaneKit/endpoint_directory.h"
#include "TivaneKit/http_session.h"

namespace tivane::kit {
namespace {

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::filesystem::path appDataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG rules ask, and HOME is used instead.
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "TivaneVPN";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / ".local/share/TivaneVPN";
}

bool writeFileAtomically(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary file sits in the target's own folder because rename can't cross file systems.
  // That folder must already exist.
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return false;
  size_t off = 0;
  bool ok = true;
  while (off < bytes.size()) {
    // write may take fewer bytes than offered, so the loop goes on from where it stopped.
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The data is flushed before the rename; otherwise a crash could leave the new name on
  // incomplete content.
  ok = ok && fsync(fd) == 0;
  // close comes first in the condition so that the descriptor is closed even after a failed write.
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmpl.c_str(), path.c_str()) == 0) return true;
  unlink(tmpl.c_str());
  return false;
}

std::optional<std::string> DirectoryStore::readCache() const {
  std::error_code ec;
  auto size = std::filesystem::file_size(file_, ec);
  if (ec || size > kMaxDirectoryBytes) return std::nullopt;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit is asked for, so an oversized file shows itself.
  std::string s(kMaxDirectoryBytes + 1, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  if (s.size() > kMaxDirectoryBytes) return std::nullopt;  // grew since the size was read
  return s;
}

std::vector<std::string> DirectoryStore::origins(int64_t now) const {
  auto cache = readCache();
  if (!cache) return {};
  // Different bytes drop the remembered result before verifying, so a failure can't leave old
  // origins behind.
  if (!verified_ || verified_->bytes != *cache) {
    verified_.reset();
    try {
      // Verified once without the window, which is checked below each time.
      auto v = DirectoryVerification::verify(bytesOf(*cache), root_, now, std::nullopt, true);
      // verify() has already required both numbers, so the dereferences have a value.
      verified_ = Verified{std::move(*cache), *DirectoryVerification::integer(&v.directory["issued"]),
                           *DirectoryVerification::integer(&v.directory["expires"]), std::move(v.origins)};
    } catch (const std::exception&) {
      return {};
    }
  }
  // The slack forgives a slow clock at the start of the window; the end is exclusive and has none.
  if (now + kDirectoryClockSlack < verified_->issued || now >= verified_->expires) return {};
  return verified_->origins;
}

bool DirectoryStore::fetch(const std::vector<std::string>& candidatesIn, const Loader& load, int64_t now,
                           const std::function<double()>& elapsed, double fetchTimeout, double budget) {
  std::vector<std::string> candidates;
  std::set<std::string> seen;
  for (const auto& c : candidatesIn) {
    if (seen.insert(c).second) candidates.push_back(c);
  }
  for (const auto& origin : candidates) {
    // With 14 s of a 16 s budget spent, the next attempt gets 2 s instead of 4.
    const double left = budget - elapsed();
    if (left <= 0) break;
    std::optional<std::string> doc = load(origin, std::min(left, fetchTimeout));
    if (!doc || doc->size() > kMaxDirectoryBytes) continue;
    // The cache is the rollback baseline when it verifies, expired or not.
    std::optional<std::string> baseline = readCache();
    if (baseline) {
      try {
        DirectoryVerification::verify(bytesOf(*baseline), root_, now, std::nullopt, true);
      } catch (const std::exception&) {
        // A cache that no longer verifies is dropped as baseline, since verify() would otherwise
        // refuse every new document because of it.
        baseline.reset();
      }
    }
    try {
      std::optional<std::span<const uint8_t>> previous;
      if (baseline) previous = bytesOf(*baseline);
      DirectoryVerification::verify(bytesOf(*doc), root_, now, previous, false);
    } catch (const std::exception&) {
      continue;
    }
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec) continue;
    // A document that can't be stored doesn't count as success; the next candidate is tried.
    if (writeFileAtomically(file_, *doc)) return true;
  }
  return false;
}

DirectoryStore::Loader directoryDownloader(HttpSession& session,
                                           std::shared_ptr<const std::atomic<bool>> cancel) {
  return
      [&session, cancel](const std::string& origin, double timeout) -> std::optional<std::string> {
        HttpRequest r;
        r.cancel = cancel;
        r.url = origin + "/endpoints";
        r.headers.emplace_back("Accept", "application/json");
        r.timeout = timeout;
        r.maxBodyBytes = kMaxDirectoryBytes;
        try {
          HttpResponse response = session.perform(r);
          if (response.status != 200) return std::nullopt;
          return std::move(response.body);
        } catch (const std::exception&) {
          return std::nullopt;
        }
      };
}

}  // namespace tivane::kit
