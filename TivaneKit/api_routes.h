#pragma once

// The device, lease and report routes of the API client, each one call of
// the exchange, and the small pure operations they need.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TivaneKit/account.h"
#include "TivaneKit/api_exchange.h"
#include "TivaneKit/feedback_report.h"
#include "TivaneKit/reliability.h"
#include "TivaneKit/update_manifest.h"
#include "TivaneKit/device_identity.h"
#include "TivaneKit/network_info.h"
#include "TivaneKit/proof_of_work.h"
#include "TivaneKit/signin.h"
#include "TivaneKit/wire.h"

namespace tivane::kit {

// IMF-fixdate, the Date header's form: "Sun, 06 Nov 1994 08:49:37 GMT".
// Anything else gives none.
std::optional<Date> parseHttpDate(std::string_view text);

struct LatencyReport {
  std::string serverId;
  int64_t ms = 0;
  static LatencyReport decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
};

class ApiRoutes {
 public:
  static constexpr size_t kMaxDeviceIdLength = 100;

  ApiRoutes(ApiExchange& exchange, std::function<Date()> now) : exchange_(exchange), now_(std::move(now)) {}
  ApiExchange& exchange() { return exchange_; }

  Device enroll(const std::string& token, const std::string& name, const std::string& platform,
                const std::string& proofPublicKey, const std::optional<std::string>& hardwareHint);
  Challenge challenge(const std::string& token, const std::string& deviceId);
  LeaseResponse lease(const std::string& token, const std::string& deviceId, const LeaseTarget& target,
                      const std::string& challengeId, const std::string& signature,
                      const std::vector<std::string>& excludeGateways);
  // A fresh challenge, its nonce signed with `identity`, then the lease.
  LeaseResponse signedLease(const std::string& token, const std::string& deviceId, const LeaseTarget& target,
                            const DeviceIdentity& identity, const std::vector<std::string>& excludeGateways);
  void reportLatency(const std::string& token, const std::vector<LatencyReport>& reports);
  // POST "/stats/reliability" and "/feedback"; the answers' bodies are not used.
  void sendReliability(const std::string& token, const ReliabilityBatch& batch);
  void sendFeedback(const std::string& token, const FeedbackReport& report);
  // The signed version record of `platform`, opened with `keys` and fit to
  // use; none on any failure. Never throws.
  std::optional<AppVersionInfo> appVersion(const std::string& platform, const std::map<std::string, std::string>& keys);
  void disconnect(const std::string& token, const std::string& deviceId);
  void removeDevice(const std::string& token, const std::string& deviceId);

  // Sign-in, account and profile.
  SignInStartResponse startSignIn(const std::string& email, const std::optional<std::string>& purpose,
                                  const std::optional<AuthProof>& proof);
  AuthChallenge authChallenge();
  CodeSignInResponse verifyCode(const std::string& email, const std::string& code, const std::string& password);
  LoginResponse login(const std::string& email, const std::string& password);
  BrowserSignIn startBrowserSignIn(const std::string& platform);
  // None while the browser sign-in is pending (202).
  std::optional<LoginResponse> pollBrowserSignIn(const BrowserSignIn& start);
  void logout(const std::string& token);
  Account me(const std::string& token);
  std::optional<NetworkInfo> network(const std::string& token);
  User updateProfile(const std::string& token, const std::string& name);
  User changePassword(const std::string& token, const PasswordProof& proof, const std::string& newPassword);
  // Seconds until the e-mailed code expires; 600 when the answer says none.
  int64_t requestPasswordCode(const std::string& token);

  static Json startSignInBody(const std::string& email, const std::optional<std::string>& purpose,
                              const std::optional<AuthProof>& proof);
  static Json changePasswordBody(const PasswordProof& proof, const std::string& newPassword);

  // The lease request's body.
  static Json leaseBody(const std::string& challengeId, const std::string& signature, const LeaseTarget& target,
                        const std::vector<std::string>& excludeGateways);
  // "/devices/<id>"; throws local(notSignedIn) for an id outside
  // [A-Za-z0-9_-]{1,100}.
  static std::string devicePath(const std::string& deviceId);
  // The download path on every endpoint, preferred first. The URL's path
  // replaces the endpoint's path; a path that does not begin with a single
  // "/" (a "//host" reference would leave the endpoint's host) gives none.
  static std::vector<std::string> mirrors(const std::string& url, const std::vector<std::string>& endpoints,
                                          size_t preferred);
  static std::vector<std::string> originHosts(const std::vector<std::string>& endpoints, size_t preferred);

 private:
  LeaseResponse sendLease(const std::string& token, const std::string& path, const Json& body);

  ApiExchange& exchange_;
  std::function<Date()> now_;
};

}  // namespace tivane::kit
