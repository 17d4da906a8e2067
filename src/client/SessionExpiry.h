#pragma once
// How long a level-5 broker is asked to keep our session once a connection
// ends. The setting is a number of seconds, or negative to follow the clean
// session choice: a clean session is not worth keeping past its connection,
// and one that is not clean was asked for so that it lasts, as long as the
// broker allows (the longest interval the property holds).

#include <cstdint>

// The session expiry interval a CONNECT asks for. 0 is the broker's own
// default, so a CONNECT leaves the property out for it.
std::uint32_t SessionExpiryInterval(std::int64_t aSetting, bool aClean);
