/*
 * Turns a gateway address into IPv4 text. Literal addresses return at once; names are checked for
 * length and then resolved by the blocking lookup on a pool thread while the coroutine waits.
 * Failures leave as TivaneError, which separates a name without IPv4 from a resolver failure.
 */
#include "TivaneKit/address_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include "TivaneKit/error.h"
#include "TivaneKit/tunnel_parameters.h"

namespace tivane::kit {

std::string AddressResolver::lookup(const std::string& name) {
  addrinfo hints{};
  // Restricts the answers to IPv4, so the first entry can be used without searching the list.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  // glibc answers EAI_NODATA or EAI_ADDRFAMILY for a name that has only
  // addresses of another family.
  if (rc == EAI_ADDRFAMILY || rc == EAI_NODATA)
    throw TivaneError::local(LocalFailure::ipv4Required);
  if (rc != 0 || found == nullptr) {
    // The owning pointer doesn't exist yet, so a list must be freed by hand on this path.
    if (found) freeaddrinfo(found);
    throw TivaneError::network();
  }
  // Frees the list on every later exit, including the throws.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> results(found, freeaddrinfo);
  if (found->ai_family != AF_INET || found->ai_addr == nullptr)
    throw TivaneError::local(LocalFailure::ipv4Required);
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr || !VlessParams::isIPv4(text))
    throw TivaneError::local(LocalFailure::ipv4Required);
  return text;
}

platform::async::Task<std::string> AddressResolver::ipv4(std::string address,
                                                         platform::async::OffloadPool& pool) {
  if (VlessParams::isIPv4(address)) co_return address;
  if (address.empty() || address.size() > kMaxNameLength)
    throw TivaneError::local(LocalFailure::ipv4Required);
  // The lambda holds its own copy of the address, so the pool thread doesn't depend on this
  // coroutine's frame.
  platform::async::Offload<std::string> job =
      platform::async::offload(pool, [address] { return lookup(address); });
  std::string found = co_await job;
  co_return found;
}

platform::async::Task<std::string> AddressResolver::ipv4(std::string address) {
  // Shared by every caller; joined at exit.
  static platform::async::OffloadPool pool(2);
  return ipv4(std::move(address), pool);
}

}  // namespace tivane::kit
