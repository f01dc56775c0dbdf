#include "proxy/blackhole/blackhole.h"

#include <random>
#include <thread>

#include "common/base/random_seed.h"
#include "common/buf/copy.h"
#include "common/buf/multi_buffer.h"
#include "common/buf/writer.h"
#include "common/errors/errors.h"
#include "common/session/session.h"
#include "common/signal/activity_timer.h"
#include "common/task/owned.h"
#include "transport/link.h"

namespace korrin::proxy::blackhole {

namespace buf = common::buf;
namespace errors = common::errors;
namespace session = common::session;

namespace {

constexpr const char kHTTPResponse[] =
    "HTTP/1.1 403 Forbidden\r\n"
    "Cache-Control: max-age=3600, public\r\n"
    "Connection: close\r\n"
    "Content-Length: 0\r\n"
    "\r\n";
constexpr std::chrono::seconds kAnswerPause{1};

const bool kRegistered = common::RegisterCreator<Config>(
    [](const Context&, const Config& c) { return Handler::New(c); });

// Waits d on clk unless stop is raised first.
void Pause(common::clock::Clock& clk, common::clock::Duration d, common::signal::Waitable& stop) {
  auto elapsed = common::signal::done::New();
  auto t = clk.AfterFunc(d, [elapsed] { elapsed->Close(); });
  common::signal::Select({elapsed.get(), &stop});
  t->Stop();
}

}  // namespace

Result<std::shared_ptr<Handler>> Handler::New(const Config& config) {
  auto h = std::make_shared<Handler>();
  const std::string& type = config.response().type();
  if (!config.has_response() || type.empty() || type == "none") {
    // no answer
  } else if (type == "http") {
    h->response_.assign(kHTTPResponse, kHTTPResponse + sizeof kHTTPResponse - 1);
  } else if (type == "custom") {
    const std::string& d = config.response().custom_response_data();
    h->response_.assign(d.begin(), d.end());
  } else {
    return error(errors::New("unknown blackhole response: ", type));
  }
  return h;
}

error Handler::Close() {
  closed_.Close();
  return nullptr;
}

error Handler::Process(const Context& ctx, transport::Link link, transport::internet::Dialer&) {
  auto outs = session::OutboundsFromContext(ctx);
  auto ob = outs.back();
  ob->Name = "blackhole";
  if (!response_.empty()) {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, response_);
    (void)link.Writer->WriteMultiBuffer(std::move(mb));
    Pause(*clock_, kAnswerPause, closed_);
  }
  if (ob->Target.Network == common::net::UDP) {
    auto [child, cancel] = common::context::WithCancel(ctx);
    thread_local std::minstd_rand rng{::korrin::common::RandomSeed()};
    const std::chrono::seconds idle(30 + std::uniform_int_distribution<int>(0, 60)(rng));
    auto timer = common::signal::CancelAfterInactivity(ctx, cancel, idle, *clock_);
    auto reader = link.Reader;
    common::task::Owned drain([reader, timer] {
      (void)buf::Copy(*reader, *buf::DiscardWriter(), {buf::UpdateActivity(*timer)});
    });
    common::signal::Select({&child.Done(), &closed_});
    timer->SetTimeout(common::clock::Duration::zero());
    transport::InterruptEnd(link.Reader.get());
    drain.join();
    cancel();
  } else {
    transport::InterruptEnd(link.Reader.get());
  }
  transport::InterruptEnd(link.Writer.get());
  return nullptr;
}

void LinkConfig() { (void)kRegistered; }

}  // namespace korrin::proxy::blackhole
