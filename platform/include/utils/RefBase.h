// Host stand-in of the platform's reference-counted base class: an atomic
// strong count; the object deletes itself when the last reference goes.
#pragma once

#include <atomic>

namespace android {

class RefBase {
public:
    void incStrong(const void *) const { count_.fetch_add(1, std::memory_order_relaxed); }
    void decStrong(const void *) const {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

protected:
    RefBase() = default;
    virtual ~RefBase() = default;

private:
    RefBase(const RefBase &) = delete;
    RefBase &operator=(const RefBase &) = delete;

    mutable std::atomic<int> count_{0};
};

} // namespace android
