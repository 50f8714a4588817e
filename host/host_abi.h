/*
 * host_abi.h - the one interface between the host application and a command plugin.
 *
 * Both sides include this header and nothing else of each other: the plugin libraries
 * (curveforge, 32-bit; shadeshelf64, 64-bit) and the host emulator. It is plain C and
 * compiles as C and as C++ in both pointer widths; every layout that crosses the boundary
 * is fixed here and checked at compile time for both widths.
 *
 * OWNERSHIP (one rule for the whole table; entries state only their exceptions)
 *   1. What the plugin keeps in its own storage (HostString, HostPath, HostContainer,
 *      HostMatrix) it MUST set up and tear down through the host's Init.../Destroy... calls.
 *   2. What the host allocates for the plugin (strings made from numbers or paths, folder
 *      paths, path storage, memory blocks, bitmaps, node arrays, resource handles) the plugin
 *      MUST release with the matching host call, exactly once.
 *   3. What the host returns as its own (node names, resource strings, the empty string) is
 *      valid until the next call that changes its owner; the plugin copies it and MUST NOT
 *      release it.
 *   4. Scene nodes belong to the host's document. A node that is in no list (detached, or
 *      new from AllocateObject) belongs to the plugin until it is attached again or freed.
 *
 * THREADS: the host calls the plugin from one thread at a time; the table MUST only be used
 * from within such a call.
 *
 * Answers: functions answer 32-bit integers or handles; null means failure or "none".
 */
#ifndef HOST_ABI_H
#define HOST_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------
 * Versions and fixed codes
 * ------------------------------------------------------------------------------------- */

/* The lowest host version a plugin of this interface accepts. */
#define HOST_API_VERSION 9600

/* Node type codes (GetNodeType). Objects, tags and materials share one numbering. */
#define HOST_TYPE_POLYGON_OBJECT 5100
#define HOST_TYPE_SPLINE_OBJECT  5101
#define HOST_TYPE_LIGHT_OBJECT   5102
#define HOST_TYPE_CAMERA_OBJECT  5103
#define HOST_TYPE_NULL_OBJECT    5140
#define HOST_TYPE_TEXTURE_TAG    5616
#define HOST_TYPE_PHONG_TAG      5612
#define HOST_TYPE_MATERIAL       5703

/* Undo record kinds (RecordUndo). */
#define HOST_UNDO_OBJECT_SUBTREE 40 /* the object with its whole subtree and tags */

/* Plugin kinds (RegisterWithHost). */
#define HOST_PLUGIN_KIND_COMMAND 7

/* c4d_main action codes. */
#define HOST_ACTION_INIT    1 /* p1 = HostTable*, p3 = const HostPath* of the library file */
#define HOST_ACTION_START   2
#define HOST_ACTION_END     3
#define HOST_ACTION_QUERY   4 /* answered with 3 */
#define HOST_ACTION_MESSAGE 6 /* low 32 bits of p1 = message id, p2 = message data */

/* c4d_main answers. */
#define HOST_ANSWER_OK       1
#define HOST_ANSWER_UNKNOWN  (-1)
#define HOST_ANSWER_REFUSED  (-3)
#define HOST_ANSWER_QUERY    3

/* Message ids (action 6). */
#define HOST_MSG_NONE          0
#define HOST_MSG_OPEN_RESOURCES 1    /* data: none */
#define HOST_MSG_COMMAND_LINE  1002  /* data: CommandLineRecord* */
#define HOST_MSG_EDIT_IMAGE    1003  /* data: EditImageRecord*, may be null */

/* Command state word bits (slot 3). */
#define HOST_COMMAND_STATE_DEFAULT 0x40000000
#define HOST_COMMAND_STATE_ALL     0x7FFFFFFF

/* Document setting ids. */
#define HOST_SETTING_SCENE_CHANGED 1018

/* ---------------------------------------------------------------------------------------
 * Opaque handles: distinct pointer types, never dereferenced by the plugin
 * ------------------------------------------------------------------------------------- */

typedef struct HostDocument_* HostDocument;     /* a document; host-owned */
typedef struct HostNode_* HostNode;             /* an object, tag or material */
typedef struct HostNodeArray_* HostNodeArray;   /* array of node handles; plugin releases */
typedef struct HostBitmap_* HostBitmap;         /* image; plugin releases */
typedef struct HostResources_* HostResources;   /* open string resources; plugin releases */

/* ---------------------------------------------------------------------------------------
 * Value types that live in plugin storage
 * ------------------------------------------------------------------------------------- */

