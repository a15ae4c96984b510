// Host stand-in of the platform's vector: an ordered list of values.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <utility>
#include <vector>

namespace android {

template <typename T> class Vector {
public:
    size_t size() const { return items_.size(); }
    const T &operator[](size_t index) const { return items_[index]; }
    ssize_t add(const T &item) {
        items_.push_back(item);
        return static_cast<ssize_t>(items_.size() - 1);
    }
    // Moves `item` in: the host's values need no copy.
    ssize_t add(T &&item) {
        items_.push_back(std::move(item));
        return static_cast<ssize_t>(items_.size() - 1);
    }
    // Makes room for `size` items in all; returns the new capacity.
    ssize_t setCapacity(size_t size) {
        items_.reserve(size);
        return static_cast<ssize_t>(items_.capacity());
    }

private:
    std::vector<T> items_;
};

} // namespace android
