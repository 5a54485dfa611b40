// The plug-in exports a Publisher, Subscriber and MrvSubscriber factory
// function for every vorel data type under its plain name.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "VorelTestTypes.h"

namespace {

TEST(FactorySymbols, EveryPublishSubscribeEntryIsExported) {
    void* plugin = dlopen(PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    std::vector<std::string> names;
#define VOREL_ENTRY_NAMES(Type, Fields, typeHash)            \
    names.push_back("generated_yrk_Publisher_vorel_" #Type); \
    names.push_back("generated_yrk_Subscriber_vorel_" #Type); \
    names.push_back("generated_yrk_MrvSubscriber_vorel_" #Type);
    VOREL_DATA_TYPES(VOREL_ENTRY_NAMES)
#undef VOREL_ENTRY_NAMES
    EXPECT_EQ(names.size(), 51u);
    for (const auto& name : names) {
        EXPECT_NE(dlsym(plugin, name.c_str()), nullptr) << name;
    }
    dlclose(plugin);
}

}  // namespace
