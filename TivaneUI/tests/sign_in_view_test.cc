#include <gtest/gtest.h>

#include "TivaneUI/kit/desktop_open.h"
#include "TivaneUI/sign_in_view.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

TEST(BrowserOpenerTest, OnlyHttpsPagesOnTheServiceOrigins) {
  kit::ServiceConfiguration c;
  c.base = "https://Service.Example:8443/v1";
  const auto origins = BrowserOpener::serviceOrigins(c);
  ASSERT_EQ(origins, std::vector<std::string>{"https://service.example:8443"});
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://service.example:8443/auth/browser?code=AB12", true},
      {"HTTPS://SERVICE.EXAMPLE:8443/x", true},
      {"https://service.example/x", false},      // another port is another origin
      {"http://service.example:8443/x", false},  // not https
      {"file:///etc/passwd", false},
      {"tivane://sign-in", false},
      {"javascript:alert(1)", false},
      {"https://service.example.evil:8443/x", false},
      {"https://evil.example:8443/x", false},
      {"https://user@service.example:8443/x", false},
      {"https://service.example:8443@evil.example/x", false},
      {"//service.example:8443/x", false},
      {"/auth/browser", false},
      {"https://service.example:8443/a b", false},
      {"https://service.example:8443/x\n", false},
      {"", false},
      {"-https://service.example:8443/", false},
  };
  for (const auto& t : cases) EXPECT_EQ(BrowserOpener::allowed(t.url, origins), t.allowed) << t.url;

  kit::ServiceConfiguration plain;
  plain.base = "https://203.0.113.10/v1";
  EXPECT_EQ(BrowserOpener::serviceOrigins(plain),
            std::vector<std::string>{"https://203.0.113.10:443"});
  EXPECT_TRUE(
      BrowserOpener::allowed("https://203.0.113.10:443/p", BrowserOpener::serviceOrigins(plain)));
  kit::ServiceConfiguration loop;
  loop.base = "http://127.0.0.1:8080/v1";
  EXPECT_FALSE(
      BrowserOpener::allowed("http://127.0.0.1:8080/p", BrowserOpener::serviceOrigins(loop)))
      << "a plain-HTTP test base still opens no plain-HTTP page";
}

TEST(BrowserOpenerTest, RefusedPagesNeverReachTheDesktop) {
  std::vector<std::string> opened;
  DesktopOpen::setOpener([&](const std::string& t) {
    opened.push_back(t);
    return true;
  });
  const auto open = BrowserOpener::make({"https://service.example:443"});
  EXPECT_FALSE(open("file:///home/user/.ssh/id_ed25519"));
  EXPECT_TRUE(open("https://service.example/b/1"));
  DesktopOpen::setOpener([](const std::string&) { return false; });
  EXPECT_FALSE(open("https://service.example/b/2")) << "xdg-open failing is reported as not opened";
  DesktopOpen::setOpener({});
  EXPECT_EQ(opened, std::vector<std::string>{"https://service.example/b/1"});
}

}  // namespace
}  // namespace tivane::ui
