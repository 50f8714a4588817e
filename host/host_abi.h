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
 * MISUSE: a handle that is null where one is required, released or destroyed, never handed out,
 * or of another kind than the entry takes, and any call that breaks a MUST below, is a fault of
 * the plugin. The host reports it under the entry's name and answers the entry's failure answer
 * (null, 0, the empty string, or for an entry without answer: nothing changed), unless the entry
 * says what it does instead. A plugin MUST NOT rely on that answer. Once the library is unloaded
 * the host also reports everything the plugin still holds (rules 1, 2 and 4).
 *
 * FAILURE: an entry whose "Answers:" names null or 0 as a failure may give it on any call,
 * without misuse (no memory, no such file); the plugin MUST test that answer. Other answers
 * cannot fail.
 *
 * Entries below follow one form: what the entry does; "Requires:" what MUST hold when it is
 * called; "Answers:" each answer and when; "After:" what holds afterwards; "Owner:" only where
 * ownership differs from the rules above. A "live" string or path is one set up and not yet torn
 * down, or handed out by the host and not yet released or ended.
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

/* The version of this interface: the lowest host version (HostTable.version) a plugin of it
 * accepts, and the version the plugin passes to RegisterWithHost. */
#define HOST_API_VERSION 9600

/* Node type codes (GetNodeType). Objects, tags and materials share one numbering. The five
 * object types are the ones AllocateObject makes. */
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

/* c4d_main actions: c4d_main(action, p1, p2, p3) (HostPluginMain). The host sends them in this
 * order: INIT; MESSAGE HOST_MSG_OPEN_RESOURCES; START; further MESSAGEs and calls of the
 * registered commands; END; then it ends each registered object (registration word 1) and
 * unloads the library. Arguments not named are null. An answer other than those listed for an
 * action is a fault of the plugin (reported). */

/* INIT: p1 = the HostTable*, p3 = const HostPath* of the library file (host-owned; the plugin
 * copies it with CopyPath and MUST NOT change or release it).
 * Answers: HOST_ANSWER_OK; HOST_ANSWER_REFUSED when the table's version is below
 *   HOST_API_VERSION or p3 is null.
 * After: OK: the table stays valid until the library is unloaded. REFUSED: the host unloads the
 *   library without any further call, END included. */
#define HOST_ACTION_INIT    1
/* START: once, after INIT and HOST_MSG_OPEN_RESOURCES. The only call during which the plugin MAY
 * call RegisterWithHost.
 * Answers: HOST_ANSWER_OK (also when its registration failed). */
#define HOST_ACTION_START   2
/* END: once, when INIT was accepted, before unloading. Afterwards the plugin MUST hold nothing
 * of the host's but what its registered objects hold (ended through word 1 right after).
 * Answers: HOST_ANSWER_OK. */
#define HOST_ACTION_END     3
/* QUERY: asks nothing of the plugin. Answers: HOST_ANSWER_QUERY. */
#define HOST_ACTION_QUERY   4
/* MESSAGE: low 32 bits of p1 = message id (HOST_MSG_...), p2 = the message's data.
 * Answers: HOST_ANSWER_OK when the plugin handled it; HOST_ANSWER_UNKNOWN otherwise, and for
 *   every id it does not know. */
#define HOST_ACTION_MESSAGE 6

/* c4d_main answers. Any action not listed above answers HOST_ANSWER_UNKNOWN. */
#define HOST_ANSWER_OK       1
#define HOST_ANSWER_UNKNOWN  (-1)
#define HOST_ANSWER_REFUSED  (-3)
#define HOST_ANSWER_QUERY    3

/* Message ids (action 6). The data is host-owned and valid during the message only. */
/* Asks nothing; data: none. Answers OK. */
#define HOST_MSG_NONE          0
/* Open the plugin's string resources (OpenResources on the plugin folder); data: none. Sent once,
 * after INIT and before START, so that START can read them. Answers OK when the strings are
 * available, UNKNOWN when not. */
