// The engine's parameter parser: whatever it accepts obeys every value rule,
// and writing it back in the helper's order parses to the same record; what
// it refuses is refused with the one fixed message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/params.h"

namespace {

std::string rewrite(const tivane::engine::Params& p) {
  std::string t = "ADDRESS=" + p.Address + "\nPORT=" + std::to_string(p.Port) + "\nID=" + p.ID +
                  "\nSNI=" + p.SNI + "\nPBK=" + p.PBK + "\nSID=" + p.SID + "\nFP=" + p.FP + "\nDNS=";
  for (std::size_t i = 0; i < p.DNS.size(); ++i) t += (i ? "," : "") + p.DNS[i];
  t += "\nMODE=" + p.Mode + "\n";
  if (p.BlockAds) t += "BLOCK=ads\n";
  if (p.IfIndex) t += "IFINDEX=" + std::to_string(p.IfIndex) + "\n";
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tivane::engine;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = ParseParams(text);
  if (!p) {
    if (p.err()->Error() != "unsafe connection settings refused") std::abort();
    return 0;
  }
  if (size > kMaxParamsBytes) std::abort();
  namespace grammar = tivane::platform::params;
  if (!grammar::ipv4(p->Address) || p->Port < 1 || p->Port > 65535 || !grammar::fingerprint(p->FP))
    std::abort();
  if (p->DNS.empty() || p->DNS.size() > 3 || p->PBK.size() != 43 || p->SID.size() > 16 || p->ID.size() != 36)
    std::abort();
  if (p->Mode != "all" && p->Mode != "smart") std::abort();
  if (p->IfIndex < 0 || p->IfIndex > 16777216 || !p->Interface.empty()) std::abort();
  for (std::string_view v : {std::string_view(p->SNI), std::string_view(p->PBK), std::string_view(p->ID)})
    if (v.find_first_of("\r\n\"\\") != std::string_view::npos) std::abort();
  auto again = ParseParams(rewrite(*p));
  if (!again || !(*again == *p)) std::abort();
  return 0;
}
