#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/geodata/buffered_reader.h"
#include "common/geodata/geodat.pb.h"
#include "common/geodata/site_decoder.h"

namespace korrin::common::geodata {

// Geo rule files: one serialized GeoSiteList or GeoIPList each, found through
// the asset locations. Only the wanted list is ever decoded; the others are
// skipped by their length. Every call opens the file anew and closes it on
// every path; nothing is cached.

inline constexpr const char* kDefaultSiteFile = "geosite.dat";
inline constexpr const char* kDefaultIPFile = "geoip.dat";
// Codes this long or longer are never found: the loader compares a one-byte
// length.
inline constexpr std::size_t kMaxCodeLength = 127;

// Succeeds when the file holds a list with that code.
error checkFile(std::string_view file, std::string_view code);
// The serialized body of that list.
Result<std::string> loadFile(std::string_view file, std::string_view code);
// The ranges of that IP list (its own reverse flag is not used).
Result<std::vector<CIDR>> loadIP(std::string_view file, std::string_view code);
// Calls fn once per entry of that site list that carries every attribute of
// attrs ("@"-separated; empty: every entry), in file order, holding at most
// one read window (or one oversized entry) at a time.
error loadSite(std::string_view file, std::string_view code, std::string_view attrs,
               const SiteEntryFn& fn);

// The stream steps behind the calls above; size is the whole file's size.
// Positions the reader at the start of the wanted list's body and returns the
// body's length. The end of the file before a record is io::ErrEOF (the code
// is not there); an end inside a record is io::ErrUnexpectedEOF.
Result<std::uint64_t> seek(BufferedReader& r, std::string_view code, std::int64_t size);
// seek, then with load set the body itself (otherwise empty).
Result<std::string> find(BufferedReader& r, std::string_view code, bool load, std::int64_t size);
// seek and stream the list; file only names the list in errors.
error loadSiteFrom(BufferedReader& r, std::int64_t size, std::string_view file,
                   std::string_view code, std::string_view attrs, const SiteEntryFn& fn);

// An unsigned LEB128 number of at most 10 bytes from the stream.
Result<std::uint64_t> decodeVarint(BufferedReader& r);

}  // namespace korrin::common::geodata
