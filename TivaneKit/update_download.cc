/*
 * Downloads one file of known size and SHA-256 over a list of mirrors into a partial file that
 * later runs can continue. download() builds a PartFile, which rehashes what is on disk, lets
 * fetch() rotate through the mirrors until the length is reached, then compares the digest.
 * fetch() makes one attempt() per request, and that runs a single curl transfer whose callbacks
 * share a Transfer on the stack. Exceptions must not cross curl's C frames, so the callbacks store
 * them in that Transfer and attempt() returns them. PartFile moves its length and running hash
 * together with the file contents, and resuming depends on that.
 */
#include "TivaneKit/update_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error.h"

namespace tivane::kit {
namespace {

using Clock = std::chrono::steady_clock;

// A transport failure of one attempt, with the fixed code of its log line.
class AttemptTransportError : public TransportError {
 public:
  AttemptTransportError(Code code, int urlCode, const std::string& what) : TransportError(code, what), url_(urlCode) {}
  int urlCode() const { return url_; }

 private:
  int url_;
};

constexpr int kTimedOut = -1001;

AttemptTransportError timedOut() {
  return AttemptTransportError(TransportError::Code::timedOut, kTimedOut, "the request timed out");
}

// A timeout keeps its own TransportError code. The other results all become Code::other and differ
// only in the number that downloadCode() prints, so a refused connection is logged as "url -1004"
// and an unlisted result as "url -1".
AttemptTransportError fromCurl(CURLcode rc) {
  int code = -1;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return timedOut();
    case CURLE_COULDNT_RESOLVE_HOST: code = -1003; break;
    case CURLE_COULDNT_CONNECT: code = -1004; break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: code = -1005; break;
    case CURLE_PARTIAL_FILE: code = -1011; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: code = -1200; break;
    default: break;
  }
  return AttemptTransportError(TransportError::Code::other, code, curl_easy_strerror(rc));
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string trimSpaceTab(std::string s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

[[noreturn]] void fileError(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// The predicate is always false, so a spurious wakeup cannot end the sleep early; only the elapsed
// time or a stop request can. The mutex and condition variable are local because nobody else ever
// notifies them.
void sleepFor(double seconds, std::stop_token cancel) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, cancel, std::chrono::duration<double>(seconds), [] { return false; });
  if (cancel.stop_requested()) throw TaskCancelled();
}

// One attempt's view of the transfer: everything runs on the thread that
// performs it (curl calls back on it), so nothing here is locked.
struct Transfer {
  PartFile& file;
  // The file length when the request was built, which is also the start of the Range asked for. It
  // stays fixed while file.length() grows.
  int64_t offset;
  const DownloadProgress& progress;
  std::stop_token cancel;
  double connect, stall, total;
  std::exception_ptr failure;
  bool answered = false;  // a head arrived (the watchdog's view)
  bool judged = false;    // accept() ran on the final head
  long status = 0;
  std::string contentRange;
  Clock::time_point started = Clock::now();
  // Initialised from the field above, so the two must keep this order.
  Clock::time_point lastBytes = started;

  // The first failure wins, so a later one cannot hide the cause.
  void record(std::exception_ptr e) {
    if (!failure) failure = std::move(e);
  }

