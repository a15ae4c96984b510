// Host stand-in of the platform's Binder object interface: a reference to a
// remote object that takes transactions.
#pragma once

#include <stdint.h>

#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

namespace android {

class Parcel;

class IBinder : public RefBase {
public:
    enum {
        // '_NTF': every object answers it with its interface descriptor as one
        // string.
        INTERFACE_TRANSACTION = ('_' << 24) | ('N' << 16) | ('T' << 8) | 'F',
        // '_PNG': an empty request answered with status 0 and nothing, by
        // any object that is there.
        PING_TRANSACTION = ('_' << 24) | ('P' << 16) | ('N' << 8) | 'G',
    };

    // Sends `data` with `code` and waits for the answer, which fills *reply
    // (left empty when the transport fails). Returns the answer's status.
    virtual status_t transact(uint32_t code, const Parcel &data, Parcel *reply,
                              uint32_t flags = 0) = 0;
    // OK when the object answers a ping; the transport's failure otherwise.
    virtual status_t pingBinder();
};

} // namespace android
