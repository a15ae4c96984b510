// Host stand-in of the platform's service manager client: the process-wide
// manager reference, its immediate lookup by name and its listing.
#pragma once

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>
#include <utils/Vector.h>

namespace android {

class Transport;

class IServiceManager : public IInterface {
public:
    // Handle 0 on `transport`, which outlives the manager: the requests go
    // through the manager's binder there, and the replies are read by it.
    explicit IServiceManager(Transport *transport);
    // The service registered under `name`, or null (also when the manager
    // cannot be reached).
    sp<IBinder> checkService(const String16 &name) const;
    // Every registered name in the manager's order; what was read before the
    // first malformed item when the answer is malformed.
    Vector<String16> listServices();

protected:
    // Handle 0 on this process's transport.
    IBinder *onAsBinder() override { return binder_.get(); }

private:
    Transport *transport_;
    sp<IBinder> binder_;
};

// The manager of this process: over the socket named by HOST_BINDER_SOCKET
// when that is set and not empty (null when it cannot be connected), else
// through the kernel driver at /dev/binder; null when that does not open.
sp<IServiceManager> defaultServiceManager();

} // namespace android
