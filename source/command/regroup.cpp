#include "regroup.h"

#include "node_tools.h"

#include <string.h>

namespace {

const HostMatrix kIdentity = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// Everything a regrouping needs, obtained before the scene is touched and released on every
// path. Nodes still held here at the end (never attached) are freed.
struct Workspace {
    NodeStack stack;
    NodeMap materials;
    SortEntry* table = nullptr;       // gathered entries, then an end marker
    int32_t entries = 0;              // gathered entries
    uint32_t* groupStart = nullptr;   // per bucket (group + 1): first position in `order`
    uint32_t* order = nullptr;        // entry indices sorted by group, table order within one
    HostNode* groupNulls = nullptr;   // per bucket: its group null, or null for an empty one
    int32_t buckets = 0;
    HostNode holding = nullptr;

    Workspace() = default;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace() {
        if (groupNulls) {
            for (int32_t b = 0; b < buckets; ++b)
                if (groupNulls[b]) FreeNode(groupNulls[b]);
            FreeMemory(groupNulls);
        }
        if (holding) FreeNode(holding);
        if (order) FreeMemory(order);
        if (groupStart) FreeMemory(groupStart);
        if (table) FreeMemory(table);
    }
};

// The number of all objects below `node`, at any depth; -1 when the walk's stack cannot be
// had or the number does not fit the table's 32-bit count.
int32_t CountDescendants(HostNode node, NodeStack& stack) {
    int32_t count = 0;
    WalkResult result = WalkBelow(node, stack, [&count](HostNode) {
        if (count == INT32_MAX - 1) return WalkStep::Stop;
        ++count;
        return WalkStep::Descend;
    });
    return result == WalkResult::Done ? count : -1;
}

void FillSortEntry(SortEntry* entry, HostNode object) {
    entry->group = -1;
    entry->object = object;
    GetWorldMatrix(object, &entry->worldMatrix);
    entry->material = nullptr;
    if (HostNode tag = FindTag(object, HOST_TYPE_TEXTURE_TAG)) entry->material = GetTagMaterial(tag);
}

// Fills the table (room for `capacity` entries and the end marker) with the polygon objects
// below `container` in walk order; answers their number, or -1 without stack memory.
int32_t GatherPolygonObjects(HostNode container, SortEntry* table, int32_t capacity,
                             NodeStack& stack) {
    int32_t count = 0;
    WalkResult result = WalkBelow(container, stack, [&](HostNode object) {
        if (count < capacity && GetNodeType(object) == HOST_TYPE_POLYGON_OBJECT) {
            FillSortEntry(&table[count], object);
            ++count;
            table[count].object = nullptr;
        }
        return WalkStep::Descend;
    });
    return result == WalkResult::Done ? count : -1;
}

// Gives `entry` the group number of its material, numbering the material (next number
// `*groups`) when this is its first occurrence.
void SpreadGroupNumber(SortEntry* entry, NodeMap& materials, int32_t* groups) {
    bool first = false;
    entry->group = materials.FindOrInsert(entry->material, *groups, &first);
    if (first) ++*groups;
}

// Numbers the materials in order of first occurrence; answers the number of material groups,
// or -1 without memory for the material index.
int32_t NumberMaterialGroups(Workspace& w) {
    int32_t groups = 0;
    if (w.entries == 0) return 0;
    if (!w.materials.Reserve(static_cast<size_t>(w.entries))) return -1;
    for (SortEntry* e = w.table; e->object; ++e)
        if (e->material) SpreadGroupNumber(e, w.materials, &groups);
    return groups;
}

// Sorts the entry indices by group (a counting sort, stable, so table order holds within a
// group): bucket 0 is the "none" group, bucket g + 1 material group g.
bool SortByGroup(Workspace& w, int32_t groups) {
    w.buckets = groups + 1;
    w.groupStart = static_cast<uint32_t*>(AllocateArray(static_cast<size_t>(w.buckets) + 1, sizeof(uint32_t)));
    w.order = static_cast<uint32_t*>(AllocateArray(static_cast<size_t>(w.entries), sizeof(uint32_t)));
    if (!w.groupStart || !w.order) return false;
    for (int32_t i = 0; i < w.entries; ++i) ++w.groupStart[w.table[i].group + 2];
    // groupStart[b + 1] now counts bucket b; turn the counts into starting positions.
    for (int32_t b = 1; b <= w.buckets; ++b) w.groupStart[b] += w.groupStart[b - 1];
    // Place each entry at the next free position of its bucket; groupStart[b] walks up to
    // the end of bucket b, which is where bucket b + 1 starts.
    uint32_t* next = w.groupStart;
    for (int32_t i = 0; i < w.entries; ++i) w.order[next[w.table[i].group + 1]++] = static_cast<uint32_t>(i);
    // Shift back: bucket b spans [groupStart[b], groupStart[b + 1]).
    for (int32_t b = w.buckets; b > 0; --b) w.groupStart[b] = w.groupStart[b - 1];
    w.groupStart[0] = 0;
    return true;
}

// Obtains the holding null and one group null per group that has entries; false when the
// host cannot make one of them (those made are freed with the workspace).
bool AllocateNulls(Workspace& w) {
    w.groupNulls = static_cast<HostNode*>(AllocateArray(static_cast<size_t>(w.buckets), sizeof(HostNode)));
    if (!w.groupNulls) return false;
    w.holding = AllocateObject(HOST_TYPE_NULL_OBJECT);
    if (!w.holding) return false;
    for (int32_t b = 0; b < w.buckets; ++b) {
        if (w.groupStart[b] == w.groupStart[b + 1]) continue;
        w.groupNulls[b] = AllocateObject(HOST_TYPE_NULL_OBJECT);
        if (!w.groupNulls[b]) return false;
    }
    return true;
}

// Fills group null `g` with the entries `members` (table indices, in table order) of group
// `groupNumber`: each object moves under it keeping its world matrix; for a material group
// the first object's first texture tag moves to `g` and the others' first texture tags go.
void BuildGroupNull(const HostMatrix& containerWorldMatrix, const SortEntry* table,
                    const uint32_t* members, uint32_t count, int32_t groupNumber, HostNode g) {
    SetWorldMatrix(g, &containerWorldMatrix);
    for (uint32_t m = 0; m < count; ++m) {
        const SortEntry& entry = table[members[m]];
        DetachNode(entry.object);
        AttachUnder(entry.object, g);
        SetWorldMatrix(entry.object, &entry.worldMatrix);
        if (groupNumber == -1) continue;
        if (HostNode tag = FindTag(entry.object, HOST_TYPE_TEXTURE_TAG)) {
            DetachNode(tag);
            if (m == 0)
                AttachTag(g, tag, nullptr);
            else
                FreeNode(tag);
        }
    }
}

// "Mat<" + the name part + ">".
void NameGroupNull(HostNode g, HostNode material) {
    String label("Mat<");
    if (material) {
        String name(GetNodeName(material));
        label.Append(name.get());
    } else {
        label.Append("none");
    }
    label.Append(">");
    SetNodeName(g, label.get());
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

// Takes everything the regrouping needs; false (scene untouched) when anything is missing.
bool Prepare(HostNode container, Workspace& w) {
    int32_t below = CountDescendants(container, w.stack);
    if (below < 0) return false;
    int32_t capacity = below;  // below + 1 entries with the end marker: at most INT32_MAX
    w.table = static_cast<SortEntry*>(AllocateArray(static_cast<size_t>(capacity) + 1, sizeof(SortEntry)));
    if (!w.table) return false;
    w.entries = GatherPolygonObjects(container, w.table, capacity, w.stack);
    if (w.entries < 0) return false;
    int32_t groups = NumberMaterialGroups(w);
    if (groups < 0) return false;
    if (!SortByGroup(w, groups)) return false;
    return AllocateNulls(w);
}

}  // namespace

int32_t RegroupByMaterial(HostNode container) {
    if (!container) return 0;
    Workspace w;
    if (!Prepare(container, w)) return 0;

    // From here on nothing can fail: every node and block is in hand.
    HostMatrix containerWorldMatrix;
    GetWorldMatrix(container, &containerWorldMatrix);
    SetWorldMatrix(w.holding, &containerWorldMatrix);
    SetLocalMatrix(w.holding, &kIdentity);

    for (int32_t b = 0; b < w.buckets; ++b) {
        HostNode g = w.groupNulls[b];
        if (!g) continue;
        const uint32_t* members = w.order + w.groupStart[b];
        uint32_t count = w.groupStart[b + 1] - w.groupStart[b];
        BuildGroupNull(containerWorldMatrix, w.table, members, count, b - 1, g);
        SetLocalMatrix(g, &kIdentity);
        NameGroupNull(g, b == 0 ? nullptr : w.table[members[0]].material);
        AttachUnder(g, w.holding);
        w.groupNulls[b] = nullptr;  // now in the scene's keeping
    }

    for (int32_t i = 0; i < w.entries; ++i) DeleteChildren(w.table[i].object);
    DeleteChildren(container);
    MoveChildren(w.holding, container);
    return 1;  // the workspace frees the holding null and the memory
}
