#include "SessionExpiry.h"

#include <algorithm>

std::uint32_t SessionExpiryInterval(std::int64_t aSetting, bool aClean) {
  constexpr std::int64_t Longest = 0xFFFFFFFF; // the broker keeps it for good
  if (aSetting < 0) return aClean ? 0 : std::uint32_t(Longest);
  // A setting past what the property holds asks for the longest it can.
  return std::uint32_t(std::min(aSetting, Longest));
}
