#include "regroup.h"

#include "node_tools.h"

#include <string.h>

namespace {

const HostMatrix kIdentity = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// One bucket per group: bucket 0 is the "none" group, bucket g + 1 material group g.
struct Bucket {
    HostNode null;  // its group null until it goes under the holding null; null when empty
    int32_t first;  // table index + 1 of the bucket's first entry; 0 when it has none
    int32_t left;   // its entries not yet moved under its group null
};

// Everything a regrouping needs, obtained before the scene is touched and released on every
// path. Nodes still held here at the end (never attached) are freed.
struct Workspace {
    NodeStack stack;
    WalkStack<HostNode> tagStack;  // the gathering's walk, carrying the tag objects inherit
    NodeMap materials;
    SortEntry* table = nullptr;  // gathered entries, then an end marker
    int32_t entries = 0;         // gathered entries
    int32_t entriesWithBelow = 0;  // gathered entries whose object had something below it
    Bucket* buckets = nullptr;  // grows as groups are found
    int32_t bucketCount = 0;
    size_t bucketCapacity = 0;
    HostNode holding = nullptr;

    Workspace() = default;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace() {
        if (buckets) {
            for (int32_t b = 0; b < bucketCount; ++b)
                if (buckets[b].null) FreeNode(buckets[b].null);
            FreeMemory(buckets);
        }
        if (holding) FreeNode(holding);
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

// `tag`: the texture tag that decides the object's material (its own first one, or the one
// it inherits), or null.
void FillSortEntry(SortEntry* entry, HostNode object, HostNode tag) {
    entry->group = -1;
    entry->object = object;
    GetWorldMatrix(object, &entry->worldMatrix);
    entry->tag = tag;
    entry->material = tag ? GetTagMaterial(tag) : nullptr;
}

// Gives `entry` the group number of its material, numbering the material (next number
// `*groups`) when this is its first occurrence; false without memory for the material index.
bool SpreadGroupNumber(SortEntry* entry, NodeMap& materials, int32_t* groups) {
    bool first = false;
    int32_t group = materials.FindOrAdd(entry->material, *groups, &first);
    if (group < 0) return false;
    entry->group = group;
    if (first) ++*groups;
    return true;
}

// One more bucket, empty; false without memory for it.
bool AddBucket(Workspace& w) {
    if (static_cast<size_t>(w.bucketCount) == w.bucketCapacity) {
        void* items = w.buckets;
        if (!GrowItems(&items, &w.bucketCapacity, static_cast<size_t>(w.bucketCount), sizeof(Bucket)))
            return false;
        w.buckets = static_cast<Bucket*>(items);  // the new room is zero-filled: empty buckets
    }
    ++w.bucketCount;
    return true;
}

// Numbers the material of table entry `i` in order of first occurrence (next number
// `*groups`; entries are numbered in table order), and counts the entry in its group's bucket,
// which its first entry opens (bucket 0 the "none" group, bucket g + 1 material group g);
// false without memory for the material index or the buckets.
bool NumberMaterialGroup(Workspace& w, int32_t i, int32_t* groups) {
    SortEntry* e = &w.table[i];
    if (!e->material) {
        if (w.buckets[0].first == 0) w.buckets[0].first = i + 1;
        ++w.buckets[0].left;
        return true;
    }
    if (i > 0 && w.table[i - 1].material == e->material) {
        // Neighbours in a scene often share their material: the entry before already knows
        // its group, without the material index.
        e->group = w.table[i - 1].group;
        ++w.buckets[e->group + 1].left;
        return true;
    }
    const int32_t known = *groups;
    if (!SpreadGroupNumber(e, w.materials, groups)) return false;
    if (*groups != known) {  // a new material: its group starts here
        if (!AddBucket(w)) return false;
        w.buckets[*groups].first = i + 1;
    }
    ++w.buckets[e->group + 1].left;
    return true;
}

// Fills the table (room for `capacity` entries and the end marker) with the polygon objects
// below `container` in walk order, numbering their material groups as they come (so that the
// table is read once more only, to move them); answers their number, or -1 without memory for
// the walk's stack, the material index or the buckets.
// Texture tags apply downwards: an object without one of its own shows the nearest one above
// it, which the walk hands down. Only tags below the container count: the container's own
// and those above it stay where they are and still apply afterwards.
int32_t GatherPolygonObjects(HostNode container, int32_t capacity, Workspace& w, int32_t* groups) {
    int32_t count = 0;
    // Entries are numbered kNumberingLag entries behind the walk: in a scene of many materials
    // the material index is larger than the caches, and each new entry's place in it is asked
    // for when the entry is filled, so that it has arrived by the time the entry is numbered.
    // The table's own lines are asked for as far ahead.
    constexpr int32_t kNumberingLag = 8;
    int32_t numbered = 0;
    HostNode none = nullptr;
    WalkResult result = WalkBelow(container, none, w.tagStack, [&](HostNode object, HostNode& inherited) {
        HostNode own = FindTag(object, HOST_TYPE_TEXTURE_TAG);
        if (own) inherited = own;  // for the object itself and everything below it
        if (count < capacity && GetNodeType(object) == HOST_TYPE_POLYGON_OBJECT) {
            SortEntry* e = &w.table[count];
            // The table is larger than the caches in a large scene: the lines of the entries a
            // few on are asked for ahead of writing them (near its end, past it: a prefetch
            // never faults; the address is reckoned as a number, not as a pointer into the
            // table).
            const uintptr_t ahead = reinterpret_cast<uintptr_t>(e) + kNumberingLag * sizeof(SortEntry);
            __builtin_prefetch(reinterpret_cast<const void*>(ahead), 1);
            __builtin_prefetch(reinterpret_cast<const void*>(ahead + 64), 1);
            FillSortEntry(e, object, inherited);
            e->ownTag = own != nullptr;
            if (e->material && (count == 0 || e[-1].material != e->material)) w.materials.Prefetch(e->material);
            ++count;
            w.table[count].object = nullptr;
            if (count - numbered > kNumberingLag && !NumberMaterialGroup(w, numbered++, groups))
                return WalkStep::Stop;
        }
        return WalkStep::Descend;
    }, [&](HostNode object, HostNode firstChild) {
        // The walk looks below every object anyway: the move needs to know it of the gathered
        // ones (a polygon object and its entry are the latest gathered when it is looked below).
        if (firstChild && count > 0 && w.table[count - 1].object == object) {
            w.table[count - 1].below = true;
            ++w.entriesWithBelow;
        }
    });
    if (result != WalkResult::Done) return -1;
    while (numbered < count)
        if (!NumberMaterialGroup(w, numbered++, groups)) return -1;
    return count;
}

// "Mat<" + the name part + ">", made in `label` (one string serves every group null of a
// call): the name part goes into "Mat<>" at its place, straight from the host's string.
void NameGroupNull(HostNode g, HostNode material, String& label) {
    SetStringFromText(label.get(), material ? "Mat<>" : "Mat<none>");
    if (material) InsertString(label.get(), 4, GetNodeName(material));
    SetNodeName(g, label.get());
}

// Obtains the holding null and one group null per group that has entries; false when the
// host cannot make one of them (those made are freed with the workspace). Each group null is
// placed on the container's frame and named as it is made, while the host has it at hand: a
// scene of many materials has as many group nulls, and each pass over them costs.
bool AllocateNulls(const HostMatrix& containerWorldMatrix, Workspace& w) {
    w.holding = AllocateObject(HOST_TYPE_NULL_OBJECT);
    if (!w.holding) return false;
    String label;  // released once the nulls are named
    for (int32_t b = 0; b < w.bucketCount; ++b) {
        if (w.buckets[b].first == 0) continue;
        HostNode g = AllocateObject(HOST_TYPE_NULL_OBJECT);
        if (!g) return false;
        w.buckets[b].null = g;
        SetWorldMatrix(g, &containerWorldMatrix);
        NameGroupNull(g, b == 0 ? nullptr : w.table[w.buckets[b].first - 1].material, label);
    }
    return true;
}

// Puts the group nulls that have all their objects under the holding null, in bucket order,
// from bucket `*next` up to the first one still filling (which waits, with those after it);
// `*next` moves past those put.
void AttachCompleteGroups(Workspace& w, int32_t* next) {
    for (; *next < w.bucketCount; ++*next) {
        Bucket& bucket = w.buckets[*next];
        if (!bucket.null) continue;  // a group without entries
        if (bucket.left > 0) return;
        AttachUnder(bucket.null, w.holding);
        bucket.null = nullptr;  // in the holding null's keeping now
    }
}

// Moves every gathered object under its group null, in table order (so each null's children
// come in walk order, and the scene is visited front to back once): each keeps its world
// matrix; for a material group the tag that decided the group's first object moves to the
// null and the others' own first texture tags go. Objects of the "none" group keep their tags.
//
// Once a group null has all its objects it goes onto the container's own frame (identity
// local matrix; its objects keep theirs, and so their place in the world), and under the
// holding null as soon as every group before it is there too: while it is at hand, since a
// scene of many materials has as many group nulls, and each pass over them costs.
void BuildGroupNulls(Workspace& w) {
    int32_t attached = 0;  // the buckets before it are under the holding null (or empty)
    for (int32_t i = 0; i < w.entries; ++i) {
        const SortEntry& entry = w.table[i];
        const int32_t group = entry.group;
        Bucket& bucket = w.buckets[group + 1];
        DetachNode(entry.object);
        AttachUnder(entry.object, bucket.null);
        SetWorldMatrix(entry.object, &entry.worldMatrix);
        const bool complete = --bucket.left == 0;
        if (complete) SetLocalMatrix(bucket.null, &kIdentity);
        if (group != -1 && bucket.first == i + 1) {
            // The first object's own tag, or the one it inherits from a non-polygon object
            // that is destroyed later with the old content: a polygon object above it with
            // that tag would have come first in the walk and opened the group itself.
            DetachNode(entry.tag);
            AttachTag(bucket.null, entry.tag, nullptr);
        } else if (group != -1 && entry.ownTag) {
            // An object that inherits its material has no tag of its own to lose. Its own tag
            // is still its first: only a group's first object gives its tag away (its own, or
            // one from above it), and no tag is attached to a moved object.
            DetachNode(entry.tag);
            FreeNode(entry.tag);
        }
        if (complete) AttachCompleteGroups(w, &attached);  // stops at once at a group still filling
    }
    AttachCompleteGroups(w, &attached);  // every group is complete by now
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
bool Prepare(HostNode container, const HostMatrix& containerWorldMatrix, Workspace& w) {
    int32_t below = CountDescendants(container, w.stack);
    if (below < 0) return false;
    int32_t capacity = below;  // below + 1 entries with the end marker: at most INT32_MAX
    w.table = static_cast<SortEntry*>(AllocateArray(static_cast<size_t>(capacity) + 1, sizeof(SortEntry)));
    if (!w.table) return false;
    if (!AddBucket(w)) return false;  // the "none" group's
    // The material index grows with the materials found: a scene of few materials keeps a
    // small one.
    if (capacity > 0 && !w.materials.Reserve(static_cast<size_t>(capacity < 1024 ? capacity : 1024)))
        return false;
    int32_t groups = 0;
    w.entries = GatherPolygonObjects(container, capacity, w, &groups);
    if (w.entries < 0) return false;
    return AllocateNulls(containerWorldMatrix, w);
}

}  // namespace

int32_t RegroupByMaterial(HostNode container) {
    if (!container) return 0;
    Workspace w;
    HostMatrix containerWorldMatrix;
    GetWorldMatrix(container, &containerWorldMatrix);
    if (!Prepare(container, containerWorldMatrix, w)) return 0;

    // From here on nothing can fail: every node and block is in hand.
    SetWorldMatrix(w.holding, &containerWorldMatrix);
    SetLocalMatrix(w.holding, &kIdentity);

    BuildGroupNulls(w);

    // Objects only leave from below gathered objects, and nothing is attached under a moved
    // one: an object that had nothing below it when it was gathered has nothing now.
    for (int32_t i = 0; w.entriesWithBelow > 0 && i < w.entries; ++i)
        if (w.table[i].below) DeleteChildren(w.table[i].object);
    DeleteChildren(container);
    MoveChildren(w.holding, container);
    return 1;  // the workspace frees the holding null and the memory
}
