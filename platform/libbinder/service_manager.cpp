// The service manager client: handle 0 on whichever transport the process
// uses, for the lookup by name and the listing (manager_codes.h). Handle 0
// is reached one way, through the manager's binder (a RemoteBinder): the
// probe of the driver, the lookups, the listing and the ping alike; a reply
// is read by the transport its request went through.

#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>

#include "kernel_transport.h"
#include "manager_codes.h"
#include "remote_binder.h"
#include "socket_transport.h"

namespace android {
namespace {

using binderwire::kCheckService;
using binderwire::kListServices;
using binderwire::kManagerHandle;

// The driver when /dev/binder opens and a context manager answers on it:
// without one, every transaction to handle 0 gets a dead reply. Any other
// answer, a status included, comes from a manager.
Transport *driver_with_manager() {
    Transport *driver = kernel_transport();
    if (driver == nullptr) return nullptr;
    RemoteBinder manager(driver, kManagerHandle); // the probe's own, never shared
    return manager.pingBinder() == DEAD_OBJECT ? nullptr : driver;
}

// The socket when HOST_BINDER_SOCKET is set and not empty (null when it does
// not connect: no fallback), else the driver when a manager answers there.
Transport *choose_transport() {
    // getenv races only with setenv or putenv, and this library calls neither.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): see above
    const char *socket = getenv("HOST_BINDER_SOCKET");
    if (socket == nullptr || socket[0] == '\0') return driver_with_manager();
    // Never freed: the remote objects it gives out may outlive any scope.
    static SocketTransport *transport = new SocketTransport();
    return transport->connect(socket) ? transport : nullptr;
}

} // namespace

IServiceManager::IServiceManager(Transport *transport)
    : transport_(transport), binder_(new RemoteBinder(transport, kManagerHandle)) {}

sp<IBinder> IServiceManager::checkService(const String16 &name) const {
    Parcel request, reply;
    request.writeString16(name);
    if (binder_->transact(kCheckService, request, &reply, 0) != OK) return nullptr;
    return transport_->readService(reply);
}

Vector<String16> IServiceManager::listServices() {
    Vector<String16> names;
    Parcel request, reply;
    if (binder_->transact(kListServices, request, &reply, 0) != OK) return names;
    int32_t count = 0;
    if (reply.readInt32(&count) != OK) return names;
    // Room for the names the reply can hold, each at least 8 bytes: a huge
    // count in a short reply reserves no more than the reply is worth.
    size_t most = reply.dataAvail() / 8;
    names.setCapacity(count < 0 ? 0 : std::min(static_cast<size_t>(count), most));
    for (int32_t i = 0; i < count; ++i) {
        String16 name;
        if (reply.readString16(&name) != OK) break;
        names.add(std::move(name));
    }
    return names;
}

sp<IServiceManager> defaultServiceManager() {
    static std::mutex lock;
    static sp<IServiceManager> manager;
    std::lock_guard<std::mutex> hold(lock);
    if (manager != nullptr) return manager;
    Transport *transport = choose_transport();
    if (transport != nullptr) manager = new IServiceManager(transport);
    return manager;
}

} // namespace android