/* A host string. The storage is the plugin's (stack, member, block); its content is the
 * host's, set up with InitString and torn down with DestroyString. One pointer-sized word. */
typedef struct HostString {
    void* impl;
} HostString;

/* A host file path, handled like HostString (InitPath / DestroyPath). Storage for a path
 * on the heap comes from AllocatePathStorage(sizeof(HostPath), 0, 0) and goes back with
 * FreePath after DestroyPath. */
typedef struct HostPath {
    void* impl;
} HostPath;

/* A settings container (InitContainer / DestroyContainer). */
typedef struct HostContainer {
    void* impl;
} HostContainer;

typedef struct HostVector {
    float x, y, z;
} HostVector;

/* 48 bytes: translation, then the X, Y and Z axes. Identity is
 * (0,0,0), (1,0,0), (0,1,0), (0,0,1). A point p maps to off + p.x*v1 + p.y*v2 + p.z*v3. */
typedef struct HostMatrix {
    HostVector off;
    HostVector v1;
    HostVector v2;
    HostVector v3;
} HostMatrix;

/* ---------------------------------------------------------------------------------------
 * Records exchanged through c4d_main messages
 * ------------------------------------------------------------------------------------- */

/* Message 1002 data; also filled by QueryCommandLine. Host-owned. The plugin MAY overwrite
 * entries of args in place (with null). An entry may be null. */
typedef struct CommandLineRecord {
    int32_t count;
    char** args;
} CommandLineRecord;

/* Message 1003 data. Host-owned; the plugin only reads it. */
typedef struct EditImageRecord {
    HostPath* imageFile;
    int32_t handled; /* non-zero: someone has reported it already */
} EditImageRecord;

/* ---------------------------------------------------------------------------------------
 * The registration record: 48 pointer-sized words, zero where not named.
 *
 * The entries below are called by the host with the registered object as `object`.
 * They are plain C functions; the plugin supplies them.
 * ------------------------------------------------------------------------------------- */

typedef void (*HostDestroyFn)(void* object);                          /* word 1 */
typedef int32_t (*HostExecuteFn)(void* object, HostDocument doc);     /* word 18, slot 1 */
typedef int32_t (*HostStateFn)(void* object, HostDocument doc);       /* word 19, slot 3 */
typedef int32_t (*HostSlot5Fn)(void* object, void* a);                /* word 20, slot 5 */
typedef void (*HostSlot7Fn)(void* object, void* a);                   /* word 21, slot 7 */
/* word 22, slot 6: the host passes a string it has set up; the plugin sets its text. */
typedef void (*HostSlot6Fn)(void* object, HostString* result);
typedef int32_t (*HostSlot4Fn)(void* object, void* a, void* b);       /* word 23, slot 4 */
typedef int32_t (*HostSlot2Fn)(void* object, void* a, int32_t b);     /* word 24, slot 2 */

typedef struct RegistrationRecord {
    union {
        int32_t info;     /* word 0: registration options */
        uintptr_t word0;
    } options;
    HostDestroyFn destroy; /* word 1: ends the object's life (destructor and memory) */
    uintptr_t zero2to7[6];
    void* object;          /* word 8: the command object; the host holds it from now on */
    uintptr_t zero9to15[7];
    const HostString* help; /* word 16: help text; caller-owned, valid during the call only */
    HostBitmap icon;        /* word 17: icon; caller-owned, valid during the call only */
    HostExecuteFn execute;  /* word 18 */
    HostStateFn state;      /* word 19 */
    HostSlot5Fn slot5;      /* word 20 */
    HostSlot7Fn slot7;      /* word 21 */
    HostSlot6Fn slot6;      /* word 22 */
    HostSlot4Fn slot4;      /* word 23 */
    HostSlot2Fn slot2;      /* word 24 */
    uintptr_t zero25to47[23];
} RegistrationRecord;

/* The host's crash handler: one pointer of crash information. */
typedef int32_t (*HostCrashHandler)(void* info);

/* ---------------------------------------------------------------------------------------
 * The host table. Handed to c4d_main with action 1; valid until the library is unloaded.
 * Every entry MUST be non-null in a table the host hands over.
 * ------------------------------------------------------------------------------------- */

