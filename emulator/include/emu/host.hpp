// The host emulator: one Host object implements the whole host table of host_abi.h against a
// real scene model, checks every rule of the interface and can make any service fail on
// demand. Tests, the benchmarks and the command-line host use it.
//
// One Host is "current" at a time (the table's C functions find it through a global); it
// becomes current when constructed and stops being current when destroyed.
//
// Handles given to the plugin are ids, never raw pointers: every id is registered with its
// kind and whether it is alive, and ids are never reused, so a stale, forged or wrong-kind
// handle is always recognised and reported with the operation's name.
#pragma once

#include "emu/matrix.hpp"
#include "emu/node_name.hpp"
#include "host_abi.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

// ---- Scene model ---------------------------------------------------------------------------

class Host;
class Document;
class Object;
class Tag;
class Material;
namespace detail {
struct Access;  // the emulator's own access to the private links below
}

// Common part of objects, tags and materials.
class Node {
public:
    int32_t type() const { return type_; }
    std::string_view name() const { return name_.view(); }
    void setName(std::string n);
    HostNode handle() const {  // the id the plugin sees
        return reinterpret_cast<HostNode>(static_cast<uintptr_t>(id_));
    }
    bool isObject() const;
    bool isTag() const { return type_ == HOST_TYPE_TEXTURE_TAG || type_ == HOST_TYPE_PHONG_TAG; }
    bool isMaterial() const { return type_ == HOST_TYPE_MATERIAL; }
    // Free-form data of the application (e.g. the glTF index a node came from). Copied with
    // the node by undo records.
    int64_t userId = -1;

protected:
    Node(int32_t type, std::string name);
    // Not virtual: a node is always deleted as what it is (an object, a tag, a material), and a
    // document holds a node per glTF node, so eight bytes each count.
    ~Node() = default;
    friend class Host;
    friend class Document;
    friend struct detail::Access;
    // The 32-bit members last: a tag's part or an object's place in the selection fills the
    // space after them (a document holds a node per glTF node: its size is the document's).
    NodeName name_;
    Host* host_ = nullptr;  // the host whose registry holds the node and its name string
    int32_t type_;
    uint32_t id_ = 0;      // the registry id of handle()
    uint32_t nameId_ = 0;  // host-owned string handed out by GetNodeName (0: none yet)
};

class Material final : public Node {
public:
    Document* document() const { return document_; }
    int32_t index() const { return index_; }  // its place in document()->materials()

private:
    friend class Host;
    friend class Document;
    friend struct detail::Access;
    explicit Material(std::string name) : Node(HOST_TYPE_MATERIAL, std::move(name)) {}
    Document* document_ = nullptr;
    int32_t index_ = 0;  // place in the document's material list
};

class Tag final : public Node {
public:
    Object* object() const { return object_; }
    Tag* next() const { return next_; }
    Tag* prev() const;  // found from the object's first tag: an object has a few tags
    Material* material() const { return material_; }  // texture tags only; may be null
    void setMaterial(Material* m) { material_ = m; }
    // For texture tags: which part of the object the tag covers (the glTF host: the primitive
    // index); -1 = the whole object.
    int32_t part = -1;

private:
    friend class Host;
    friend class Document;
    friend class Object;
    friend struct detail::Access;
    Tag(int32_t type, std::string name) : Node(type, std::move(name)) {}
    Object* object_ = nullptr;
    Tag* next_ = nullptr;
    Material* material_ = nullptr;
};

class Object final : public Node {
public:
    Object* parent() const { return parent_; }  // null for a top-level object or a free one
    Object* firstChild() const { return firstChild_; }
    Object* lastChild() const { return lastChild_; }
    Object* next() const { return next_; }
    Object* prev() const { return prev_; }
    Tag* firstTag() const { return firstTag_; }
    Document* document() const;  // the document whose tree holds it, or null when free
    bool inList() const;         // under a parent or a document root

    const Matrix& local() const { return local_; }
    void setLocal(const Matrix& m);
    // World matrix through the parents; the worlds of the objects above the one read last are
    // kept, so that reading every object of a tree in walk order costs linear time in total
    // whatever the depth.
    Matrix world() const;
    void setWorld(const Matrix& m);  // local = inverse(parent world) * m

