#pragma once

// The one request exchange of the API client: builds the request, asks the
// endpoint selection where to send it, reports the endpoint after a transport
// failure or a status of 500 and above, and turns the answer into a record or
// a TivaneError. It never retries. Blocking; callers run it off the main
// executor.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "TivaneKit/error.h"
#include "TivaneKit/http_session.h"
#include "TivaneKit/json_coding.h"
#include "TivaneKit/wire.h"

namespace tivane::kit {

// Where requests go: the endpoint router, or one fixed base in tests.
class EndpointSelection {
 public:
  virtual ~EndpointSelection() = default;
  // An endpoint URL (an HTTPS origin with the path "/v1"); throws a
  // TivaneError or a TransportError when none can be had.
  virtual std::string select() = 0;
  virtual void failed(const std::string& endpoint) = 0;
};

// The answer of routes whose answer is not read: any JSON value.
struct Ignored {};

class ApiExchange {
 public:
  // Answers longer than this fail as unreadable; an account of 500
  // locations and 1,000 devices is about 300 KB.
  static constexpr size_t kMaxAnswerBytes = 4 << 20;

  ApiExchange(std::string base, HttpSession& session, EndpointSelection& endpoints,
              std::shared_ptr<const std::atomic<bool>> cancel = nullptr)
      : base_(std::move(base)),
        session_(session),
        endpoints_(endpoints),
        cancel_(std::move(cancel)) {}

  const std::string& base() const { return base_; }

  template <class R>
  std::pair<R, HttpResponse> exchange(const std::string& method, const std::string& path,
                                      const std::optional<Json>& body, const std::optional<std::string>& token) {
    HttpResponse response = send(method, path, body, token);
    if (response.status < 100) throw TivaneError::invalidResponse();  // not an HTTP answer
    if (response.status >= 200 && response.status <= 299) {
      try {
        if constexpr (std::is_same_v<R, Ignored>) {
          (void)parseJson(response.body);
          return {Ignored{}, std::move(response)};
        } else {
          return {decodeJson<R>(response.body), std::move(response)};
        }
      } catch (const DecodeError&) {
        throw TivaneError::invalidResponse();
      }
    }
    throw errorFor(response);
  }

  // The error of a non-2xx answer: the service's envelope, else the status.
  static TivaneError errorFor(const HttpResponse& response);

 private:
  HttpResponse send(const std::string& method, const std::string& path, const std::optional<Json>& body,
                    const std::optional<std::string>& token);

  std::string base_;
  HttpSession& session_;
  EndpointSelection& endpoints_;
  // Set when the caller gave up: the request under way ends at once.
  std::shared_ptr<const std::atomic<bool>> cancel_;
};

}  // namespace tivane::kit
