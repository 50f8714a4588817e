// Plugin loading and the plugin lifecycle as a host drives it.
#include "emu/loader.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace emu {
namespace {

namespace fs = std::filesystem;

// The innermost plugin call in progress, or null. It points into a PluginCallScope on the stack,
// and those scopes form a chain through previous_.
const PluginCall* currentCall = nullptr;

// ELF identification and header fields (little-endian x86 only).
constexpr unsigned char kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr int kElfClass32 = 1, kElfClass64 = 2;
constexpr int kElfLittleEndian = 1;
constexpr uint16_t kElfTypeShared = 3;
constexpr uint16_t kMachine386 = 3, kMachineX86_64 = 62;

// The wording for CheckAnswer's report. It has to be kept in step with Expected: an action judged
// there but missing here would be reported with an empty expectation.
std::string Expectation(int32_t action) {
    switch (action) {
        case HOST_ACTION_INIT: return "1 or -3";
        case HOST_ACTION_START:
        case HOST_ACTION_END: return "1";
        case HOST_ACTION_MESSAGE: return "1 or -1";
        default: return "";
    }
}

// An action without a case passes with whatever it answers.
bool Expected(int32_t action, int32_t answer) {
    switch (action) {
        case HOST_ACTION_INIT: return answer == HOST_ANSWER_OK || answer == HOST_ANSWER_REFUSED;
        case HOST_ACTION_START:
        case HOST_ACTION_END: return answer == HOST_ANSWER_OK;
        case HOST_ACTION_MESSAGE: return answer == HOST_ANSWER_OK || answer == HOST_ANSWER_UNKNOWN;
        default: return true;
    }
}

std::string FileName(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

// ---- Widths -------------------------------------------------------------------------------

int HostWidth() { return static_cast<int>(sizeof(void*) * 8); }

// Judges a file by its first 20 bytes without loading it: 32 or 64 for a shared x86 library of
// that width, 0 for anything else, including a file that is missing or too short.
int LibraryWidth(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return 0;  // a pipe or device would block the read
    std::ifstream in(path, std::ios::binary);
    unsigned char h[20] = {};
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return 0;
    if (std::memcmp(h, kElfMagic, 4) != 0 || h[5] != kElfLittleEndian) return 0;
    // Built byte by byte, so the result does not depend on the host's byte order. For the machine
    // field, bytes 3E 00 give 0x3E, which is 62, x86-64.
    const uint16_t type = static_cast<uint16_t>(h[16] | (h[17] << 8));
    const uint16_t machine = static_cast<uint16_t>(h[18] | (h[19] << 8));
    if (type != kElfTypeShared) return 0;
    // Class and machine must agree. A 32-bit class with the x86-64 machine matches neither line
    // and gives 0.
    if (h[4] == kElfClass32 && machine == kMachine386) return 32;
    if (h[4] == kElfClass64 && machine == kMachineX86_64) return 64;
    return 0;
}

// ---- Calls in progress --------------------------------------------------------------------

const PluginCall* PluginInCall() { return currentCall; }

// Saves the outer call before taking its place, so when a plugin call leads to another one,
// PluginInCall() names the inner call and then the outer one again. Scopes must end in reverse
// order, which local variables do, also when an exception leaves the call.
PluginCallScope::PluginCallScope(LoadedPlugin* plugin, int32_t action)
    : call_{plugin, action}, previous_(currentCall) {
    currentCall = &call_;
}
PluginCallScope::~PluginCallScope() { currentCall = previous_; }

// ---- The loader ---------------------------------------------------------------------------

PluginLoader::PluginLoader(Host& host) : host_(host) {}

// Ending and unloading plugins still uses host_, so the Host must outlive the loader.
PluginLoader::~PluginLoader() { shutdown(); }

// The live list, not a copy: unload erases from it, so a loop that unloads needs its own copy, as
// in shutdown.
const std::vector<LoadedPlugin*>& PluginLoader::plugins() const { return plugins_; }

// Looks in the folder and its direct subfolders, no deeper, and returns the libraries of this
// host's width: first the folder's own, then those of each subfolder in sorted order. What is left
// out gets a line in `notes` when that is given, except names starting with a dot and files
// without the .so extension.
std::vector<std::string> PluginLoader::scan(const std::string& folder,
                                            std::vector<std::string>* notes) {
    const auto note = [&](std::string text) {
        if (notes) notes->push_back(std::move(text));
    };
    std::vector<std::string> found;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        note(folder + ": not a folder");
        return found;
    }
    std::vector<fs::path> candidates;
    // Adds the libraries of one folder to `candidates` and returns its subfolders, which stay
    // empty unless `descend` is set.
    const auto collect = [&](const fs::path& dir, bool descend) {
        std::error_code lec;
        std::vector<fs::path> entries;
        // The error-code forms keep an unreadable folder from throwing. An error halfway ends the
        // loop, and the entries read so far are still used.
        for (fs::directory_iterator it(dir, lec), end; !lec && it != end; it.increment(lec))
            entries.push_back(it->path());
        if (lec) note(dir.string() + ": cannot list: " + lec.message());
        // The order of a directory listing is unspecified. Sorting makes the load order the same
        // on each run.
        std::sort(entries.begin(), entries.end());
        std::vector<fs::path> subfolders;
        for (const auto& e : entries) {
            std::error_code sec;
            const std::string name = e.filename().string();
            if (name.empty() || name[0] == '.') continue;
            // Tested before the extension, so a folder named "x.so" counts as a folder and not as
            // a library.
            if (fs::is_directory(e, sec)) {
                if (descend) subfolders.push_back(e);
            } else if (e.extension() == ".so") {
                if (fs::is_regular_file(e, sec)) candidates.push_back(e);
                else note(e.string() + ": skipped: not a regular file");
            }
        }
        return subfolders;
    };
    for (const auto& sub : collect(folder, true)) collect(sub, false);

    for (const auto& c : candidates) {
        const std::string path = c.string();
        // LibraryWidth answers 0 for an unreadable file as well as for a foreign one. Opening it
        // here first lets the note give the real reason.
        std::ifstream probe(path, std::ios::binary);
        if (!probe) {
            note(path + ": cannot be read: " + std::strerror(errno));
            continue;
        }
        const int width = LibraryWidth(path);
        if (width == HostWidth()) {
            found.push_back(path);
        } else if (width != 0) {
            note(path + ": skipped: a " + std::to_string(width) + "-bit library (this host is " +
                 std::to_string(HostWidth()) + "-bit)");
        } else {
            note(path + ": skipped: not a shared library for this machine");
        }
    }
    return found;
}

// Opens a library and records it, but does not call its entry point; init does that. On failure it
// returns null and, if `error` is given, sets it to the reason.
LoadedPlugin* PluginLoader::load(const std::string& libraryPath, std::string* error) {
    const auto fail = [&](std::string what) -> LoadedPlugin* {
        if (error) *error = std::move(what);
        return nullptr;
    };
    std::error_code ec;
    // dlopen searches the system's library folders for a name without a slash, so it must get an
    // absolute path.
    const std::string path = fs::absolute(libraryPath, ec).lexically_normal().string();
    if (ec) return fail(libraryPath + ": " + ec.message());
    const int width = LibraryWidth(path);
    if (width != HostWidth()) {
        if (width == 0) return fail(path + ": not a shared library for this machine");
        return fail(path + ": a " + std::to_string(width) + "-bit library; this host is " +
                    std::to_string(HostWidth()) + "-bit");
    }
    for (const LoadedPlugin* p : plugins_) {
        // Compares the files themselves, so a link to a loaded library is caught too. dlopen would
        // hand back the same library again, and two records would share its state.
        if (fs::equivalent(p->path, path, ec)) return fail(path + ": already loaded");
    }
    // Drops any older error, so that the text read after a failure belongs to this call.
    dlerror();
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a later call.
    // RTLD_LOCAL keeps the plugins' symbols apart, as they all export the same entry point name.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        return fail(path + ": cannot be loaded: " + (why ? why : "unknown error"));
    }
    dlerror();
    void* entry = dlsym(lib, "c4d_main");
    if (!entry) {
        dlclose(lib);
        return fail(path + ": no entry point c4d_main");
    }
    auto plugin = std::make_unique<LoadedPlugin>();
    plugin->path = path;
    plugin->library = lib;
    plugin->main = reinterpret_cast<HostPluginMain>(entry);
    plugin->filePath = host_.makeHostPath(path);
    LoadedPlugin* p = plugin.get();
    // all_ owns the record and plugins_ lists what is loaded. unload removes it from plugins_
    // alone, so a LoadedPlugin pointer held by a caller stays valid afterwards.
    all_.push_back(std::move(plugin));
    plugins_.push_back(p);
    return p;
}

