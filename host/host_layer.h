// The plugin's side of the host interface.
//
// Every host operation the plugin uses is a thin inline call through the table bound by
// BindHostTables, under the name the plugin's code knows it by. On top of them: String and
// Path, value types that live in plugin storage and are set up and torn down through the
// host; owned heap paths; and BaseData / CommandData, the small class hierarchy the host
// reaches through the registration record, whose objects live in host memory.
//
// Nothing here needs the C++ runtime: no exceptions, no RTTI, no global new/delete.
#pragma once

#include "host_abi.h"

#include <stddef.h>
#include <stdint.h>

// ---- The table -----------------------------------------------------------------------------

// The table handed over at the first system initialisation, or null. Calls through the layer
// below MUST only be made while a table is bound.
extern HostTable* g_hostTable;

// Keeps `table` and answers its host version (0 for a null table).
int32_t BindHostTables(HostTable* table);
// Forgets the table: after an initialisation refused for the host's version the plugin never
// calls through that host's table again.
void UnbindHostTables();
inline bool HostBound() { return g_hostTable != nullptr; }

// The writable entry that holds the host's crash handler.
inline HostCrashHandler& CrashHandlerSlot() { return g_hostTable->crashHandler; }

// ---- Memory --------------------------------------------------------------------------------

inline void* AllocateMemory(size_t size) {
    return g_hostTable->AllocateMemory(size == 0 ? 1 : size, 0, 0);
}
inline void FreeMemory(void* block) { g_hostTable->FreeMemory(block); }

// ---- Strings -------------------------------------------------------------------------------

inline void InitString(HostString* s) { g_hostTable->InitString(s); }
inline void DestroyString(HostString* s) { g_hostTable->DestroyString(s); }
inline void FreeString(HostString* s) { g_hostTable->FreeString(s); }
inline void SetStringFromText(HostString* s, const char* text) {
    g_hostTable->SetStringFromText(s, text, -1, 0);
}
inline void CopyString(const HostString* source, HostString* destination) {
    g_hostTable->CopyString(source, destination);
}
inline int32_t GetStringLength(const HostString* s) { return g_hostTable->GetStringLength(s); }
inline void InsertString(HostString* s, int32_t position, const HostString* other) {
    g_hostTable->InsertString(s, position, other);
}
inline HostString* StringFromInteger(int32_t value) { return g_hostTable->StringFromInteger(value); }
inline const HostString* EmptyString() { return g_hostTable->emptyString; }

// ---- Paths ---------------------------------------------------------------------------------

inline void* AllocatePathStorage(size_t size) { return g_hostTable->AllocatePathStorage(size, 0, 0); }
inline void InitPath(HostPath* p) { g_hostTable->InitPath(p); }
inline void DestroyPath(HostPath* p) { g_hostTable->DestroyPath(p); }
inline void FreePath(HostPath* p) { g_hostTable->FreePath(p); }
inline void CopyPath(const HostPath* source, HostPath* destination) {
    g_hostTable->CopyPath(source, destination);
}
inline void SetPathFromString(HostPath* p, const HostString* text) {
    g_hostTable->SetPathFromString(p, text);
}
inline void AppendPath(HostPath* p, const HostPath* part) { g_hostTable->AppendPath(p, part); }
inline HostPath* GetPathDirectory(const HostPath* p) { return g_hostTable->GetPathDirectory(p); }
inline HostString* PathToString(const HostPath* p) { return g_hostTable->PathToString(p); }

// ---- Resources and images ------------------------------------------------------------------

inline HostResources OpenResources(const HostPath* folder) { return g_hostTable->OpenResources(folder); }
inline void CloseResources(HostResources r) { g_hostTable->CloseResources(r); }
inline const HostString* GetResourceString(HostResources r, int32_t id) {
    return g_hostTable->GetResourceString(r, id);
}
inline HostBitmap AllocateBitmap() { return g_hostTable->AllocateBitmap(); }
inline void FreeBitmap(HostBitmap b) { g_hostTable->FreeBitmap(b); }
inline int32_t LoadBitmapFile(HostBitmap b, const HostPath* path) {
    return g_hostTable->LoadBitmapFile(b, path, -1, 0);
}

