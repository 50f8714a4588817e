// A host with a plugin folder (by default the real one of this build) loaded through the
// PluginLoader, as the host application does it, with each lifecycle step at hand:
//
//   plugintest::PluginFixture f;        // Host + PluginLoader, nothing loaded yet
//   f.startUp();                        // load, action 1, message 1, action 2 (each must answer 1)
//   f.host.executeCommand(*f.command(), doc);
//   // at the end of the scope: action 3, unload, leak check; the test fails on any report
//
// Steps can also be made one by one (load, init, message, start, end, unload) or raw
// (action: any action code and arguments, unchecked) for the cases a host must survive.
#pragma once

#include "emu/host.hpp"
#include "emu/loader.hpp"
#include "plugin_id.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plugintest {

inline constexpr int32_t kCommandId = CHROMARANK_PLUGIN_ID;

class PluginFixture {
public:
    struct Options {
        std::string folder = REGROUP_PLUGIN_DIR;      // the plugin folder
        std::string library;                          // default: <folder>/<plugin name>.so
        int32_t version = HOST_API_VERSION;           // the host version in the table
    };

    PluginFixture() : PluginFixture(Options{}) {}
    explicit PluginFixture(Options options);
    // Ends and unloads whatever is still loaded; the test fails when any report is left
    // (misuse or leak) unless checkReportsAtEnd was cleared.
    ~PluginFixture();
    PluginFixture(const PluginFixture&) = delete;
    PluginFixture& operator=(const PluginFixture&) = delete;

    emu::Host host;
    emu::PluginLoader loader{host};
    emu::LoadedPlugin* plugin = nullptr;  // after load()
    bool checkReportsAtEnd = true;

    const std::string& library() const { return library_; }

    bool load();  // false (and a test failure) when the library cannot be loaded
    int32_t init();
    int32_t message(int32_t id, void* data = nullptr);
    int32_t start();
    int32_t end();
    void unload();
    // c4d_main with any action and arguments, unchecked.
    int32_t action(int32_t code, void* p1 = nullptr, void* p2 = nullptr, void* p3 = nullptr);

    // load, action 1, message 1, action 2, each expected to answer 1.
    void startUp();
    // Action 3 when initialised and not ended yet, then unload (which checks for leaks).
    void shutDown();

    // The registered command, or null.
    const emu::RegisteredCommand* command() const { return host.findCommand(kCommandId); }
    // Every report so far, one per line ("" when none).
    std::string reports() const;

private:
    std::string library_;
};

// The text with the code-1 character shown as "^A", for readable failure messages.
std::string Readable(const std::string& text);
std::string Readable(const std::vector<std::string>& lines);

}  // namespace plugintest
