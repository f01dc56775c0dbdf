// One generated table of mutations over full fixtures of the account, lease
// and sign-in answers: every key at every depth is removed, set to null and
// given a value of another type, and the decoder's verdict is checked
// against the records' tables below (a statement of the wire contract kept
// apart from the decoders).

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TivaneKit/account.h"
#include "TivaneKit/json_coding.h"
#include "TivaneKit/network_info.h"
#include "TivaneKit/signin.h"
#include "TivaneKit/wire.h"
#include "testutil/python.h"

namespace tivane::kit {
namespace {

using testing::readFile;
using testing::runPython;
using testing::sourcePath;
using testing::TempFile;

// Selects both the row of bad values in wrongValues and the descent in collect: record and records
// are the two kinds whose contents are mutated in turn, while texts is a plain list of strings.
enum class Kind { text, integer, boolean, number, date, url, texts, record, records };

// One key of a record. A key with required false may be removed or null and the document still
// decodes, but a value of the wrong type is refused either way.
struct Field {
  const char* key;
  bool required;
  Kind kind;
  const char* record = nullptr;  // for record and records
};

// Maps a record's name to its keys. collect looks names up with at(), so a nested name without an
// entry here throws std::out_of_range instead of being skipped. A new wire field needs a row here
// and a value in the fixture; the two are compared only in that direction, from the row to the
// fixture.
const std::map<std::string, std::vector<Field>>& schemas() {
  static const std::map<std::string, std::vector<Field>> s = {
      {"User",
       {{"id", true, Kind::text}, {"name", true, Kind::text}, {"email", true, Kind::text},
        {"role", true, Kind::text}, {"status", true, Kind::text}, {"hasPassword", false, Kind::boolean}}},
      {"Subscription",
       {{"planId", false, Kind::text}, {"planName", false, Kind::text}, {"status", true, Kind::text},
        {"quotaBytes", true, Kind::integer}, {"deviceLimit", true, Kind::integer}, {"expiresAt", false, Kind::date},
        {"cycleStart", false, Kind::date}, {"cycleEnd", false, Kind::date}, {"months", false, Kind::integer}}},
      {"Usage",
       {{"usedBytes", true, Kind::integer}, {"uploadBytes", true, Kind::integer},
        {"downloadBytes", true, Kind::integer}, {"daily", true, Kind::records, "DailyUsage"}}},
      {"DailyUsage",
       {{"date", true, Kind::text}, {"uploadBytes", true, Kind::integer}, {"downloadBytes", true, Kind::integer}}},
      {"Device",
       {{"id", true, Kind::text}, {"name", true, Kind::text}, {"platform", true, Kind::text},
        {"kind", false, Kind::text}, {"createdAt", false, Kind::date}, {"lastSeenAt", false, Kind::date},
        {"revokedAt", false, Kind::date}, {"leaseExpiresAt", false, Kind::date}}},
      {"Gateway",
       {{"id", true, Kind::text}, {"name", true, Kind::text}, {"country", true, Kind::text},
        {"city", true, Kind::text}, {"available", true, Kind::boolean}, {"protocol", false, Kind::text}}},
      {"LatencyProbe", {{"host", true, Kind::text}, {"port", true, Kind::integer}, {"serverId", false, Kind::text}}},
      {"Location",
       {{"id", true, Kind::text}, {"name", true, Kind::text}, {"country", true, Kind::text},
        {"city", true, Kind::text}, {"protocols", true, Kind::texts}, {"available", true, Kind::boolean},
        {"probe", false, Kind::record, "LatencyProbe"}, {"lat", false, Kind::number}, {"lon", false, Kind::number},
        {"load", false, Kind::integer}}},
      {"Account",
       {{"user", true, Kind::record, "User"}, {"subscription", true, Kind::record, "Subscription"},
        {"usage", true, Kind::record, "Usage"}, {"devices", true, Kind::records, "Device"},
        {"gateways", true, Kind::records, "Gateway"}, {"locations", false, Kind::records, "Location"},
        {"demoMode", false, Kind::boolean}}},
      {"Lease",
       {{"expiresAt", true, Kind::date}, {"renewAfterSeconds", false, Kind::integer},
        {"gatewayId", false, Kind::text}, {"location", false, Kind::text}, {"exitIp", false, Kind::text}}},
      {"VlessSettings",
       {{"address", true, Kind::text}, {"port", true, Kind::integer}, {"id", true, Kind::text},
        {"flow", false, Kind::text}, {"security", false, Kind::text}, {"serverName", true, Kind::text},
        {"publicKey", true, Kind::text}, {"shortId", false, Kind::text}, {"fingerprint", true, Kind::text},
        {"dns", false, Kind::texts}}},
      {"LeaseResponse",
       {{"lease", true, Kind::record, "Lease"}, {"vless", false, Kind::record, "VlessSettings"}}},
      {"SignInStartResponse",
       {{"next", true, Kind::text}, {"newAccount", false, Kind::boolean}, {"reset", false, Kind::boolean},
        {"expiresInSeconds", false, Kind::integer}}},
      {"CodeSignInResponse",
       {{"user", true, Kind::record, "User"}, {"token", true, Kind::text}, {"newAccount", false, Kind::boolean}}},
      {"LoginResponse", {{"user", true, Kind::record, "User"}, {"token", true, Kind::text}}},
      {"BrowserSignIn",
       {{"requestId", true, Kind::text}, {"pollToken", true, Kind::text}, {"code", true, Kind::text},
        {"url", true, Kind::url}, {"expiresAt", true, Kind::date}, {"intervalSeconds", true, Kind::integer}}},
      {"BrowserPollResponse",
       {{"status", false, Kind::text}, {"user", false, Kind::record, "User"}, {"token", false, Kind::text}}},
      {"UserResponse", {{"user", true, Kind::record, "User"}}},
      {"Challenge",
       {{"challengeId", true, Kind::text}, {"nonce", true, Kind::text}, {"expiresAt", false, Kind::date}}},
      {"DeviceResponse",
       {{"device", true, Kind::record, "Device"}, {"replacedDeviceId", false, Kind::text}}},
      {"NetworkInfo",
       {{"ip", true, Kind::text}, {"country", false, Kind::text}, {"lat", false, Kind::number},
        {"lon", false, Kind::number}}},
  };
  return s;
}

// Decodes and re-encodes; throws DecodeError.
using RoundTrip = std::function<std::string(const Json&)>;

// Hides the record type behind one std::function signature, so fixtures of different records can
// share a vector and a single test loop.
template <class R>
RoundTrip roundTrip() {
  // Decodes under the rules of R, then writes the result back. A DecodeError passes straight
  // through to the caller, which reads it as the verdict.
  return [](const Json& j) { return encodeJson(decodeRecord<R>(j)); };
}

// Pairs a complete document with the coder for it. The record string must be a key of schemas()
// and must name the same type that trip was built for, or the table and the decoder would be
// judging different records.
struct Fixture {
  const char* name;
  const char* record;
  Json doc;
  RoundTrip trip;
};

// Reads the data files afresh on each call, so a test gets its own copies. The sign-in file holds
// several answers, one under each top-level key; the account and lease files are each a whole
// answer.
std::vector<Fixture> fixtures() {
  Json signin = Json::parse(readFile(sourcePath("TivaneKit/tests/data/signin_full.json")));
  return {
      {"account", "Account", Json::parse(readFile(sourcePath("TivaneKit/tests/data/account_full.json"))),
       roundTrip<Account>()},
      {"lease", "LeaseResponse", Json::parse(readFile(sourcePath("TivaneKit/tests/data/lease_full.json"))),
       roundTrip<LeaseResponse>()},
      {"start", "SignInStartResponse", signin["start"], roundTrip<SignInStartResponse>()},
      {"code", "CodeSignInResponse", signin["code"], roundTrip<CodeSignInResponse>()},
      {"login", "LoginResponse", signin["login"], roundTrip<LoginResponse>()},
      {"browser", "BrowserSignIn", signin["browser"], roundTrip<BrowserSignIn>()},
      {"poll", "BrowserPollResponse", signin["poll"], roundTrip<BrowserPollResponse>()},
      {"user", "UserResponse", signin["user"], roundTrip<UserResponse>()},
      {"challenge", "Challenge", signin["challenge"], roundTrip<Challenge>()},
      {"device", "DeviceResponse", signin["device"], roundTrip<DeviceResponse>()},
      {"network", "NetworkInfo", signin["network"], roundTrip<NetworkInfo>()},
  };
}

// Values of other types than the field's, and values of its type that are
// still wrong (a fraction for an integer, a day for a date).
std::vector<Json> wrongValues(Kind k) {
  // Null is left out of these lists because its verdict depends on whether the field is required;
  // collect tries it separately.
  switch (k) {
    case Kind::text: return {7, true, Json::array(), Json::object()};
    case Kind::integer:
      // The two long numbers lie just outside the signed 64-bit range: 2^63 is one above the
      // maximum and -2^63-1 is one below the minimum. They are parsed from text because neither
      // fits a signed 64-bit value. A decoder that wrapped or rounded them would wrongly accept
      // them.
      return {"7", 1.5, true, Json::parse("9223372036854775808"), Json::parse("-9223372036854775809"), Json::array()};
    case Kind::boolean: return {"true", 1, Json::object()};
    case Kind::number: return {"1.5", false, Json::array()};
    // The first and third values are Unix seconds as a number and as digits in a string, the
    // second lacks a time of day, and the fourth has a space where ISO 8601 puts a T.
    case Kind::date: return {1772366400, "2026-03-01", "1772366400", "2026-03-01 12:00:00Z", Json::object()};
    case Kind::url: return {5, "not a url", ""};
    // The last two are lists as they should be, but with a bad element, so the decoder has to
    // check the elements and not just the container.
    case Kind::texts: return {"a", Json::object(), Json::parse("[1]"), Json::parse("[null]")};
    case Kind::record: return {"x", Json::array(), 3};
    case Kind::records: return {Json::object(), "x", Json::parse("[1]"), Json::parse("[null]")};
  }
  // Each enumerator returns above, so this is reached only by a value outside the enumeration.
  return {};
}

// A whole document with one thing changed, plus the expected verdict. absentAt is read only when
// checkAbsent is set and the document decoded.
struct Mutation {
  std::string description;
  Json doc;
  bool decodes;
  Json::json_pointer absentAt;  // for optional keys removed: must not be written
  bool checkAbsent = false;
};

// Walks the schema and the fixture together and appends the mutations to out. node is the unbroken
// value found in root at the path at; both stay untouched, since each mutation edits its own copy
// of root. A failure therefore points to one change. The key id of the account's user, for
// example, gives six documents: removed, null and four wrong values.
void collect(const Json& root, const Json& node, const Json::json_pointer& at, const std::string& record,
             std::vector<Mutation>& out) {
  for (const Field& f : schemas().at(record)) {
    // Without this check a missing key would make its removal a silent no-op, and the const
    // node[f.key] further down would have undefined behaviour. The failure is non-fatal, so the
    // remaining keys are still covered.
    if (!node.contains(f.key)) {
      ADD_FAILURE() << "fixture lacks " << (at / f.key).to_string() << ": every key must be present";
      continue;
    }
    auto here = at / f.key;
    // This key is optional to read but is written even when it was absent, because a missing value
    // decodes to true. The absence check would fail on it; a separate test below covers it.
    const bool hasPasswordDefault = record == "User" && std::string(f.key) == "hasPassword";
    for (const char* how : {"removed", "null"}) {
      Json doc = root;
      if (std::string(how) == "removed") {
        // At the top level the pointer is empty and doc[at] is the document itself, so the same
        // line serves each depth.
        doc[at].erase(f.key);
      } else {
        doc[here] = nullptr;
      }
      Mutation m{here.to_string() + " " + how, doc, !f.required, here, !f.required && !hasPasswordDefault};
      out.push_back(std::move(m));
    }
    // Expected to fail for optional keys too: being optional permits absence or null, not a
    // different type.
    for (const Json& v : wrongValues(f.kind)) {
      Json doc = root;
      doc[here] = v;
      out.push_back({here.to_string() + " = " + v.dump(), doc, false, Json::json_pointer(), false});
    }
    if (f.kind == Kind::record) collect(root, node[f.key], here, f.record, out);
    if (f.kind == Kind::records) {
      if (node[f.key].empty()) {
        ADD_FAILURE() << "fixture list " << here.to_string() << " is empty";
        continue;
      }
      // Only the first element is descended into, so that element has to carry each key of its
      // record. Later elements stay as they are.
      collect(root, node[f.key][0], here / 0, f.record, out);
    }
  }
}

TEST(JsonMutationTest, EveryKeyAtEveryDepth) {
  size_t total = 0;
  for (const auto& fx : fixtures()) {
    SCOPED_TRACE(fx.name);
    // If the fixture itself were refused, the mutations meant to be refused would appear to pass
    // for the wrong reason, so this stops the test instead of going on.
    ASSERT_NO_THROW(fx.trip(fx.doc)) << "the unbroken fixture decodes";
    std::vector<Mutation> mutations;
    collect(fx.doc, fx.doc, Json::json_pointer(), fx.record, mutations);
    total += mutations.size();
    for (const auto& m : mutations) {
      SCOPED_TRACE(m.description);
      std::string written;
      bool decoded = true;
      // Only DecodeError counts as a refusal. Any other exception leaves the loop and fails the
      // test, which holds the decoder to one error type.
      try {
        written = fx.trip(m.doc);
      } catch (const DecodeError&) {
        decoded = false;
      }
      EXPECT_EQ(decoded, m.decodes);
      if (decoded && m.checkAbsent) {
        Json back = Json::parse(written);
        // contains() is also true for a key that holds null, so writing null fails here just as
        // writing a value does.
        EXPECT_FALSE(back.contains(m.absentAt)) << "an absent optional key is left out, never null: " << written;
      }
    }
  }
  // Guards against a loop that passes because a table or fixture shrank and left little to check.
  EXPECT_GT(total, 500u);
}

TEST(JsonMutationTest, HasPasswordMissingOrNullReadsTrueAndIsWritten) {
  const std::string base = R"("id":"u","name":"n","email":"e","role":"r","status":"s")";
  // extra is pasted after the five required keys, which is why the non-empty ones begin with a
  // comma.
  struct Case {
    const char* extra;
    bool expected;
  } cases[] = {{"", true}, {R"(,"hasPassword":null)", true}, {R"(,"hasPassword":true)", true},
               {R"(,"hasPassword":false)", false}};
  for (const auto& c : cases) {
    User u = decodeJson<User>("{" + base + c.extra + "}");
    EXPECT_EQ(u.hasPassword, c.expected) << c.extra;
    EXPECT_EQ(Json::parse(encodeJson(u))["hasPassword"], c.expected) << "always written";
  }
}

// The path is written with dots and an index in brackets, not as the JSON pointer used above. A
// string that is not a time and a value that is not a string give different reasons.
TEST(JsonMutationTest, DecodeErrorNamesTheField) {
  Json doc = Json::parse(readFile(sourcePath("TivaneKit/tests/data/account_full.json")));
  doc["devices"][0]["lastSeenAt"] = "2026-03-01";
  try {
    decodeRecord<Account>(doc);
    FAIL() << "decoded";
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.path(), "devices[0].lastSeenAt");
    EXPECT_EQ(e.reason(), "Expected an ISO 8601 time");
  }
  doc["devices"][0]["lastSeenAt"] = 5;
  try {
    decodeRecord<Account>(doc);
    FAIL() << "decoded";
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.reason(), "expected a string") << "a number in a date field is a type mismatch";
  }
  // Text cut off in mid-document and a top-level array both surface as DecodeError, so broken JSON
  // and a wrong shape reach the caller in the same way.
  EXPECT_THROW(decodeJson<Account>(std::string_view("{\"user\":")), DecodeError);
  EXPECT_THROW(decodeJson<Account>(std::string_view("[]")), DecodeError);
}