#define HOST_MSG_OPEN_RESOURCES 1
/* The host's command line; data: CommandLineRecord*. The plugin MAY set entries it consumed to
 * null. Answers UNKNOWN. */
#define HOST_MSG_COMMAND_LINE  1002
/* An image file was edited; data: EditImageRecord*, may be null. Answers UNKNOWN. */
#define HOST_MSG_EDIT_IMAGE    1003

/* Command state word bits (registration word 19). The word is a set of flags read by the host;
 * 0 sets none. */
#define HOST_COMMAND_STATE_DEFAULT 0x40000000 /* what a command answers by default */
#define HOST_COMMAND_STATE_ALL     0x7FFFFFFF /* every flag below the sign bit */

/* Document setting ids (SetDocumentSettings). */
#define HOST_SETTING_SCENE_CHANGED 1018

/* ---------------------------------------------------------------------------------------
 * Opaque handles: distinct pointer types, never dereferenced by the plugin
 * ------------------------------------------------------------------------------------- */

/* A document; host-owned, valid during the call that hands it over. */
typedef struct HostDocument_* HostDocument;
/* An object, tag or material. Objects and tags follow rule 4; a material belongs to its document
 * and is never detached or freed. A handle is never reused: once its node is destroyed, any use
 * of it is misuse. */
typedef struct HostNode_* HostNode;
typedef struct HostNodeArray_* HostNodeArray;   /* array of node handles; plugin releases */
typedef struct HostBitmap_* HostBitmap;         /* image; plugin releases */
typedef struct HostResources_* HostResources;   /* open string resources; plugin releases */

/* ---------------------------------------------------------------------------------------
 * Value types that live in plugin storage
 * ------------------------------------------------------------------------------------- */

/* A host string: Unicode text; lengths and positions count characters (code points). The
 * storage is the plugin's (stack, member, block); its content is the host's, set up with
 * InitString and torn down with DestroyString. One pointer-sized word, which the plugin MUST NOT
 * read or write itself. The plugin MAY change its own strings and those the host allocated for
 * it; host-owned ones it MUST NOT change. */
typedef struct HostString {
    void* impl;
} HostString;

/* A host file path, handled like HostString (InitPath / DestroyPath); '/' separates folders.
 * Storage for a path on the heap comes from AllocatePathStorage(sizeof(HostPath), 0, 0) and goes
 * back with FreePath after DestroyPath. */
typedef struct HostPath {
    void* impl;
} HostPath;

/* A settings container of 32-bit values by id, in plugin storage (InitContainer /
 * DestroyContainer). */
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

/* Message HOST_MSG_COMMAND_LINE data; also filled by QueryCommandLine. Host-owned: `args` holds
 * `count` pointers to NUL-terminated 8-bit texts, any of which may be null. The plugin MAY
 * overwrite entries of args in place (with null); it MUST NOT change the texts. */
typedef struct CommandLineRecord {
    int32_t count;
    char** args;
} CommandLineRecord;

/* Message HOST_MSG_EDIT_IMAGE data. Host-owned; the plugin only reads it. */
typedef struct EditImageRecord {
    HostPath* imageFile; /* the image file; a live host-owned path */
    int32_t handled;     /* non-zero: someone has reported it already; report nothing */
} EditImageRecord;

/* ---------------------------------------------------------------------------------------
 * The registration record: 48 pointer-sized words, zero where not named.
 *
 * The entries below are called by the host with the registered object as `object`, one at a
 * time, never during a c4d_main call. They are plain C functions; the plugin supplies them.
 * The table MAY be used from within them.
 * ------------------------------------------------------------------------------------- */

/* Word 1: ends the object's life (its destructor, then its memory back to the host). Called once
 * per registered object, after END and before the library is unloaded. */
typedef void (*HostDestroyFn)(void* object);
/* Word 18 (slot 1): the user invoked the command on `doc`. Answers 1 when done. An undo step
 * MUST be closed again before it returns (one left open is reported, and the host closes it). */
