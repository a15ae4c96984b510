// What every binder object of this library answers the same way.

#include <binder/IBinder.h>
#include <binder/Parcel.h>

namespace android {

status_t IBinder::pingBinder() {
    Parcel data, reply;
    return transact(PING_TRANSACTION, data, &reply, 0);
}

} // namespace android
