#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace tivane::kit {

// Failures the app detects itself. The English text of each case is its raw
// value, its user text and its localisation key.
enum class LocalFailure {
  notSignedIn,
  invalidSignIn,
  invalidEmail,
  newPasswordLength,
  passwordMismatch,
  invalidName,
  serviceAddress,
  httpsRequired,
  secureStorage,
  noSettings,
  ipv4Required,
  invalidPort,
  invalidSettings,
  unsupportedSettings,
  invalidDNS,
  unsafeSettings,
  invalidLease,
  leaseExpired,
  locationDown,
  chooseGateway,
  unsupportedServer,
  busy,
  cancelled,
  componentMissing,
  extensionNeedsApproval,
  vpnPermissionDenied,
  tunnelFailed,
  tunnelStopped,
  otherVPNActive,
  helperMissing,
  helperSetupFailed,
  notInApplications,
  noNetwork,
  sleep,
};

inline constexpr size_t kLocalFailureCount = 34;

const std::array<LocalFailure, kLocalFailureCount>& allLocalFailures();
std::string_view rawValue(LocalFailure f);
// The case name ("tunnelStopped"), for log codes.
std::string_view caseName(LocalFailure f);
std::optional<LocalFailure> localFailureFromRaw(std::string_view text);

// The app's one error type. Thrown as an exception; everything else that can
// reach a caller is normalised through from().
class TivaneError : public std::exception {
 public:
  enum class Kind { api, http, local, network, timeout, invalidResponse };

  static TivaneError api(int64_t status, std::string code, std::string message);
  static TivaneError http(int64_t status);
  static TivaneError local(LocalFailure failure);
  static TivaneError network();
  static TivaneError timeout();
  static TivaneError invalidResponse();

  // Never fails. Decoding errors and unknown errors give invalidResponse;
  // layers that fail locally (keychain, cryptography) raise local() at the
  // point of failure, so their faults never read as an unreadable answer.
  static TivaneError from(std::exception_ptr error);
  static TivaneError from(const std::exception& error);

  Kind kind() const { return kind_; }
  int64_t status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  LocalFailure localFailure() const { return local_; }

  std::optional<std::string> apiCode() const;
  bool isTransient() const;
  bool isUnauthenticated() const;
  bool isRejection() const;

  // No user text here: ErrorMessages gives that.
  const char* what() const noexcept override { return "TivaneError"; }

  friend bool operator==(const TivaneError& a, const TivaneError& b);

 private:
  TivaneError(Kind k) : kind_(k) {}
  Kind kind_;
  int64_t status_ = 0;
  std::string code_;
  std::string message_;
  LocalFailure local_ = LocalFailure::notSignedIn;
};

// What the HTTP transport throws when no answer arrived.
class TransportError : public std::runtime_error {
 public:
  enum class Code { timedOut, cancelled, other };
  TransportError(Code code, const std::string& what) : std::runtime_error(what), code_(code) {}
  Code code() const { return code_; }

 private:
  Code code_;
};

// What a cancelled task throws.
class TaskCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "task cancelled"; }
};

}  // namespace tivane::kit
