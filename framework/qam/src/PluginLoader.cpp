/*
 * Turns library names into dlopen handles and caches them under a mutex, so each name is opened at
 * most once per loader. findSymbol goes through load and then dlsym.
 */
#include "qam/util/PluginLoader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <sstream>

#include "qam/QamException.h"

namespace vek::qam::util {

PluginLoader& PluginLoader::instance() {
    static PluginLoader loader;
    return loader;
}

void* PluginLoader::load(const std::string& library) {
    std::lock_guard lock(mutex_);
    if (auto it = handles_.find(library); it != handles_.end())
        return it->second;

    std::string errors;
    void* handle = nullptr;
    // Each non-empty folder is tried in order until one opens, and every failure message is kept
    // for the final exception.
    if (const char* path = std::getenv("QAM_PLUGIN_PATH")) {
        std::stringstream dirs(path);
        std::string dir;
        while (!handle && std::getline(dirs, dir, ':')) {
            if (dir.empty())
                continue;
            // RTLD_NOW resolves all symbols at once, so a missing dependency fails here and not at
            // first call. RTLD_GLOBAL makes the library's symbols available to libraries loaded
            // later.
            handle = dlopen((dir + "/" + library).c_str(), RTLD_NOW | RTLD_GLOBAL);
            if (!handle)
                errors += std::string(dlerror()) + "; ";
        }
    }
    if (!handle) {
        // The bare name goes to the dynamic linker's own search.
        handle = dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (!handle)
            errors += dlerror();
    }
    if (!handle)
        throw QamException("Cannot load " + library + ": " + errors);
    handles_.emplace(library, handle);
    return handle;
}

void* PluginLoader::findSymbol(const std::string& library, const std::string& symbol) {
    void* handle = load(library);
    // Clears any earlier error before the lookup.
    dlerror();
    void* address = dlsym(handle, symbol.c_str());
    if (!address)
        throw QamException("Symbol " + symbol + " not found in " + library);
    return address;
}

}  // namespace vek::qam::util
