#include "chromarank_test.h"

#include "node_tools.h"
#include "regroup.h"

namespace {

enum : uint8_t { kInner = 1, kWalked = 2 };

// Marks every listed object that lies below another listed object (or is listed twice) with
// kInner in `flags`. Each subtree is walked at most once: a walk does not go below a listed
// object whose own subtree was walked already, and a listed object found inside an earlier
// walk is not walked again. False when the host has no memory for the check.
bool MarkInnerSelections(HostNodeArray array, int32_t count, uint8_t* flags) {
    NodeMap listed;
    if (!listed.Reserve(static_cast<size_t>(count))) return false;
    for (int32_t i = 0; i < count; ++i) {
        HostNode node = GetArrayElement(array, i);
        if (!node) {
            flags[i] |= kInner;
            continue;
        }
        bool inserted = false;
        listed.FindOrInsert(node, i, &inserted);
        if (!inserted) flags[i] |= kInner;  // listed twice: regrouped once
    }
    NodeStack stack;
    for (int32_t i = 0; i < count; ++i) {
        if (flags[i] & kInner) continue;
        WalkResult result = WalkBelow(GetArrayElement(array, i), stack, [&](HostNode node) {
            int32_t j = listed.Find(node);
            if (j < 0 || j == i) return WalkStep::Descend;
            flags[j] |= kInner;
            return (flags[j] & kWalked) ? WalkStep::SkipBelow : WalkStep::Descend;
        });
        if (result != WalkResult::Done) return false;
        flags[i] |= kWalked;
    }
    return true;
}

void StoreSceneChangedSetting(HostDocument doc) {
    HostContainer settings;
    InitContainer(&settings);
    SetContainerValue(&settings, HOST_SETTING_SCENE_CHANGED, 1);
    SetDocumentSettings(doc, &settings);
    DestroyContainer(&settings);
}

}  // namespace

int32_t ChromarankTest::QueryCommandState(HostDocument doc) {
    if (QueryActiveObject(doc)) return HOST_COMMAND_STATE_ALL;
    HostNodeArray array = AllocateNodeArray();
    // Without an array the selection cannot be seen: answer as for an empty one.
    if (!array) return 0;
    CollectSelectedObjects(doc, array, 1);
    int32_t count = GetArrayCount(array);
    FreeNodeArray(&array);
    return count == 0 ? 0 : HOST_COMMAND_STATE_ALL;
}

int32_t ChromarankTest::RunCommand(HostDocument doc) {
    HostNodeArray array = AllocateNodeArray();
    if (!array) return 1;
    CollectSelectedObjects(doc, array, 0);
    int32_t count = GetArrayCount(array);
    if (count < 0) count = 0;

    // Regrouping a container destroys or moves everything below it, so a listed object below
    // another listed one must be left to its outer container. Without memory to tell them
    // apart nothing is changed.
    uint8_t* flags = nullptr;
    if (count > 1) {
        flags = static_cast<uint8_t*>(AllocateMemory(static_cast<size_t>(count)));
        if (!flags || !MarkInnerSelections(array, count, flags)) {
            if (flags) FreeMemory(flags);
            FreeNodeArray(&array);
            return 1;
        }
    }

    OpenUndoStep(doc);
    for (int32_t i = 0; i < count; ++i) {
        if (flags && (flags[i] & kInner)) continue;
        HostNode selected = GetArrayElement(array, i);
        if (!selected) continue;
        RecordUndo(doc, HOST_UNDO_OBJECT_SUBTREE, selected);
        RegroupByMaterial(selected);
    }
    CloseUndoStep(doc);
    RequestSceneUpdate();
    StoreSceneChangedSetting(doc);

    if (flags) FreeMemory(flags);
    FreeNodeArray(&array);
    return 1;
}