namespace {
// Whether `handler` is code of the library `p` (the one its entry point lies in).
bool InLibrary(const LoadedPlugin& p, HostCrashHandler handler) {
    // After unload `main` is null, so the answer is then false.
    if (!handler || !p.main) return false;
    // Two addresses lie in the same library when dladdr finds the same load base for both.
    Dl_info at, entry;
    return dladdr(reinterpret_cast<void*>(handler), &at) != 0 &&
           dladdr(reinterpret_cast<void*>(p.main), &entry) != 0 && at.dli_fbase == entry.dli_fbase;
}
}  // namespace

// All calls into a plugin pass through here. A library that is not loaded gets a report and the
// answer 0 instead of a jump through a null pointer.
int32_t PluginLoader::call(LoadedPlugin& p, int32_t action, void* p1, void* p2, void* p3) {
    if (!p.loaded()) {
        host_.report("PluginLoader", FileName(p.path) + ": action " + std::to_string(action) +
                                         " for a library that is not loaded");
        return 0;
    }
    HostTable* table = host_.table();
    // Remembered so that a handler the plugin installs during this call can be noticed afterwards.
    const HostCrashHandler before = table->crashHandler;
    int32_t answer;
    {
        PluginCallScope scope(&p, action);
        answer = p.main(action, p1, p2, p3);
    }
    // Recorded once, at the first call that leaves a handler of this library in the slot. A later
    // change must not overwrite crashHandlerBefore, or unload could put back a handler of the very
    // library it closes.
    if (!p.chainedCrashHandler && table->crashHandler != before && InLibrary(p, table->crashHandler)) {
        p.chainedCrashHandler = true;
        p.crashHandlerBefore = before;
    }
    return answer;
}

