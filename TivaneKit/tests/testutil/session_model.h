#pragma once

// An app model on a given executor with a scripted tunnel, for the tests of
// the model's session behaviour: what it does while a connection is up.

#include <filesystem>
#include <memory>
#include <string>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/model/app_model.h"
#include "testutil/scripted_tunnel.h"
#include "testutil/test_dir.h"

namespace tivane::kit::testing {

class SessionModel {
 public:
  explicit SessionModel(async::Executor& loop, std::string base = "https://127.0.0.1:9/v1",
                        std::optional<std::string> ca = std::nullopt)
      : loop_(loop),
        dir_(freshTestDir("session-")),
        sink_(std::make_shared<MemoryDiagnosticsSink>()) {
    Diagnostics::setSink(sink_);
    defaults_ = std::make_unique<SettingsStore>(dir_ / "settings.json");
    session_ = std::make_unique<HttpSession>(HttpSessionOptions{12, 12, ca});
    APIClient::Options o;
    o.healthy = [](HttpSession&, const std::string&) { return true; };
    // Leases are moved onto the loop's clock; the loop stands still while
    // a request is out, so the pool's threads read a settled value.
    o.now = [&loop] { return Date{loop.now()}; };
    model_ = std::make_unique<AppModel>(
        AppModel::Collaborators{loop_, ServiceConfiguration{base, true}, store_, tunnel, "macos",
                                "Test Mac", std::nullopt, *session_, *defaults_, std::move(o)});
    model_->clock = [this] { return Date{loop_.now()}; };
    model_->retryJitter = [](double d) { return d; };
    model_->renewalJitter = RetryJitter::none();
    model_->updateChecks = false;
    model_->networkUpdates = false;
  }
  ~SessionModel() {
    model_.reset();
    // Tasks the model started end once they find it gone; let them, so
    // that no coroutine frame is left behind on the loop.
    if (auto* v = dynamic_cast<async::VirtualLoop*>(&loop_)) v->run();
    Diagnostics::setSink(nullptr);
    defaults_.reset();  // its writer may still be writing into the folder
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  AppModel& operator*() { return *model_; }
  AppModel* operator->() { return model_.get(); }
  SettingsStore& defaults() { return *defaults_; }
  MemoryStore& store() { return store_; }
  bool logged(const std::string& line) const {
    for (const auto& l : sink_->lines()) {
      if (l == line) return true;
    }
    return false;
  }

  // A status that is up on `location` through `server`.
  static ConnectionStatus connected(std::optional<std::string> location,
                                    std::optional<std::string> server = "gw-1") {
    ConnectionStatus c;
    c.phase = ConnectionStatus::Phase::connected;
    c.locationId = std::move(location);
    c.serverId = std::move(server);
    return c;
  }
  static Location location(std::string id, std::optional<LatencyProbe> probe = std::nullopt) {
    Location l;
    l.id = id;
    l.name = "Place " + id;
    l.country = "SG";
    l.protocols = {Gateway::stealthProtocol};
    l.available = true;
    l.probe = std::move(probe);
    return l;
  }
  static Account account(std::vector<Location> locations) {
    Account a;
    a.user.id = "u-ana";
    a.locations = std::move(locations);
    return a;
  }

  ScriptedTunnel tunnel;

 private:
  async::Executor& loop_;
  std::filesystem::path dir_;
  std::shared_ptr<MemoryDiagnosticsSink> sink_;
  MemoryStore store_;
  std::unique_ptr<SettingsStore> defaults_;
  std::unique_ptr<HttpSession> session_;
  std::unique_ptr<AppModel> model_;
};

}  // namespace tivane::kit::testing
