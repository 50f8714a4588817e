// Sizes that break naive code: a chain of a million nested objects (no recursion on depth,
// neither in the command nor in the host) and 200,000 polygon objects over 50,000 materials
// (no rescan of the whole table per material). Both must simply finish; nothing is timed.
#include "scene_random.hpp"
#include "scene_rig.hpp"

#include <algorithm>
#include <cmath>

namespace {

using scene::CommandTest;

constexpr int kChainDepth = 1000000;

// Expected group of chain polygon number k (level 2k): materials a, b, c in turn, every
// fourth without a tag (see ChainScene).
int ChainGroup(int k) { return k % 4 == 3 ? -1 : k % 3; }

TEST_F(CommandTest, MillionDeepChainRegroupsUndoesAndIsFreed) {
    emu::Object* container = doc->addObject(HOST_TYPE_NULL_OBJECT, "C");
    scene::ChainScene(*doc, container, kChainDepth);
    doc->select(container);

    RunChecked(*doc);

    // The container holds the groups none, a, b, c (order of first occurrence; the none group
    // first); each group holds its polygon objects in walk order, flat, at their old place.
    const char* const names[] = {"Mat<none>", "Mat<a>", "Mat<b>", "Mat<c>"};
    std::vector<emu::Object*> groups;
    for (emu::Object* g = container->firstChild(); g; g = g->next()) groups.push_back(g);
    ASSERT_EQ(groups.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(groups[i]->name(), names[i]);
        EXPECT_EQ(groups[i]->type(), HOST_TYPE_NULL_OBJECT);
    }
    EXPECT_EQ(groups[0]->firstTag(), nullptr);
    for (int i = 1; i < 4; ++i) {
        ASSERT_NE(groups[i]->firstTag(), nullptr) << names[i];
        ASSERT_NE(groups[i]->firstTag()->material(), nullptr);
        EXPECT_EQ("Mat<" + std::string(groups[i]->firstTag()->material()->name()) + ">", names[i]);
    }
    std::vector<emu::Object*> cursor(groups.begin(), groups.end());
    std::vector<bool> started(4, false);
    int mismatches = 0;
    for (int k = 0; 2 * k < kChainDepth && mismatches < 5; ++k) {
        int slot = ChainGroup(k) + 1;
        emu::Object* p = started[slot] ? cursor[slot]->next() : groups[slot]->firstChild();
        started[slot] = true;
        cursor[slot] = p;
        if (!p) {
            ADD_FAILURE() << "polygon " << k << " missing from " << names[slot];
            ++mismatches;
            break;
        }
        const double x = 0.01 * (2 * k + 1);
        // Objects of the none group keep their material-less tag; material groups' objects
        // have handed theirs to the group null or lost it.
        bool ok = p->type() == HOST_TYPE_POLYGON_OBJECT && !p->firstChild() &&
                  (p->firstTag() != nullptr) == (slot == 0) &&
                  std::abs(p->world().off.x - x) <= 1e-6 * std::max(1.0, x) + 1e-3;
        if (!ok) {
            ADD_FAILURE() << "polygon " << k << " in " << names[slot] << ": type " << p->type() << ", child "
                          << (p->firstChild() != nullptr) << ", tag " << (p->firstTag() != nullptr)
                          << ", world x " << p->world().off.x << " expected " << x;
            ++mismatches;
        }
    }
    for (int i = 0; i < 4 && mismatches == 0; ++i) EXPECT_EQ(cursor[i]->next(), nullptr) << names[i];

    ASSERT_TRUE(doc->undo());
    int depth = 0;
    // The undo record may bring back a copy of the container: look it up again.
    emu::Object* restored = doc->firstObject();
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->name(), "C");
    for (emu::Object* o = restored->firstChild(); o; o = o->firstChild()) {
        const bool polygon = depth % 2 == 0;
        if (o->type() != (polygon ? HOST_TYPE_POLYGON_OBJECT : HOST_TYPE_NULL_OBJECT) || o->next()) {
            ADD_FAILURE() << "level " << depth << " after undo: " << o->name();
            break;
        }
        ++depth;
    }
    EXPECT_EQ(depth, kChainDepth);
    ASSERT_TRUE(doc->redo());
    ASSERT_NE(doc->firstObject()->firstChild(), nullptr);
    EXPECT_EQ(doc->firstObject()->firstChild()->name(), "Mat<none>");
    EXPECT_EQ(scene::Reports(rig->host), "");
    // The rig frees the document and its undo history (the chain included) at the end.
}

TEST_F(CommandTest, TwoHundredThousandObjectsOverFiftyThousandMaterials) {
    constexpr int kObjects = 200000, kMaterials = 50000;
    emu::Object* container = doc->addObject(HOST_TYPE_NULL_OBJECT, "C");
    scene::SpreadScene(*doc, container, kObjects, kMaterials);
    doc->select(container);

    RunChecked(*doc);

    // Object i uses material i mod 50,000, and the walk meets objects in order i: group m
    // holds the objects m, m + 50,000, ...; the groups come in material order.
    int group = 0, bad = 0;
    for (emu::Object* g = container->firstChild(); g; g = g->next(), ++group) {
        int children = 0;
        bool inOrder = true;  // the objects of its material, in walk order
        for (emu::Object* p = g->firstChild(); p; p = p->next(), ++children)
            inOrder = inOrder && p->userId == group + int64_t(children) * kMaterials;
        if (g->name() != "Mat<m" + std::to_string(group) + ">" || children != kObjects / kMaterials || !inOrder ||
            !g->firstTag()) {
            if (++bad <= 5)
                ADD_FAILURE() << "group " << group << ": " << g->name() << " with " << children << " objects"
                              << (inOrder ? "" : ", not its own objects in walk order");
        }
    }
    EXPECT_EQ(group, kMaterials);
    EXPECT_EQ(bad, 0);
}

}  // namespace