namespace {
void CheckAnswer(Host& host, const LoadedPlugin& p, int32_t action, int32_t answer,
                 const std::string& what) {
    if (Expected(action, answer)) return;
    host.report("c4d_main", FileName(p.path) + ": " + what + " answered " +
                                std::to_string(answer) + "; a host expects " + Expectation(action));
}
}  // namespace

// Any answer other than HOST_ANSWER_OK unloads the library at once, also one that CheckAnswer has
// reported as unexpected. The record keeps the answer in initAnswer.
int32_t PluginLoader::init(LoadedPlugin& p) {
    const int32_t answer = call(p, HOST_ACTION_INIT, host_.table(), nullptr, p.filePath);
    CheckAnswer(host_, p, HOST_ACTION_INIT, answer, "action 1 (initialisation)");
    p.initAnswer = answer;
    if (answer == HOST_ANSWER_OK) {
        p.initialised = true;
    } else if (p.loaded()) {
        unload(p);  // refused: no further calls of any kind
    }
    return answer;
}

int32_t PluginLoader::message(LoadedPlugin& p, int32_t id, void* data) {
    // The id travels in the pointer argument itself. Going through intptr_t extends the sign, so a
    // negative id comes back unchanged when the plugin narrows it again.
    void* p1 = reinterpret_cast<void*>(static_cast<intptr_t>(id));
    const int32_t answer = call(p, HOST_ACTION_MESSAGE, p1, data, nullptr);
    CheckAnswer(host_, p, HOST_ACTION_MESSAGE, answer, "message " + std::to_string(id));
    return answer;
}

