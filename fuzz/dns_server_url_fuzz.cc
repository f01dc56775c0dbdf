// Name-server addresses from the configuration through the URL splitter:
// it never crashes, and what it accepts keeps its shape when parsed again.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/dns/nameserver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korrin::app::dns;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto u = ParseServerURL(text);
  if (!u.ok()) return 0;
  for (unsigned char c : u->scheme) {
    if (std::isupper(c)) std::abort();
  }
  if (!u->scheme.empty() && u->hostname.empty()) std::abort();
  // Digits only; each server checks the range of its own port.
  for (unsigned char c : u->port) {
    if (!std::isdigit(c)) std::abort();
  }
  if (!u->scheme.empty()) {
    auto again = ParseServerURL(u->Text());
    if (!again.ok() || again->host != u->host || again->hostname != u->hostname || again->port != u->port ||
        again->rest != u->rest) {
      std::abort();
    }
  }
  return 0;
}
