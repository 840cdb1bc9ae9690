// The native demo's settings (the demo itself is driven end to end by tests/e2e/test_demo.py).
#ifndef _WIN32
#include "app/demo_posix.h"

#include <gtest/gtest.h>

namespace mirel {
namespace {

TEST(DemoGameTime, TakesWholeSecondsFromOneToAnHour) {
  const struct {
    std::optional<std::string> value;
    int want;
  } cases[] = {
      {std::nullopt, 60}, {"", 60}, {"1", 1}, {"3600", 3600}, {"0", 60}, {"3601", 60},
      {"-5", 60}, {"5s", 60}, {" 5", 60}, {"2.5", 60}, {"99999999999999999999", 60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(demoGameTime(c.value).count(), c.want) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace mirel
#endif
