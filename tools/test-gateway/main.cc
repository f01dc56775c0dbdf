// test-gateway: a VLESS gateway over REALITY or TLS for tests and the demo. See
// README.md for the command line, the settings file and the report lines.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "app/all.h"
#include "app/proxyman/inbound/inbound.h"
#include "common/net/address.h"
#include "common/task/pool.h"
#include "core/core.h"
#include "encryption_server.h"
#include "features/inbound/inbound.h"
#include "platform/limits/open_files.h"
#include "platform/sync/mutex.h"
#include "proxy/vless/inbound/inbound.h"
#include "reverse_portal.h"
#include "settings.h"

namespace {

namespace gw = tivane::gateway;
namespace vin = korrin::proxy::vless::inbound;

// Goes to stderr because stdout carries the report lines when no stats file is named.
void Usage() {
  std::fprintf(stderr,
               "usage: test-gateway --config FILE [--port N] [--listen IP] [--stats FILE] [--stats-interval MS]\n"
               "       test-gateway --genkey\n");
}

// StatsLine puts the result between quotes without escaping it, so a new name here must hold no
// quote, backslash or control character.
const char* CommandName(korrin::common::protocol::RequestCommand c) {
  switch (c) {
    case korrin::common::protocol::RequestCommand::TCP: return "tcp";
    case korrin::common::protocol::RequestCommand::UDP: return "udp";
    case korrin::common::protocol::RequestCommand::Mux: return "mux";
    case korrin::common::protocol::RequestCommand::Rvs: return "reverse";
    default: return "other";
  }
}

// A JSON string as nlohmann's dump writes it; bytes that are not valid UTF-8
// become U+FFFD.
void AppendQuoted(std::string& out, const std::string& v) {
  // The indent of -1 gives compact output and a newline inside the value is escaped, so an odd
  // user name or target cannot split a report line in two.
  out += nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One connection's line, written by hand: the gateway reports every connection,
// and building a JSON object for each weighed on its connection rate. The
// keys are in nlohmann's order, so the text is what dump gave.
std::string StatsLine(const char* event, const vin::ConnStats& s) {
  // A new field belongs at its alphabetical place, as direct_copy stands before down_command. The
  // counters are atomics loaded one after another, so the line of a connection still running can
  // mix values from slightly different moments.
  std::string out = "{\"command\":\"";
  out += CommandName(s.command);
  out += "\",\"direct_copy\":";
  out += s.directCopy.load() ? "true" : "false";
  out += ",\"down_command\":" + std::to_string(s.downCommand.load());
  out += ",\"down_encrypted\":" + std::to_string(s.downEncrypted.load());
  out += ",\"down_raw\":" + std::to_string(s.downRaw.load());
  out += ",\"down_spliced\":" + std::to_string(s.downSpliced.load());
  out += ",\"event\":\"";
  out += event;
  out += "\",\"id\":" + std::to_string(s.id);
  out += ",\"target\":";
  AppendQuoted(out, s.target.String());
  out += ",\"up_command\":" + std::to_string(s.upCommand.load());
  out += ",\"up_decrypted\":" + std::to_string(s.upDecrypted.load());
  out += ",\"up_raw\":" + std::to_string(s.upRaw.load());
  out += ",\"user\":";
  AppendQuoted(out, s.user);
  out += ",\"vision\":";
  out += s.vision ? "true" : "false";
  out += '}';
  return out;
}

// One JSON object per line, each written whole and flushed.
class Reporter {
 public:
  // An empty path leaves file_ closed, which is what makes Text write to stdout. Append mode keeps
  // the lines of earlier runs.
  explicit Reporter(const std::string& path) {
    if (!path.empty()) file_.open(path, std::ios::app);
  }
  bool ok() const {
    tivane::platform::sync::MutexLock lock(mu_);
    return !file_.is_open() || file_.good();
  }
  void Line(const nlohmann::json& j) { Text(j.dump()); }
  // Both the main loop and the observer given to the VLESS handler end up here; holding mu_
  // through the flush keeps their lines from mixing.
  void Text(const std::string& text) {
    tivane::platform::sync::MutexLock lock(mu_);
    std::ostream& o = file_.is_open() ? static_cast<std::ostream&>(file_) : std::cout;
    o << text << '\n';
    o.flush();
  }

 private:
  mutable tivane::platform::sync::Mutex mu_;
  std::ofstream file_ GUARDED_BY(mu_);
};

// The handler does nothing but set this flag, since very little is allowed inside a signal
// handler; main polls it and does the shutdown itself.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

}  // namespace

// Runs in fixed phases: read the command line, load the settings, build the core, attach the
// hooks, start, then report until a signal sets g_stop. It returns 2 for a bad command line, 1
// when a later setup step fails, and 0 after --genkey or a stop by signal.
int main(int argc, char** argv) {
  // Two sockets per flow (client and origin): far past a soft limit of 1024.
  const auto files = tivane::platform::limits::RaiseOpenFilesLimit();
  // A failure here is only a warning; the gateway goes on with the limit it has.
  if (files.error != 0)
    std::fprintf(stderr, "test-gateway: cannot raise the open-files limit: %s\n",
                 std::strerror(files.error));
  std::string config, statsPath, listen;
  // -1 means the option was not given, so the settings file's value stands. Zero cannot play that
  // part for the interval, where it is a valid choice that turns the "open" lines off.
  long port = -1, interval = -1;
  bool genkey = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it. With nothing left it returns false, so a
    // trailing "--config" matches no branch below and ends in the usage text.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--genkey") {
      genkey = true;
    } else if (a == "--config" && value(config)) {
    } else if (a == "--stats" && value(statsPath)) {
    } else if (a == "--listen" && value(listen)) {
    } else if (a == "--port" && value(v)) {
      port = std::strtol(v.c_str(), nullptr, 10);
      // strtol gives 0 for text without digits, so "--port abc" is refused by this range check
      // too.
      if (port < 1 || port > 65535) {
        std::fprintf(stderr, "test-gateway: --port must be 1 to 65535\n");
        return 2;
      }
    } else if (a == "--stats-interval" && value(v)) {
      interval = std::strtol(v.c_str(), nullptr, 10);
      if (interval < 0) {
        std::fprintf(stderr, "test-gateway: --stats-interval must not be negative\n");
        return 2;
      }
    } else {
      Usage();
      return 2;
    }
  }
  // Handled before the check for --config, since making a key pair needs no settings. The private
  // key is printed in the form that "reality.private_key" accepts.
  if (genkey) {
    auto priv = gw::NewPrivateKey();
    auto pub = gw::PublicKey(priv);
    std::printf("private_key=%s\npublic_key=%s\n", gw::Base64URL(priv.data(), 32).c_str(),
                gw::Base64URL(pub.data(), 32).c_str());
    return 0;
  }
  if (config.empty()) {
    Usage();
    return 2;
  }
  std::string text, err;
  if (!gw::ReadFile(config, text)) {
    std::fprintf(stderr, "test-gateway: cannot read %s\n", config.c_str());
    return 1;
  }
  gw::Settings s;
  if (!gw::ParseSettings(text, s, err)) {
    std::fprintf(stderr, "test-gateway: %s\n", err.c_str());
    return 1;
  }
  // Command-line values are applied after parsing, so they win over the file.
  if (port > 0) s.port = static_cast<std::uint16_t>(port);
  if (!listen.empty()) s.listen = listen;
  if (!statsPath.empty()) s.stats = statsPath;
  if (interval >= 0) s.statsIntervalMs = static_cast<std::uint32_t>(interval);

  // A stand-in must never be what bounds a benchmark: each flow's VLESS half
  // and direct half run on two workers, with a pipe per direction between
  // them. At the core's default of 4 KiB a side would wait for the other at
  // every read; at 1 MiB it runs ahead. The environment still decides when it
  // names a size.
  korrin::common::task::SpreadFlows(true);
  // Two spellings of the variable are respected: getenv looks for the dotted one, and the last
  // argument 0 keeps setenv from replacing an upper-case one already set.
  if (getenv("korrin.ray.buffer.size") == nullptr) setenv("KORRIN_RAY_BUFFER_SIZE", "1", 0);
  korrin::app::LinkAll();
  korrin::proxy::vless::inbound::LinkConfig();
  // The same runtime as the engine's: every task of the core is a fiber.
  korrin::common::task::ProgramRuntime tasks;
  // Declared after the task runtime, so on every return the instance is destroyed first, while the
  // runtime still exists.
  auto inst = korrin::core::Instance::NewWithContext(korrin::Context(), gw::BuildCoreConfig(s));
  if (!inst.ok()) {
    std::fprintf(stderr, "test-gateway: %s\n", inst.err()->Error().c_str());
    return 1;
  }
  auto im = (*inst)->GetFeature<korrin::features::inbound::Manager>();
  std::shared_ptr<korrin::app::proxyman::inbound::AlwaysOnInboundHandler> handler;
  if (im) {
    // The tag must match the one BuildCoreConfig gives its inbound. A failed lookup or cast leaves
    // a null pointer, and the single check on vless below catches them all.
    auto h = im->GetHandler(korrin::Context(), "gateway-in");
    if (h.ok()) handler = std::dynamic_pointer_cast<korrin::app::proxyman::inbound::AlwaysOnInboundHandler>(*h);
  }
  auto vless = handler ? std::dynamic_pointer_cast<vin::Handler>(handler->GetInbound()) : nullptr;
  if (!vless) {
    std::fprintf(stderr, "test-gateway: no VLESS inbound in the core\n");
    return 1;
  }
  Reporter report(s.stats);
  if (!report.ok()) {
    std::fprintf(stderr, "test-gateway: cannot open %s\n", s.stats.c_str());
    return 1;
  }
  // This hook and the two below are set before Start, so that the first connection already meets
  // them.
  vless->SetObserver([&report](const vin::ConnStats& st) { report.Text(StatsLine("conn", st)); });
  std::unique_ptr<gw::EncryptionServer> encryption;
  std::string encryptionText;  // what the client's account takes
  if (!s.encryptionKeys.empty()) {
    encryption = std::make_unique<gw::EncryptionServer>();
    if (korrin::error e = encryption->Init(s.encryptionKeys, s.encryptionXorMode, s.encryptionTicketSeconds,
                                           s.encryptionPadding)) {
      std::fprintf(stderr, "test-gateway: encryption: %s\n", e->Error().c_str());
      return 1;
    }
    // Public keys are joined with dots in the order of the configured keys, so two keys give
    // "A.B". The ready line hands this text to whoever sets up the client.
    for (const auto& k : encryption->PublicKeys) {
      if (!encryptionText.empty()) encryptionText += '.';
      encryptionText += gw::Base64URL(k.data(), k.size());
    }
    // The callback holds a plain pointer; encryption keeps ownership and has to outlive the
    // running core. The portal's callback below works the same way.
    auto* srv = encryption.get();
    vless->SetConnWrapper(
        [srv](std::shared_ptr<korrin::common::net::Conn> c) -> korrin::Result<std::shared_ptr<korrin::common::net::Conn>> {
          auto cc = srv->Handshake(std::move(c));
          if (!cc.ok()) return cc.err();
          return std::shared_ptr<korrin::common::net::Conn>(*cc);
        });
  }
  std::unique_ptr<gw::ReversePortal> portal;
  if (!s.reverseListen.empty()) {
    const auto split = [](const std::string& hp) {
      const auto colon = hp.rfind(':');
      return std::make_pair(hp.substr(0, colon), static_cast<std::uint16_t>(std::stoi(hp.substr(colon + 1))));
    };
    auto [toHost, toPort] = split(s.reverseTo);
    namespace knet = korrin::common::net;
    portal = std::make_unique<gw::ReversePortal>(
        knet::Destination{knet::ParseAddress(toHost), knet::Port(toPort), knet::TCP});
    auto* p = portal.get();
    vless->SetReverse([p](const korrin::Context& c) { return p->Serve(c); });
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Without this, writing to a socket whose peer has gone could kill the process instead of
  // returning an error.
  signal(SIGPIPE, SIG_IGN);

  if (korrin::error e = (*inst)->Start()) {
    std::fprintf(stderr, "test-gateway: %s\n", e->Error().c_str());
    (void)(*inst)->Close();
    return 1;
  }
  if (portal) {
    const auto colon = s.reverseListen.rfind(':');
    std::string why;
    if (!portal->Listen(s.reverseListen.substr(0, colon),
                        static_cast<std::uint16_t>(std::stoi(s.reverseListen.substr(colon + 1))), why)) {
      std::fprintf(stderr, "test-gateway: %s\n", why.c_str());
      (void)(*inst)->Close();
      return 1;
    }
  }
  // The same test BuildCoreConfig uses to choose the security layer. Under TLS the public key has
  // no meaning, so the ready line leaves it empty.
  const bool tls = !s.tlsCertificatePem.empty();
  auto pub = gw::PublicKey(s.privateKey);
  // Written only after the core has started and the portal, if there is one, is listening, so a
  // test can wait for this line before it connects.
  report.Line({{"event", "ready"},
               {"listen", s.listen},
               {"port", s.port},
               {"security", tls ? "tls" : "reality"},
               {"public_key", tls ? std::string() : gw::Base64URL(pub.data(), 32)},
               {"server_names", s.serverNames},
               {"short_ids", s.shortIds},
               {"encryption", encryptionText}});

  vin::Rejections last;
  std::size_t lastLive = 0;
  // Writes a line only when one of the three values has changed since the last one written, unless
  // always is set.
  auto reportRejections = [&](bool always) {
    auto r = vless->Rejected();
    if (always || r.user != last.user || r.command != last.command || r.other != last.other) {
      report.Line({{"event", "rejected"}, {"user", r.user}, {"command", r.command}, {"other", r.other}});
      last = r;
    }
  };
  // With an interval of 0 the loop still ticks every 100 ms for rejections and the portal; only
  // the "open" lines stay off.
  const auto tick = std::chrono::milliseconds(s.statsIntervalMs > 0 ? s.statsIntervalMs : 100);
  auto next = std::chrono::steady_clock::now() + tick;
  while (!g_stop) {
    // The short sleep bounds how long a stop request waits, however long the reporting interval
    // is.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() < next) continue;
    // Stepping from the planned time, not from now, avoids drift. With a 100 ms tick, a stall
    // until 350 ms is made up by reports at about 350, 370 and 390 ms, and the next falls due at
    // 400.
    next += tick;
    reportRejections(false);
    if (portal) {
      const std::size_t live = portal->Live();
      if (live != lastLive) report.Line({{"event", "reverse"}, {"live", live}});
      lastLive = live;
    }
    if (s.statsIntervalMs > 0) {
      for (const auto& st : vless->Open()) report.Text(StatsLine("open", *st));
    }
  }
  (void)(*inst)->Close();
  // The core is closed before this because its reverse callback reaches the portal through a plain
  // pointer. The reset joins the portal's threads.
  portal.reset();
  // Forced, so that the final values are in the report even when nothing was rejected.
  reportRejections(true);
  report.Line({{"event", "stopped"}});
  return 0;
}