typedef int32_t (*HostExecuteFn)(void* object, HostDocument doc);
/* Word 19 (slot 3): the command's state word for `doc` (HOST_COMMAND_STATE_...); MUST NOT change
 * the scene. */
typedef int32_t (*HostStateFn)(void* object, HostDocument doc);
/* Words 20 to 24 (slots 5, 7, 6, 4, 2) reach further virtual operations of the object. They MAY
 * be null: no operation of this interface calls them. */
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
    void* object;          /* word 8: the command object; the host holds it once registered */
    uintptr_t zero9to15[7];
    const HostString* help; /* word 16: help text, a live string; caller-owned, valid during
                               the call only */
    HostBitmap icon;        /* word 17: icon, a bitmap LoadBitmapFile loaded; caller-owned,
                               valid during the call only */
    HostExecuteFn execute;  /* word 18 */
    HostStateFn state;      /* word 19 */
    HostSlot5Fn slot5;      /* word 20 */
    HostSlot7Fn slot7;      /* word 21 */
    HostSlot6Fn slot6;      /* word 22 */
    HostSlot4Fn slot4;      /* word 23 */
    HostSlot2Fn slot2;      /* word 24 */
    uintptr_t zero25to47[23];
} RegistrationRecord;

/* The host's crash handler, run when a fault happens inside plugin code, with the platform's
 * information on the fault (a siginfo_t* on POSIX hosts). The host does not use its answer; after
 * the chain returns it ends the process. A handler MUST NOT fault and MUST return within a few
 * seconds (either ends the process at once). PrintDebugText is the one entry meant for use
 * there. */
typedef int32_t (*HostCrashHandler)(void* info);

/* ---------------------------------------------------------------------------------------
 * The host table. Handed to c4d_main with action 1; valid until the library is unloaded.
 * Every entry MUST be non-null in a table the host hands over.
 * ------------------------------------------------------------------------------------- */

