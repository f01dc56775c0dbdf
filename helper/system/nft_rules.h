#pragma once
// The packet-filter anchor's rules as one nftables table, "inet tivane".
// Only the fixed shapes the anchor writer produces are understood; every
// address, interface name and user id is checked again before it reaches
// nft, and anything else refuses the whole ruleset.
#include <string>
#include <string_view>

namespace tivane::helper {

inline constexpr std::string_view kNftTable = "inet tivane";
// The comment on the final drop rules; its presence means the hold is loaded.
inline constexpr std::string_view kNftHoldMark = "block drop quick all";

struct NftRuleset {
  std::string text;   // input for `nft -f -`, replacing the table atomically
  std::string error;  // empty when the anchor text was understood
};

NftRuleset nftRuleset(std::string_view anchorText);
// Input for `nft -f -` that removes the table, whether or not it exists.
std::string nftFlush();
// A table as nftRuleset writes it or `nft list table` prints it, in one
// form for comparing the two: blanks collapsed, set elements in one order,
// the leading removal left out.
std::string nftTableListing(std::string_view text);

}  // namespace tivane::helper