    // Tree edits (the application's own; the plugin's go through the table and are checked).
    // appendChild, like the table's AttachUnder, makes the child the LAST one; a child that is
    // not free, or that lies above this object, is refused (std::invalid_argument).
    void appendChild(Object* child);
    void detach();                    // out of its parent/document, with its subtree
    void appendTag(Tag* tag);         // tag must be free
    Tag* findTag(int32_t type, int index = 0) const;

private:
    friend class Host;
    friend class Document;
    friend struct detail::Access;
    Object(int32_t type, std::string name) : Node(type, std::move(name)) {}
    uint32_t selectionIndex_ : 29 = 0;  // place in its document's selection when selected_
    uint32_t selected_ : 1 = 0;         // in the selection of the document that holds selectionIndex_
    uint32_t heldByUndo_ : 1 = 0;       // a free object that carries an undo record's state
    uint32_t isRoot_ : 1 = 0;           // the hidden root object of a document
    Object* parent_ = nullptr;
    Object* firstChild_ = nullptr;
    Object* lastChild_ = nullptr;
    Object* prev_ = nullptr;
    Object* next_ = nullptr;
    Tag* firstTag_ = nullptr;  // tags are listed one way: an object has a few
    Matrix local_;
    // Its place in the chain of world matrices kept (see scene_model.cpp), when it is there.
    mutable uint32_t pathAt_ = UINT32_MAX;
};

// A document: a tree of objects below a hidden root, its materials, selection, active
// object, undo steps and settings.
class Document {
public:
    HostDocument handle() const { return handle_; }
    Object* root() const { return root_; }  // hidden root; its children are the top level
    Object* firstObject() const;
    const std::vector<Material*>& materials() const { return materials_; }

    // Scene building (application side).
    Object* addObject(int32_t type, std::string name, Object* parent = nullptr,
                      const Matrix& local = {});  // appended last
    // A free object, in no tree yet, for a tree built in another order than its own: link it
    // (appendChild; root()->appendChild for the top level) before the document is read or ends.
    Object* newObject(int32_t type, std::string name, const Matrix& local = {});
    Tag* addTextureTag(Object* object, Material* material, int32_t part = -1);
    Tag* addTag(Object* object, int32_t type);
    Material* addMaterial(std::string name);

    // Selection and active object.
    void select(Object* o, bool on = true);  // keeps selection order
    void clearSelection();
    const std::vector<Object*>& selection() const;  // in selection order
    void setActive(Object* o) { active_ = o; }
    Object* active() const { return active_; }

    // Undo: steps made by OpenUndoStep/RecordUndo/CloseUndoStep. A kind-40 record keeps a copy
    // of the object's state (name, type, local matrix, tags, whole subtree in order); undo
    // brings that state back into the same object (same handle; what lay below it comes back
    // as copies with new handles), redo the changed state. Records run backwards on undo and
    // forwards on redo; a record whose object was freed since is skipped. Opening a step drops
    // the steps that were undone.
    int undoStepCount() const;            // steps in the history, undone ones included
    int undoRecordCount(int step) const;  // records in a step (0 = the oldest)
    bool undo();                          // false when nothing to undo or a step is open
    bool redo();

    // Settings stored by SetDocumentSettings.
    bool hasSetting(int32_t id) const;
    int32_t setting(int32_t id) const;
    int sceneUpdateRequests() const;  // counted RequestSceneUpdate calls (all documents)

    // Number of objects in the tree (not counting the hidden root).
    size_t objectCount() const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    friend class Host;
    friend struct detail::Access;
    Document();
    ~Document();
    HostDocument handle_ = nullptr;
    Object* root_ = nullptr;
    Object* active_ = nullptr;
    mutable std::vector<Object*> selection_;  // may hold nulls until compacted
    std::vector<Material*> materials_;
    std::unique_ptr<Impl> impl_;
};

// ---- Strictness: reports and fault injection ---------------------------------------------

struct Report {
    std::string operation;  // the table entry, e.g. "FreeNode"
    std::string message;    // what was wrong
};

// Services that can answer null (or failure) and so can be made to fail.
enum class Service : int {
    Memory,          // AllocateMemory
    PathStorage,     // AllocatePathStorage
    Object,          // AllocateObject
    NodeArray,       // AllocateNodeArray
    Bitmap,          // AllocateBitmap
    BitmapLoad,      // LoadBitmapFile
    Resources,       // OpenResources
    IntegerString,   // StringFromInteger
    PathString,      // PathToString
    PathDirectory,   // GetPathDirectory
    CommandLine,     // QueryCommandLine
    Registration,    // RegisterWithHost
    Any,             // counts every call of all the above: fail the Nth of any kind
    Count_
};
const char* ServiceName(Service s);

