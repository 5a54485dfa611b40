#pragma once
// Loads plug-ins and middleware cores with dlopen and finds their exported
// functions. Libraries stay loaded for the life of the process.
//
// Search order for a library name: each folder of the environment variable
// QAM_PLUGIN_PATH (colon-separated), then the dynamic linker's own search.
#include <map>
#include <mutex>
#include <string>

namespace vek::qam::util {

class PluginLoader {
public:
    static PluginLoader& instance();

    // The handle of the library, loading it on first use; throws QamException.
    void* load(const std::string& library);
    // The address of symbol in library; throws QamException when missing.
    void* findSymbol(const std::string& library, const std::string& symbol);

private:
    std::mutex mutex_;
    std::map<std::string, void*> handles_;
};

}  // namespace vek::qam::util
