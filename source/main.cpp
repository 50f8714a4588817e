// The plugin's one entry point and its lifecycle: system initialisation behind the host
// version gate, plugin start, messages, plugin end.
#include "host_layer.h"
#include "registration.h"
#include "resources.h"

#include <stdio.h>
#include <string.h>

namespace {

int32_t g_initialisationCount = 0;
HostCrashHandler g_previousCrashHandler = nullptr;

int32_t SDKCrashHandler(void* info) {
    PrintDebugText("%s", "Main ---> SDKCrashHandler");
    if (g_previousCrashHandler) return g_previousCrashHandler(info);
    return 0;
}

void ChainCrashHandler() {
    HostCrashHandler current = CrashHandlerSlot();
    // A second start finds our own handler in the slot; chaining it behind itself would make
    // the chain call itself forever, so the predecessor found the first time is kept.
    if (current != SDKCrashHandler) g_previousCrashHandler = current;
    CrashHandlerSlot() = SDKCrashHandler;
}

void PrintCommandLineCount() {
    CommandLineRecord record;
    memset(&record, 0, sizeof record);
    if (!QueryCommandLine(&record)) return;
    String line("\x01" "COMMANDLINE number of arguments: ");
    if (HostString* number = StringFromInteger(record.count)) {
        line.Append(number);
        FreeString(number);
    } else {
        // The host could not make the number: spell it here rather than print a line
        // without it.
        char digits[16];
        snprintf(digits, sizeof digits, "%d", static_cast<int>(record.count));
        line.Append(digits);
    }
    PrintToConsole(line.get());
}

bool StartPlugin() {
    ChainCrashHandler();
    PrintCommandLineCount();
    RegisterChromarank();
    return true;
}

void EndPlugin() {}

// Provokes an access fault, so that the host's crash handling (and with it SDKCrashHandler)
// runs. The pointer is read from volatile storage so the compiler cannot see that it is null,
// and the write is volatile so it cannot be dropped; should it somehow not fault, the trap
// instruction after it still hands control to the host's crash handling.
void ProvokeAccessFault() {
    volatile int* volatile target = nullptr;
    *target = 1;
    __builtin_trap();
}

void HandleCommandLine(CommandLineRecord* record) {
    if (!record) return;
    for (int32_t i = 0; i < record->count; ++i) {
        // A record that claims entries but has no array is read as empty.
        if (!record->args) return;
        char* entry = record->args[i];
        if (!entry) continue;
        if (strcmp(entry, "--help") == 0 || strcmp(entry, "-help") == 0) {
            String line("\x01" "-SDK is here :-)");
            PrintToConsole(line.get());
        } else if (strcmp(entry, "-SDK") == 0) {
            record->args[i] = nullptr;
            String line("\x01" "-SDK executed:-)");
            PrintToConsole(line.get());
        } else if (strcmp(entry, "-plugincrash") == 0) {
            record->args[i] = nullptr;
            ProvokeAccessFault();
        }
    }
}

void HandleEditImage(const EditImageRecord* record) {
    if (!record || record->handled != 0 || !record->imageFile) return;
    HostString* hostText = PathToString(record->imageFile);
    // Without the file's text there is nothing meaningful to report.
    if (!hostText) return;
    String file(hostText);
    FreeString(hostText);
    String line("C4DSDK - Edit Image Hook: ");
    line.Append(file.get());
    PrintToConsole(line.get());
}

bool HandlePluginMessage(int32_t id, void* data) {
    switch (id) {
        case HOST_MSG_NONE:
            return true;
        case HOST_MSG_OPEN_RESOURCES:
            return PluginResources::Open(PluginFolder());
        case HOST_MSG_COMMAND_LINE:
            HandleCommandLine(static_cast<CommandLineRecord*>(data));
            return false;
        case HOST_MSG_EDIT_IMAGE:
            HandleEditImage(static_cast<const EditImageRecord*>(data));
            return false;
        default:
            return false;
    }
}

int32_t InitialiseSystem(void* hostTable, void* pluginFile) {
    if (++g_initialisationCount != 1) return HOST_ANSWER_OK;
    if (BindHostTables(static_cast<HostTable*>(hostTable)) < HOST_API_VERSION) {
        UnbindHostTables();
        return HOST_ANSWER_REFUSED;
    }
    if (!pluginFile) return HOST_ANSWER_REFUSED;
    KeepPluginFilePath(static_cast<const HostPath*>(pluginFile));
    return HOST_ANSWER_OK;
}

int32_t EndSystem() {
    // An end with no initialisation to balance changes nothing: counting below zero would make
    // the next initialisation look like a further one, which binds nothing.
    if (g_initialisationCount == 0) return HOST_ANSWER_OK;
    if (--g_initialisationCount != 0) return HOST_ANSWER_OK;
    EndPlugin();
    // Nothing is held without a table: a refused initialisation bound none.
    if (HostBound()) {
        PluginResources::Close();
        ReleasePluginFilePath();
    }
    return HOST_ANSWER_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t c4d_main(int32_t action, void* p1,
                                                                   void* p2, void* p3) {
    switch (action) {
        case HOST_ACTION_INIT:
            return InitialiseSystem(p1, p3);
        case HOST_ACTION_START:
            // A host whose table was refused is never called back.
            if (HostBound()) StartPlugin();
            return HOST_ANSWER_OK;
        case HOST_ACTION_END:
            return EndSystem();
        case HOST_ACTION_QUERY:
            return HOST_ANSWER_QUERY;
        case HOST_ACTION_MESSAGE: {
            int32_t id = static_cast<int32_t>(reinterpret_cast<uintptr_t>(p1));
            if (!HostBound()) return id == HOST_MSG_NONE ? HOST_ANSWER_OK : HOST_ANSWER_UNKNOWN;
            return HandlePluginMessage(id, p2) ? HOST_ANSWER_OK : HOST_ANSWER_UNKNOWN;
        }
        default:
            return HOST_ANSWER_UNKNOWN;
    }
}