typedef struct HostTable {
    /* The host version; the first field of the table in every version. */
    int32_t version;

    /* Writable slot: the function the host runs when a fault happens inside plugin code.
     * A plugin MAY replace it with its own handler, which SHOULD call the previous one. */
    HostCrashHandler crashHandler;

    /* Value entry: the host's empty string. Host-owned; never released. */
    const HostString* emptyString;

    /* ---- Memory ------------------------------------------------------------------------ */

    /* Takes a size in bytes (0 is taken as 1) and two zeros. Answers a zero-filled block
     * aligned for any type, or null. The plugin releases it with FreeMemory. */
    void* (*AllocateMemory)(size_t size, int32_t reserved1, int32_t reserved2);
    /* Releases a block from AllocateMemory. Null is ignored. */
    void (*FreeMemory)(void* block);

    /* ---- Strings ----------------------------------------------------------------------- */

    /* Sets up plugin storage as an empty string. Storage MUST NOT hold a live string. */
    void (*InitString)(HostString* storage);
    /* Tears down a string set up with InitString; the storage is the plugin's again. */
    void (*DestroyString)(HostString* storage);
    /* Releases a string the host allocated for the plugin (StringFromInteger,
     * PathToString). MUST NOT be called on plugin storage or host-owned strings. */
    void (*FreeString)(HostString* string);
    /* Sets the string's text from `text`: length -1 = up to the NUL; encoding 0 = UTF-8. */
    void (*SetStringFromText)(HostString* string, const char* text, int32_t length,
                              int32_t encoding);
    /* Makes `destination` (set up) a copy of `source` (any live string). */
    void (*CopyString)(const HostString* source, HostString* destination);
    /* Answers the number of characters (Unicode code points). */
    int32_t (*GetStringLength)(const HostString* string);
    /* Inserts `other` at character `position`; at the length it appends. */
    void (*InsertString)(HostString* string, int32_t position, const HostString* other);
    /* Answers a new string of the number in decimal, or null. Released with FreeString. */
    HostString* (*StringFromInteger)(int32_t value);

    /* ---- Paths ------------------------------------------------------------------------- */

    /* Answers zero-filled storage for a path object of `size` bytes (sizeof(HostPath)),
     * or null. Set it up with InitPath; give it back with FreePath after DestroyPath. */
    void* (*AllocatePathStorage)(size_t size, int32_t reserved1, int32_t reserved2);
    void (*InitPath)(HostPath* storage);
    void (*DestroyPath)(HostPath* storage);
    /* Releases a GetPathDirectory result as it is, or path storage after DestroyPath. */
    void (*FreePath)(HostPath* path);
    void (*CopyPath)(const HostPath* source, HostPath* destination);
    void (*SetPathFromString)(HostPath* path, const HostString* text);
    /* Joins `part` below `path` (path/part). */
    void (*AppendPath)(HostPath* path, const HostPath* part);
    /* Answers a new path of the folder that holds `path` ("" for a bare name), or null.
     * Released with FreePath. */
    HostPath* (*GetPathDirectory)(const HostPath* path);
    /* Answers a new string of the path's text, or null. Released with FreeString. */
    HostString* (*PathToString)(const HostPath* path);

    /* ---- Resources and images ---------------------------------------------------------- */

    /* Opens the string resources of the plugin folder `folder`; answers a handle or null.
     * Released with CloseResources. */
    HostResources (*OpenResources)(const HostPath* folder);
    void (*CloseResources)(HostResources resources);
    /* Answers the string with `id`: host-owned, never null, empty for a missing id. Valid
     * until the resources are closed. */
    const HostString* (*GetResourceString)(HostResources resources, int32_t id);
    /* Answers a new empty bitmap or null. Released with FreeBitmap. */
    HostBitmap (*AllocateBitmap)(void);
    /* Releases a bitmap; null is ignored. */
    void (*FreeBitmap)(HostBitmap bitmap);
    /* Loads the image file `path` into `bitmap` (frame -1 = first, flags 0). Answers 1 when
     * loaded; any other value is a failure. */
    int32_t (*LoadBitmapFile)(HostBitmap bitmap, const HostPath* path, int32_t frame,
                              int32_t flags);

    /* ---- Console, debug output, command line ------------------------------------------- */

    /* Prints one line to the host console. */
    void (*PrintToConsole)(const HostString* line);
    /* Writes printf-formatted text to the host's debug output (usable during a crash). */
    void (*PrintDebugText)(const char* format, ...);
    /* Fills `record` with the host's command line; answers non-zero when it did. The
     * texts stay the host's. */
    int32_t (*QueryCommandLine)(CommandLineRecord* record);

    /* ---- Registration ------------------------------------------------------------------ */

    /* Registers a plugin: interface version 9600, kind (7 = command), plugin id, name,
     * the registration record and its size in bytes. Answers 1 when registered. The host
     * copies the name, help text and icon during the call and keeps the object and the
     * callbacks; from then on it ends the object's life through the destroy word. When it
     * answers 0 the object stays the caller's. */
    int32_t (*RegisterWithHost)(int32_t version, int32_t kind, int32_t pluginId,
                                const HostString* name, const RegistrationRecord* record,
                                int32_t size);

    /* ---- Scene graph ------------------------------------------------------------------- */

    int32_t (*GetNodeType)(HostNode node);
    /* First child object of an object, or null. */
    HostNode (*GetFirstChild)(HostNode node);
    /* Next sibling (next child of the same parent, next tag of the same object), or null. */
    HostNode (*GetNextNode)(HostNode node);
    /* Takes an object out of its parent (with its children and tags), or a tag off its
     * object. Afterwards the node is in no list and belongs to the plugin. */
    void (*DetachNode)(HostNode node);
    /* Makes `node` (in no list) the LAST child of `parent`. */
    void (*AttachUnder)(HostNode node, HostNode parent);
    /* Destroys `node` (in no list) with everything below it and its tags. */
    void (*FreeNode)(HostNode node);
    /* Answers the node's name: host-owned, valid until the node is renamed or freed. */
    const HostString* (*GetNodeName)(HostNode node);
    /* Sets the name; the host keeps its own copy. */
    void (*SetNodeName)(HostNode node, const HostString* name);
    /* Answers a new object of `type` (second argument 0) that is in no list, or null. */
    HostNode (*AllocateObject)(int32_t type, int32_t reserved);
    /* Copies the object's world matrix into `out`. */
    void (*GetWorldMatrix)(HostNode object, HostMatrix* out);
    /* Places the object so that its world matrix equals `matrix` under its present parent
     * (flag 1: keep the children where they are in their parent). */
    void (*SetWorldMatrix)(HostNode object, const HostMatrix* matrix, int32_t flag);
    /* Sets the matrix relative to the parent. */
    void (*SetLocalMatrix)(HostNode object, const HostMatrix* matrix, int32_t flag);
    /* Answers the object's first tag of `type` (index 0), or null. */
    HostNode (*FindTag)(HostNode object, int32_t type, int32_t index);
    /* Attaches `tag` (in no list) to `object`: after `after`, or first when `after` is null. */
    void (*AttachTag)(HostNode object, HostNode tag, HostNode after);
    /* Answers the material a texture tag links (index 0), or null. */
    HostNode (*GetTagMaterial)(HostNode tag, int32_t index);

    /* ---- Document ---------------------------------------------------------------------- */

    HostNode (*QueryActiveObject)(HostDocument doc);
    /* Fills `array` with the selected objects in selection order. flag 0: only the topmost
     * ones (none lies below another listed one); flag 1: every selected object. */
    void (*CollectSelectedObjects)(HostDocument doc, HostNodeArray array, int32_t flag);
    /* Answers a new empty node array, or null. Released with FreeNodeArray. */
    HostNodeArray (*AllocateNodeArray)(void);
    /* Releases the array whose handle `array` points to and sets the handle to null. */
    void (*FreeNodeArray)(HostNodeArray* array);
    int32_t (*GetArrayCount)(HostNodeArray array);
    HostNode (*GetArrayElement)(HostNodeArray array, int32_t index);
    /* Brackets one undo step; answer 1 when done. */
    int32_t (*OpenUndoStep)(HostDocument doc);
    int32_t (*CloseUndoStep)(HostDocument doc);
    /* Records `node` before it changes; kind 40: the object with its subtree and tags. */
    int32_t (*RecordUndo)(HostDocument doc, int32_t kind, HostNode node);
    /* Sets up an empty settings container in plugin storage (id -1: no id). */
    void (*InitContainer)(HostContainer* storage, int32_t id);
    void (*SetContainerValue)(HostContainer* container, int32_t id, int32_t value);
    void (*DestroyContainer)(HostContainer* container);
    /* Stores the container's values as document settings (mode 0: merge). */
    int32_t (*SetDocumentSettings)(HostDocument doc, int32_t mode,
                                   const HostContainer* settings);
    /* Asks the host to refresh after a change (flags 0). */
    void (*RequestSceneUpdate)(int32_t flags);
} HostTable;

