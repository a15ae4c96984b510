// Host stand-in of the platform's interface base: an interface object and
// the binder that carries its calls.
#pragma once

#include <binder/IBinder.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

namespace android {

class IInterface : public RefBase {
public:
    // The binder behind `iface`; null for a null interface.
    static sp<IBinder> asBinder(const sp<IInterface> &iface) {
        return iface == nullptr ? nullptr : iface->onAsBinder();
    }

protected:
    virtual IBinder *onAsBinder() = 0;
};

} // namespace android
