#include <gtest/gtest.h>

#include <cstdint>

#include "SessionExpiry.h"

// The interval a level-5 CONNECT asks for: a setting of its own wins (clamped
// to what the property holds); a negative one follows the clean session choice.
TEST(SessionExpiryInterval, SettingOrCleanSession) {
  struct Case {
    std::int64_t Setting;
    bool Clean;
    std::uint32_t Interval;
  };
  const Case cases[] = {
      {-1, true, 0},                        // a clean session ends with its connection
      {-1, false, 0xFFFFFFFF},              // a kept one lasts as long as the broker allows
      {-2, false, 0xFFFFFFFF},              // any negative setting follows Clean
      {-2, true, 0},
      {0, false, 0},                        // asked to end with the connection, even if not clean
      {0, true, 0},
      {3600, true, 3600},                   // a clean start may still leave a session behind
      {3600, false, 3600},
      {0xFFFFFFFF, true, 0xFFFFFFFF},
      {0x100000000LL, false, 0xFFFFFFFF},   // past what the property holds: the longest it can ask
      {INT64_MAX, true, 0xFFFFFFFF},
  };
  for (const Case &c : cases)
    EXPECT_EQ(SessionExpiryInterval(c.Setting, c.Clean), c.Interval)
        << "setting " << c.Setting << (c.Clean ? ", clean" : ", not clean");
}