/* The plugin's one export. */
typedef int32_t (*HostPluginMain)(int32_t action, void* p1, void* p2, void* p3);

/* ---------------------------------------------------------------------------------------
 * Layout checks, for both widths
 * ------------------------------------------------------------------------------------- */

#ifdef __cplusplus
#define HOST_ABI_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define HOST_ABI_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#define HOST_ABI_W(v32, v64) (sizeof(void*) == 4 ? (v32) : (v64))

HOST_ABI_ASSERT(sizeof(void*) == 4 || sizeof(void*) == 8, "32- or 64-bit only");
HOST_ABI_ASSERT(sizeof(HostVector) == 12, "vector is three floats");
HOST_ABI_ASSERT(sizeof(HostMatrix) == 48, "matrix is 48 bytes");
HOST_ABI_ASSERT(offsetof(HostMatrix, off) == 0, "translation first");
HOST_ABI_ASSERT(offsetof(HostMatrix, v1) == 12, "X axis");
HOST_ABI_ASSERT(offsetof(HostMatrix, v2) == 24, "Y axis");
HOST_ABI_ASSERT(offsetof(HostMatrix, v3) == 36, "Z axis");

HOST_ABI_ASSERT(sizeof(CommandLineRecord) == HOST_ABI_W(8, 16), "command-line record");
HOST_ABI_ASSERT(offsetof(CommandLineRecord, count) == 0, "count");
HOST_ABI_ASSERT(offsetof(CommandLineRecord, args) == HOST_ABI_W(4, 8), "args");

