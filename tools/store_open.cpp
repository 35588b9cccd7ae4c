// SPDX-License-Identifier: GPL-2.0-or-later
// Loads the store module that the environment selects.
#include <dlfcn.h>

#include <cstdlib>

#include "store_module.hpp"

// Both modules define the same store functions, so each is loaded on its own, local to itself,
// and found through the program's run path. dlmopen into the base namespace is dlopen, but a
// sanitizer's interceptor of dlopen would make itself the caller whose run path is searched.
const store_module *open_store(std::string &error)
{
    const char *state = getenv("DRAVELUNE_STATE");
    const char *file = state != nullptr && *state != '\0' ? "velkorn-store-file.so" : "velkorn-store-nft.so";
    void *handle = dlmopen(LM_ID_BASE, file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *reason = dlerror();
        error = reason != nullptr ? reason : file;
        return nullptr;
    }
    const auto *module = static_cast<const store_module *>(dlsym(handle, store_symbol));
    if (module == nullptr) {
        error = std::string(file) + ": no " + store_symbol;
        return nullptr;
    }
    return module;
}