// `started` is set whatever the plugin answers; a wrong answer only leads to a report.
int32_t PluginLoader::start(LoadedPlugin& p) {
    const int32_t answer = call(p, HOST_ACTION_START, nullptr, nullptr, nullptr);
    CheckAnswer(host_, p, HOST_ACTION_START, answer, "action 2 (start)");
    p.started = true;
    return answer;
}

int32_t PluginLoader::end(LoadedPlugin& p) {
    const int32_t answer = call(p, HOST_ACTION_END, nullptr, nullptr, nullptr);
    CheckAnswer(host_, p, HOST_ACTION_END, answer, "action 3 (end)");
    // Set even after an unexpected answer, so shutdown does not end the plugin a second time.
    p.ended = true;
    return answer;
}

// Does nothing for a library already unloaded. The commands go and the crash slot is put right
// before dlclose, while the library's code is still there.
void PluginLoader::unload(LoadedPlugin& p) {
    if (!p.loaded()) return;
    DestroyCommands(host_, &p);
    // A crash slot that leads into the library would call code that is gone: it gets back what
    // it held before the library chained its handler.
    HostTable* table = host_.table();
    // If the slot no longer leads into this library, something else has been put there since, and
    // it is left alone.
    if (p.chainedCrashHandler && InLibrary(p, table->crashHandler)) table->crashHandler = p.crashHandlerBefore;
    if (dlclose(p.library) != 0) {
        const char* why = dlerror();
        host_.report("PluginLoader", FileName(p.path) + ": dlclose failed: " +
                                         (why ? why : "unknown error"));
    }
    // Cleared even when dlclose failed: from here on the plugin counts as unloaded, and call()
    // refuses it.
    p.library = nullptr;
    p.main = nullptr;
    plugins_.erase(std::remove(plugins_.begin(), plugins_.end(), &p), plugins_.end());
    // The check does not know which plugin holds a handle. While others are loaded, what they
    // rightly hold would be reported too, so it waits for the last one.
    if (plugins_.empty()) host_.checkLeaks("after unloading " + FileName(p.path));
}

// Returns how many plugins were started. One that cannot be loaded or refuses gets a note and the
// rest go on; init has already unloaded the refused one. The answers to the resource message and
// to start do not change the count.
int PluginLoader::loadAll(const std::string& folder, std::vector<std::string>* notes) {
    int running = 0;
    for (const std::string& path : scan(folder, notes)) {
        std::string error;
        LoadedPlugin* p = load(path, &error);
        if (!p) {
            if (notes) notes->push_back(error);
            continue;
        }
        if (init(*p) != HOST_ANSWER_OK) {
            if (notes) notes->push_back(path + ": refused initialisation");
            continue;
        }
        message(*p, HOST_MSG_OPEN_RESOURCES, nullptr);
        start(*p);
        ++running;
    }
    return running;
}

// A second call, such as the destructor's after an explicit one, finds plugins_ empty and does
// nothing.
void PluginLoader::shutdown() {
    // End every plugin first, then unload: a plugin's end may still use what another holds.
    for (LoadedPlugin* p : std::vector<LoadedPlugin*>(plugins_)) {
        // Plugins that were not initialised, or were already ended by hand, are passed over.
        if (p->initialised && !p->ended) end(*p);
    }
    // Loops over a copy, because unload erases from plugins_.
    for (LoadedPlugin* p : std::vector<LoadedPlugin*>(plugins_)) unload(*p);
}

}  // namespace emu
