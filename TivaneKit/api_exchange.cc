/*
 * Sends one API request and sorts its outcome into a response or a TivaneError. The address is
 * checked first, then an endpoint is selected, and transport failures and server errors are
 * reported back to that selection.
 */
#include "TivaneKit/api_exchange.h"

#include <memory>

#include <curl/curl.h>

namespace tivane::kit {
namespace {

// Whether base + path forms one absolute URL.
bool formsUrl(const std::string& text) {
  if (!isAbsoluteUrl(text)) return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  // Parsing with libcurl catches malformed text that passed the first test; a failed handle
  // allocation also gives false.
  return u && curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
}

}  // namespace

TivaneError ApiExchange::errorFor(const HttpResponse& response) {
  try {
    auto envelope = decodeJson<ErrorEnvelope>(response.body);
    return TivaneError::api(response.status, envelope.error.code.value_or(""), envelope.error.message.value_or(""));
  } catch (const DecodeError&) {
    // A body that isn't the envelope, such as a proxy's HTML page with status 502, leaves only the
    // status to report.
    return TivaneError::http(response.status);
  }
}

HttpResponse ApiExchange::send(const std::string& method, const std::string& path, const std::optional<Json>& body,
                               const std::optional<std::string>& token) {
  // Checked against the base, before an endpoint is selected, so a bad path never counts against
  // one.
  if (!formsUrl(base_ + path)) throw TivaneError::local(LocalFailure::serviceAddress);
  HttpRequest request;
  request.cancel = cancel_;
  request.method = method;
  request.timeout = 60;
  request.maxBodyBytes = kMaxAnswerBytes;
  request.headers.emplace_back("Accept", "application/json");
  // Presence decides: an empty token still sends the scheme word.
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = dumpSorted(*body);
  }
  std::string endpoint;
  try {
    endpoint = endpoints_.select();
  } catch (const std::exception& e) {
    throw TivaneError::from(e);
  }
  request.url = endpoint + path;
  HttpResponse response;
  try {
    response = session_.perform(request);
  } catch (const BodyTooLarge&) {
    throw TivaneError::invalidResponse();
  } catch (const TransportError& e) {
    // A cancelled transfer says nothing about the endpoint's health.
    if (e.code() != TransportError::Code::cancelled) endpoints_.failed(endpoint);
    throw TivaneError::from(e);
  }
  // The response is still returned, so exchange() can build the error from its body. A 404 isn't
  // reported.
  if (response.status >= 500) endpoints_.failed(endpoint);
  return response;
}

}  // namespace tivane::kit
