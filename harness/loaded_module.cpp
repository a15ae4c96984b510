// A hardware module loaded with dlopen and found through its record, as the
// platform's module loader finds it.

#include "loaded_module.h"

#include <dlfcn.h>
#include <hardware/hardware.h>

namespace harness {

LoadedModule::LoadedModule(const std::string &path) {
    dso_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dso_ == nullptr) {
        const char *text = dlerror();
        error_ = text != nullptr ? text : "dlopen failed";
        return;
    }
    auto *record = static_cast<hw_module_t *>(dlsym(dso_, HAL_MODULE_INFO_SYM_AS_STR));
    if (record == nullptr || record->tag != HARDWARE_MODULE_TAG) {
        error_ = "no module record";
        return;
    }
    record_ = record;
}

LoadedModule::~LoadedModule() {
    if (dso_ != nullptr) dlclose(dso_);
}

} // namespace harness
