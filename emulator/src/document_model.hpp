// What a document keeps behind its public class: its undo steps, settings and the state of its
// selection.
#pragma once

#include "emu/host.hpp"

#include <cstdint>
#include <map>
#include <vector>

namespace emu {

// One step of undo: each record is the recorded object (by id, it may die) and a free holder
// object that carries the other state (before the undo: the recorded state; after: the
// changed one).
struct UndoRecord {
    uint32_t objectId = 0;
    Object* holder = nullptr;
};
struct UndoStep {
    std::vector<UndoRecord> records;
};

struct Document::Impl {
    Host::Impl* host = nullptr;
    std::vector<UndoStep> steps;  // [0, done) can be undone, [done, size) redone
    size_t done = 0;
    bool stepOpen = false;
    std::map<int32_t, int32_t> settings;
    bool selectionDirty = false;  // selection_ holds nulls to compact
    bool objectsGoWithHost = false;  // the Host is ending and frees the objects itself
    // Whether the active object lies in this document, as found at a tree stamp: finding out
    // walks up to the top, which on a deep hierarchy a plugin asking again and again would pay
    // on every call.
    const Object* activeSeen = nullptr;
    uint64_t activeSeenStamp = 0;
    bool activeSeenHere = false;
};

}  // namespace emu