  // Judges the answer head.
  void accept(CURL* h) {
    // Has to run before the first byte is appended, because a 200 answer may empty the file. curl
    // leaves the expected length at -1 when the server sent none, and the length checks are then
    // skipped.
    curl_off_t expected = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    const int64_t size = file.size();
    if (status == 200) {
      if (expected != -1 && expected != size) throw UpdateDownloadError(UpdateDownloadError::Kind::wrongRange);
      // A server may ignore the Range header and send everything. Appending that to the bytes
      // already held would corrupt the file, so it is emptied first and the same transfer goes on
      // from 0.
      if (offset >= 1) {
        Diagnostics::note("update download: the whole file came instead of the rest, starting again from 0");
        file.restart();
      }
      return;
    }
    if (status == 206 && offset >= 1) {
      // With 400 of 1000 bytes held, the only accepted range is "bytes 400-999/1000", and a stated
      // body length must be 600.
      const std::string want =
          "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
      if (trimSpaceTab(contentRange) != want || (expected != -1 && expected != size - offset)) {
        throw UpdateDownloadError(UpdateDownloadError::Kind::wrongRange);
      }
      return;
    }
    if (status == 416 && offset >= 1) {
      // The server rejects the offset, so the partial file is dropped and the next attempt asks
      // for the whole file without a Range header.
      file.discard();
      throw UpdateDownloadError::status(416);
    }
    // Redirects end here too, as they are not followed, and so does a 206 when no range was asked
    // for.
    throw UpdateDownloadError::status(static_cast<int>(status));
  }
};

// curl passes one complete header line per call, line ending included. Returning anything other
// than the full length would abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string line(data, len);
  // A status line opens a new head, and one transfer can have several, such as an interim 100
  // before the final one. Clearing here keeps a range from an earlier head out of the judgement.
  if (line.rfind("HTTP/", 0) == 0) {
    t->contentRange.clear();
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string::npos && lower(line.substr(0, colon)) == "content-range") {
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    t->contentRange = v;
  }
  return len;
}

// onBody and onTick also need the easy handle to query the response code; onHeader gets the
// Transfer alone.
struct Handles {
  CURL* h;
  Transfer* t;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ht = static_cast<Handles*>(user);
  Transfer* t = ht->t;
  const size_t len = size * n;
  if (!t->judged) {
    // The first piece follows the final head: judge the head now.
    t->judged = t->answered = true;
    curl_easy_getinfo(ht->h, CURLINFO_RESPONSE_CODE, &t->status);
    try {
      t->accept(ht->h);
    } catch (...) {
      t->record(std::current_exception());
      // This makes curl_easy_perform stop with a write error. attempt() returns the recorded
      // failure ahead of that vaguer curl code.
      return CURL_WRITEFUNC_ERROR;
    }
  }
  t->lastBytes = Clock::now();
  if (t->failure) return CURL_WRITEFUNC_ERROR;
  // Checked after accept(), which may have set the length back to 0, and before writing, so an
  // oversized piece is refused whole. With 990 of 1000 bytes held, a piece of 20 would reach 1010
  // and none of it is stored.
  if (t->file.length() + static_cast<int64_t>(len) > t->file.size()) {
    t->record(std::make_exception_ptr(UpdateDownloadError(UpdateDownloadError::Kind::tooLong)));
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    t->file.append(data, len);
  } catch (...) {
    t->record(std::current_exception());
    return CURL_WRITEFUNC_ERROR;
  }
  t->progress(t->file.length());
  return len;
}

// The watchdog: libcurl calls this about once a second even while idle.
int onTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ht = static_cast<Handles*>(user);
  Transfer* t = ht->t;
  // Nothing is recorded for a cancel; attempt() recognises it from the aborted result together
  // with the stop token.
  if (t->cancel.stop_requested()) return 1;
  if (!t->answered) {
    // The code stays 0 until a head has been received. From then on the stall limit applies
    // instead of the connect limit, counted from this moment.
    long code = 0;
    curl_easy_getinfo(ht->h, CURLINFO_RESPONSE_CODE, &code);
    if (code != 0) {
      // A head arrived; its body (if any) comes next.
      t->answered = true;
      t->lastBytes = Clock::now();
      t->status = code;
    }
  }
  const auto now = Clock::now();
  const double sinceStart = std::chrono::duration<double>(now - t->started).count();
  const double idle = std::chrono::duration<double>(now - t->lastBytes).count();
  // With the default limits an attempt ends after 15 seconds without a head, 30 seconds without
  // body bytes, or 900 seconds in all. If the last piece came at second 40, the first tick at or
  // after second 70 stops it.
  if ((!t->answered && sinceStart >= t->connect) || (t->answered && idle >= t->stall) || sinceStart >= t->total) {
    t->record(std::make_exception_ptr(timedOut()));
    return 1;
  }
  return 0;
}

}  // namespace

const char* UpdateDownloadError::what() const noexcept {
  switch (kind_) {
    case Kind::status: return "status";
    case Kind::noAddress: return "noAddress";
    case Kind::wrongRange: return "wrongRange";
    case Kind::tooLong: return "tooLong";
    case Kind::ended: return "ended";
    case Kind::mismatch: return "mismatch";
  }
  return "status";
}

// Rethrows to find the dynamic type. Handlers for derived classes must stand before those of their
// bases: with TransportError first, the specific number of an AttemptTransportError would be lost.
std::string downloadCode(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const UpdateDownloadError& e) {
    if (e.kind() == UpdateDownloadError::Kind::status) return "status(" + std::to_string(e.code()) + ")";
    return e.what();
  } catch (const AttemptTransportError& e) {
    return "url " + std::to_string(e.urlCode());
  } catch (const TransportError& e) {
    return e.code() == TransportError::Code::timedOut ? "url -1001" : "url -1";
  } catch (const TaskCancelled&) {
    return "cancelled";
  } catch (const std::system_error& e) {
    return std::string(e.code().category().name()) + " " + std::to_string(e.code().value());
  } catch (const std::exception&) {
    return "unknown 0";
  } catch (...) {
    return "unknown 0";
  }
}

