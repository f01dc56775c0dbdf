// Telemetry batches and feedback posted to tools/service-standin, which
// checks their shape in Python on its own and answers as a test asks.

#include <gtest/gtest.h>

#include <chrono>

#include "TivaneKit/api_routes.h"
#include "testutil/python.h"
#include "testutil/standin.h"

namespace tivane::kit {
namespace {

// Gives every request the one endpoint it was built with. failed() is ignored, so select() returns
// the same address again after an error and a retry cannot wander off to another server.
struct Fixed : EndpointSelection {
  explicit Fixed(std::string e) : endpoint(std::move(e)) {}
  std::string select() override { return endpoint; }
  void failed(const std::string&) override {}
  std::string endpoint;
};

struct Service {
  explicit Service(const testing::StandIn& standin)
      : session(HttpSessionOptions{12, 12, standin.caFile()}),
        endpoints(standin.url("/v1")),
        api("https://service.invalid/v1", session, endpoints),
        routes(api, [] { return Date{1767225600}; }) {}
  HttpSession session;
  Fixed endpoints;
  ApiExchange api;
  ApiRoutes routes;
};

// What the app model's sender does with one batch.
ReliabilityAnswer post(ApiRoutes& routes, const ReliabilityBatch& batch) {
  try {
    routes.sendReliability("session-token", batch);
    return ReliabilityAnswer::accepted;
  } catch (const std::exception& e) {
    // sendReliability reports trouble by throwing, so any exception is first turned into a
    // TivaneError and then sorted into an answer; a plain return is what counts as accepted.
    return reliabilityAnswer(TivaneError::from(e));
  }
}

std::string received(const testing::StandIn& standin, const std::string& program) {
  return testing::runPython(
      "import json,ssl,urllib.request\n"
      "ctx=ssl.create_default_context(cafile='" +
          standin.caFile() +
          "')\n"
          "r=json.load(urllib.request.urlopen('" +
          standin.url("/stand-in/received") + "',context=ctx))\n" + program,
      "");
}

TEST(TelemetryStandIn, BatchesSettleByTheServiceAnswer) {
  testing::StandIn standin({});
  ASSERT_TRUE(standin.running());
  Service service(standin);
  MemoryDefaults store;
  // The recorder's clock lambda holds this variable by reference, so adding to it below moves the
  // recorder's time with no real waiting.
  double now = 1767225600 + 3600;
  ReliabilityRecorder rec(
      store, [&] { return Date{now}; }, [] { return std::string("1.4.0"); });
  std::string nextId;
  rec.newBatchId = [&] { return nextId; };

  struct Step {
    std::string id;
    ReliabilityAnswer want;
    bool stillPending;
  };
  // Each made-up id is padded to 36 characters, the length of a UUID's text: 5 + 31, 7 + 29 and 8
  // + 28.
  const Step steps[] = {
      {"down-" + std::string(31, 'x'), ReliabilityAnswer::failed, true},
      {"refuse-" + std::string(29, 'x'), ReliabilityAnswer::refused, false},
      {"bare400-" + std::string(28, 'x'), ReliabilityAnswer::refused, false},
      {randomUuid(), ReliabilityAnswer::accepted, false},
  };
  std::string acceptedId;
  for (const auto& s : steps) {
    rec.attemptStarted(ReliabilityOrigin::user);
    now += 2;
    rec.connected("sg", "sg-1");
    now += 150;
    rec.userDisconnected();
    // Has to be set before batchDue, as the newBatchId hook reads it by reference when it is
    // called.
    nextId = s.id;
    now += 3600;
    auto batch = rec.batchDue("macos");
    ASSERT_TRUE(batch) << s.id;
    EXPECT_EQ(post(service.routes, *batch), s.want) << s.id;
    // Passes on the wanted answer, not the one post() gave, so the pending check below tests the
    // recorder alone even if the service answered otherwise.
    rec.answered(batch->batch, s.want);
    EXPECT_EQ(rec.stored().pending.has_value(), s.stillPending) << s.id;
    // A failed batch must be offered again under the same id an hour later. It is then settled as
    // refused, or it would still be pending when the next step asks for its own batch.
    if (s.want == ReliabilityAnswer::failed) {
      now += 3600;
      auto again = rec.batchDue("macos");
      ASSERT_TRUE(again);
      EXPECT_EQ(again->batch, s.id);
      rec.answered(again->batch, ReliabilityAnswer::refused);
    }
    if (s.want == ReliabilityAnswer::accepted) acceptedId = s.id;
  }
  // Of the four batches only the accepted one is on record. Its user count is 1, not 4, so the
  // attempts of the settled steps did not leak into it.
  EXPECT_EQ(
      received(standin,
               "b=r['reliability']\nprint(len(b), b[0]['batch'], b[0]['entries'][0]['first'], "
               "b[0]['entries'][0]['successes'])\n"),
      "1 " + acceptedId + " True {'auto': 0, 'user': 1}\n");

  // A batch the service cannot read is a refusal too.
  ReliabilityBatch broken{randomUuid(), "macos", {}};
  EXPECT_EQ(post(service.routes, broken), ReliabilityAnswer::refused);
}

TEST(TelemetryStandIn, FeedbackCarriesItsSupportReport) {
  testing::StandIn standin({});
  ASSERT_TRUE(standin.running());
  Service service(standin);
  SupportReport report(Date{1767225600}, "1.4.0", "812");
  report.network = SupportReport::Network{NetworkKind::wifi, true, std::nullopt};
  FeedbackReport fb(FeedbackReport::normalisedMessage("Halo,\r\nkoneksi putus \xf0\x9f\x98\x80 "),
                    "macos", std::string("1.4.0"),
                    FeedbackReport::systemText({14, 5, 0}, FeedbackReport::kArchitecture), "id",
                    std::string("connected"), std::string("Jakarta"), true, false, report);
  service.routes.sendFeedback("session-token", fb);
  // Normalising turns \r\n into \n and drops the trailing space but keeps the emoji. repr() prints
  // the line break as a backslash and n, hence the doubled backslash in the expected text. Version
  // {14, 5, 0} reads 14.5, without its zero.
  EXPECT_EQ(
      received(
          standin,
          "f=r['feedback'][0]\nprint(repr(f['message']), f['system'], f['report']['network'])\n"),
      "'Halo,\\nkoneksi putus \xf0\x9f\x98\x80' macOS 14.5 \xc2\xb7 arm64 {'online': True, 'type': "
      "'wifi'}\n");

  FeedbackReport tooLong(std::string(2001, 'a'), "macos", std::nullopt, std::nullopt, "",
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt, report);
  try {
    service.routes.sendFeedback("session-token", tooLong);
    ADD_FAILURE();
  } catch (const TivaneError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.code(), "VALIDATION_ERROR");
  }
}

}  // namespace
}  // namespace tivane::kit
