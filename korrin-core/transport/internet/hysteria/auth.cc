/*
 * Builds and reads both sides of the authentication exchange and limits how often a peer may try.
 * The client sends its credential and receive rate as headers, and the server parses them into an
 * AuthAttempt whose credential is left for the caller to check. AuthLimiter keeps one token budget
 * per peer under a mutex.
 */
#include "transport/internet/hysteria/auth.h"

#include <algorithm>

#include "common/errors/errors.h"
#include "transport/internet/hysteria/padding.h"

namespace korrin::transport::internet::hysteria {

namespace errors = common::errors;

quic::HttpRequest MakeAuthRequest(const std::string& auth, uint64_t rx) {
  quic::HttpRequest r;
  r.method = "POST";
  r.scheme = "https";
  r.authority = "hysteria";
  r.path = "/auth";
  r.headers = {{"hysteria-auth", auth}, {"hysteria-cc-rx", std::to_string(rx)},
               {"hysteria-padding", kAuthRequestPadding.String()}};
  return r;
}

// Only the status decides success; a rate that does not parse yields 0, not an error.
Result<uint64_t> ReadAuthReply(const quic::HttpResponse& reply) {
  if (reply.status != kAuthOkStatus) return errors::New("auth failed code ", std::to_string(reply.status));
  return ParseRate(reply.Header("hysteria-cc-rx"));
}

uint64_t ParseRate(const std::string& text) {
  if (text.empty() || text.size() > 20) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: 18446744073709551615 passes, while a last digit
    // of 6 gives 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

namespace {
const std::string* Find(const quic::HttpRequest& r, const std::string& name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}
}  // namespace

// A matching request without a credential still gives an attempt, with auth empty and rx 0.
std::optional<AuthAttempt> ParseAuthRequest(const quic::HttpRequest& request) {
  if (request.method != "POST" || request.authority != "hysteria" || request.path != "/auth") return std::nullopt;
  AuthAttempt a;
  if (const std::string* v = Find(request, "hysteria-auth")) a.auth = *v;
  if (const std::string* v = Find(request, "hysteria-cc-rx")) a.rx = ParseRate(*v);
  return a;
}

quic::HttpResponse MakeAuthReply(bool udp, uint64_t rx) {
  quic::HttpResponse r;
  r.status = kAuthOkStatus;
  r.headers = {{"hysteria-udp", udp ? "true" : "false"}, {"hysteria-cc-rx", std::to_string(rx)},
               {"hysteria-padding", kAuthResponsePadding.String()}};
  return r;
}

bool AuthLimiter::Allow(const std::string& peer, Clock::time_point now) {
  tivane::platform::sync::MutexLock lk(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= max_peers_) {
      // at is the time of the last try, refused ones included, so the peer that has been quiet
      // longest goes.
      auto oldest = std::min_element(peers_.begin(), peers_.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      peers_.erase(oldest);
    }
    it = peers_.emplace(peer, Budget{static_cast<double>(burst_), now}).first;
  }
  Budget& b = it->second;
  // Fractions are kept: with a refill of 2 s, an empty budget holds 1.5 after 3 s, and 0.5 once
  // that try is allowed.
  double refilled = std::chrono::duration<double>(now - b.at) / std::chrono::duration<double>(refill_);
  b.left = std::min<double>(burst_, b.left + std::max(0.0, refilled));
  b.at = now;
  if (b.left < 1) return false;
  b.left -= 1;
  return true;
}

void AuthLimiter::Succeeded(const std::string& peer) {
  tivane::platform::sync::MutexLock lk(mu_);
  peers_.erase(peer);
}

}  // namespace korrin::transport::internet::hysteria
