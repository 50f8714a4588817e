/*
 * Keeps the table pointer that the header's inline calls go through and defines the operations
 * that are not inline. Binding comes first, since debug text and owned paths dereference that
 * pointer. The CommandData defaults answer for slots a command does not override.
 */
#include "host_layer.h"

#include <stdarg.h>
#include <stdio.h>

HostTable* g_hostTable = nullptr;

int32_t BindHostTables(HostTable* table) {
    g_hostTable = table;
    return table ? table->version : 0;
}

void UnbindHostTables() { g_hostTable = nullptr; }

void PrintDebugText(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 2047 characters plus the terminator.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // A percent sign left in the finished text must not be read as a conversion again.
    g_hostTable->PrintDebugText("%s", text);
}

HostPath* NewOwnedPath(const HostPath* source) {
    HostPath* path = static_cast<HostPath*>(AllocatePathStorage(sizeof(HostPath)));
    if (!path) return nullptr;
    // Done even without a source, so ReleaseOwnedPath has a set-up path to destroy.
    InitPath(path);
    if (source) CopyPath(source, path);
    return path;
}

void ReleaseOwnedPath(HostPath*& path) {
    if (!path) return;
    DestroyPath(path);
    FreePath(path);
    path = nullptr;
}

// ---- CommandData defaults ------------------------------------------------------------------

int32_t CommandData::RunCommand(HostDocument) { return 1; }
int32_t CommandData::Slot2(void*, int32_t) { return 0; }
int32_t CommandData::QueryCommandState(HostDocument) { return HOST_COMMAND_STATE_DEFAULT; }
int32_t CommandData::Slot4(void*, void*) { return 0; }
int32_t CommandData::Slot5(void*) { return 1; }
void CommandData::Slot6(HostString* result) {
    if (result) CopyString(EmptyString(), result);
}
void CommandData::Slot7(void*) {}