// ---- Plugins and commands (loader side) --------------------------------------------------

struct RegisteredCommand {
    int32_t pluginId = 0;
    std::string name, help;
    int iconWidth = 0, iconHeight = 0;
    void* object = nullptr;
    RegistrationRecord record{};  // the record as handed over (callbacks and object kept)
    std::vector<uint8_t> recordBytes;  // exact bytes of the record at registration
    int32_t recordSize = 0;
    struct LoadedPlugin* plugin = nullptr;
};

// ---- The host -----------------------------------------------------------------------------

class Host {
public:
    explicit Host(int32_t version = HOST_API_VERSION);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    static Host* current();
    HostTable* table();

    // Documents, owned by the Host and freed with it.
    Document& newDocument();
    // Ends a document before the Host does: its objects, tags, undo steps and the handles of
    // its materials die (a tag outside it may still name one of its materials: that handle is
    // then reported as released). Throws std::invalid_argument for a document of another Host.
    void closeDocument(Document& d);
    Document& document(HostDocument h);  // throws std::invalid_argument for a bad handle

    // Registered handles: look up what a handle names (null when unknown or dead).
    Node* node(HostNode h) const;
    Object* object(HostNode h) const;

    // Strings: text of a host string the plugin or the host holds ("" for a bad handle).
    std::string text(const HostString* s) const;
    HostString* makeHostOwnedString(std::string_view text);  // lives as long as the Host
    std::string pathText(const HostPath* p) const;
    HostPath* makeHostPath(std::string_view text);  // host-owned path (e.g. the plugin file)

    // Reports of misuse; tests fail on any. printReports: also echo each to stderr.
    const std::vector<Report>& reports() const;
    void clearReports();
    void report(std::string operation, std::string message);
    void setEchoReports(bool on);
    // Adds a report for everything the plugin still holds: plugin-storage strings and paths
    // not torn down, host-allocated strings, paths, blocks, bitmaps, node arrays, resource
    // handles not released, and objects/tags that are in no list. Answers the count found.
    size_t checkLeaks(std::string_view when);
    // A mark of the handles given out so far. checkLeaks(when, since) looks only at handles
    // given out after the mark: what one run left behind, while the plugin keeps holding what
    // it holds for its whole life (its file path, resources, the command object).
    uint64_t handleMark() const;
    size_t checkLeaks(std::string_view when, uint64_t since);

    // Fault injection: the Nth call (1-based, counted from now) of `s` answers null/failure,
    // or every call from now when always is set.
    void failNth(Service s, uint64_t n);
    void failAlways(Service s);
    void clearFaults();  // also restarts the call counters
    uint64_t calls(Service s) const;

    // Undo recording, on by default. Off, the host behaves like one whose undo is disabled:
    // RecordUndo still checks its arguments and reports misuse, then answers 1 and copies
    // nothing; OpenUndoStep and CloseUndoStep still make (empty) steps, so undoStepCount()
    // counts them, and undo()/redo() of such a step change nothing. For measuring a command
    // without the host's undo copy.
    void setUndoRecording(bool on);
    bool undoRecording() const;

    // Console and debug output, as printed (the code-1 character kept as is).
    const std::vector<std::string>& console() const;
    const std::string& debugOutput() const;
    void clearConsole();
    void setEchoConsole(bool on);  // also print console lines to stdout (\x01 shown as "^A")

    // Command line handed to the plugin by QueryCommandLine (and by message 1002 callers).
    void setCommandLine(std::vector<std::string> args);

    // String resources: OpenResources(folder) reads `<folder>/res/strings_<language>/*.str`
    // (falling back to strings_en-US); the format is described in the README.
    void setLanguage(std::string language);  // default "en-US"

    // Registered commands.
    const std::vector<RegisteredCommand>& commands() const;
    const RegisteredCommand* findCommand(int32_t pluginId) const;
    const RegisteredCommand* findCommand(std::string_view name) const;
    int32_t commandState(const RegisteredCommand& c, Document& d);  // through word 19
    int32_t executeCommand(const RegisteredCommand& c, Document& d); // through word 18

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace emu
