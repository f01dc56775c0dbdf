#include "TivaneUI/sign_in_view.h"

#include <algorithm>

#include <QUrl>

#include "TivaneUI/kit/desktop_open.h"

namespace tivane::ui {
namespace {

// Scheme, lower-case host and port of an https URL; empty for anything else.
std::string httpsOrigin(const std::string& text) {
  if (text.empty() || std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
    return {};
  const QUrl u(QString::fromStdString(text), QUrl::StrictMode);
  if (!u.isValid() || u.isRelative() || u.scheme().toLower() != "https") return {};
  if (!u.userInfo().isEmpty() || u.host().isEmpty()) return {};
  return "https://" + u.host().toLower().toStdString() + ":" + std::to_string(u.port(443));
}

}  // namespace

std::vector<std::string> BrowserOpener::serviceOrigins(const kit::ServiceConfiguration& c) {
  QUrl u(QString::fromStdString(c.base));
  if (u.host().isEmpty()) return {};
  u.setScheme("https");
  if (u.port() == 80) u.setPort(-1);
  return {"https://" + u.host().toLower().toStdString() + ":" + std::to_string(u.port(443))};
}

bool BrowserOpener::allowed(const std::string& url, const std::vector<std::string>& origins) {
  const std::string o = httpsOrigin(url);
  if (o.empty()) return false;
  return std::any_of(origins.begin(), origins.end(), [&](const std::string& allowed) { return allowed == o; });
}

kit::SignInFlow::Opener BrowserOpener::make(std::vector<std::string> origins) {
  return [origins = std::move(origins)](const std::string& url) {
    return allowed(url, origins) && DesktopOpen::open(url);
  };
}

}  // namespace tivane::ui