HOST_ABI_ASSERT(sizeof(EditImageRecord) == HOST_ABI_W(8, 16), "edit-image record");
HOST_ABI_ASSERT(offsetof(EditImageRecord, imageFile) == 0, "imageFile");
HOST_ABI_ASSERT(offsetof(EditImageRecord, handled) == HOST_ABI_W(4, 8), "handled");

HOST_ABI_ASSERT(sizeof(RegistrationRecord) == HOST_ABI_W(192, 384), "48 words");
HOST_ABI_ASSERT(offsetof(RegistrationRecord, options) == 0, "word 0");
HOST_ABI_ASSERT(offsetof(RegistrationRecord, destroy) == HOST_ABI_W(4, 8), "word 1");
HOST_ABI_ASSERT(offsetof(RegistrationRecord, zero2to7) == HOST_ABI_W(8, 16), "word 2");
HOST_ABI_ASSERT(offsetof(RegistrationRecord, object) == HOST_ABI_W(32, 64), "word 8");
HOST_ABI_ASSERT(offsetof(RegistrationRecord, zero9to15) == HOST_ABI_W(36, 72), "word 9");
HOST_ABI_ASSERT(offsetof(RegistrationRecord, help) == HOST_ABI_W(64, 128), "word 16");
HOST_ABI_ASSERT(offsetof(RegistrationRecord, icon) == HOST_ABI_W(68, 136), "word 17");
HOST_ABI_ASSERT(offsetof(RegistrationRecord, execute) == HOST_ABI_W(72, 144), "word 18");
HOST_ABI_ASSERT(offsetof(RegistrationRecord, state) == HOST_ABI_W(76, 152), "word 19");
HOST_ABI_ASSERT(offsetof(RegistrationRecord, slot5) == HOST_ABI_W(80, 160), "word 20");
HOST_ABI_ASSERT(offsetof(RegistrationRecord, slot7) == HOST_ABI_W(84, 168), "word 21");
HOST_ABI_ASSERT(offsetof(RegistrationRecord, slot6) == HOST_ABI_W(88, 176), "word 22");
HOST_ABI_ASSERT(offsetof(RegistrationRecord, slot4) == HOST_ABI_W(92, 184), "word 23");
HOST_ABI_ASSERT(offsetof(RegistrationRecord, slot2) == HOST_ABI_W(96, 192), "word 24");
HOST_ABI_ASSERT(offsetof(RegistrationRecord, zero25to47) == HOST_ABI_W(100, 200), "word 25");

HOST_ABI_ASSERT(sizeof(HostString) == sizeof(void*), "string storage is one word");
HOST_ABI_ASSERT(sizeof(HostPath) == sizeof(void*), "path storage is one word");
HOST_ABI_ASSERT(offsetof(HostTable, version) == 0, "host version first");
HOST_ABI_ASSERT(offsetof(HostTable, crashHandler) == HOST_ABI_W(4, 8), "crash slot second");

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HOST_ABI_H */
