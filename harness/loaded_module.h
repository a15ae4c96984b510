// Test support: a hardware module loaded as the platform's module loader
// loads it, for tests, benchmarks and the demo's module host.

#pragma once

#include <string>

namespace harness {

class LoadedModule {
public:
    // Loads the module at path with dlopen (RTLD_NOW | RTLD_LOCAL) and finds
    // its record HMI; ok() tells whether the record is there with the
    // hardware-module tag.
    explicit LoadedModule(const std::string &path);
    // Unloads the module (dlclose), so the next load starts from the
    // record's static initial values.
    ~LoadedModule();
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;

    bool ok() const { return record_ != nullptr; }
    // Why it did not load: the loader's text, or "no module record".
    const std::string &error() const { return error_; }
    // The record in the module's own layout; null unless ok().
    template <typename Record> Record *record() const { return static_cast<Record *>(record_); }

private:
    void *dso_ = nullptr;
    void *record_ = nullptr;
    std::string error_;
};

} // namespace harness