typedef struct HostTable {
    /* The host version; the first field of the table in every version. */
    int32_t version;

    /* Writable slot: the function the host runs when a fault happens inside plugin code; it
     * holds the host's own handler at INIT. A plugin MAY replace it during START with its own
     * handler, which SHOULD call the one it replaced. At unload the host puts back what the slot
     * held before, if it still leads into the library. */
    HostCrashHandler crashHandler;

    /* Value entry: the host's empty string. Host-owned and live for the host's whole life; MUST
     * NOT be changed, released or set up with InitString. */
    const HostString* emptyString;

    /* ---- Memory ------------------------------------------------------------------------ */

    /* A block of `size` bytes (0 is taken as 1).
     * Requires: both reserved arguments 0 (others are reported; the block is still made).
     * Answers: a zero-filled block aligned for any type; null when no memory, or `size` is beyond
     *   what the host serves.
     * Owner: the plugin, until FreeMemory. */
    void* (*AllocateMemory)(size_t size, int32_t reserved1, int32_t reserved2);
    /* Releases a block from AllocateMemory; null is ignored.
     * Requires: a live block of AllocateMemory; not path storage, not released before.
     * After: the block MUST NOT be used again. */
    void (*FreeMemory)(void* block);

    /* ---- Strings ----------------------------------------------------------------------- */

    /* Sets up plugin storage as an empty string.
     * Requires: storage MUST NOT hold a live string set up by InitString (that one is reported,
     *   ended and replaced) nor be a string the host handed out (reported, left as it is).
     * After: a live empty string, the plugin's to tear down with DestroyString. */
    void (*InitString)(HostString* storage);
    /* Tears down a string set up with InitString.
     * Requires: a live string set up by InitString; never a host-allocated string (FreeString)
     *   or a host-owned one.
     * After: the storage is the plugin's again; any use of the string but InitString is misuse. */
    void (*DestroyString)(HostString* storage);
    /* Releases a string the host allocated for the plugin (StringFromInteger, PathToString).
     * Requires: that string, live; MUST NOT be plugin storage (DestroyString) or host-owned.
     * After: the pointer MUST NOT be used again. */
    void (*FreeString)(HostString* string);
    /* Sets the string's text from `length` bytes of `text`; length -1: up to the NUL.
     * Requires: a live string the plugin may change; `text` not null; length -1 or at least 0
     *   (else reported, nothing changed); encoding 0 = UTF-8 (others are reported and taken as
     *   UTF-8). */
    void (*SetStringFromText)(HostString* string, const char* text, int32_t length,
                              int32_t encoding);
    /* Makes `destination` a copy of `source`.
     * Requires: `source` any live string; `destination` a live string the plugin may change. */
    void (*CopyString)(const HostString* source, HostString* destination);
    /* Requires: any live string.
     * Answers: its number of characters (code points); 0 for misuse. */
    int32_t (*GetStringLength)(const HostString* string);
    /* Inserts `other` (any live string, also `string` itself) at character `position`.
     * Requires: a live string the plugin may change; 0 <= position <= its length (else
     *   reported, nothing changed). At the length it appends. */
    void (*InsertString)(HostString* string, int32_t position, const HostString* other);
    /* Answers: a new string of `value` in decimal (e.g. "-12"), or null.
     * Owner: the plugin, until FreeString. */
    HostString* (*StringFromInteger)(int32_t value);

    /* ---- Paths ------------------------------------------------------------------------- */

    /* Storage for one path object on the heap.
     * Requires: size at least sizeof(HostPath) (smaller is reported and served as that size);
     *   both reserved arguments 0 (others are reported; the storage is still made).
     * Answers: zero-filled storage, or null. It holds no path until InitPath.
     * Owner: the plugin; back with FreePath (after DestroyPath), never with FreeMemory. */
    void* (*AllocatePathStorage)(size_t size, int32_t reserved1, int32_t reserved2);
    /* Sets up plugin storage (its own, or from AllocatePathStorage) as an empty path.
     * Requires: as InitString, for paths.
     * After: a live empty path, the plugin's to tear down with DestroyPath. */
    void (*InitPath)(HostPath* storage);
    /* Tears down a path set up with InitPath.
     * Requires: a live path set up by InitPath; never a host-allocated path (FreePath) or a
     *   host-owned one.
     * After: the storage is the plugin's again; storage from AllocatePathStorage then goes back
     *   with FreePath. */
    void (*DestroyPath)(HostPath* storage);
    /* Releases a GetPathDirectory result as it is, or AllocatePathStorage storage after
     * DestroyPath.
     * Requires: one of those two, live. Storage still holding a path is reported; the host then
     *   tears the path down and releases the storage. Host-owned paths MUST NOT be released.
     * After: the pointer MUST NOT be used again. */
    void (*FreePath)(HostPath* path);
    /* Makes `destination` a copy of `source`.
     * Requires: `source` any live path (host-owned ones included); `destination` a live path the
     *   plugin may change (its own, or a GetPathDirectory result). */
    void (*CopyPath)(const HostPath* source, HostPath* destination);
    /* Sets the path to the text of `text` (any live string), taken as it is.
     * Requires: a live path the plugin may change. */
    void (*SetPathFromString)(HostPath* path, const HostString* text);
    /* Joins `part` (any live path, also `path` itself) below `path`: "a" + "b" is "a/b".
     * Requires: a live path the plugin may change.
     * After: an empty `part` leaves `path` as it is; an empty `path` becomes `part`. */
    void (*AppendPath)(HostPath* path, const HostPath* part);
    /* Requires: any live path.
     * Answers: a new path of the folder that holds `path`: "" for a bare name, "/" for an entry
     *   of the root folder, "a" for "a/b" and "a/b/"; or null.
     * Owner: the plugin, until FreePath (without DestroyPath). */
    HostPath* (*GetPathDirectory)(const HostPath* path);
    /* Requires: any live path.
     * Answers: a new string of the path's text, or null.
     * Owner: the plugin, until FreeString. */
    HostString* (*PathToString)(const HostPath* path);

    /* ---- Resources and images ---------------------------------------------------------- */

    /* Opens the string resources of the plugin folder `folder` (any live path): the string
     * tables in its "res" folder for the host's language, else for en-US.
     * Answers: a handle; null when the folder is empty, ships no strings, or a table in it is
     *   malformed (that one is also reported), or on failure.
     * Owner: the plugin, until CloseResources. */
    HostResources (*OpenResources)(const HostPath* folder);
    /* Closes resources; null is ignored.
     * Requires: a live handle of OpenResources.
     * After: every string GetResourceString answered for it is ended; using one is misuse. */
    void (*CloseResources)(HostResources resources);
    /* Requires: live resources.
     * Answers: the string with `id`: never null, an empty string for an id the tables lack (and
     *   the empty string for misuse). The same id answers the same string.
     * Owner: the host; valid until the resources are closed. */
    const HostString* (*GetResourceString)(HostResources resources, int32_t id);
    /* Answers: a new bitmap holding no image, or null.
     * Owner: the plugin, until FreeBitmap. */
    HostBitmap (*AllocateBitmap)(void);
    /* Releases a bitmap; null is ignored.
     * Requires: a live bitmap of AllocateBitmap. */
    void (*FreeBitmap)(HostBitmap bitmap);
    /* Loads the image file `path` (TIFF) into `bitmap` (frame -1 = first, flags 0).
     * Requires: a live bitmap; any live path.
     * Answers: 1 when loaded; 0 when not (missing, unreadable or not an image; an empty path),
     *   and then the bitmap holds no image, whatever it held before. */
    int32_t (*LoadBitmapFile)(HostBitmap bitmap, const HostPath* path, int32_t frame,
                              int32_t flags);

    /* ---- Console, debug output, command line ------------------------------------------- */

    /* Prints the text of `line` (any live string) as one line of the host console, as it is
     * (control characters included). */
    void (*PrintToConsole)(const HostString* line);
    /* Writes printf-formatted text to the host's debug output; the text is formatted into 2048
     * bytes first and cut there. Safe inside a crash handler.
     * Requires: `format` not null. */
    void (*PrintDebugText)(const char* format, ...);
    /* Fills `record` (not null) with the host's command line.
     * Answers: 1 when filled; 0 when the host has no command line, or on failure (record then
     *   unchanged).
     * Owner: the host. Each call fills a fresh array of `count` entries followed by a null one;
     *   array and texts stay valid while the library is loaded. */
    int32_t (*QueryCommandLine)(CommandLineRecord* record);

    /* ---- Registration ------------------------------------------------------------------ */

    /* Registers the plugin's object under `pluginId`.
     * Requires: called during START only; `version` HOST_API_VERSION; `kind`
     *   HOST_PLUGIN_KIND_COMMAND; `name` a live, non-empty string; `pluginId` not registered
     *   yet; `size` sizeof(RegistrationRecord) (else the record is not read); in the record:
     *   every unnamed word 0, the object (word 8), destroy (1), execute (18) and state (19) set,
     *   help (16) a live string, icon (17) a bitmap holding a loaded image.
     * Answers: 1 when registered; 0 when any of that does not hold (each reported), or on
     *   failure.
     * After 1: the host has copied name, help text and icon during the call (the caller releases
     *   them as usual) and keeps the object and the callbacks; it ends the object's life through
     *   word 1. After 0: the object stays the caller's. */
    int32_t (*RegisterWithHost)(int32_t version, int32_t kind, int32_t pluginId,
                                const HostString* name, const RegistrationRecord* record,
                                int32_t size);

    /* ---- Scene graph ------------------------------------------------------------------- */

    /* Requires: any live node (object, tag or material).
     * Answers: its type code (HOST_TYPE_...); 0 for misuse. */
    int32_t (*GetNodeType)(HostNode node);
    /* Requires: a live object.
     * Answers: its first child object, or null. */
    HostNode (*GetFirstChild)(HostNode node);
    /* Requires: any live node.
     * Answers: the next child of the same parent (an object), the next tag of the same object
     *   (a tag), the next material of the same document (a material); null after the last. */
    HostNode (*GetNextNode)(HostNode node);
    /* Takes an object out of its parent (with its children and tags), or a tag off its object.
     * Requires: an object that has a parent, or a tag on an object; not a material; not in the
     *   undo history (see RecordUndo).
     * After: the node is in no list and belongs to the plugin (rule 4). An object keeps its
     *   local matrix, which is now its world matrix. While detached it is neither answered as
     *   the active object nor listed as selected. */
    void (*DetachNode)(HostNode node);
    /* Makes `node` the LAST child of `parent`.
     * Requires: both live objects; `node` in no list; `parent` neither `node` nor below it;
     *   neither in the undo history.
     * After: `node` belongs to the document again. It keeps its local matrix, so it moves with
     *   `parent`; SetWorldMatrix afterwards puts it back where it was. */
    void (*AttachUnder)(HostNode node, HostNode parent);
    /* Destroys an object with everything below it and its tags, or a tag.
     * Requires: an object in no list, not in the undo history, or a tag on no object; not a
     *   material.
     * After: every handle of what was destroyed, and every name string handed out for it, is
     *   dead. */
    void (*FreeNode)(HostNode node);
    /* Requires: any live node.
     * Answers: its name, never null (the empty string for misuse). Asked again while valid, the
     *   same string.
     * Owner: the host; valid until the node is renamed (by anyone, undo included) or destroyed,
     *   or its document is closed. */
    const HostString* (*GetNodeName)(HostNode node);
    /* Sets the node's name to the text of `name` (any live string); the host keeps its own copy.
     * Requires: any live node; an object not in the undo history.
     * After: the name string handed out before is ended, unless `name` was that very string
     *   (then nothing changes). */
    void (*SetNodeName)(HostNode node, const HostString* name);
    /* A new object of `type`.
     * Requires: `type` one of the five object types (else reported, null); `reserved` 0 (others
     *   are reported; the object is still made).
     * Answers: the object, in no list, with identity matrix, no tags and the type's default name
     *   ("Polygon", "Spline", "Light", "Camera", "Null"); or null.
     * Owner: the plugin (rule 4), until AttachUnder or FreeNode. */
    HostNode (*AllocateObject)(int32_t type, int32_t reserved);
    /* Copies the object's world matrix (the product of the local matrices from the top down)
     * into `out`.
     * Requires: a live object; `out` not null. */
    void (*GetWorldMatrix)(HostNode object, HostMatrix* out);
    /* Places the object so that its world matrix equals `matrix` under its present parent; with
     * no parent, `matrix` becomes its local matrix. Under a parent whose world matrix is
     * flattened (no inverse), the object takes the placement nearest to `matrix` that the parent
     * can reach: exactly `matrix` where any local matrix can give it.
     * Requires: a live object not in the undo history; `matrix` not null; `flag` 1 (children keep
     *   their local matrices and move with it) or 0 (children keep their world placement);
     *   any other flag is reported and taken as 1. */
    void (*SetWorldMatrix)(HostNode object, const HostMatrix* matrix, int32_t flag);
    /* Sets the matrix relative to the parent.
     * Requires: as SetWorldMatrix, flag included. */
    void (*SetLocalMatrix)(HostNode object, const HostMatrix* matrix, int32_t flag);
    /* Requires: a live object; `index` at least 0 (else reported, null).
     * Answers: the object's tag of `type` numbered `index` (0: the first), in tag order; null when
     *   it has none. */
    HostNode (*FindTag)(HostNode object, int32_t type, int32_t index);
    /* Attaches `tag` to `object`: after `after`, or first when `after` is null.
     * Requires: `object` a live object not in the undo history; `tag` a live tag on no object;
     *   `after` null or a tag on `object`.
     * After: the tag belongs to the object again. */
    void (*AttachTag)(HostNode object, HostNode tag, HostNode after);
    /* Requires: a live texture tag (another tag type is reported, null).
     * Answers: the material it links (index 0), or null when it links none or `index` is not 0.
     * Owner: the host's document, until the document is closed. */
    HostNode (*GetTagMaterial)(HostNode tag, int32_t index);

    /* ---- Document ---------------------------------------------------------------------- */

    /* Requires: a live document.
     * Answers: the active object while it lies in the document's tree; null when there is none
     *   or it is detached, destroyed or in another document. */
    HostNode (*QueryActiveObject)(HostDocument doc);
    /* Replaces the content of `array` with the selected objects in selection order. flag 0:
     * only the topmost ones (none lies below another listed one); flag 1: every selected object.
     * Objects not in the document's tree are never listed.
     * Requires: a live document and array; `flag` 0 or 1 (others are reported and taken as 0).
     * After: the array is a snapshot; later changes to the scene or the selection leave it as
     *   it is. */
    void (*CollectSelectedObjects)(HostDocument doc, HostNodeArray array, int32_t flag);
    /* Answers: a new empty node array, or null.
     * Owner: the plugin, until FreeNodeArray. */
    HostNodeArray (*AllocateNodeArray)(void);
    /* Releases the array whose handle `array` points to and sets the handle to null.
     * Requires: `array` not null; the handle it points to live, or null (then nothing happens). */
    void (*FreeNodeArray)(HostNodeArray* array);
    /* Requires: a live array.
     * Answers: its number of nodes; 0 for misuse. */
    int32_t (*GetArrayCount)(HostNodeArray array);
    /* Requires: a live array; 0 <= index < GetArrayCount (else reported, null).
     * Answers: the node at `index`. The array does not keep it alive: once the plugin frees it,
     *   the handle is dead. */
    HostNode (*GetArrayElement)(HostNodeArray array, int32_t index);
    /* Opens one undo step of `doc`; RecordUndo adds to it until CloseUndoStep. What was undone
     * and could have been redone is dropped.
     * Requires: a live document with no step open (steps do not nest).
     * Answers: 1 when opened; 0 for misuse. */
    int32_t (*OpenUndoStep)(HostDocument doc);
    /* Closes the open step; undo takes back all its records at once, in reverse order.
     * Requires: a live document with a step open.
     * Answers: 1 when closed; 0 for misuse. */
    int32_t (*CloseUndoStep)(HostDocument doc);
    /* Records `node` before it changes; kind HOST_UNDO_OBJECT_SUBTREE: the object with its
     * subtree, tags, names, matrices and the order of its children, which undo brings back
     * exactly. What an undo took out of the scene belongs to the undo history until the redo:
     * the entries that change objects refuse it (reported).
     * Requires: a step open in `doc`; kind HOST_UNDO_OBJECT_SUBTREE; `node` an object in `doc`'s
     *   tree.
     * Answers: 1 when recorded (also by a host whose undo is off, which keeps nothing); 0 for
     *   misuse. */
    int32_t (*RecordUndo)(HostDocument doc, int32_t kind, HostNode node);
    /* Sets up an empty settings container in plugin storage (id -1: no id).
     * Requires: `storage` not null, holding no live container (one is reported, ended and
     *   replaced).
     * After: a live container, the plugin's to tear down with DestroyContainer. */
    void (*InitContainer)(HostContainer* storage, int32_t id);
    /* Stores `value` under `id`, replacing any value there.
     * Requires: a live container. */
    void (*SetContainerValue)(HostContainer* container, int32_t id, int32_t value);
    /* Tears down a container set up with InitContainer.
     * Requires: a live container.
     * After: the storage is the plugin's again. */
    void (*DestroyContainer)(HostContainer* container);
    /* Stores copies of the container's values as document settings (mode 0: merge, keeping the
     * settings it does not name); the container stays the plugin's.
     * Requires: a live document and container; mode 0 (others are reported; still merged).
     * Answers: 1 when stored; 0 for misuse. */
    int32_t (*SetDocumentSettings)(HostDocument doc, int32_t mode,
                                   const HostContainer* settings);
    /* Asks the host to refresh its views after a change (flags 0). */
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
