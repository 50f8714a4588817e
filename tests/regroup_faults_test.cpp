// Every service that can fail, failing at every call of one execution: each container is
// either left exactly as it was or fully regrouped, nothing leaks and the host sees no misuse.
#include "scene_reference.hpp"
#include "scene_rig.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using scene::CommandTest;

// Three containers with most of the cases in them (none group, shared material, polygon below
// polygon, other types, a selected polygon object), and one object outside.
const char* const kScene =
    "#A[#n[p1{tex:red}[~s p2{tex:blue}]] p3 p4{tex:red}] "
    "B{tex:red}[*l[p5{tex:blue tex:red}] p6{tex}] "
    "#C[#m[#k[p7{tex:green}]]] "
    "#D[p8{tex:red}]";

// A scene to sweep: its notation and the top-level objects selected.
struct SweepScene {
    std::string notation;
    std::vector<std::string> selected;
};

const SweepScene& MixedScene() {
    static const SweepScene s{kScene, {"A", "B", "C"}};
    return s;
}

// Two containers with more materials than the command's material index starts with, so that
// the index has to grow (and its growth can fail), below enough nesting to grow the walks'
// stacks.
const SweepScene& ManyMaterialsScene() {
    static const SweepScene s = [] {
        std::string a = "#A[", b = "#B[#b1[#b2[";
        for (int i = 0; i < 3000; ++i) {
            const std::string part = "p" + std::to_string(i) + "{tex:m" + std::to_string(i % 2500) + "}";
            a += (i % 16 == 0 ? "#g" + std::to_string(i) + "[" : "") + part + (i % 16 == 15 ? "] " : " ");
            if (i % 3 == 0) b += part + " ";
        }
        return SweepScene{a + "]] " + b + "]]] #D[p{tex:m1}]", {"A", "B"}};
    }();
    return s;
}

struct Scene {
    emu::Document* doc = nullptr;
    std::vector<scene::Snapshot> before, after;  // per top-level object
    scene::Snapshot whole;                       // the document before the run
    int selected = 0;
};

Scene MakeScene(emu::Host& host, const SweepScene& from = MixedScene()) {
    Scene s;
    s.doc = &host.newDocument();
    std::vector<emu::Object*> top = scene::Build(*s.doc, from.notation);
    for (const std::string& name : from.selected) s.doc->select(scene::Find(*s.doc, name));
    s.selected = int(from.selected.size());
    for (emu::Object* o : top) {
        s.before.push_back(scene::Take(o));
        const bool selected = std::find(from.selected.begin(), from.selected.end(), o->name()) != from.selected.end();
        s.after.push_back(selected ? scene::ReferenceRegroup(*o) : scene::Take(o));
    }
    s.whole = scene::Take(*s.doc);
    return s;
}

// "" when every top-level object is either untouched or fully regrouped.
std::string AllOrNothing(const Scene& s, int* regrouped) {
    size_t i = 0;
    for (const emu::Object* o = s.doc->firstObject(); o; o = o->next(), ++i) {
        if (i >= s.before.size()) return "an extra top-level object " + std::string(o->name());
        scene::Snapshot now = scene::Take(o);
        if (scene::Diff(s.before[i], now).empty()) continue;
        std::string d = scene::Diff(s.after[i], now);
        if (!d.empty())
            return std::string(o->name()) + " is neither untouched nor regrouped: " + d + "\nscene: " + scene::Print(*s.doc);
        ++*regrouped;
    }
    if (i != s.before.size()) return "top-level objects missing";
    return "";
}

// Counts the calls a clean run makes of `service`, then fails each of them in turn.
void Sweep(scene::Rig& rig, emu::Service service, const SweepScene& from = MixedScene()) {
    SCOPED_TRACE(emu::ServiceName(service));
    emu::Host& host = rig.host;
    uint64_t cleanCalls;
    {
        Scene s = MakeScene(host, from);
        host.clearFaults();
        ASSERT_EQ(rig.Run(*s.doc), 1);
        cleanCalls = host.calls(service);
        // A sweep over a service the run never calls would fail nothing.
        ASSERT_GT(cleanCalls, 0u) << "a run never calls " << emu::ServiceName(service);
        int regrouped = 0;
        ASSERT_EQ(AllOrNothing(s, &regrouped), "");
        ASSERT_EQ(regrouped, s.selected) << "the clean run did not regroup every container";
        ASSERT_EQ(rig.CheckLeaks("after the clean run"), "");
    }
    for (uint64_t n = 1; n <= cleanCalls + 1; ++n) {
        SCOPED_TRACE("failing call " + std::to_string(n) + " of " + std::to_string(cleanCalls));
        Scene s = MakeScene(host, from);
        host.clearFaults();
        host.failNth(service, n);
        EXPECT_EQ(rig.Run(*s.doc), 1);
        host.clearFaults();
        int regrouped = 0;
        EXPECT_EQ(AllOrNothing(s, &regrouped), "");
        if (n > cleanCalls) {
            EXPECT_EQ(regrouped, s.selected) << "no call failed, yet not all was regrouped";
        }
        ASSERT_EQ(rig.CheckLeaks("after the faulted run"), "");
        // Whatever was regrouped, the step undoes to the scene before.
        if (s.doc->undoStepCount() > 0) {
            ASSERT_TRUE(s.doc->undo());
            EXPECT_EQ(scene::Diff(s.whole, scene::Take(*s.doc)), "") << "after undo";
        }
    }
}

std::string Label(emu::Service s) {
    switch (s) {
    case emu::Service::Any: return "Any";
    case emu::Service::Memory: return "Memory";
    case emu::Service::Object: return "Object";
    case emu::Service::NodeArray: return "NodeArray";
    default: return "Service" + std::to_string(static_cast<int>(s));
    }
}

class FaultSweep : public CommandTest, public ::testing::WithParamInterface<emu::Service> {};

TEST_P(FaultSweep, EachContainerIsUntouchedOrRegrouped) { Sweep(*rig, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Services, FaultSweep,
                         ::testing::Values(emu::Service::Any, emu::Service::Memory, emu::Service::Object,
                                           emu::Service::NodeArray),
                         [](const ::testing::TestParamInfo<emu::Service>& info) { return Label(info.param); });

// Every memory request of a run over many materials fails in turn, the material index's
// growth among them.
TEST_F(CommandTest, MemorySweepOverManyMaterials) { Sweep(*rig, emu::Service::Memory, ManyMaterialsScene()); }

// A service that never answers: no container changes.
class FaultAlways : public CommandTest, public ::testing::WithParamInterface<emu::Service> {};

TEST_P(FaultAlways, LeavesEveryContainerAsItWas) {
    Scene s = MakeScene(rig->host);
    const scene::Snapshot before = scene::Take(*s.doc);
    rig->host.failAlways(GetParam());
    EXPECT_EQ(rig->Run(*s.doc), 1);
    rig->host.clearFaults();
    EXPECT_EQ(scene::Diff(before, scene::Take(*s.doc)), "");
    EXPECT_EQ(rig->CheckLeaks("after the run"), "");
}

INSTANTIATE_TEST_SUITE_P(Services, FaultAlways,
                         ::testing::Values(emu::Service::Any, emu::Service::Memory, emu::Service::Object,
                                           emu::Service::NodeArray),
                         [](const ::testing::TestParamInfo<emu::Service>& info) { return Label(info.param); });

}  // namespace
