#include "regroup.h"

#include "node_tools.h"

namespace {

const HostMatrix kIdentity = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// One group: where it starts in the table, and its null until that goes under the holding null.
struct Group {
    int32_t first;  // table index of the group's first entry; -1 while it has none
    HostNode null;
};

// Everything a regrouping needs, obtained before the scene is touched and released on every
// path. Nulls still held here at the end (never attached) are freed.
struct Workspace {
    SortEntry* table = nullptr;  // room for `capacity` entries and the end marker
    int32_t capacity = 0;
    int32_t entries = 0;
    NodeMap materials;        // material -> its group number
    HostArray<Group> groups;  // [0] the "none" group, [g + 1] material group g
    HostNode holding = nullptr;

    Workspace() = default;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace() {
        for (size_t b = 0; b < groups.Size(); ++b)
            if (groups[b].null) FreeNode(groups[b].null);
        if (holding) FreeNode(holding);
        if (table) FreeMemory(table);
    }
};

// The number of all objects below `node`, at any depth; -1 when the walk's stack cannot be
// had or the number does not fit the table's 32-bit count.
int32_t CountDescendants(HostNode node) {
    NodeStack stack;
    int32_t count = 0;
    WalkResult result = WalkBelow(node, stack, [&count](HostNode) {
        if (count == INT32_MAX - 1) return WalkStep::Stop;
        ++count;
        return WalkStep::Descend;
    });
    return result == WalkResult::Done ? count : -1;
}

// Room for every object below the container and the end marker: the polygon objects are some
// of them. The block comes zero-filled, so it starts as an empty table.
bool AllocateSortTable(HostNode container, Workspace& w) {
    w.capacity = CountDescendants(container);
    if (w.capacity < 0) return false;
    w.table = static_cast<SortEntry*>(AllocateArray(static_cast<size_t>(w.capacity) + 1, sizeof(SortEntry)));
    return w.table != nullptr;
}

// `inherited`: the texture tag the object shows when it has none of its own, or null.
// Answers the object's own first texture tag, or null.
HostNode FillSortEntry(SortEntry* entry, HostNode object, HostNode inherited) {
    entry->object = object;
    GetWorldMatrix(object, &entry->worldMatrix);
    HostNode own = FindTag(object, HOST_TYPE_TEXTURE_TAG);
    entry->tag = own ? own : inherited;
    entry->material = entry->tag ? GetTagMaterial(entry->tag) : nullptr;
    entry->group = -1;
    return own;
}

// Fills the table with the polygon objects below `container` in walk order; false without
// memory for the walk's stack.
// Texture tags apply downwards: an object without one of its own shows the nearest one above
// it, which the walk hands down. Only tags below the container count: the container's own
// and those above it stay where they are and still apply afterwards.
bool GatherPolygonObjects(HostNode container, Workspace& w) {
    WalkStack<HostNode> stack;
    const HostNode noTag = nullptr;
    WalkResult result = WalkBelow(container, noTag, stack, [&w](HostNode object, HostNode& inherited) {
        HostNode own;
        if (GetNodeType(object) == HOST_TYPE_POLYGON_OBJECT && w.entries < w.capacity) {
            own = FillSortEntry(&w.table[w.entries], object, inherited);
            w.table[++w.entries].object = nullptr;
        } else {
            own = FindTag(object, HOST_TYPE_TEXTURE_TAG);
        }
        if (own) inherited = own;  // for everything below the object
        return WalkStep::Descend;
    });
    return result == WalkResult::Done;
}

// Numbers the material groups in order of first occurrence (materials told apart by handle)
// and notes where each group starts; false without memory for the material index or the
// groups.
bool NumberMaterialGroups(Workspace& w) {
    if (!w.groups.Push({-1, nullptr})) return false;  // the "none" group
    for (int32_t i = 0; i < w.entries; ++i) {
        SortEntry& entry = w.table[i];
        if (entry.material) {
            const int32_t next = static_cast<int32_t>(w.groups.Size()) - 1;
            bool first = false;
            entry.group = w.materials.FindOrAdd(entry.material, next, &first);
            if (entry.group < 0) return false;
            if (first && !w.groups.Push({-1, nullptr})) return false;
        }
        Group& group = w.groups[static_cast<size_t>(entry.group + 1)];
        if (group.first < 0) group.first = i;
    }
    return true;
}

// The holding null and one group null per group that has entries, all made before the scene
// changes, so that a host that cannot make one leaves the scene as it was (those made are
// freed with the workspace).
bool AllocateNulls(Workspace& w) {
    w.holding = AllocateObject(HOST_TYPE_NULL_OBJECT);
    if (!w.holding) return false;
    for (size_t b = 0; b < w.groups.Size(); ++b) {
        if (w.groups[b].first < 0) continue;
        w.groups[b].null = AllocateObject(HOST_TYPE_NULL_OBJECT);
        if (!w.groups[b].null) return false;
    }
    return true;
}

// The holding null and the group nulls on the container's frame: a group null lies there while
// its objects go in, so that each keeps its world matrix in the null's own space.
void PlaceNulls(const HostMatrix& containerWorldMatrix, Workspace& w) {
    SetWorldMatrix(w.holding, &containerWorldMatrix);
    SetLocalMatrix(w.holding, &kIdentity);
    for (size_t b = 0; b < w.groups.Size(); ++b)
        if (w.groups[b].null) SetWorldMatrix(w.groups[b].null, &containerWorldMatrix);
}

// Moves the entry's object under its group null `g`, keeping its place in the world. In a
// material group the group's first entry hands the tag that decided it to `g`, and every later
// one loses its own first texture tag; objects of the "none" group keep their tags.
void MoveUnderGroupNull(const SortEntry& entry, HostNode g, bool groupsFirst) {
    DetachNode(entry.object);
    AttachUnder(entry.object, g);
    SetWorldMatrix(entry.object, &entry.worldMatrix);
    if (entry.group == -1) return;
    if (groupsFirst) {
        // Its own tag, or the one it inherits from a non-polygon object that goes later with
        // the old content: a polygon object above it with that tag would have come first in
        // the walk and opened the group itself.
        DetachNode(entry.tag);
        AttachTag(g, entry.tag, nullptr);
    } else if (HostNode own = FindTag(entry.object, HOST_TYPE_TEXTURE_TAG)) {
        DetachNode(own);
        FreeNode(own);
    }
}

// In table order: each group null's children come in walk order, and the scene is visited
// front to back once (group after group, a large scene's objects come in no order at all, and
// the moves took twice as long).
void MoveObjectsUnderGroupNulls(Workspace& w) {
    for (int32_t i = 0; i < w.entries; ++i) {
        const Group& group = w.groups[static_cast<size_t>(w.table[i].group + 1)];
        MoveUnderGroupNull(w.table[i], group.null, i == group.first);
    }
}

// "Mat<" + the material's name (or "none") + ">".
void NameGroupNull(HostNode g, HostNode material) {
    String label(material ? "Mat<>" : "Mat<none>");
    if (material) InsertString(label.get(), 4, GetNodeName(material));
    SetNodeName(g, label.get());
}

// Puts each group null on the container's own frame, named, under the holding null: the
// "none" group's first, then the material groups in order of first occurrence.
void FinishGroupNulls(Workspace& w) {
    for (size_t b = 0; b < w.groups.Size(); ++b) {
        Group& group = w.groups[b];
        if (!group.null) continue;
        SetLocalMatrix(group.null, &kIdentity);
        NameGroupNull(group.null, b == 0 ? nullptr : w.table[group.first].material);
        AttachUnder(group.null, w.holding);
        group.null = nullptr;  // in the holding null's keeping now
    }
}

void DeleteChildren(HostNode node) {
    HostNode child = GetFirstChild(node);
    while (child) {
        HostNode next = GetNextNode(child);
        DetachNode(child);
        FreeNode(child);
        child = next;
    }
}

// Every polygon object has left by now: what stays below a gathered object and below the
// container is the old content, with nothing in it to keep.
void DeleteOldContent(HostNode container, const Workspace& w) {
    for (int32_t i = 0; i < w.entries; ++i) DeleteChildren(w.table[i].object);
    DeleteChildren(container);
}

int32_t MoveChildren(HostNode from, HostNode to) {
    int32_t moved = 0;
    HostNode child = GetFirstChild(from);
    while (child) {
        HostNode next = GetNextNode(child);
        DetachNode(child);
        AttachUnder(child, to);
        ++moved;
        child = next;
    }
    return moved;
}

}  // namespace

int32_t RegroupByMaterial(HostNode container) {
    if (!container) return 0;
    Workspace w;
    if (!AllocateSortTable(container, w)) return 0;
    if (!GatherPolygonObjects(container, w)) return 0;
    if (!NumberMaterialGroups(w)) return 0;
    HostMatrix containerWorldMatrix;
    GetWorldMatrix(container, &containerWorldMatrix);
    if (!AllocateNulls(w)) return 0;

    // From here on nothing can fail: every node and block is in hand.
    PlaceNulls(containerWorldMatrix, w);
    MoveObjectsUnderGroupNulls(w);
    FinishGroupNulls(w);
    DeleteOldContent(container, w);
    MoveChildren(w.holding, container);
    return 1;  // the workspace frees the holding null and the memory
}
