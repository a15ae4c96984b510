// Host stand-in of the platform's strong reference: holds one strong count on
// a RefBase object, or nothing.
//
// The static analyser does not follow RefBase's atomic count: it takes any
// release for the last one and then reports the next use by another holder
// as a use after free; those lines carry a NOLINT.
#pragma once

namespace android {

template <typename T> class sp {
public:
    sp() = default;
    sp(T *other) : ptr_(other) { acquire(); }
    sp(const sp<T> &other) : ptr_(other.ptr_) { acquire(); }
    template <typename U> sp(const sp<U> &other) : ptr_(other.get()) { acquire(); }
    ~sp() { release(); }

    // Self-assignment is safe: the new reference is taken before the old one
    // goes, so the count never reaches zero on the way.
    // NOLINTNEXTLINE(bugprone-unhandled-self-assignment,cert-oop54-cpp): see above
    sp &operator=(const sp<T> &other) {
        T *old = ptr_;
        ptr_ = other.ptr_;
        acquire();
        if (old != nullptr) old->decStrong(this);
        return *this;
    }

    void clear() {
        release();
        ptr_ = nullptr;
    }

    T *get() const { return ptr_; }
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDelete): count not followed, see top
    T *operator->() const { return ptr_; }
    T &operator*() const { return *ptr_; }
    bool operator==(const T *other) const { return ptr_ == other; }
    bool operator!=(const T *other) const { return ptr_ != other; }
    bool operator==(decltype(nullptr)) const { return ptr_ == nullptr; }
    bool operator!=(decltype(nullptr)) const { return ptr_ != nullptr; }

private:
    void acquire() {
        // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDelete): count not followed, see top
        if (ptr_ != nullptr) ptr_->incStrong(this);
    }
    void release() {
        // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDelete): count not followed, see top
        if (ptr_ != nullptr) ptr_->decStrong(this);
    }

    T *ptr_ = nullptr;
};

} // namespace android