// A running hash cannot be picked up from a length alone, so the bytes left on disk are read once
// through the hasher. Appended data then continues the same digest.
PartFile::PartFile(std::filesystem::path url, int64_t size) : url_(std::move(url)), size_(size) {
  hasher_ = EVP_MD_CTX_new();
  resetHash();
  struct stat st{};
  // A missing or empty file is no error: the object simply starts at length 0.
  if (::stat(url_.c_str(), &st) != 0 || st.st_size <= 0) return;
  if (st.st_size > size_) {
    discard();
    return;
  }
  int fd = ::open(url_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    discard();
    return;
  }
  std::vector<char> buf(kChunk);
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(hasher_, buf.data(), static_cast<size_t>(n));
    length_ += n;
  }
  ::close(fd);
  // The file may have grown between stat and the reads, so the limit is checked again on what was
  // really hashed.
  if (failed || length_ > size_) {
    discard();
    return;
  }
  hadEarlierBytes_ = length_ > 0;
}

// Closes the descriptor but leaves the file in place, which is what lets a later run resume it.
PartFile::~PartFile() {
  close();
  EVP_MD_CTX_free(hasher_);
}

void PartFile::resetHash() { EVP_DigestInit_ex(hasher_, EVP_sha256(), nullptr); }

void PartFile::open() {
  int fd = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fileError("open");
  // The file is opened without O_TRUNC to keep the hashed bytes. Cutting it to length_ removes any
  // tail the hash does not cover, and the seek puts the next write right behind it.
  if (::ftruncate(fd, length_) != 0 || ::lseek(fd, length_, SEEK_SET) < 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    fileError("truncate");
  }
  // An earlier descriptor is given up only once the new one is ready.
  close();
  fd_ = fd;
}

void PartFile::append(const char* data, size_t n) {
  if (fd_ < 0) {
    errno = EBADF;
    fileError("write");
  }
  size_t off = 0;
  // write() may take only part of the data, so it is repeated. Hash and length move only after the
  // whole piece is in.
  while (off < n) {
    ssize_t w = ::write(fd_, data + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // What went in before the failure is taken back, so the file still
      // holds exactly what the hash covers.
      int e = errno;
      // If 300 bytes of a 500-byte piece went in at length 1000 before the disk filled up, the
      // file is cut back to 1000. errno is saved around this because these calls can overwrite it.
      if (::ftruncate(fd_, length_) == 0) ::lseek(fd_, length_, SEEK_SET);
      errno = e;
      fileError("write");
    }
    off += static_cast<size_t>(w);
  }
  EVP_DigestUpdate(hasher_, data, n);
  length_ += static_cast<int64_t>(n);
}

// Keeps the descriptor open so that a running transfer can go on writing from position 0, unlike
// discard(), which closes and deletes.
void PartFile::restart() {
  if (fd_ >= 0 && (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0)) fileError("truncate");
  resetHash();
  length_ = 0;
  hadEarlierBytes_ = false;
}

void PartFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void PartFile::discard() {
  close();
  std::error_code ec;
  // A failed removal is ignored. With the length back at 0, the next open() empties whatever is
  // still there.
  std::filesystem::remove(url_, ec);
  resetHash();
  length_ = 0;
  hadEarlierBytes_ = false;
}

bool PartFile::matches(std::string_view sha256) const {
  if (length_ != size_) return false;
  struct stat st{};
  if (::stat(url_.c_str(), &st) != 0 || st.st_size != length_) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Finalising ends a context, so a copy is finalised and the running hash stays usable. The
  // digest covers the bytes as they were hashed; the disk is consulted only for the length.
  if (!EVP_MD_CTX_copy_ex(copy.get(), hasher_)) return false;
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 15]);
  }
  return hex == lower(sha256);
}

CurlUpdateDownloader::CurlUpdateDownloader() : pause(sleepFor) {}

void CurlUpdateDownloader::download(const std::vector<std::string>& mirrors, const std::filesystem::path& destination,
                                    int64_t size, std::string_view sha256, const DownloadProgress& progress,
                                    std::stop_token cancel) {
  // fetch() takes remainders by the number of mirrors, so an empty list must not get past this
  // point.
  if (mirrors.empty() || size < 1) throw UpdateDownloadError(UpdateDownloadError::Kind::noAddress);
  bool restartAllowed = true;
  for (;;) {
    PartFile file(destination, size);
    if (file.hadEarlierBytes()) {
      Diagnostics::note("update download: resuming at " + std::to_string(file.length()) + " of " +
                        std::to_string(size) + " bytes");
    }
    progress(file.length());
    // A file already complete from an earlier run needs no request, only the check below.
    if (file.length() < size) fetch(mirrors, file, progress, cancel);  // its error ends the download
    if (file.matches(sha256)) return;
    // Read before discard(), which clears the flag. It is also false when a 200 answer restarted
    // the file, so a mismatch is then final: every byte came from this run. Only a file with older
    // bytes earns one second pass from 0.
    const bool hadEarlier = file.hadEarlierBytes();
    file.discard();
    if (restartAllowed && hadEarlier) {
      Diagnostics::note("update download: the resumed file did not match, starting again from 0");
      restartAllowed = false;
      continue;
    }
    throw UpdateDownloadError(UpdateDownloadError::Kind::mismatch);
  }
}

