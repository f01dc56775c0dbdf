// The interpreter takes every link name the plans may give it and refuses
// the rest before it looks anything up. Only read-only queries run here.
#include "helper/system/tools.h"

#include <gtest/gtest.h>

#include "testutil/error_text.h"
#include "testutil/interface_names.h"

namespace tivane::helper {
namespace {
using testing::text;

TEST(ToolsTest, InterfaceNames) {
  Tools tools(Tools::Config{});
  for (std::string n : testing::kRealInterfaceNames) {
    auto r = tools.run({"/sbin/route", "-n", "get", "-ifscope", n, "default"}, "");
    // Answered (a route, none, or no such link here), never refused.
    EXPECT_NE(text(r.error), "exit status 64") << n << ": " << r.output;
    EXPECT_EQ(r.output.find("unsupported arguments"), std::string::npos) << n;
  }
  for (std::string n : testing::kNotInterfaceNames) {
    for (const Args& a :
         {Args{"/sbin/route", "-n", "get", "-ifscope", n, "default"},
          Args{"/sbin/ifconfig", n, "inet6", "fd00::2", "prefixlen", "64"},
          Args{"/sbin/route", "-n", "add", "-host", "203.0.113.7", "-interface", n}}) {
      auto r = tools.run(a, "");
      EXPECT_EQ(text(r.error), "exit status 64") << a[0] << " " << n;
      EXPECT_NE(r.output.find(": unsupported arguments"), std::string::npos) << r.output;
    }
  }
}

}  // namespace
}  // namespace tivane::helper
