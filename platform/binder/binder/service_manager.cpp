// The service manager client: handle 0 on the host transport, with code 1 for
// the lookup by name and code 2 for the listing.

#include <stdlib.h>

#include <mutex>

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>

#include "transport.h"

namespace android {
namespace {

constexpr uint32_t kManagerHandle = 0;
constexpr uint32_t kCheckService = 1;
constexpr uint32_t kListServices = 2;

} // namespace

sp<IBinder> IServiceManager::checkService(const String16 &name) const {
    Parcel request, reply;
    request.writeString16(name);
    if (transport_transact(kManagerHandle, kCheckService, request, &reply, 0) != OK) return nullptr;
    int32_t handle = 0;
    if (reply.readInt32(&handle) != OK || handle == 0) return nullptr;
    return sp<IBinder>(new RemoteBinder(static_cast<uint32_t>(handle)));
}

Vector<String16> IServiceManager::listServices() {
    Vector<String16> names;
    Parcel request, reply;
    if (transport_transact(kManagerHandle, kListServices, request, &reply, 0) != OK) return names;
    int32_t count = 0;
    if (reply.readInt32(&count) != OK) return names;
    for (int32_t i = 0; i < count; ++i) {
        String16 name;
        if (reply.readString16(&name) != OK) break;
        names.add(name);
    }
    return names;
}

sp<IServiceManager> defaultServiceManager() {
    static std::mutex lock;
    static sp<IServiceManager> manager;
    std::lock_guard<std::mutex> hold(lock);
    // getenv races only with setenv or putenv, and this library calls neither.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): see above
    if (manager == nullptr && transport_connect(getenv("HOST_BINDER_SOCKET")))
        manager = new IServiceManager();
    return manager;
}

} // namespace android
