// The typed JSON layer over every service record. Invariants: no crash; what
// decodes re-encodes to JSON that decodes to an equal record (where records
// compare), and writing twice gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TivaneKit/account.h"
#include "TivaneKit/network_info.h"
#include "TivaneKit/signin.h"
#include "TivaneKit/wire.h"

using namespace tivane::kit;

namespace {

template <class R>
void check(const Json& j) {
  R r;
  try {
    r = decodeRecord<R>(j);
  } catch (const DecodeError&) {
    return;
  }
  std::string once = encodeJson(r);
  R back = decodeJson<R>(once);
  if (encodeJson(back) != once) std::abort();
  if constexpr (std::equality_comparable<R>) {
    // NaN cannot arrive through JSON, so equality must hold.
    if (!(back == r)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json j;
  try {
    j = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const DecodeError&) {
    return 0;
  }
  check<Account>(j);
  check<LeaseResponse>(j);
  check<DeviceResponse>(j);
  check<Challenge>(j);
  check<ErrorEnvelope>(j);
  check<SignInStartResponse>(j);
  check<CodeSignInResponse>(j);
  check<LoginResponse>(j);
  check<BrowserSignIn>(j);
  check<BrowserPollResponse>(j);
  check<UserResponse>(j);
  check<NetworkInfo>(j);
  return 0;
}
