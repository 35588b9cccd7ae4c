// SPDX-License-Identifier: GPL-2.0-or-later
// Loads the store module asked for: netfilter's, or the emulated facility's when asked by name.
#include <dlfcn.h>

#include <cstdlib>

#include "store_module.hpp"
#include "tool_options.hpp"

namespace {

std::string emulated_state()
{
    const char *state = getenv("DRAVELUNE_STATE");
    return state != nullptr ? state : "";
}

} // namespace

// Both modules define the same store functions, so each is loaded on its own, local to itself,
// and found through the program's run path. dlmopen into the base namespace is dlopen, but a
// sanitizer's interceptor of dlopen would make itself the caller whose run path is searched.
const store_module *open_store(bool emulated, std::string &error)
{
    if (emulated && emulated_state().empty()) {
        error = "--emulated needs DRAVELUNE_STATE, the directory of the emulated table";
        return nullptr;
    }
    const char *file = emulated ? "velkorn-store-file.so" : "velkorn-store-nft.so";
    void *handle = dlmopen(LM_ID_BASE, file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *reason = dlerror();
        error = std::string("cannot load the table's store: ") + (reason != nullptr ? reason : file);
        return nullptr;
    }
    const auto *module = static_cast<const store_module *>(dlsym(handle, store_symbol));
    if (module == nullptr) {
        error = std::string("cannot load the table's store: ") + file + ": no " + store_symbol;
        return nullptr;
    }
    return module;
}

std::string emulated_notice()
{
    return "the emulated table in " + shown(emulated_state(), 256) + ", not the kernel's netfilter";
}
