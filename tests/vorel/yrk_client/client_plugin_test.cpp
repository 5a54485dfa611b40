// The client factories as the qam core finds them in the plug-in, and a
// client in a second process.
#include <dlfcn.h>
#include <stdio.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "CommandStub.h"
#include "vorel/CommandCatalog.h"

namespace {

// Reads the directory from QAM_PLUGIN_PATH and falls back to the current directory when it is
// unset, so with no variable the path is "./libqam-yrk-vorel.so".
std::string pluginPath() {
    const char* dir = std::getenv("QAM_PLUGIN_PATH");
    return std::string(dir ? dir : ".") + "/libqam-yrk-vorel.so";
}

TEST(ClientPlugin, ExportsBothClientFactoriesOfEveryInterface) {
    // RTLD_NOW resolves every symbol while loading, so a plug-in with an unresolved dependency
    // fails here with dlerror's text instead of later at first use.
    void* plugin = dlopen(pluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    int found = 0;
// Looks up the sync and the async factory of each interface. found counts lookups rather than
// hits, so the count of 14 checks that the list expands to seven interfaces, while each EXPECT_NE
// checks that the symbol exists.
#define CHECK_FACTORIES(I, Hash, Methods)                                                            \
    for (const char* name : {"generated_yrk_Client_vorel_" #I "Sync", "generated_yrk_Client_vorel_" #I "Async"}) { \
        EXPECT_NE(dlsym(plugin, name), nullptr) << name;                                             \
        ++found;                                                                                     \
    }
    VOREL_COMMAND_INTERFACES(CHECK_FACTORIES)
#undef CHECK_FACTORIES
    EXPECT_EQ(found, 14);
    dlclose(plugin);
}

TEST(ClientPlugin, AClientInAnotherProcessTalksToTheServer) {
    vorel::test::CommandStub stub;
    // YRK_CLIENT_PEER is the path of the peer program supplied at build time; its two arguments
    // are the stub's URI and 3 calls.
    std::string command = std::string(YRK_CLIENT_PEER) + " " + stub.uri() + " 3";
    FILE* peer = popen(command.c_str(), "r");
    ASSERT_NE(peer, nullptr);
    std::string output;
    char buffer[256];
    // Reads all of the child's output before pclose, which waits for the child to exit and returns
    // its status; 0 means it exited with code 0.
    while (fgets(buffer, sizeof buffer, peer))
        output += buffer;
    EXPECT_EQ(pclose(peer), 0) << output;
    // The stub's default reply puts "ok-<n>" into the member the request called, so three Move
    // calls yield three lines of "ok-7".
    EXPECT_EQ(output, "ok-7\nok-7\nok-7\n");
    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests)
        EXPECT_EQ(r.header.typehash(), vorel::yrk::AltCmdsTypeHash);
}

}  // namespace