void CurlUpdateDownloader::fetch(const std::vector<std::string>& mirrors, PartFile& file,
                                 const DownloadProgress& progress, std::stop_token cancel) {
  // Starts non-null so that there is always an error to log or rethrow.
  std::exception_ptr last = std::make_exception_ptr(UpdateDownloadError(UpdateDownloadError::Kind::ended));
  const size_t n = mirrors.size();
  size_t index = 0, idle = 0;
  for (;;) {
    if (file.length() >= file.size()) {
      Diagnostics::note("update download: complete from address " + std::to_string(index + 1) + " of " +
                        std::to_string(n));
      return;
    }
    if (cancel.stop_requested()) throw TaskCancelled();
    const int64_t before = file.length();
    std::exception_ptr error = attempt(mirrors[index], file, progress, cancel);
    // A cancel during the attempt is reported as such, whatever error the attempt returned.
    if (cancel.stop_requested()) throw TaskCancelled();
    if (error) last = error;
    // Any gain keeps the same mirror and clears the count, and the next request resumes at the new
    // length. Lengths are compared, so a restart from 400 that only reaches 300 counts as no gain.
    if (file.length() > before) {
      idle = 0;
      continue;
    }
    Diagnostics::note("update download: address " + std::to_string(index + 1) + " of " + std::to_string(n) +
                      " gave no new bytes (" + downloadCode(last) + ")");
    ++idle;
    // A round is as many fruitless attempts in a row as there are mirrors. With two mirrors there
    // is a pause after the 2nd and 4th, and the 6th rethrows the last error.
    if (idle % n == 0) {
      if (idle >= 3 * n) std::rethrow_exception(last);
      pause(roundPause, cancel);
    }
    index = (index + 1) % n;
  }
}

// Returns errors instead of throwing them, so that fetch() can weigh them against the bytes
// gained.
std::exception_ptr CurlUpdateDownloader::attempt(const std::string& url, PartFile& file,
                                                 const DownloadProgress& progress, std::stop_token cancel) {
  try {
    file.open();
  } catch (...) {
    return std::current_exception();
  }
  Transfer t{file, file.length(), progress, cancel, connectTimeout, stallTimeout, attemptTimeout, {}};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    file.close();
    return std::make_exception_ptr(AttemptTransportError(TransportError::Code::other, -1, "curl_easy_init failed"));
  }
  CURL* h = curl.get();
  Handles ht{h, &t};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy string also overrides proxy settings from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (options.caFile) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile->c_str());
  // curl enforces the same total limit as onTick, in milliseconds: 900 seconds become 900000.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::llround(attemptTimeout * 1000)));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ht);
  // Progress reporting is off by default in curl, and without this onTick would never be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onTick);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ht);
  // Size, ranges and hash all refer to the plain file bytes, so a compressed body would fit none
  // of them.
  struct curl_slist* headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
  if (file.length() >= 1) {
    headers = curl_slist_append(headers, ("Range: bytes=" + std::to_string(file.length()) + "-").c_str());
  }
  // curl does not copy the list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  // onBody never ran, so accept() has not seen this answer yet.
  if (!t.failure && rc == CURLE_OK && !t.judged) {
    // An answer without a body: judge its head now.
    t.judged = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
    try {
      if (t.status == 0) throw UpdateDownloadError::status(0);
      t.accept(h);
    } catch (...) {
      t.record(std::current_exception());
    }
  }
  file.close();
  // The order matters: a recorded failure names the real cause, while rc would only say that a
  // callback stopped the transfer.
  if (t.failure) return t.failure;
  if (rc == CURLE_ABORTED_BY_CALLBACK && cancel.stop_requested()) return std::make_exception_ptr(TaskCancelled());
  if (rc != CURLE_OK) return std::make_exception_ptr(fromCurl(rc));
  if (file.length() == file.size()) return nullptr;
  // The transfer ended cleanly but short of the full size. fetch() can go on from the bytes that
  // were kept.
  return std::make_exception_ptr(UpdateDownloadError(UpdateDownloadError::Kind::ended));
}

}  // namespace tivane::kit
