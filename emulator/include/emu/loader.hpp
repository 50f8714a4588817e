// Plugin loading: find plugin libraries in a plugins folder, load those of the host's own
// width, and drive each through its lifecycle as a host does: action 1 (with the table and the
// library's path), message 1, action 2, later messages, action 3 at shutdown, then unload.
// Every answer is checked against what a host expects; a mismatch is a report on the Host.
#pragma once

#include "emu/host.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace emu {

struct LoadedPlugin {
    std::string path;           // the library file (absolute)
    void* library = nullptr;    // dlopen handle; null once unloaded
    HostPluginMain main = nullptr;
    HostPath* filePath = nullptr;  // host-owned path handed with action 1
    int32_t initAnswer = 0;
    bool initialised = false;   // action 1 answered 1
    bool started = false;       // action 2 answered
    bool ended = false;         // action 3 sent
    // The crash slot as it was before the library first put a handler of its own there; put
    // back at unload if the slot still leads into the library.
    bool chainedCrashHandler = false;
    HostCrashHandler crashHandlerBefore = nullptr;
    bool loaded() const { return library != nullptr; }
};

// The host must outlive its loader (declare the Host first).
class PluginLoader {
public:
    explicit PluginLoader(Host& host);
    ~PluginLoader();  // shuts down whatever is still loaded
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    // Libraries (files named *.so) in `folder` and its direct subfolders, in name order. Those
    // of the other width are skipped with a note; unreadable files and files that are no
    // library for this machine are notes too. Answers the paths of the host's width.
    std::vector<std::string> scan(const std::string& folder, std::vector<std::string>* notes);

    // dlopen (RTLD_NOW | RTLD_LOCAL) + c4d_main lookup; null with *error set when it cannot be
    // loaded (also when the same file is loaded already). The LoadedPlugin stays valid for the
    // loader's lifetime, also after unload.
    LoadedPlugin* load(const std::string& libraryPath, std::string* error);

    // Single lifecycle steps (answers as c4d_main gave them). An answer a host does not expect
    // (action 1: 1 or -3; actions 2 and 3: 1; messages: 1 or -1) is a report on the Host.
    int32_t init(LoadedPlugin& p);  // action 1; a refused init unloads the plugin, no more calls
    int32_t message(LoadedPlugin& p, int32_t id, void* data);  // action 6
    int32_t start(LoadedPlugin& p);  // action 2
    int32_t end(LoadedPlugin& p);    // action 3
    // Destroys its commands (word 1), dlclose. When no plugin is left loaded, everything the
    // plugins still hold is reported as leaks (Host::checkLeaks).
    void unload(LoadedPlugin& p);

    // c4d_main with any action and arguments, unchecked: for tests of what a host must never
    // send. The call counts as made by `p` (see PluginInCall).
    int32_t call(LoadedPlugin& p, int32_t action, void* p1, void* p2, void* p3);

    // The usual sequence for every library found in `folder`: load, init, message 1, start.
    // Libraries that cannot be loaded are notes. Answers the number of plugins running.
    int loadAll(const std::string& folder, std::vector<std::string>* notes);
    // Action 3 for each running plugin, the commands destroyed, then unload.
    void shutdown();

    // The plugins loaded now.
    const std::vector<LoadedPlugin*>& plugins() const;

private:
    Host& host_;
    std::vector<LoadedPlugin*> plugins_;                // loaded now
    std::vector<std::unique_ptr<LoadedPlugin>> all_;    // every plugin ever loaded
};

// The c4d_main call in progress, if any: which plugin and which action (0 when the host is
// calling one of its registered commands). The host's services use it for their lifecycle
// checks: RegisterWithHost is allowed only during plugin start (action 2).
struct PluginCall {
    LoadedPlugin* plugin = nullptr;
    int32_t action = 0;
};
const PluginCall* PluginInCall();  // null when no plugin code is running

// Runs `fn` as plugin code of `plugin` (for the host's calls into registered commands).
class PluginCallScope {
public:
    PluginCallScope(LoadedPlugin* plugin, int32_t action);
    ~PluginCallScope();
    PluginCallScope(const PluginCallScope&) = delete;
    PluginCallScope& operator=(const PluginCallScope&) = delete;

private:
    PluginCall call_;
    const PluginCall* previous_;
};

// Destroys every registered command of `plugin` through word 1 of its record and removes it
// from the host's list (all commands when plugin is null).
void DestroyCommands(Host& host, const LoadedPlugin* plugin);

// ---- String resources ---------------------------------------------------------------------
// The files a plugin's strings come from: `<plugin folder>/res/strings_<language>/*.str`, read in
// name order. The format is described in emulator/RESOURCES.md.
struct StringResources {
    std::map<int32_t, std::string> strings;  // id -> UTF-8 text
    std::map<int32_t, std::string> origins;  // id -> "file:line" where it was defined
    std::vector<std::string> files;          // the files read, in reading order
};

// Reads one resource file into `into`; an id already in `into` is an error. Answers false with
// *error set to "<file>:<line>: <what was wrong>" (or "<file>: ..." for the file as a whole)
// when the file cannot be read or is malformed; `into` may then hold part of the file.
bool ReadResourceFile(const std::string& file, StringResources& into, std::string* error);

// Reads the string folder of `pluginFolder` for `language`, falling back to "en-US" when the
// language has no folder. Answers false with *error set when no string folder exists or a file
// is malformed.
bool ReadPluginResources(const std::string& pluginFolder, const std::string& language,
                         StringResources& into, std::string* error);

// Why the host's last OpenResources answered null ("<file>:<line>: <what>" for a malformed
// file); empty after one that opened. A malformed file is also a report on the Host.
std::string ResourceError(Host& host);

// ---- Images ---------------------------------------------------------------------------------

struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;  // RGBA, row by row from the top
};

// Decodes a TIFF file completely. libtiff's warnings and errors never reach stderr: they are
// collected and, on failure, given in *error (with the file name).
bool ReadTiffImage(const std::string& file, Image* out, std::string* error);

// What a bitmap handle of the host holds.
struct BitmapState {
    bool loaded = false;  // the last LoadBitmapFile answered 1
    std::string file;     // the file of the last LoadBitmapFile
    std::string error;    // why it was not loaded
    Image image;
};
// The live bitmap `bitmap` names, or null.
const BitmapState* FindBitmap(Host& host, HostBitmap bitmap);

// ---- Crash handling -------------------------------------------------------------------------

// Crash handling: after this, a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE) runs the function in
// the host table's crash-handler slot, reports the crash on stderr and exits with status 70,
// without hanging.
void InstallCrashHandling(Host& host);
// A fault that the application answers itself rather than the plugin's crash handlers (the
// command-line host: a mapped input file cut short by another program). The filter is asked
// first, inside the signal handler (async-signal-safe code only): it ends the process its own
// way, or answers false and the fault is handled as a crash.
void SetFaultFilter(bool (*filter)(int sig, void* address));

// The width of this host, and of a library file (32, 64, or 0 when it is not an ELF library).
int HostWidth();
int LibraryWidth(const std::string& path);

}  // namespace emu
