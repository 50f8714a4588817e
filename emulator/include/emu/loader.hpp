// Plugin loading: find plugin libraries in a plugins folder, load those of the host's own
// width, and drive each through its lifecycle as a host does: action 1 (with the table and the
// library's path), message 1, action 2, later messages, action 3 at shutdown, then unload.
// Every answer is checked against what a host expects; a mismatch is a report on the Host.
#pragma once

#include "emu/host.hpp"

#include <string>
#include <vector>

namespace emu {

struct LoadedPlugin {
    std::string path;           // the library file
    void* library = nullptr;    // dlopen handle
    HostPluginMain main = nullptr;
    HostPath* filePath = nullptr;  // host-owned path handed with action 1
    int32_t initAnswer = 0;
    bool initialised = false;   // action 1 answered 1
    bool started = false;       // action 2 answered
    bool ended = false;
};

class PluginLoader {
public:
    explicit PluginLoader(Host& host);
    ~PluginLoader();  // shuts down whatever is still loaded

    // Libraries in `folder` and its direct subfolders. Those of the other width are skipped
    // with a note; unreadable files are notes too. Answers the paths of the host's width.
    std::vector<std::string> scan(const std::string& folder, std::vector<std::string>* notes);

    // dlopen + c4d_main lookup; null with *error set when it cannot be loaded.
    LoadedPlugin* load(const std::string& libraryPath, std::string* error);

    // Single lifecycle steps (answers as c4d_main gave them).
    int32_t init(LoadedPlugin& p);  // action 1; a refused init unloads the plugin
    int32_t message(LoadedPlugin& p, int32_t id, void* data);  // action 6
    int32_t start(LoadedPlugin& p);  // action 2
    int32_t end(LoadedPlugin& p);    // action 3
    void unload(LoadedPlugin& p);    // destroys its commands (word 1), dlclose

    // The usual sequence for every library found in `folder`: load, init, message 1, start.
    // Answers the number of plugins running.
    int loadAll(const std::string& folder, std::vector<std::string>* notes);
    // Action 3 for each running plugin, the commands destroyed, then unload.
    void shutdown();

    const std::vector<LoadedPlugin*>& plugins() const;

private:
    Host& host_;
    std::vector<LoadedPlugin*> plugins_;
};

// Crash handling: after this, a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE) runs the function in
// the host table's crash-handler slot, reports the crash on stderr and exits with status 70,
// without hanging.
void InstallCrashHandling(Host& host);

// The width of this host, and of a library file (32, 64, or 0 when it is not an ELF library).
int HostWidth();
int LibraryWidth(const std::string& path);

}  // namespace emu
