// The Host's state: its table, teardown, boxes, reports, fault counters and console.
#include "host_impl.hpp"
#include "memory.hpp"

#include "document_model.hpp"
#include "scene_model.hpp"
#include "services.hpp"
#include "text.hpp"

#include <cstdio>
#include <cstdlib>

namespace emu {

// The literals are the names of the table calls, which differ from the enumerators in places:
// Memory gives "AllocateMemory". Count_ and values outside the enumeration give "?".
const char* ServiceName(Service s) {
    switch (s) {
    case Service::Memory: return "AllocateMemory";
    case Service::PathStorage: return "AllocatePathStorage";
    case Service::Object: return "AllocateObject";
    case Service::NodeArray: return "AllocateNodeArray";
    case Service::Bitmap: return "AllocateBitmap";
    case Service::BitmapLoad: return "LoadBitmapFile";
    case Service::Resources: return "OpenResources";
    case Service::IntegerString: return "StringFromInteger";
    case Service::PathString: return "PathToString";
    case Service::PathDirectory: return "GetPathDirectory";
    case Service::CommandLine: return "QueryCommandLine";
    case Service::Registration: return "RegisterWithHost";
    case Service::Any: return "any service";
    default: return "?";
    }
}

Host::Impl::Impl(Host* s, int32_t version) : self(s) {
    debugOutput.reserve(64 * 1024);  // PrintDebugText may run inside a crash handler
    table.version = version;
    table.crashHandler = nullptr;
    InstallMemoryServices(table);
    InstallTextServices(table);
    InstallStringServices(table);
    InstallPathServices(table);
    InstallConsoleServices(table);
    InstallSceneServices(table);
    InstallDocumentServices(table);
    InstallBitmapServices(table);
    InstallResourceServices(table);
    InstallRegistrationServices(table);
    // An ordinary box like the others, so the table's pointer lasts as long as stringBoxes does.
    table.emptyString = newStringBox(kOwnedString, "");
}

// After ~Host this is a second run. It finds no documents and no live entries, so nothing is freed
// twice.
Host::Impl::~Impl() { teardown(); }

void Host::Impl::teardown() {
    detail::Access::forgetWorlds();
    // Everything goes at once: the documents leave their objects to the sweep below, which frees
    // every object and tag still alive in the order they were made (the order they lie in
    // memory), without unlinking each from a tree that goes as well.
    while (!documents.empty()) {
        Document* d = documents.back();
        documents.pop_back();
        // Must be set before the delete, since it tells the document to leave its objects to the
        // sweep.
        d->impl().objectsGoWithHost = true;
        delete d;
    }
    // Their handles are already dead, so the sweep below would pass them over. They are freed from
    // their own list instead.
    for (Material* m : retiredMaterials) delete m;
    retiredMaterials.clear();
    // Objects, tags and memory blocks are freed by kind. Live entries of other kinds, such as
    // string boxes, are only marked dead, because the deques own the boxes. Clearing `alive` and
    // `at` is what lets teardown run again.
    registry.forEach(1, [this](uint32_t, Entry& e) {
        if (e.alive) {
            if (e.kind == kObject) delete static_cast<Object*>(e.at);
            else if (e.kind == kTag) delete static_cast<Tag*>(e.at);
            else if (e.kind & (kMemory | kPathStorage)) DropBlock(*this, e.at);
        }
        e.alive = 0;
        e.at = nullptr;
        registry.dropPayload(e);
    });
}

namespace {
// A deque does not move its elements when it grows at the end, so the box addresses already handed
// out stay valid. The box then gets its own id as its word, which boxId checks against the address
// in the entry.
template <class S>
S* NewBox(Host::Impl& host, std::deque<S>& boxes, uint32_t kind, std::string text) {
    S& box = boxes.emplace_back();
    auto data = std::make_unique<TextData>();
    data->text = std::move(text);
    box.impl = HandleOf<void*>(host.add(kind, &box, std::move(data)));
    return &box;
}
}  // namespace

HostString* Host::Impl::newStringBox(uint32_t kind, std::string text) {
    return NewBox(*this, stringBoxes, kind, std::move(text));
}
HostPath* Host::Impl::newPathBox(uint32_t kind, std::string text) {
    return NewBox(*this, pathBoxes, kind, std::move(text));
}

// The echo comes first because the next statement moves both strings away.
void Host::Impl::report(std::string op, std::string message) {
    if (echoReports) std::fprintf(stderr, "host emulator: %s: %s\n", op.c_str(), message.c_str());
    reports.push_back({std::move(op), std::move(message)});
}

// Both counters go up before anything is tested, so failed calls count as well. failAt is compared
// for equality and hits a single call: at 6, the 5th and 7th pass unless failAll or the other
// counter's fault stops them.
bool Host::Impl::shouldFail(Service s) {
    const int k = static_cast<int>(s);
    const int any = static_cast<int>(Service::Any);
    const uint64_t n = ++callCount[k];
    const uint64_t nAny = ++callCount[any];
    return failAll[k] || failAll[any] || (failAt[k] != 0 && n == failAt[k]) ||
           (failAt[any] != 0 && nAny == failAt[any]);
}

// Byte 1 is spelled "^A" in the echo alone. The collected line keeps the raw byte, so tests on
// console() see what was printed.
void Host::Impl::printLine(std::string line) {
    if (echoConsole) {
        std::string shown;
        for (char c : line) {
            if (c == '\x01')
                shown += "^A";
            else
                shown += c;
        }
        std::fprintf(stdout, "%s\n", shown.c_str());
        std::fflush(stdout);
    }
    console.push_back(std::move(line));
}

// Two arguments give an array of three pointers and a count of 2. data() is read after the null is
// added, since that push may move the array.
CommandLineRecord Host::Impl::commandLineRecord() {
    std::vector<char*>& array = commandLineArrays.emplace_back(commandLineArgs);
    array.push_back(nullptr);  // a terminating null after the counted entries
    CommandLineRecord r;
    r.count = static_cast<int32_t>(commandLineArgs.size());
    r.args = array.data();
    return r;
}

}  // namespace emu
