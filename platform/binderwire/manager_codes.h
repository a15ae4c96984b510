// The service manager's transaction codes on handle 0, the same on the host
// socket and on the kernel driver.
#pragma once

#include <stdint.h>

#include <binder/IBinder.h>

namespace binderwire {

constexpr uint32_t kManagerHandle = 0;
// Request: a name as one UTF-16 string. Reply: the service, or none, in the
// transport's form of a reference.
constexpr uint32_t kCheckService = 1;
// Request: nothing. Reply: the count, then each name as a UTF-16 string.
constexpr uint32_t kListServices = 2;
// IBinder::PING_TRANSACTION ('_PNG'). Request: nothing. Reply: status 0 and
// nothing: the manager is there. A client on the driver asks it before it
// takes handle 0 for the manager, and the service tool after a command.
constexpr uint32_t kPing = android::IBinder::PING_TRANSACTION;

} // namespace binderwire
