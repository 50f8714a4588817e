// Working storage for walks over the host's scene, all in host memory: a growable stack of
// node handles and a hash map from node handles to small integers.
//
// The host offers no parent query, so walks below a node keep their own stack instead of
// recursing: the depth of a hierarchy never reaches the machine stack.
#pragma once

#include "host_layer.h"

// A stack of node handles, grown by doubling (new block, copy, old block freed).
class NodeStack {
public:
    NodeStack() = default;
    NodeStack(const NodeStack&) = delete;
    NodeStack& operator=(const NodeStack&) = delete;
    ~NodeStack();

    bool Push(HostNode node);  // false when the host has no memory for it
    HostNode Pop() { return items_[--size_]; }
    bool Empty() const { return size_ == 0; }
    void Clear() { size_ = 0; }

private:
    HostNode* items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// What a walk does after visiting a node.
enum class WalkStep { Descend, SkipBelow, Stop };
enum class WalkResult { Done, Stopped, NoMemory };

// Visits every object below `node` (not `node` itself) in depth-first pre-order: an object,
// then everything below it, then its next sibling. `visit(object)` answers a WalkStep.
template <class Visit>
WalkResult WalkBelow(HostNode node, NodeStack& stack, Visit visit) {
    stack.Clear();
    HostNode first = GetFirstChild(node);
    if (!first) return WalkResult::Done;
    if (!stack.Push(first)) return WalkResult::NoMemory;
    while (!stack.Empty()) {
        HostNode current = stack.Pop();
        WalkStep step = visit(current);
        if (step == WalkStep::Stop) return WalkResult::Stopped;
        // The sibling goes below the first child, so that the whole subtree comes first.
        if (HostNode next = GetNextNode(current)) {
            if (!stack.Push(next)) return WalkResult::NoMemory;
        }
        if (step == WalkStep::Descend) {
            if (HostNode child = GetFirstChild(current)) {
                if (!stack.Push(child)) return WalkResult::NoMemory;
            }
        }
    }
    return WalkResult::Done;
}

// Open-addressing hash map from non-null node handles to int32 values, sized once for the
// number of keys it will hold.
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
    // The value stored for `key`, or -1.
    int32_t Find(HostNode key) const;

private:
    struct Slot {
        HostNode key;
        int32_t value;
    };
    size_t Home(HostNode key) const;

    Slot* slots_ = nullptr;
    size_t mask_ = 0;
    unsigned bits_ = 0;
};

// Allocates a zero-filled array of `count` elements of `size` bytes from the host; null when
// the byte size would overflow or no memory is had.
void* AllocateArray(size_t count, size_t size);
