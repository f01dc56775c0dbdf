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

// A date with more than milliseconds: those are read to the nanosecond and
// written to the millisecond, as the platform's formatter writes them, so
// its record changes once on the way through JSON.
bool SubMillisecondDate(std::string_view text) {
  for (size_t i = text.find('.'); i != std::string_view::npos; i = text.find('.', i + 1)) {
    size_t n = 0;
    while (i + 1 + n < text.size() && text[i + 1 + n] >= '0' && text[i + 1 + n] <= '9') ++n;
    const size_t end = i + 1 + n;
    if (n > 3 && end < text.size() && (text[end] == 'Z' || text[end] == '+' || text[end] == '-'))
      return true;
  }
  return false;
}

template <class R>
void check(const Json& j, bool exact) {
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
    if (exact && !(back == r)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool exact = !SubMillisecondDate(text);
  Json j;
  try {
    j = parseJson(text);
  } catch (const DecodeError&) {
    return 0;
  }
  check<Account>(j, exact);
  check<LeaseResponse>(j, exact);
  check<DeviceResponse>(j, exact);
  check<Challenge>(j, exact);
  check<ErrorEnvelope>(j, exact);
  check<SignInStartResponse>(j, exact);
  check<CodeSignInResponse>(j, exact);
  check<LoginResponse>(j, exact);
  check<BrowserSignIn>(j, exact);
  check<BrowserPollResponse>(j, exact);
  check<UserResponse>(j, exact);
  check<NetworkInfo>(j, exact);
  return 0;
}
