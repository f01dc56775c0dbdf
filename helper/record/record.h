#pragma once
// The session record, session.json: the undo information of every lasting
// change a session made, journaled before the change where only the journal
// could undo it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/plan/plan.h"

namespace tivane::helper {

struct PFRecord {
  std::string token;
  std::string boot;
  std::string tun;
  std::vector<std::string> allow;
  std::int64_t uid = 0;
  bool operator==(const PFRecord&) const = default;
};

struct DNSSettings {
  bool existed = false;
  std::vector<std::string> servers;
  bool operator==(const DNSSettings&) const = default;
};

struct Record {
  Args serverRoute;
  bool tunnelService = false;
  std::int64_t enginePid = 0;
  std::int64_t engineStart = 0;
  std::optional<PFRecord> pf;
  std::vector<Args> allowRoutes;
  std::int64_t owner = 0;
  std::int64_t ownerStart = 0;
  bool holding = false;
  std::int64_t holdSince = 0;
  bool ownerGone = false;
  std::int64_t ownerGoneAt = 0;
  std::string dnsService;  // older records only
  DNSSettings dnsOriginal;
  std::vector<std::string> dnsOurs;
  bool operator==(const Record&) const = default;
};

std::string encodeRecord(const Record& r);
// nullopt for anything that is not a record; the caller checks it next.
std::optional<Record> decodeRecord(std::string_view text);
// Keeps only host-route deletions, valid tokens and 17 public allow addresses.
Record checkedRecord(Record r);

}  // namespace tivane::helper
