/*
 * Runs blocking HTTP requests, one curl easy handle for each, while connections, TLS sessions and
 * DNS results live in a curl share that the handles attach to. perform() takes its own reference
 * to the current Pool, passes the callbacks a Transfer to write through, and turns the outcome
 * into a response or an exception. pool() and flush() are where pool_ is touched, both under mu_.
 * After a flush, running requests keep the old Pool and new ones get another.
 */
#include "TivaneKit/http_session.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <curl/curl.h>

#include "TivaneKit/error.h"

namespace tivane::kit {

// The connection cache shared by the session's requests. Requests hold it
// while they run, so a flush never pulls a connection from under one.
struct HttpSession::Pool {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the curl_lock_data value, so work on DNS
  // entries does not wait for work on connections.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Pool() {
    // perform() calls pool() before curl_easy_init(), so the global set-up, done once in the
    // process, comes before its first easy handle.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    // The callbacks get this address back as their last argument, so a Pool must stay where it was
    // built; make_shared keeps it in place.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  // curl refuses to free a share that an easy handle is still attached to, so each handle must be
  // gone before the last reference to its Pool.
  ~Pool() { curl_share_cleanup(share); }

  // The access kind is ignored: readers lock exclusively too, which suits unlock(), as curl does
  // not tell it the kind.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Pool*>(p)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) { static_cast<Pool*>(p)->locks[data].unlock(); }
};

namespace {

// What one perform() call shares with its callbacks. It lives on that call's stack, and its two
// flags record why a callback ended the transfer.
struct Transfer {
  HttpResponse* response;
  size_t cap;
  const std::atomic<bool>* cancel = nullptr;
  bool overCap = false;
  bool cancelled = false;
};

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->load(std::memory_order_relaxed)) {
    t->cancelled = true;
    return 1;  // aborts with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Tested before appending, so the body never grows past the cap. With a cap of 10 and 8 bytes
  // held, a chunk of 2 is kept and a chunk of 3 ends the transfer.
  if (t->response->body.size() + len > t->cap) {
    t->overCap = true;
    return 0;  // ends the transfer
  }
  t->response->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) t->response->headers.clear();  // a new answer (after 100 Continue)
  // Status lines and the blank line that closes the headers normally have no colon and add no
  // entry.
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    auto trim = [](std::string& s) {
      while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
      size_t start = s.find_first_not_of(' ');
      s = start == std::string::npos ? "" : s.substr(start);
    };
    trim(value);
    // A header that arrives twice keeps its last value.
    t->response->headers[name] = value;
  }
  return size * n;
}

}  // namespace

HttpSession::HttpSession(HttpSessionOptions options) : options_(std::move(options)) {}
HttpSession::~HttpSession() = default;

std::shared_ptr<HttpSession::Pool> HttpSession::pool() {
  platform::sync::ThreadMutexLock lock(mu_);
  if (!pool_) pool_ = std::make_shared<Pool>();
  return pool_;
}

std::shared_ptr<void> HttpSession::flush() {
  platform::sync::ThreadMutexLock lock(mu_);
  // The Pool is handed out, not destroyed here, so closing connections never happens under mu_.
  // The result is null when no request has run since the last flush.
  return std::exchange(pool_, nullptr);
}

HttpResponse HttpSession::perform(const HttpRequest& request) {
  // Declared before the easy handle and so destroyed after it, the order that curl_share_cleanup
  // needs, also when an exception leaves this method.
  std::shared_ptr<Pool> shared = pool();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw TransportError(TransportError::Code::other, "curl_easy_init failed");
  HttpResponse response;
  Transfer transfer{&response, request.maxBodyBytes, request.cancel.get()};
  if (transfer.cancel && transfer.cancel->load()) {
    throw TransportError(TransportError::Code::cancelled, "request cancelled");
  }
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_SHARE, shared->share);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns proxies off, the environment's included.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // With null, curl neither asks for compression nor unpacks a body, so the cap counts the body
  // bytes as the server sent them.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  double total = options_.totalTimeout;
  // A request can only shorten the session's bound: with 12 seconds there, 5 gives 5 and 30 gives
  // 12. Zero or less is ignored.
  if (request.timeout && *request.timeout > 0) total = std::min(total, *request.timeout);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::llround(total * 1000)));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::llround(total * 1000)));
  // No byte for idleTimeout seconds ends the transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // curl takes whole seconds and reads 0 as no limit, so 0.5 is rounded up to 1.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(options_.idleTimeout)));
  if (options_.caFile) curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile->c_str());
  if (transfer.cancel) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CUSTOMREQUEST changes only the method's name; without NOBODY curl would wait for a body that a
  // HEAD answer does not have.
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (request.body) {
    // curl keeps this pointer and does not copy the bytes; the request outlives the call, so they
    // stay valid.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  // The flags come before rc, because curl reports both cases only as general callback or write
  // errors.
  if (transfer.cancelled)
    throw TransportError(TransportError::Code::cancelled, "request cancelled");
  if (transfer.overCap) throw BodyTooLarge();
  if (rc == CURLE_OPERATION_TIMEDOUT) throw TransportError(TransportError::Code::timedOut, curl_easy_strerror(rc));
  if (rc != CURLE_OK) throw TransportError(TransportError::Code::other, curl_easy_strerror(rc));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace tivane::kit
