/*
 * Builds list files as serialized protobuf messages and puts them where the loader looks for
 * assets. A test keeps an AssetDir alive, passes the bytes from SiteListFile or IPListFile to
 * Write, and then names the file without its directory. The location is an environment variable
 * and so belongs to the whole process: two AssetDir objects alive at once would override each
 * other.
 */
#pragma once

// Geo rule files for tests: a private asset directory per test and writers of
// site and IP list files.

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/geodata/geodat.pb.h"

namespace korrin::common::geodata::testing {

// Makes a fresh directory the process's asset location while it lives.
class AssetDir {
 public:
  AssetDir() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/geodata-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    setenv("korrin.location.asset", dir_.c_str(), 1);
  }
  // rmdir removes only an empty directory, so the files are unlinked first. This expects plain
  // files, with no subdirectories. The variable is cleared, not set back to an earlier value.
  ~AssetDir() {
    unsetenv("korrin.location.asset");
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") unlink((dir_ + "/" + n).c_str());
      }
      closedir(d);
    }
    rmdir(dir_.c_str());
  }
  // A copy would remove the same directory a second time.
  AssetDir(const AssetDir&) = delete;
  AssetDir& operator=(const AssetDir&) = delete;

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Replaces an existing file. Writing by size keeps zero bytes, and the stream closes on return,
  // so the file can be read right after.
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream f(Path(name), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::string dir_;
};

struct SiteEntry {
  Domain::Type type;
  std::string value;
  std::vector<std::string> attrs;
};

inline Domain MakeSiteDomain(const SiteEntry& e) {
  Domain d;
  d.set_type(e.type);
  d.set_value(e.value);
  for (const auto& a : e.attrs) d.add_attribute()->set_key(a);
  return d;
}

// Lists and their entries keep the order given here.
inline std::string SiteListFile(
    const std::vector<std::pair<std::string, std::vector<SiteEntry>>>& lists) {
  GeoSiteList l;
  for (const auto& [code, entries] : lists) {
    GeoSite* s = l.add_entry();
    s->set_code(code);
    for (const auto& e : entries) *s->add_domain() = MakeSiteDomain(e);
  }
  return l.SerializeAsString();
}

// cidrs as (address bytes, prefix).
using CIDRValue = std::pair<std::string, std::uint32_t>;
// Addresses are raw bytes, not text: four for IPv4, sixteen for IPv6.
inline std::string IPListFile(
    const std::vector<std::pair<std::string, std::vector<CIDRValue>>>& lists) {
  GeoIPList l;
  for (const auto& [code, cidrs] : lists) {
    GeoIP* g = l.add_entry();
    g->set_code(code);
    for (const auto& [ip, prefix] : cidrs) {
      CIDR* c = g->add_cidr();
      c->set_ip(ip);
      c->set_prefix(prefix);
    }
  }
  return l.SerializeAsString();
}

// Taking ints allows values such as 0xFF without a narrowing error, and zero bytes do not end the
// string.
inline std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace korrin::common::geodata::testing
