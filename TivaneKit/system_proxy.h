#pragma once

// Whether the system's proxy settings send the browser around the tunnel,
// which local program listens on that proxy's port, and the warning text.
// The settings arrive as the system's proxy dictionary (HTTPEnable,
// HTTPProxy, HTTPPort, ...); on Linux that dictionary is made from GNOME's
// proxy settings or the *_proxy environment variables (SystemProxySource).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "TivaneKit/date.h"

namespace tivane::kit {

// A value of the system's proxy dictionary: a number (flags and ports), a
// text, or anything else (lists and the like, which are ignored).
using ProxyValue = std::variant<std::monostate, double, std::string>;
using ProxyDictionary = std::map<std::string, ProxyValue>;

struct SystemProxySettings {
  struct Proxy {
    std::string host;
    int64_t port = 0;
    friend bool operator==(const Proxy&, const Proxy&) = default;
  };

  std::optional<Proxy> http;
  std::optional<Proxy> https;
  std::optional<Proxy> socks;
  std::optional<std::string> autoConfigURL;
  bool autoDiscovery = false;

  SystemProxySettings() = default;
  SystemProxySettings(std::optional<Proxy> http, std::optional<Proxy> https,
                      std::optional<Proxy> socks, std::optional<std::string> autoConfigURL,
                      bool autoDiscovery);
  explicit SystemProxySettings(const ProxyDictionary& dictionary);

  // This machine's settings; none when they cannot be read.
  static std::optional<SystemProxySettings> current();
  friend bool operator==(const SystemProxySettings&, const SystemProxySettings&) = default;
};

struct ProxyBypass {
  std::optional<std::string> app;
  friend bool operator==(const ProxyBypass&, const ProxyBypass&) = default;
};

struct SystemProxy {
  static const std::map<std::string, std::string>& knownApps();
  static bool isLoopback(std::string_view host);
  static bool skipsTivane(const SystemProxySettings& settings);
  static std::optional<int64_t> localPort(const SystemProxySettings& settings);
  // The executable's file name of a process listening on that TCP port.
  static std::optional<std::string> listeningProcessName(int64_t port);
  static std::optional<std::string> knownApp(std::string_view processName);
  static std::string note(const std::optional<std::string>& app);
};

// Caches the port scan for a minute: it walks every process's descriptors.
struct ProxyAppLookup {
  static constexpr double kCacheSeconds = 60;
  struct Last {
    int64_t port = 0;
    std::optional<std::string> app;
    Date at;
  };

  std::function<std::optional<std::string>(int64_t)> scan;
  std::optional<Last> last;

  explicit ProxyAppLookup(
      std::function<std::optional<std::string>(int64_t)> scan = SystemProxy::listeningProcessName)
      : scan(std::move(scan)) {}
  std::optional<std::string> app(int64_t port, Date now);
};

// The Linux sources of the proxy dictionary.
struct SystemProxySource {
  using Environment = std::map<std::string, std::string>;
  // From http_proxy, https_proxy and all_proxy (lower case before upper).
  static ProxyDictionary fromEnvironment(const Environment& env);
  // From the text of `gsettings list-recursively org.gnome.system.proxy`;
  // none when the mode is neither "manual" nor "auto".
  static std::optional<ProxyDictionary> fromGnome(std::string_view listing);
  // GNOME's settings when they name a mode, else the environment.
  static ProxyDictionary read(const Environment& env);
  static Environment processEnvironment();
};

}  // namespace tivane::kit
