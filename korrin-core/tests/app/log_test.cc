/*
 * Checks that the log feature hides addresses, sends records to the right log and refuses bad
 * settings. The mask tests call the parser and the masker directly, while the others build an
 * Instance from a Config. For those, the fixture registers a creator for the Event type that hands
 * out in-memory sinks by path, so records made through the global log functions end up in lists
 * the test can compare. That log state is shared by the whole process, so a stdout logger is put
 * back after each fixture test.
 */
#include "app/log/log.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/errors/errors.h"
#include "common/serial/typed_message.h"

namespace korrin::app::log {
namespace {

namespace clog = common::log;

TEST(LogMask, ParseMaskAddress) {
  struct Case {
    const char* text;
    // Leading bits left visible for IPv4 and IPv6; 0 hides the whole address.
    std::int64_t m4, m6;
  } ok[] = {{"", 0, 0},        {"full", 0, 0},   {"half", 16, 32}, {"quarter", 8, 16},
            {"/24+/64", 24, 64}, {"/16", 16, 0}, {"8+", 8, 0},      {"/32+/128+9", 32, 128}};
  // The text splits at "+": IPv4 first, then IPv6, each with an optional slash. A missing part
  // gives 0 and a third is ignored, so "8+" is 8 and 0, and "/32+/128+9" is 32 and 128.
  for (const auto& c : ok) {
    auto r = ParseMaskAddress(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->mask4, c.m4) << c.text;
    EXPECT_EQ(r->mask6, c.m6) << c.text;
  }
  // IPv4 is masked by whole octets, and 12 bits would end inside one.
  auto bad4 = ParseMaskAddress("/12");
  ASSERT_FALSE(bad4.ok());
  EXPECT_EQ(bad4.err()->Error(), "app/log: Log Mask: ipv4 mask must be divisible by 8 and between 0-32");
  auto nan = ParseMaskAddress("abc");
  ASSERT_FALSE(nan.ok());
  EXPECT_NE(nan.err()->Error().find("invalid syntax"), std::string::npos);
}

TEST(LogMask, MasksAddressesInText) {
  struct Case {
    MaskBits m;
    const char* in;
    const char* want;
  } cases[] = {
      {{16, 32}, "from 10.1.2.3 to 2001:db8:1:2::5", "from 10.1.*.* to 2001:db8::/32"},
      {{0, 0}, "a 192.168.0.1 b fe80::1 c", "a [Masked IPv4] b Masked IPv6 c"},
      {{24, 64}, "1.2.3.4:443", "1.2.3.*:443"},
      {{32, 128}, "1.2.3.4 2001:db8::1", "1.2.3.4 2001:db8::1"},
      // A time of day and a hardware address look like IPv6 but are not.
      {{8, 16}, "at 15:04:05 mac aa:bb:cc:dd:ee:ff", "at 15:04:05 mac aa:bb:cc:dd:ee:ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskAddresses(c.in, c.m), c.want) << c.in;
}

// Captures what reaches a log of one type.
struct Sink final : clog::Handler {
  std::mutex mu;
  std::vector<std::string> lines;
  void Handle(std::shared_ptr<const clog::Message> m) override {
    std::lock_guard lock(mu);
    // Stored as text on arrival, so the tests see the line exactly as a log would get it, after
    // masking.
    lines.push_back(m->String());
  }
};

class LogFeature : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegisterHandlerCreator(Event, [this](LogType, const HandlerCreatorOptions& o)
                                                -> Result<std::shared_ptr<clog::Handler>> {
      auto s = std::make_shared<Sink>();
      // A second creation for the same path replaces the sink, so a reopened log starts with an
      // empty list.
      sinks_[o.Path] = s;
      return std::shared_ptr<clog::Handler>(s);
    }), nullptr);
  }
  void TearDown() override {
    clog::RegisterHandler(clog::NewLogger(clog::CreateStdoutLogWriter()));
  }
  std::map<std::string, std::shared_ptr<Sink>> sinks_;
};

TEST_F(LogFeature, RoutesByKindAndLevel) {
  Config c;
  c.set_error_log_type(Event);
  c.set_error_log_path("error");
  c.set_error_log_level(clog::Warning);
  c.set_access_log_type(Event);
  c.set_access_log_path("access");
  c.set_mask_address("half");
  auto inst = Instance::New(Context(), c);
  ASSERT_TRUE(inst.ok()) << inst.err()->Error();
  EXPECT_EQ(clog::GetSeverity(), clog::Warning);

  // Info is less severe than the configured Warning, so this record must not show up in the error
  // sink below.
  common::errors::LogInfo(Context(), "not written");
  common::errors::LogError(Context(), "peer 10.1.2.3 failed");
  auto access = std::make_shared<clog::AccessMessage>();
  access->from = "10.0.0.9:1";
  access->to = "example.com:443";
  access->status = clog::kAccessAccepted;
  clog::Record(access);
  auto dns = std::make_shared<clog::DNSLog>();
  dns->domain = "example.com";
  clog::Record(dns);  // DNS records are off

  EXPECT_EQ(sinks_["error"]->lines, std::vector<std::string>{"[Error] tests/app: peer 10.1.*.* failed"});
  EXPECT_EQ(sinks_["access"]->lines,
            std::vector<std::string>{"from 10.0.*.*:1 accepted example.com:443"});

  ASSERT_EQ((*inst)->Close(), nullptr);
  common::errors::LogError(Context(), "after close");
  // Still the one line from before, so a closed instance passes nothing on.
  EXPECT_EQ(sinks_["error"]->lines.size(), 1u);
  ASSERT_EQ((*inst)->Start(), nullptr);  // comes back with new logs
  common::errors::LogError(Context(), "again");
  // Just the new line: Start ran the creator again and the map now holds a fresh sink.
  EXPECT_EQ(sinks_["error"]->lines, std::vector<std::string>{"[Error] tests/app: again"});
}

TEST_F(LogFeature, DnsRecordsNeedAnAccessLog) {
  Config c;
  c.set_error_log_type(None);
  c.set_access_log_type(None);
  c.set_enable_dns_log(true);
  auto inst = Instance::New(Context(), c);
  ASSERT_TRUE(inst.ok());
  clog::Record(std::make_shared<clog::DNSLog>());  // dropped without an access log
  // Neither log has the Event type, so the creator did not run and no sink exists.
  EXPECT_TRUE(sinks_.empty());
}

TEST_F(LogFeature, CreationErrors) {
  Config c;
  c.set_access_log_type(File);
  c.set_access_log_path("/nonexistent-dir/access.log");
  auto r = Instance::New(Context(), c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err()->Error().rfind("app/log: failed to initialize access logger > open ", 0), 0u)
      << r.err()->Error();

  // The access log is turned off again, or its open error would come up before the error log is
  // tried.
  c.set_access_log_type(None);
  // A number with no creator registered for it.
  c.set_error_log_type(static_cast<LogType>(7));
  auto unknown = Instance::New(Context(), c);
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.err()->Error().find("failed to initialize error logger > app/log: unable to create log handler for"),
            std::string::npos);

  c.set_mask_address("/12");
  EXPECT_FALSE(Instance::New(Context(), c).ok());
  EXPECT_EQ(RegisterHandlerCreator(Console, nullptr)->Error(), "app/log: nil HandlerCreator");
}

TEST_F(LogFeature, MadeThroughTheConfigRegistry) {
  Config c;
  c.set_error_log_type(Event);
  c.set_error_log_path("error");
  c.set_error_log_level(clog::Info);
  // The config takes the same way as a loaded one: packed with its type name, unpacked to a
  // message, then turned into an object by its registered type. The severity check shows that the
  // settings survived.
  auto tm = common::serial::ToTypedMessage(&c);
  auto msg = common::serial::GetInstance(*tm);
  ASSERT_TRUE(msg.ok());
  auto obj = common::CreateObject(Context(), **msg);
  ASSERT_TRUE(obj.ok()) << obj.err()->Error();
  ASSERT_NE(dynamic_cast<Instance*>(obj->get()), nullptr);
  EXPECT_EQ(clog::GetSeverity(), clog::Info);
}

}  // namespace
}  // namespace korrin::app::log
