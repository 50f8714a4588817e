// Working storage for walks over the host's scene, all in host memory: growable arrays of plain
// items, the depth-first walk below a node, and a hash map from node handles to small integers.
//
// The host offers no parent query, so walks below a node keep their own stack instead of
// recursing: the depth of a hierarchy never reaches the machine stack. What a walk needs to
// know about an object's ancestors travels down with the frames instead.
#pragma once

#include "host_layer.h"

#include <string.h>

#include <type_traits>

// Allocates a zero-filled array of `count` elements of `size` bytes from the host; null when
// the byte size would overflow or no memory is had.
void* AllocateArray(size_t count, size_t size);

// Grows the block `*items` of `*capacity` items of `itemSize` bytes, `used` of them in use, by
// doubling (new block, copy, old block freed); false when the host has no memory for it.
bool GrowItems(void** items, size_t* capacity, size_t used, size_t itemSize);

// An array of plain items (copied bytewise) that grows by doubling as items are pushed.
template <class Item>
class HostArray {
    static_assert(std::is_trivially_copyable_v<Item>, "items are copied bytewise");

public:
    HostArray() = default;
    HostArray(const HostArray&) = delete;
    HostArray& operator=(const HostArray&) = delete;
    ~HostArray() {
        if (items_) FreeMemory(items_);
    }

    // False, with nothing added, when the host has no memory for more room.
    bool Push(const Item& item) {
        if (size_ == capacity_) {
            void* items = items_;
            if (!GrowItems(&items, &capacity_, size_, sizeof(Item))) return false;
            items_ = static_cast<Item*>(items);
        }
        memcpy(&items_[size_++], &item, sizeof(Item));
        return true;
    }
    Item Pop() { return items_[--size_]; }
    Item& operator[](size_t i) { return items_[i]; }
    size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    void Clear() { size_ = 0; }

private:
    Item* items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// One object still to visit, with what its parent hands down to it.
template <class Data>
struct WalkFrame {
    HostNode node;
    [[no_unique_address]] Data data;
};

struct NoWalkData {};
template <class Data>
using WalkStack = HostArray<WalkFrame<Data>>;
using NodeStack = WalkStack<NoWalkData>;

// What a walk does after visiting a node.
enum class WalkStep { Descend, SkipBelow, Stop };
enum class WalkResult { Done, Stopped, NoMemory };

// Visits every object below `node` (not `node` itself) in depth-first pre-order: an object,
// then everything below it, then its next sibling. Each object is visited as
// `visit(object, data)`, where `data` comes in as its parent handed it down (`top` for the
// children of `node`); what `visit` leaves in `data` is handed down to the object's children,
// while its next sibling gets what the object got. `visit` answers a WalkStep.
template <class Data, class Visit>
WalkResult WalkBelow(HostNode node, const Data& top, WalkStack<Data>& stack, Visit visit) {
    stack.Clear();
    HostNode first = GetFirstChild(node);
    if (!first) return WalkResult::Done;
    if (!stack.Push({first, top})) return WalkResult::NoMemory;
    while (!stack.Empty()) {
        WalkFrame<Data> current = stack.Pop();
        Data below = current.data;
        WalkStep step = visit(current.node, below);
        if (step == WalkStep::Stop) return WalkResult::Stopped;
        // The sibling goes below the first child, so that the whole subtree comes first.
        if (HostNode next = GetNextNode(current.node)) {
            if (!stack.Push({next, current.data})) return WalkResult::NoMemory;
        }
        if (step == WalkStep::Descend) {
            if (HostNode child = GetFirstChild(current.node)) {
                if (!stack.Push({child, below})) return WalkResult::NoMemory;
            }
        }
    }
    return WalkResult::Done;
}

// The same walk with nothing handed down: `visit(object)` answers a WalkStep.
template <class Visit>
WalkResult WalkBelow(HostNode node, NodeStack& stack, Visit visit) {
    return WalkBelow(node, NoWalkData{}, stack, [&visit](HostNode object, NoWalkData&) { return visit(object); });
}

// Open-addressing hash map from non-null node handles to int32 values.
class NodeMap {
public:
    NodeMap() = default;
    NodeMap(const NodeMap&) = delete;
    NodeMap& operator=(const NodeMap&) = delete;
    ~NodeMap();

    // Makes room for `count` keys; false when the size cannot be had.
    bool Reserve(size_t count);
    // The value stored for `key`; when there is none, stores `value` and answers it with
    // *inserted set. The map MUST have room (Reserve) for every key inserted.
    int32_t FindOrInsert(HostNode key, int32_t value, bool* inserted);
    // The same for a map that grows as keys come (doubling): answers -1, with nothing stored,
    // when the host has no memory for the larger map.
    int32_t FindOrAdd(HostNode key, int32_t value, bool* inserted);
    // The value stored for `key`, or -1.
    int32_t Find(HostNode key) const;

private:
    struct Slot {
        HostNode key;
        int32_t value;
    };
    size_t Home(HostNode key) const;
    bool Grow();  // twice the room; false without memory (the map is unchanged then)

    Slot* slots_ = nullptr;
    size_t mask_ = 0;
    unsigned bits_ = 0;
    size_t count_ = 0;  // keys stored
};
