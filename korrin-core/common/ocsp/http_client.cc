// The default HTTP client of the OCSP fetch, over libcurl.
#include <curl/curl.h>

#include <mutex>

#include "common/errors/errors.h"
#include "common/ocsp/ocsp.h"

namespace korrin::common::ocsp {
namespace {

// State of one transfer: the body so far, and whether the size cap stopped it.
struct Sink {
  Bytes body;
  bool too_large = false;
};

// libcurl delivers the body in pieces and calls this for each; user is the Sink set in Run.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  // Tested before storing: a body of exactly kMaxBody bytes passes, one more byte fails.
  if (sink->body.size() + len > kMaxBody) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.insert(sink->body.end(), data, data + len);
  return len;
}

class CurlClient final : public HTTPClient {
 public:
  CurlClient() {
    // The global setup runs once per process, even if clients are built on several threads.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<Bytes> Get(const std::string& url) override { return Run(url, nullptr, nullptr); }
  Result<Bytes> Post(const std::string& url, const std::string& content_type, const Bytes& body) override {
    return Run(url, &content_type, &body);
  }

 private:
  // Shared by both requests: a non-null body makes it a POST, and content_type must then be
  // non-null as well.
  Result<Bytes> Run(const std::string& url, const std::string* content_type, const Bytes* body) {
    CURL* h = curl_easy_init();
    if (!h) return error(common::errors::New("cannot start an HTTP request"));
    Sink sink;
    curl_slist* headers = nullptr;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // URLs can come out of a certificate, so other schemes, such as file, are refused.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Stops libcurl from using signals for its timeouts, which would disturb other threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kHTTPTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (body) {
      headers = curl_slist_append(headers, ("Content-Type: " + *content_type).c_str());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      // libcurl keeps only the pointer, so body must live until the transfer ends. The size is set
      // because the bytes may include NULs.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    // Checked before rc: the abort also makes rc a general write error, which would hide the real
    // cause.
    if (sink.too_large) return error(common::errors::New("the reply is larger than ", kMaxBody, " bytes"));
    if (rc != CURLE_OK) return error(common::errors::New(curl_easy_strerror(rc)));
    return std::move(sink.body);
  }
};

}  // namespace

HTTPClient& DefaultHTTPClient() {
  // Built on first use and shared; each request keeps its handle and Sink local to Run.
  static CurlClient client;
  return client;
}

}  // namespace korrin::common::ocsp
