#pragma once

// The HTTP session every request of the app to its service goes through:
// HTTPS over libcurl, redirects never followed, no cookie engine, no proxy
// (proxy variables of the environment ignored), pooled connections that
// flush() drops, and time-outs both for the longest wait for more data and
// for the whole request. perform() blocks; callers run it off the main
// executor.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sync/mutex.h"

namespace tivane::kit {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // A request's own time-out; the session's bound still holds.
  std::optional<double> timeout;
  // Bodies longer than this end the transfer with bodyTooLarge.
  size_t maxBodyBytes = 1 << 20;
  // Set from any thread to end the transfer with TransportError cancelled;
  // libcurl looks at it many times a second, also while nothing arrives.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpSessionOptions {
  double idleTimeout = 12;   // longest wait for more data
  double totalTimeout = 12;  // longest a request may take in all
  // A CA bundle instead of the system's store (tests).
  std::optional<std::string> caFile;
};

class HttpSession {
 public:
  explicit HttpSession(HttpSessionOptions options = {});
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Throws TransportError (time-out, other) or, for a body over the cap,
  // BodyTooLarge. Any HTTP status is an answer, redirects included.
  HttpResponse perform(const HttpRequest& request);

  // Lets go of the pooled connections: the next request opens a new one.
  // They close when the returned handle goes (and the requests still using
  // them end), so that the caller can close them on a thread of its choice.
  std::shared_ptr<void> flush();

 private:
  struct Pool;
  std::shared_ptr<Pool> pool();

  HttpSessionOptions options_;
  platform::sync::ThreadMutex mu_;
  std::shared_ptr<Pool> pool_ GUARDED_BY(mu_);
};

// An answer body over the request's cap.
class BodyTooLarge : public std::exception {
 public:
  const char* what() const noexcept override { return "response body over its cap"; }
};

}  // namespace tivane::kit
