#pragma once
// A supervisor over the recording double on a machine where pf and the
// dynamic store behave, and the journal entries the tests expect.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "helper/pf/anchor.h"
#include "helper/supervisor/supervisor.h"
#include "testutil/fake_system.h"

namespace tivane::helper::testing {

inline const std::string kParams =
    "ADDRESS=203.0.113.7\nPORT=443\nID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\nSNI=www.example.com\n"
    "PBK=abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-x\nSID=0a1b\nFP=chrome\nDNS=1.1.1.1\n";
inline constexpr pid_t kApp = 400;
inline constexpr pid_t kOther = 401;

// Answers of a machine where pf and the dynamic store behave.
inline void healthyMachine(FakeSystem& f) {
  // The two owners differ in start time as well as pid; a pid not listed here reads as not
  // running.
  f.processes[kApp] = 11;
  f.processes[kOther] = 12;
  f.pfctlAnswer = [](const Args& a) {
    // The wildcard covers com.apple/290.TivaneVPN, so rules loaded into that anchor are evaluated
    // without a change to the main ruleset.
    if (a == pfctl::showRules()) return Out("anchor \"com.apple/*\" all\n");
    // The token is the reference pf hands out on enable; kRelease gives the same number back with
    // -X.
    if (a == pfctl::enable()) return Out("pf enabled\nToken : 5550123\n");
    return Out("");
  };
  f.scutilAnswer = [](const std::string& s) {
    // Scripts are matched whole, newline included. The replies show the tunnel as primary from the
    // first read on, whether or not it was published: the service is the one kUnpublish removes,
    // the DNS server the peer address in kIfconfig4.
    if (s == "show State:/Network/Global/IPv4\n")
      return Out("<dictionary> {\n  PrimaryService : 5449564E-5650-4E00-8000-48454C504552\n}\n");
    if (s == "show State:/Network/Global/DNS\n")
      return Out("<dictionary> {\n  ServerAddresses : <array> {\n    0 : 172.19.0.1\n  }\n}\n");
    return Out("");
  };
}

inline Request start(pid_t owner, std::int64_t at, std::vector<std::string> allow = {"8.8.8.8"}) {
  Request r;
  r.cmd = "start";
  r.params = kParams;
  r.expiresAt = at;
  r.ownerPid = owner;
  r.allow = std::move(allow);
  // Set for an empty list too, so that an empty allow still counts as a list that was given.
  r.hasAllow = true;
  return r;
}

inline Request plain(std::string cmd, std::int64_t at = 0) {
  Request r;
  r.cmd = std::move(cmd);
  r.expiresAt = at;
  return r;
}

// Acts whose undo only the journal can carry must find it in the last record
// written before them.
// before: the record on disk when the journal was last cleared.
inline void expectJournaledBeforeActs(const FakeSystem& f, std::optional<Record> before = std::nullopt) {
  std::optional<Record> last = std::move(before);
  std::size_t saves = 0;
  for (const auto& e : f.journal) {
    if (e == "save") {
      // Pairs the first "save" with saved[0], so saved must have been cleared whenever the journal
      // was.
      last = f.saved[saves++];
      continue;
    }
    auto has = [&](const Args& remove) {
      if (!last) return false;
      // The record holds the whole delete command, so gateway and address must both match, not
      // just the destination.
      if (last->serverRoute == remove) return true;
      for (const auto& a : last->allowRoutes)
        if (a == remove) return true;
      return false;
    };
    if (e.rfind("run /sbin/route -n add -host ", 0) == 0) {
      std::string rest = e.substr(std::string("run /sbin/route -n add -host ").size());
      Args remove = {"/sbin/route", "-n", "delete", "-host"};
      for (std::size_t p = 0; p != std::string::npos;) {
        auto q = rest.find(' ', p);
        remove.push_back(rest.substr(p, q == std::string::npos ? q : q - p));
        p = q == std::string::npos ? q : q + 1;
      }
      EXPECT_TRUE(has(remove)) << e;
    } else if (e == "pfctl /sbin/pfctl -E" || e == "pfctl /sbin/pfctl -a com.apple/290.TivaneVPN -f -") {
      // If the daemon died between the act and a later save, nothing on disk would say that pf
      // needs undoing.
      EXPECT_TRUE(last && last->pf) << e;
    } else if (e == "scutil d.init") {
      EXPECT_TRUE(last && last->tunnelService) << e;
    }
  }
}

// The split routes and the dynamic-store reads are left out of the rows.
inline std::vector<std::string> acts(const std::vector<std::string>& journal) {
  // The filter wants " -inet6 " with its dash, so route commands for IPv6 go while kIfconfig6,
  // which has a plain "inet6", stays.
  std::vector<std::string> out;
  for (const auto& e : journal)
    if (e.find(" -net ") == std::string::npos && e.find(" -inet6 ") == std::string::npos &&
        e.rfind("scutil show", 0) != 0)
      out.push_back(e);
  return out;
}

inline const std::string kIfconfig4 = "run /sbin/ifconfig utun7 inet 172.19.0.2 172.19.0.1 netmask 255.255.255.252 mtu 1500 up";
inline const std::string kIfconfig6 = "run /sbin/ifconfig utun7 inet6 fd4f:7262:6973::2 prefixlen 64";
inline const std::string kRules = "pfctl /sbin/pfctl -s rules";
inline const std::string kEnable = "pfctl /sbin/pfctl -E";
inline const std::string kLoad = "pfctl /sbin/pfctl -a com.apple/290.TivaneVPN -f -";
inline const std::string kFlush = "pfctl /sbin/pfctl -a com.apple/290.TivaneVPN -F all";
inline const std::string kRelease = "pfctl /sbin/pfctl -X 5550123";
inline const std::string kEngine = "startEngine uid 270 203.0.113.7";
inline const std::string kServerAdd = "run /sbin/route -n add -host 203.0.113.7 192.168.1.1";
inline const std::string kServerDel = "run /sbin/route -n delete -host 203.0.113.7 192.168.1.1";
inline const std::string kAllowAdd = "run /sbin/route -n add -host 8.8.8.8 192.168.1.1";
inline const std::string kAllowDel = "run /sbin/route -n delete -host 8.8.8.8 192.168.1.1";
inline const std::string kPublish = "scutil d.init";
inline const std::string kUnpublish = "scutil remove State:/Network/Service/5449564E-5650-4E00-8000-48454C504552/IPv4";
// A save comes directly before kEnable, kLoad, kServerAdd and kPublish, and the engine starts
// after the rules are loaded. kAllowAdd is not part of the list.
inline const std::vector<std::string> kConnect = {"createTun utun7", kIfconfig4, kIfconfig6, kRules, "save", kEnable,
                                           "save", "save", kLoad, kEngine, "save", kServerAdd, "save", kPublish,
                                           "flushDNS", "save"};

inline std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace tivane::helper::testing