// Sorted compact output equals Python's json.dumps(sort_keys=True,
// separators=(',', ':')) byte for byte, and round trips are equal.
TEST(JsonMutationTest, SortedOutputMatchesPython) {
  Json all = Json::object();
  std::string ours;
  for (const auto& fx : fixtures()) {
    std::string written = fx.trip(fx.doc);
    EXPECT_EQ(fx.trip(Json::parse(written)), written) << fx.name << ": a second round trip changes nothing";
    // One document to a line, in fixture order. The input for Python is built by the same walk, so
    // the lines pair up; dump() without an indent puts no line break inside a document.
    ours += written + "\n";
    all[fx.name] = fx.doc;
  }
  // The fixtures carry no keys the records ignore, so Python's canonical form
  // of the fixture is what we must write.
  std::string input;
  for (const auto& fx : fixtures()) input += fx.doc.dump() + "\n";
  std::string python = runPython(
      "import json, sys\n"
      "for line in sys.stdin:\n"
      "    sys.stdout.write(json.dumps(json.loads(line), sort_keys=True, separators=(',', ':')) + '\\n')\n",
      input);
  EXPECT_EQ(ours, python);
}

TEST(JsonMutationTest, RecordsRoundTripEqual) {
  auto account = decodeJson<Account>(readFile(sourcePath("TivaneKit/tests/data/account_full.json")));
  EXPECT_EQ(decodeJson<Account>(encodeJson(account)), account);
  auto lease = decodeJson<LeaseResponse>(readFile(sourcePath("TivaneKit/tests/data/lease_full.json")));
  EXPECT_EQ(decodeJson<LeaseResponse>(encodeJson(lease)), lease);
  // The settings store's plain coder writes dates as seconds since 2001.
  std::string plain = encodeJson(account, DateForm::referenceSeconds);
  // The reader must be given the form the text was written in, since a date here is a bare number
  // and no longer an ISO 8601 string.
  EXPECT_EQ(decodeJson<Account>(plain, DateForm::referenceSeconds), account);
  // The fixture's cycle end is 1775001600 in Unix seconds. The start of 2001 UTC is 978307200 on
  // that scale, so the stored number is 796694400.
  EXPECT_EQ(Json::parse(plain)["subscription"]["cycleEnd"].get<double>(), 1775001600.0 - Date::kReferenceOffset);
}

}  // namespace
}  // namespace tivane::kit
