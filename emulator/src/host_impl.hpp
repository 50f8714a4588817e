// The state of a Host behind its public API: the handle registry, the boxes of the strings and
// paths it hands out, reports, fault injection, documents, console, command line and the
// registered commands. The service files read and change it through the calls of the table.
#pragma once

#include "emu/host.hpp"
#include "registry.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace emu {

struct Host::Impl {
    Impl(Host* self, int32_t version);
    ~Impl();
    void teardown();  // frees everything still alive (called by ~Host while still current)

    Host* self;
    HostTable table{};

    // ---- Handles
    Registry registry;
    uint32_t add(uint32_t kind, void* at, std::unique_ptr<Payload> payload = nullptr) {
        return registry.add(kind, at, std::move(payload));
    }
    Entry* entry(uint32_t id) { return registry.find(id); }
    void kill(uint32_t id) { registry.kill(id); }

    // Memory blocks and path storage by address; released ones until the address comes again.
    std::unordered_map<const void*, uint32_t> blockIds;
    std::unordered_set<const void*> releasedBlocks;
    std::unordered_map<const void*, size_t> mappedBlocks;  // large blocks, by their size (memory.cpp)

    // Host strings and paths handed out by pointer (StringFromInteger, PathToString,
    // GetPathDirectory, node names, the empty string, resource strings) live in boxes that stay
    // allocated as long as the Host: a stale pointer is still recognised and reported instead
    // of read from freed memory. A box keeps its id in its own word.
    std::deque<HostString> stringBoxes;
    std::deque<HostPath> pathBoxes;
    HostString* newStringBox(uint32_t kind, std::string text);
    HostPath* newPathBox(uint32_t kind, std::string text);
    // The id of the box at `box`, alive or not, whose own word is `word`; 0 when `box` is none.
    uint32_t boxId(const void* box, void* word) {
        const uint32_t id = IdOf(word);
        const Entry* e = entry(id);
        return e && (e->kind & kBoxed) && e->at == box ? id : 0;
    }

    // ---- Reports
    std::vector<Report> reports;
    bool echoReports = true;
    void report(std::string op, std::string message);

    // ---- Fault injection: counts the call for `s` and for Service::Any; answers true when this
    // call must fail.
    bool shouldFail(Service s);
    uint64_t callCount[static_cast<int>(Service::Count_)] = {};
    uint64_t failAt[static_cast<int>(Service::Count_)] = {};  // 0 = never
    bool failAll[static_cast<int>(Service::Count_)] = {};

    // ---- Scene: documents (owned; deleted with the Host)
    std::vector<Document*> documents;
    // Materials of closed documents: their handles are dead, but a tag outside the document
    // (one the plugin took off and still holds) may still point at one until the Host ends.
    std::vector<Material*> retiredMaterials;
    bool undoRecording = true;  // off: RecordUndo copies nothing (Host::setUndoRecording)
    int sceneUpdates = 0;       // RequestSceneUpdate calls
    int32_t lastSceneUpdateFlags = 0;

    // ---- Console, debug output, command line
    std::vector<std::string> console;
    std::string debugOutput;
    bool echoConsole = false;
    void printLine(std::string line);  // collects (and echoes) one console line
    std::vector<std::string> commandLine;
    bool hasCommandLine = false;
    std::deque<std::vector<char>> commandLineTexts;  // kept as long as the Host
    std::vector<char*> commandLineArgs;              // into commandLineTexts
    std::deque<std::vector<char*>> commandLineArrays;
    // A record of the command line for the plugin (QueryCommandLine, message 1002): a fresh
    // array each time, since the plugin may overwrite its entries; the texts and the array stay
    // valid as long as the Host.
    CommandLineRecord commandLineRecord();

    // ---- Resources and registration
    std::string language = "en-US";
    std::string resourceError;  // why the last OpenResources answered null (ResourceError)
    std::vector<RegisteredCommand> commands;
};

}  // namespace emu