// ---- Console, debug output, command line, registration -------------------------------------

inline void PrintToConsole(const HostString* line) { g_hostTable->PrintToConsole(line); }
// Formats printf-style into 2048 bytes and hands the text to the host's debug output as "%s".
void PrintDebugText(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline int32_t QueryCommandLine(CommandLineRecord* record) {
    return g_hostTable->QueryCommandLine(record);
}
inline int32_t RegisterWithHost(int32_t pluginId, const HostString* name,
                                const RegistrationRecord* record, int32_t size) {
    return g_hostTable->RegisterWithHost(HOST_API_VERSION, HOST_PLUGIN_KIND_COMMAND, pluginId,
                                         name, record, size);
}

// ---- Scene graph ---------------------------------------------------------------------------

inline int32_t GetNodeType(HostNode n) { return g_hostTable->GetNodeType(n); }
inline HostNode GetFirstChild(HostNode n) { return g_hostTable->GetFirstChild(n); }
inline HostNode GetNextNode(HostNode n) { return g_hostTable->GetNextNode(n); }
inline void DetachNode(HostNode n) { g_hostTable->DetachNode(n); }
// Appends: `node` becomes the last child of `parent`.
inline void AttachUnder(HostNode node, HostNode parent) { g_hostTable->AttachUnder(node, parent); }
inline void FreeNode(HostNode n) { g_hostTable->FreeNode(n); }
inline const HostString* GetNodeName(HostNode n) { return g_hostTable->GetNodeName(n); }
inline void SetNodeName(HostNode n, const HostString* name) { g_hostTable->SetNodeName(n, name); }
inline HostNode AllocateObject(int32_t type) { return g_hostTable->AllocateObject(type, 0); }
inline void GetWorldMatrix(HostNode object, HostMatrix* out) {
    g_hostTable->GetWorldMatrix(object, out);
}
inline void SetWorldMatrix(HostNode object, const HostMatrix* m) {
    g_hostTable->SetWorldMatrix(object, m, 1);
}
inline void SetLocalMatrix(HostNode object, const HostMatrix* m) {
    g_hostTable->SetLocalMatrix(object, m, 1);
}
inline HostNode FindTag(HostNode object, int32_t type) { return g_hostTable->FindTag(object, type, 0); }
inline void AttachTag(HostNode object, HostNode tag, HostNode after) {
    g_hostTable->AttachTag(object, tag, after);
}
inline HostNode GetTagMaterial(HostNode tag) { return g_hostTable->GetTagMaterial(tag, 0); }

// ---- Document ------------------------------------------------------------------------------

inline HostNode QueryActiveObject(HostDocument d) { return g_hostTable->QueryActiveObject(d); }
inline void CollectSelectedObjects(HostDocument d, HostNodeArray a, int32_t flag) {
    g_hostTable->CollectSelectedObjects(d, a, flag);
}
inline HostNodeArray AllocateNodeArray() { return g_hostTable->AllocateNodeArray(); }
inline void FreeNodeArray(HostNodeArray* a) { g_hostTable->FreeNodeArray(a); }
inline int32_t GetArrayCount(HostNodeArray a) { return g_hostTable->GetArrayCount(a); }
inline HostNode GetArrayElement(HostNodeArray a, int32_t i) { return g_hostTable->GetArrayElement(a, i); }
inline int32_t OpenUndoStep(HostDocument d) { return g_hostTable->OpenUndoStep(d); }
inline int32_t CloseUndoStep(HostDocument d) { return g_hostTable->CloseUndoStep(d); }
inline int32_t RecordUndo(HostDocument d, int32_t kind, HostNode n) {
    return g_hostTable->RecordUndo(d, kind, n);
}
inline void InitContainer(HostContainer* c) { g_hostTable->InitContainer(c, -1); }
inline void SetContainerValue(HostContainer* c, int32_t id, int32_t value) {
    g_hostTable->SetContainerValue(c, id, value);
}
inline void DestroyContainer(HostContainer* c) { g_hostTable->DestroyContainer(c); }
inline int32_t SetDocumentSettings(HostDocument d, const HostContainer* settings) {
    return g_hostTable->SetDocumentSettings(d, 0, settings);
}
inline void RequestSceneUpdate() { g_hostTable->RequestSceneUpdate(0); }

// ---- Value types in plugin storage ---------------------------------------------------------

// A host string in plugin storage: set up on construction, torn down on destruction. Copying
// makes a second host string with the same text.
class String {
public:
    String() { InitString(&s_); }
    explicit String(const char* text) {
        InitString(&s_);
        SetStringFromText(&s_, text);
    }
    // A copy of a string the host owns (or any live string).
    explicit String(const HostString* source) {
        InitString(&s_);
        if (source) CopyString(source, &s_);
    }
    String(const String& other) : String(other.get()) {}
    String& operator=(const String& other) {
        if (this != &other) CopyString(other.get(), &s_);
        return *this;
    }
    ~String() { DestroyString(&s_); }

    HostString* get() { return &s_; }
    const HostString* get() const { return &s_; }
    int32_t Length() const { return GetStringLength(&s_); }
    bool Empty() const { return Length() == 0; }
    void Append(const HostString* other) { InsertString(&s_, Length(), other); }
    void Append(const char* text) {
        String part(text);
        Append(part.get());
    }

private:
    HostString s_;
};

// A host path in plugin storage, handled like String.
class Path {
public:
    Path() { InitPath(&p_); }
    explicit Path(const HostPath* source) {
        InitPath(&p_);
        if (source) CopyPath(source, &p_);
    }
    Path(const Path& other) : Path(other.get()) {}
    Path& operator=(const Path& other) {
        if (this != &other) CopyPath(other.get(), &p_);
        return *this;
    }
    ~Path() { DestroyPath(&p_); }

    HostPath* get() { return &p_; }
    const HostPath* get() const { return &p_; }

private:
    HostPath p_;
};

// Owned heap paths: storage from AllocatePathStorage, set up with InitPath; null when the
// host has no storage. Released by ReleaseOwnedPath (DestroyPath, then FreePath), which also
// clears the handle.
HostPath* NewOwnedPath(const HostPath* source);
void ReleaseOwnedPath(HostPath*& path);

// ---- Plugin objects ------------------------------------------------------------------------

// Base of every object handed to the host. Its memory comes from the host: a failed
// allocation makes `new` answer null instead of constructing.
class BaseData {
public:
    BaseData() = default;
    BaseData(const BaseData&) = delete;
    BaseData& operator=(const BaseData&) = delete;
    virtual ~BaseData() {}  // slot 0

    static void* operator new(size_t size) noexcept { return AllocateMemory(size); }
    static void operator delete(void* block) noexcept { FreeMemory(block); }
};

// A command's operations as the host reaches them, with the defaults every command keeps
// unless it overrides them. The slot numbers are those of the registration forwarders.
class CommandData : public BaseData {
public:
    virtual int32_t RunCommand(HostDocument doc);                // slot 1: 1
    virtual int32_t Slot2(void* data, int32_t value);            // slot 2: 0
    virtual int32_t QueryCommandState(HostDocument doc);         // slot 3: 0x40000000
    virtual int32_t Slot4(void* first, void* second);            // slot 4: 0
    virtual int32_t Slot5(void* data);                           // slot 5: 1
    virtual void Slot6(HostString* result);                      // slot 6: empty string
    virtual void Slot7(void* data);                              // slot 7: nothing
};
