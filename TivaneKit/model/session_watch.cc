#include "TivaneKit/model/session_watch.h"

#include "TivaneKit/model/connection_status.h"

namespace tivane::kit {

namespace async = platform::async;

async::Task<void> SessionWatch::checkProxy(Life life, std::shared_ptr<async::CancelState> mine) {
  // The job owns what it reads; the lookup outlives it, as the pool is
  // joined before the model's other members go.
  std::function<std::optional<SystemProxySettings>()> read = proxy_.read;
  ProxyAppLookup* apps = &proxy_.apps;
  const Date now = model_.now();
  async::Offload<std::optional<ProxyBypass>> look =
      async::offload(*system_, [read, apps, now]() -> std::optional<ProxyBypass> {
        std::optional<SystemProxySettings> settings;
        try {
          if (read) settings = read();
        } catch (const std::exception&) {
        }
        if (!settings || !SystemProxy::skipsTivane(*settings)) return std::nullopt;
        if (auto port = SystemProxy::localPort(*settings))
          return ProxyBypass{apps->app(*port, now)};
        return ProxyBypass{std::nullopt};
      });
  std::optional<ProxyBypass> result = co_await look;
  if (life.expired() || mine->cancelled() || proxyWatch_ != mine) co_return;
  if (result != proxyBypass_) {
    proxyBypass_ = std::move(result);
    model_.announce();
  }
}

void SessionWatch::watchProxy() {
  if (proxyWatch_) proxyWatch_->cancel();
  proxyWatch_.reset();
  if (model_.connection().phase == ConnectionStatus::Phase::connected &&
      model_.platformName() == "macos" && proxy_.updates) {
    auto mine = std::make_shared<async::CancelState>();
    model_.track(mine);
    proxyWatch_ = mine;
    (void)async::spawn(model_.executor(), proxyLoop(this, model_.life(), mine), mine);
    return;
  }
  proxyBypass_.reset();
  model_.announce();
}

async::Task<void> SessionWatch::proxyLoop(SessionWatch* self, Life life,
                                          std::shared_ptr<async::CancelState> mine) {
  for (;;) {
    if (mine->cancelled() || life.expired() ||
        self->model_.connection().phase != ConnectionStatus::Phase::connected) {
      co_return;
    }
    async::Task<void> look = self->checkProxy(life, mine);
    co_await std::move(look);
    if (mine->cancelled() || life.expired()) co_return;
    const double pause =
        self->screenVisible ? self->proxy_.intervals.visible : self->proxy_.intervals.hidden;
    co_await async::sleep(pause);
  }
}

}  // namespace tivane::kit
