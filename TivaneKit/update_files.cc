/*
 * Names the files of the update cache, checks and clears them, and turns byte counts into
 * percentages and display text. UpdateFiles works from its folder alone, with separate names for
 * finished and partial files, and matches() relies on its streaming sha256(). UpdatePercent thins
 * out a stream of byte counts to rising whole percents, and the Formatting functions build the
 * localised progress line.
 */
#include "TivaneKit/update_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include "TivaneKit/formatting.h"
#include "TivaneKit/l10n.h"

namespace tivane::kit {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

UpdateFiles UpdateFiles::standard() {
  std::filesystem::path caches;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // Relative or empty values are passed over. With no XDG_CACHE_HOME and HOME set to /home/u, the
  // caches path is /home/u/.cache; the temporary directory is the last resort.
  if (xdg && *xdg == '/') {
    caches = xdg;
  } else if (home && *home == '/') {
    caches = std::filesystem::path(home) / ".cache";
  } else {
    caches = std::filesystem::temp_directory_path();
  }
  return {caches / "com.tivanevpn.app" / "Updates"};
}

std::filesystem::path UpdateFiles::file(std::string_view version) const {
  return folder / ("Tivane-VPN-" + std::string(version) + ".dmg");
}

std::filesystem::path UpdateFiles::partial(std::string_view version, std::string_view sha256) const {
  // Part of the hash is in the name, so a partial file is not continued with data of another build
  // of the same version. Lower-casing gives both spellings of one hash the same file.
  return folder / ("Tivane-VPN-" + std::string(version) + ".dmg." + lower(sha256.substr(0, 16)) + ".part");
}

bool UpdateFiles::matches(const std::filesystem::path& f, int64_t size, std::string_view expected) const {
  std::error_code ec;
  auto actual = std::filesystem::file_size(f, ec);
  // The cheap size check comes first, so a file of the wrong length is never hashed.
  if (ec || static_cast<int64_t>(actual) != size) return false;
  try {
    return sha256(f) == lower(expected);
  } catch (const std::exception&) {
    // A file that cannot be read counts as not matching.
    return false;
  }
}

// A folder that already exists is not an error.
void UpdateFiles::prepare() const { std::filesystem::create_directories(folder); }

void UpdateFiles::removeAll(const std::vector<std::filesystem::path>& except) const {
  std::set<std::string> keep;
  // Only the file names are compared, so the directory part of an exception does not matter.
  for (const auto& p : except) keep.insert(p.filename().string());
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A folder that is missing or cannot be opened leaves nothing to do. Failures on single entries
  // are ignored as well, and the rest are still removed.
  if (ec) return;
  for (const auto& entry : it) {
    if (keep.count(entry.path().filename().string())) continue;
    std::error_code rm;
    std::filesystem::remove_all(entry.path(), rm);
  }
}

std::string UpdateFiles::sha256(const std::filesystem::path& f) {
  int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may change errno, so the read error is saved first.
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "read");
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// Yields a value only when the whole percent rises. With a total of 200, 101 bytes give 50 and 103
// give 51, while a fall back to 90 bytes gives 45 and so nothing.
std::optional<int> UpdatePercent::next(int64_t bytes) {
  const int64_t b = std::max<int64_t>(bytes, 0);
  // b * 100 could overflow near the 64-bit limit; a byte count that large is
  // past any total anyway.
  int64_t p = b > INT64_MAX / 100 ? 100 : std::min<int64_t>(b * 100 / total_, 100);
  // Comparison and update share one lock, so two threads cannot both report the same percent.
  platform::sync::ThreadMutexLock lock(mu_);
  if (p <= last_) return std::nullopt;
  last_ = static_cast<int>(p);
  return last_;
}

std::string Formatting::megabytes(int64_t bytes, const std::string& locale) {
  // A megabyte is 1,000,000 bytes here, and negative counts read as 0: 12,345,678 bytes become
  // 12.3, or 12,3 in a locale with a decimal comma.
  const double mb = static_cast<double>(std::max<int64_t>(bytes, 0)) / 1e6;
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> f(icu::NumberFormat::createInstance(icu::Locale(locale.c_str()), st));
  // Without a usable ICU formatter the number still appears, just not localised.
  if (U_FAILURE(st) || !f) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", mb);
    return buf;
  }
  f->setMinimumFractionDigits(1);
  f->setMaximumFractionDigits(1);
  icu::UnicodeString out;
  f->format(mb, out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

std::string Formatting::downloadLine(int64_t bytes, int64_t total, double fraction) {
  // Every language other than English uses Indonesian number formats.
  const std::string locale = L10n::language() == "en" ? "en_US" : "id_ID";
  std::string percent = number(fraction * 100, 0, locale);
  return L10n::tr("%@%% · %@ / %@ MB", {percent, megabytes(bytes, locale), megabytes(total, locale)});
}

}  // namespace tivane::kit
