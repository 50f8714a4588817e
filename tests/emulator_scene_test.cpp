// The emulator's scene model and document as a plugin sees them through the table: world
// matrices, the order AttachUnder and AttachTag give, undo and redo, the selection, and a chain
// of a million nested objects.
#include "emu_scene.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <cmath>
#include <set>

namespace {

using emu::Matrix;
using emu::Object;
using emu_test::Dump;
using emu_test::Reports;

class SceneTest : public ::testing::Test {
protected:
    emu::Host host;
    const HostTable& T = *host.table();
    emu::Document& doc = host.newDocument();

    void TearDown() override {
        host.checkLeaks("end of test");
        EXPECT_EQ(Reports(host), "");
    }

    Object* Add(const char* name, Object* parent = nullptr, const Matrix& local = {},
                int32_t type = HOST_TYPE_NULL_OBJECT) {
        return doc.addObject(type, name, parent, local);
    }
    Matrix World(Object* o) {
        HostMatrix m;
        T.GetWorldMatrix(o->handle(), &m);
        return emu::FromHost(m);
    }
    std::string Children(Object* parent) {
        std::string out;
        for (HostNode c = T.GetFirstChild(parent->handle()); c; c = T.GetNextNode(c))
            out += (out.empty() ? "" : " ") + std::string(host.node(c)->name());
        return out;
    }
    std::string Selected(int32_t flag, emu::Document* in = nullptr) {
        HostNodeArray a = T.AllocateNodeArray();
        T.CollectSelectedObjects((in ? *in : doc).handle(), a, flag);
        std::string out;
        for (int32_t i = 0; i < T.GetArrayCount(a); ++i)
            out += (out.empty() ? "" : " ") + std::string(host.node(T.GetArrayElement(a, i))->name());
        T.FreeNodeArray(&a);
        return out;
    }
};

TEST_F(SceneTest, WorldMatricesFollowTheParents) {
    using namespace emu_test;
    Object* a = Add("a", nullptr, Translation(10, 0, 0));
    Object* b = Add("b", a, emu::Multiply(RotationZ(M_PI / 2), Scale(2, 2, 2)));
    Object* c = Add("c", b, Translation(1, 0, 0));
    // c's origin: b maps (1,0,0) to (0,2,0) (rotated a quarter turn, doubled), a moves it by 10.
    EXPECT_TRUE(emu::NearlyEqual(World(c), emu::Multiply(emu::Multiply(a->local(), b->local()),
                                                         c->local())));
    EXPECT_NEAR(World(c).off.x, 10, 1e-6);
    EXPECT_NEAR(World(c).off.y, 2, 1e-6);

    // A change of an ancestor reaches the cached world matrices below it.
    a->setLocal(Translation(0, 0, 5));
    EXPECT_NEAR(World(c).off.x, 0, 1e-6);
    EXPECT_NEAR(World(c).off.z, 5, 1e-6);

    // SetWorldMatrix places the object under any parent; flag 1 leaves the children's local
    // matrices alone, flag 0 keeps the children where they are in the world.
    const HostMatrix target = emu::ToHost(Translation(3, 4, 5));
    const Matrix cLocal = c->local();
    T.SetWorldMatrix(b->handle(), &target, 1);
    EXPECT_TRUE(emu::NearlyEqual(World(b), Translation(3, 4, 5)));
    EXPECT_TRUE(emu::NearlyEqual(c->local(), cLocal));
    const Matrix cWorld = World(c);
    const HostMatrix again = emu::ToHost(Translation(-7, 1, 2));
    T.SetWorldMatrix(b->handle(), &again, 0);
    EXPECT_TRUE(emu::NearlyEqual(World(c), cWorld));

    // Moving a subtree under another parent changes its world matrices accordingly.
    Object* d = Add("d", nullptr, Translation(0, 100, 0));
    T.DetachNode(b->handle());
    T.AttachUnder(b->handle(), d->handle());
    EXPECT_TRUE(emu::NearlyEqual(World(c), emu::Multiply(emu::Multiply(d->local(), b->local()),
                                                         c->local())));

    const HostMatrix identity = emu::ToHost(Matrix{});
    T.SetLocalMatrix(b->handle(), &identity, 1);
    EXPECT_TRUE(emu::NearlyEqual(World(b), d->local()));

    // An object moved while it has no children, then given one again: the child is placed
    // from where its parent is now, not from where it was when it last had children.
    T.DetachNode(c->handle());
    const HostMatrix away = emu::ToHost(Translation(0, 0, -40));
    T.SetLocalMatrix(b->handle(), &away, 1);
    T.AttachUnder(c->handle(), b->handle());
    EXPECT_TRUE(emu::NearlyEqual(World(c), emu::Multiply(emu::Multiply(d->local(), b->local()), c->local())));
}

TEST_F(SceneTest, AttachUnderAppendsAndAttachTagInsertsAfter) {
    Object* p = Add("p");
    Add("first", p);
    HostNode n1 = T.AllocateObject(HOST_TYPE_NULL_OBJECT, 0);
    HostNode n2 = T.AllocateObject(HOST_TYPE_POLYGON_OBJECT, 0);
    ASSERT_TRUE(n1 && n2);
    EXPECT_EQ(T.GetNodeType(n2), HOST_TYPE_POLYGON_OBJECT);
    host.node(n1)->setName("n1");
    host.node(n2)->setName("n2");
    T.AttachUnder(n2, p->handle());
    T.AttachUnder(n1, p->handle());
    EXPECT_EQ(Children(p), "first n2 n1");
    T.DetachNode(n2);
    T.AttachUnder(n2, p->handle());
    EXPECT_EQ(Children(p), "first n1 n2");

    emu::Material* red = doc.addMaterial("red");
    emu::Tag* t1 = doc.addTextureTag(p, red, 3);
    emu::Tag* t2 = doc.addTag(p, HOST_TYPE_PHONG_TAG);
    EXPECT_EQ(T.FindTag(p->handle(), HOST_TYPE_TEXTURE_TAG, 0), t1->handle());
    EXPECT_EQ(T.FindTag(p->handle(), HOST_TYPE_TEXTURE_TAG, 1), nullptr);
    EXPECT_EQ(T.GetTagMaterial(t1->handle(), 0), red->handle());
    EXPECT_EQ(T.GetNextNode(t1->handle()), t2->handle());

    // Taken off and put back first; then another after the first one.
    T.DetachNode(t2->handle());
    T.AttachTag(p->handle(), t2->handle(), nullptr);
    EXPECT_EQ(p->firstTag(), t2);
    EXPECT_EQ(T.GetNextNode(t2->handle()), t1->handle());
    emu::Tag* t3 = doc.addTag(Add("holder"), HOST_TYPE_TEXTURE_TAG);
    T.DetachNode(t3->handle());
    T.AttachTag(p->handle(), t3->handle(), t2->handle());
    EXPECT_EQ(T.GetNextNode(t2->handle()), t3->handle());
    EXPECT_EQ(T.GetNextNode(t3->handle()), t1->handle());
    EXPECT_EQ(T.GetNextNode(t1->handle()), nullptr);
    EXPECT_EQ(T.GetTagMaterial(t3->handle(), 0), nullptr);  // no material linked
}

// A scene with everything undo must bring back: names, types, matrices, tags with their
// materials, parts and ids, other tag types, and the order of children at several depths.
class UndoTest : public SceneTest {
protected:
    Object *box, *inner, *p1, *p2;
    emu::Material *red, *blue;
    void SetUp() override {
        using namespace emu_test;
        red = doc.addMaterial("red");
        blue = doc.addMaterial("blue");
        box = Add("box", nullptr, Translation(1, 2, 3));
        inner = Add("inner", box, RotationZ(0.5));
        p1 = Add("p1", inner, Scale(1, 2, 3), HOST_TYPE_POLYGON_OBJECT);
        p1->userId = 41;
        emu::Tag* t = doc.addTextureTag(p1, red, 2);
        t->userId = 7;
        doc.addTag(p1, HOST_TYPE_PHONG_TAG);
        doc.addTextureTag(p1, nullptr);
        p2 = Add("p2", box, Translation(0, 0, 9), HOST_TYPE_POLYGON_OBJECT);
        doc.addTextureTag(p2, blue);
        Add("light", p2, {}, HOST_TYPE_LIGHT_OBJECT);
        Add("cam", box, {}, HOST_TYPE_CAMERA_OBJECT);
        Add("other");
    }
    // Changes through the table, as a command would make them.
    void Change() {
        HostNode g = T.AllocateObject(HOST_TYPE_NULL_OBJECT, 0);
        HostString name;
        T.InitString(&name);
        T.SetStringFromText(&name, "group", -1, 0);
        T.SetNodeName(g, &name);
        T.DestroyString(&name);
        T.DetachNode(p1->handle());
        T.AttachUnder(p1->handle(), g);
        HostNode tag = T.FindTag(p1->handle(), HOST_TYPE_TEXTURE_TAG, 0);
        T.DetachNode(tag);
        T.AttachTag(g, tag, nullptr);
        const HostMatrix m = emu::ToHost(emu_test::Translation(5, 5, 5));
        T.SetWorldMatrix(p2->handle(), &m, 1);
        for (HostNode c = T.GetFirstChild(box->handle()); c;) {
            HostNode next = T.GetNextNode(c);
            if (c != p2->handle()) {
                T.DetachNode(c);
                T.FreeNode(c);
            }
            c = next;
        }
        T.AttachUnder(g, box->handle());
    }
};

TEST_F(UndoTest, UndoBringsBackExactlyTheRecordedStateAndRedoTheChangedOne) {
    const std::string before = Dump(doc);
    ASSERT_EQ(T.OpenUndoStep(doc.handle()), 1);
    ASSERT_EQ(T.RecordUndo(doc.handle(), HOST_UNDO_OBJECT_SUBTREE, box->handle()), 1);
    Change();
    ASSERT_EQ(T.CloseUndoStep(doc.handle()), 1);
    const std::string after = Dump(doc);
    ASSERT_NE(before, after);
    EXPECT_EQ(doc.undoStepCount(), 1);
    EXPECT_EQ(doc.undoRecordCount(0), 1);

    ASSERT_TRUE(doc.undo());
    EXPECT_EQ(Dump(doc), before);
    EXPECT_FALSE(doc.undo());
    // The recorded object keeps its handle; what came back is usable through the table.
    EXPECT_EQ(Children(box), "inner p2 cam");
    EXPECT_EQ(host.node(T.GetFirstChild(T.GetFirstChild(box->handle())))->name(), "p1");

    ASSERT_TRUE(doc.redo());
    EXPECT_EQ(Dump(doc), after);
    EXPECT_FALSE(doc.redo());
    ASSERT_TRUE(doc.undo());
    EXPECT_EQ(Dump(doc), before);
}

TEST_F(UndoTest, RecordsOfOneStepAreUndoneInReverseOrder) {
    // The inner object recorded after its container, and the container twice: undo must walk
    // the records backwards for the result to be the state before the step.
    const std::string before = Dump(doc);
    T.OpenUndoStep(doc.handle());
    T.RecordUndo(doc.handle(), HOST_UNDO_OBJECT_SUBTREE, box->handle());
    host.node(box->handle())->setName("renamed box");
    T.RecordUndo(doc.handle(), HOST_UNDO_OBJECT_SUBTREE, inner->handle());
    T.DetachNode(p1->handle());
    T.FreeNode(p1->handle());
    T.RecordUndo(doc.handle(), HOST_UNDO_OBJECT_SUBTREE, box->handle());
    T.DetachNode(inner->handle());
    T.FreeNode(inner->handle());
    const HostMatrix m = emu::ToHost(emu_test::Scale(3, 3, 3));
    T.SetLocalMatrix(box->handle(), &m, 1);
    T.CloseUndoStep(doc.handle());
    const std::string after = Dump(doc);
    EXPECT_EQ(doc.undoRecordCount(0), 3);
    ASSERT_TRUE(doc.undo());
    EXPECT_EQ(Dump(doc), before);
    ASSERT_TRUE(doc.redo());
    EXPECT_EQ(Dump(doc), after);
}

TEST_F(UndoTest, ANewStepDropsWhatCouldHaveBeenRedone) {
    T.OpenUndoStep(doc.handle());
    T.RecordUndo(doc.handle(), HOST_UNDO_OBJECT_SUBTREE, box->handle());
    Change();
    T.CloseUndoStep(doc.handle());
    ASSERT_TRUE(doc.undo());
    const std::string undone = Dump(doc);
    // An empty step is a step too.
    T.OpenUndoStep(doc.handle());
    T.CloseUndoStep(doc.handle());
    EXPECT_EQ(doc.undoStepCount(), 1);
    EXPECT_EQ(doc.undoRecordCount(0), 0);
    EXPECT_FALSE(doc.redo());
    ASSERT_TRUE(doc.undo());
    EXPECT_EQ(Dump(doc), undone);
}

// With recording off the host behaves like one whose undo is disabled: records are still
// checked and steps still counted, but nothing is copied and undo and redo change nothing.
TEST_F(UndoTest, WithRecordingOffStepsAreEmptyButStillChecked) {
    host.setUndoRecording(false);
    EXPECT_FALSE(host.undoRecording());
    ASSERT_EQ(T.OpenUndoStep(doc.handle()), 1);
    EXPECT_EQ(T.RecordUndo(doc.handle(), HOST_UNDO_OBJECT_SUBTREE, box->handle()), 1);
    HostNode stale = T.AllocateObject(HOST_TYPE_NULL_OBJECT, 0);
    T.FreeNode(stale);
    T.RecordUndo(doc.handle(), HOST_UNDO_OBJECT_SUBTREE, stale);
    EXPECT_NE(Reports(host).find("RecordUndo"), std::string::npos) << Reports(host);
    host.clearReports();
    Change();
    ASSERT_EQ(T.CloseUndoStep(doc.handle()), 1);
    const std::string after = Dump(doc);
    EXPECT_EQ(doc.undoStepCount(), 1);
    EXPECT_EQ(doc.undoRecordCount(0), 0);
    doc.undo();
    EXPECT_EQ(Dump(doc), after);
    doc.redo();
    EXPECT_EQ(Dump(doc), after);

    // Back on, the next step records again.
    host.setUndoRecording(true);
    T.OpenUndoStep(doc.handle());
    T.RecordUndo(doc.handle(), HOST_UNDO_OBJECT_SUBTREE, box->handle());
    host.node(box->handle())->setName("renamed");
    T.CloseUndoStep(doc.handle());
    ASSERT_TRUE(doc.undo());
    EXPECT_EQ(Dump(doc), after);
}

// Closing a document ends its objects, tags and materials: their handles are then reported as
// released, while another document and what the plugin holds outside stay usable.
// Objects made free are in no tree until linked, and link in the order asked, whatever the
// order they were made in; one never linked is reported as nobody's.
TEST_F(SceneTest, FreeObjectsLinkInTheOrderAsked) {
    Object* b = doc.newObject(HOST_TYPE_POLYGON_OBJECT, "b", Matrix{{1, 2, 3}});
    Object* a = doc.newObject(HOST_TYPE_NULL_OBJECT, "a");
    EXPECT_FALSE(a->inList());
    EXPECT_EQ(doc.firstObject(), nullptr);
    doc.root()->appendChild(a);
    a->appendChild(b);
    EXPECT_EQ(Children(doc.root()), "a");
    EXPECT_EQ(Children(a), "b");
    EXPECT_TRUE(emu::Close(World(b), Matrix{{1, 2, 3}}, 0));
    EXPECT_THROW(doc.newObject(HOST_TYPE_TEXTURE_TAG, "t"), std::invalid_argument);

    Object* stray = doc.newObject(HOST_TYPE_NULL_OBJECT, "stray");
    host.setEchoReports(false);
    EXPECT_EQ(host.checkLeaks("with a stray"), 1u);
    EXPECT_NE(Reports(host).find("stray"), std::string::npos) << Reports(host);
    host.clearReports();
    doc.root()->appendChild(stray);
}

TEST_F(SceneTest, ClosingADocumentEndsItsHandles) {
    emu::Document& other = host.newDocument();
    emu::Material* red = other.addMaterial("red");
    Object* a = other.addObject(HOST_TYPE_POLYGON_OBJECT, "a");
    emu::Tag* tag = other.addTextureTag(a, red);
    Object* b = other.addObject(HOST_TYPE_NULL_OBJECT, "b", a);
    Object* kept = Add("kept");
    // The plugin takes the tag off and still holds it when the document closes.
    const HostNode heldTag = tag->handle();
    T.DetachNode(heldTag);
    const HostNode objectHandle = a->handle(), childHandle = b->handle(), materialHandle = red->handle();
    const HostDocument docHandle = other.handle();
    host.closeDocument(other);
    EXPECT_EQ(Reports(host), "");

    EXPECT_EQ(T.GetFirstChild(objectHandle), nullptr);
    EXPECT_EQ(T.GetNodeType(childHandle), 0);
    EXPECT_EQ(T.OpenUndoStep(docHandle), 0);
    // The held tag still names the material, whose handle is dead.
    EXPECT_EQ(T.GetTagMaterial(heldTag, 0), materialHandle);
    EXPECT_EQ(T.GetNodeName(materialHandle), T.emptyString);  // a bad node has the empty name
    const std::string reports = Reports(host);
    for (const char* op : {"GetFirstChild", "GetNodeType", "OpenUndoStep", "GetNodeName"})
        EXPECT_NE(reports.find(op), std::string::npos) << op << " not reported:\n" << reports;
    host.clearReports();

    // The other document is untouched, and the plugin can still give the tag back.
    EXPECT_EQ(T.GetNextNode(kept->handle()), nullptr);
    EXPECT_EQ(host.node(kept->handle())->name(), "kept");
    T.FreeNode(heldTag);
    EXPECT_EQ(Reports(host), "");
}

TEST_F(SceneTest, CollectSelectedObjectsListsTopmostOrEverySelectedInSelectionOrder) {
    Object* a = Add("A");
    Object* b = Add("B", a);
    Object* c = Add("C", b);
    Object* d = Add("D");
    Object* e = Add("E", d);
    Object* f = Add("F", d);
    struct Case {
        std::vector<Object*> order;
        const char* topmost;
        const char* every;
    } cases[] = {
        {{a, b}, "A", "A B"},
        {{b, a}, "A", "B A"},
        {{c, d, a}, "D A", "C D A"},
        {{e, f}, "E F", "E F"},
        {{f, c, e, b}, "F E B", "F C E B"},  // B is the topmost of its branch: C lies below it
    };
    for (const Case& k : cases) {
        doc.clearSelection();
        for (Object* o : k.order) doc.select(o);
        std::string order;
        for (Object* o : k.order) order += o->name();
        EXPECT_EQ(Selected(0), k.topmost) << "selection " << order;
        EXPECT_EQ(Selected(1), k.every) << "selection " << order;
    }

    // A selected object out of the document's tree is not listed; a freed one is forgotten.
    doc.clearSelection();
    doc.select(a);
    doc.select(f);
    doc.select(c);
    T.DetachNode(f->handle());
    EXPECT_EQ(Selected(1), "A C");
    T.AttachUnder(f->handle(), d->handle());
    EXPECT_EQ(Selected(1), "A F C");
    T.DetachNode(b->handle());
    T.FreeNode(b->handle());
    EXPECT_EQ(Selected(1), "A F");
    EXPECT_EQ(doc.selection().size(), 2u);
}

TEST_F(SceneTest, ActiveObjectOnlyWhileInTheDocument) {
    Object* a = Add("A");
    EXPECT_EQ(T.QueryActiveObject(doc.handle()), nullptr);
    doc.setActive(a);
    EXPECT_EQ(T.QueryActiveObject(doc.handle()), a->handle());
    T.DetachNode(a->handle());
    EXPECT_EQ(T.QueryActiveObject(doc.handle()), nullptr);
    T.FreeNode(a->handle());
    EXPECT_EQ(doc.active(), nullptr);
}

TEST_F(SceneTest, SettingsAndSceneUpdates) {
    HostContainer c;
    T.InitContainer(&c, -1);
    T.SetContainerValue(&c, HOST_SETTING_SCENE_CHANGED, 1);
    T.SetContainerValue(&c, 5, 7);
    T.SetContainerValue(&c, 5, 8);
    EXPECT_EQ(T.SetDocumentSettings(doc.handle(), 0, &c), 1);
    T.DestroyContainer(&c);
    EXPECT_TRUE(doc.hasSetting(HOST_SETTING_SCENE_CHANGED));
    EXPECT_EQ(doc.setting(HOST_SETTING_SCENE_CHANGED), 1);
    EXPECT_EQ(doc.setting(5), 8);
    EXPECT_FALSE(doc.hasSetting(6));
    T.RequestSceneUpdate(0);
    T.RequestSceneUpdate(0);
    EXPECT_EQ(doc.sceneUpdateRequests(), 2);
}

// Objects may move between documents; each document lists only what lies in its own tree, and
// the host's end frees both documents with their history whatever points across.
TEST_F(SceneTest, TwoDocuments) {
    emu::Document& other = host.newDocument();
    Object* a = Add("A");
    Object* b = other.addObject(HOST_TYPE_NULL_OBJECT, "B");
    doc.select(a);
    doc.setActive(a);
    other.setActive(b);
    T.DetachNode(a->handle());
    T.AttachUnder(a->handle(), b->handle());
    EXPECT_EQ(Selected(0), "");
    EXPECT_EQ(T.QueryActiveObject(doc.handle()), nullptr);
    EXPECT_EQ(a->document(), &other);
    const std::string beforeStep = Dump(other);

    T.OpenUndoStep(other.handle());
    EXPECT_EQ(T.RecordUndo(other.handle(), HOST_UNDO_OBJECT_SUBTREE, b->handle()), 1);
    T.DetachNode(a->handle());
    T.FreeNode(a->handle());
    T.CloseUndoStep(other.handle());
    EXPECT_TRUE(doc.selection().empty());
    ASSERT_TRUE(other.undo());
    EXPECT_EQ(Dump(other), beforeStep);
    EXPECT_NE(Dump(other).find("\"A\""), std::string::npos);
}

// An object selected in one document and moved below an object of another is listed by
// neither, whichever document was listed before.
TEST_F(SceneTest, SelectionOfAnObjectMovedIntoAnotherDocument) {
    emu::Document& other = host.newDocument();
    Object* x = Add("X");
    Object* y = other.addObject(HOST_TYPE_NULL_OBJECT, "Y");
    doc.select(x);
    other.select(y);
    EXPECT_EQ(Selected(1), "X");  // leaves its marks on X
    T.DetachNode(y->handle());
    T.AttachUnder(y->handle(), x->handle());
    EXPECT_EQ(Selected(1, &other), "");
    EXPECT_EQ(Selected(1), "X");
}

// After an undo, what the step had made lies in the undo history until a redo: the entries that
// change objects refuse it (the redo would bring back what was changed), and accept it again
// once the redo has put it back into the scene.
TEST_F(SceneTest, WhatAnUndoTookAwayCannotBeChangedUntilTheRedo) {
    Object* box = Add("Box");
    emu::Tag* loose = doc.addTag(Add("Other"), HOST_TYPE_PHONG_TAG);
    T.OpenUndoStep(doc.handle());
    ASSERT_EQ(T.RecordUndo(doc.handle(), HOST_UNDO_OBJECT_SUBTREE, box->handle()), 1);
    const HostNode n = T.AllocateObject(HOST_TYPE_NULL_OBJECT, 0);
    const HostNode inner = T.AllocateObject(HOST_TYPE_NULL_OBJECT, 0);
    T.AttachUnder(n, box->handle());
    T.AttachUnder(inner, n);
    T.CloseUndoStep(doc.handle());
    ASSERT_TRUE(doc.undo());
    ASSERT_EQ(box->firstChild(), nullptr);

    host.setEchoReports(false);
    const HostMatrix m = emu::ToHost(emu::Matrix{});
    HostString name;
    T.InitString(&name);
    T.SetStringFromText(&name, "renamed", -1, 0);
    T.DetachNode(loose->handle());
    const HostNode spare = T.AllocateObject(HOST_TYPE_NULL_OBJECT, 0);
    const struct {
        const char* op;
        std::function<void()> call;
    } calls[] = {
        {"DetachNode", [&] { T.DetachNode(inner); }},
        {"AttachUnder", [&] { T.AttachUnder(spare, n); }},
        {"SetWorldMatrix", [&] { T.SetWorldMatrix(inner, &m, 1); }},
        {"SetLocalMatrix", [&] { T.SetLocalMatrix(n, &m, 1); }},
        {"SetNodeName", [&] { T.SetNodeName(inner, &name); }},
        {"AttachTag", [&] { T.AttachTag(n, loose->handle(), nullptr); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.op);
        c.call();
        ASSERT_EQ(host.reports().size(), 1u) << Reports(host);
        EXPECT_EQ(host.reports()[0].operation, c.op);
        EXPECT_NE(host.reports()[0].message.find("undo history"), std::string::npos) << Reports(host);
        host.clearReports();
    }
    host.setEchoReports(true);
    T.FreeNode(spare);  // the refused attach left it free

    ASSERT_TRUE(doc.redo());
    ASSERT_EQ(box->firstChild(), host.object(n));
    EXPECT_EQ(host.object(n)->firstChild(), host.object(inner));
    EXPECT_EQ(host.object(inner)->name(), "Null");
    T.AttachTag(n, loose->handle(), nullptr);
    T.DetachNode(inner);
    T.FreeNode(inner);
    T.DestroyString(&name);
    EXPECT_EQ(Reports(host), "");
}

// Freeing objects and tags among live ones, then making more than were freed: every freed
// handle stays dead (never taken by a new node), and the live nodes keep their names and tags.
TEST_F(SceneTest, FreedNodesStayDeadAndTheLiveOnesIntact) {
    constexpr int kCount = 9000;
    std::vector<Object*> objects;
    for (int i = 0; i < kCount; ++i) {
        objects.push_back(Add(("o" + std::to_string(i)).c_str()));
        doc.addTag(objects.back(), HOST_TYPE_PHONG_TAG);
    }
    std::vector<HostNode> freed;
    std::vector<std::pair<Object*, HostNode>> alive;  // an object and its tag
    for (int i = 0; i < kCount; ++i) {
        // Every third one, and runs of neighbours here and there.
        Object* o = objects[i];
        if (i % 3 != 0 && (i % 1000) < 900) {
            alive.emplace_back(o, o->firstTag()->handle());
            continue;
        }
        freed.push_back(o->handle());
        freed.push_back(o->firstTag()->handle());
        T.DetachNode(o->handle());
        T.FreeNode(o->handle());  // with its tag
    }
    for (int i = 0; i < 2 * kCount; ++i) doc.addTag(Add("new"), HOST_TYPE_PHONG_TAG);
    for (const auto& [o, tag] : alive) {
        ASSERT_EQ(host.object(o->handle()), o);
        ASSERT_EQ(o->name()[0], 'o');
        ASSERT_EQ(T.FindTag(o->handle(), HOST_TYPE_PHONG_TAG, 0), tag);
    }
    for (HostNode h : freed) ASSERT_EQ(host.node(h), nullptr);
    host.setEchoReports(false);
    EXPECT_EQ(T.GetNodeType(freed.back()), 0);
    ASSERT_EQ(host.reports().size(), 1u);
    EXPECT_NE(host.reports()[0].message.find("already released or destroyed"), std::string::npos);
    host.clearReports();
}

// A chain of a million nested polygon objects, built, read, selected, recorded for undo,
// regrouped, undone, redone and freed through the table: nothing may recurse on the depth
// (this runs on the default stack, also in the 32-bit build and under the sanitizers).
TEST_F(SceneTest, MillionDeepChain) {
    constexpr int kDepth = 1000000;
    Object* top = Add("top");
    HostNode parent = top->handle();
    std::vector<HostNode> chain;
    chain.reserve(kDepth);
    const HostMatrix step = emu::ToHost(emu_test::Translation(1, 0, 0));
    for (int i = 0; i < kDepth; ++i) {
        HostNode n = T.AllocateObject(HOST_TYPE_POLYGON_OBJECT, 0);
        ASSERT_NE(n, nullptr);
        T.SetLocalMatrix(n, &step, 1);
        T.AttachUnder(n, parent);
        chain.push_back(n);
        parent = n;
    }
    ASSERT_EQ(doc.objectCount(), size_t(kDepth) + 1);
    ASSERT_EQ(Reports(host), "");

    // Every world matrix, in walk order from the top; the deepest is a million steps out.
    HostMatrix m{};
    for (HostNode n : chain) T.GetWorldMatrix(n, &m);
    EXPECT_FLOAT_EQ(m.off.x, float(kDepth));
    T.GetWorldMatrix(chain[kDepth / 2], &m);
    EXPECT_FLOAT_EQ(m.off.x, float(kDepth / 2 + 1));

    for (HostNode n : chain) doc.select(host.object(n));
    doc.select(top);
    EXPECT_EQ(Selected(0), "top");
    HostNodeArray every = T.AllocateNodeArray();
    T.CollectSelectedObjects(doc.handle(), every, 1);
    EXPECT_EQ(T.GetArrayCount(every), kDepth + 1);
    T.FreeNodeArray(&every);
    doc.clearSelection();

    // The deepest object active: asked for again and again, it costs no walk up the chain each
    // time, and the answer follows the chain being cut and joined again.
    HostNode last = chain[kDepth - 1];
    doc.setActive(host.object(last));
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(T.QueryActiveObject(doc.handle()), last);
    T.DetachNode(chain[kDepth / 2]);
    EXPECT_EQ(T.QueryActiveObject(doc.handle()), nullptr);
    T.AttachUnder(chain[kDepth / 2], chain[kDepth / 2 - 1]);
    EXPECT_EQ(T.QueryActiveObject(doc.handle()), last);
    doc.setActive(nullptr);

    // Record, then move the deepest half up under the top and free the rest.
    T.OpenUndoStep(doc.handle());
    ASSERT_EQ(T.RecordUndo(doc.handle(), HOST_UNDO_OBJECT_SUBTREE, top->handle()), 1);
    HostNode middle = chain[kDepth / 2];
    T.DetachNode(middle);
    HostNode first = chain[0];
    T.DetachNode(first);
    T.FreeNode(first);
    T.AttachUnder(middle, top->handle());
    T.CloseUndoStep(doc.handle());
    EXPECT_EQ(doc.objectCount(), size_t(kDepth / 2) + 1);
    T.GetWorldMatrix(chain[kDepth - 1], &m);
    EXPECT_FLOAT_EQ(m.off.x, float(kDepth / 2));

    ASSERT_TRUE(doc.undo());
    EXPECT_EQ(doc.objectCount(), size_t(kDepth) + 1);
    const Object* deepest = top;
    while (deepest->firstChild()) deepest = deepest->firstChild();
    EXPECT_FLOAT_EQ(emu::ToHost(deepest->world()).off.x, float(kDepth));
    ASSERT_TRUE(doc.redo());
    EXPECT_EQ(doc.objectCount(), size_t(kDepth / 2) + 1);

    // Free the whole remaining chain from the top.
    T.DetachNode(top->handle());
    T.FreeNode(top->handle());
    EXPECT_EQ(doc.objectCount(), 0u);
    // The host's end frees the undo history with its copy of the chain.
}

}  // namespace

// A node's name lies inside it up to 15 bytes and in a block of its own beyond: every change
// between the two, a copy, a move and an exchange keep the text, NULs and all.
TEST(NodeName, KeepsItsTextInsideAndOutside) {
    const std::string inside15(15, 'i'), outside16(16, 'o'), longer(1000, 'L');
    const std::string withNul("a\0b", 3);
    const std::vector<std::vector<std::string>> sequences = {
        {"", inside15, outside16, "", longer, inside15, withNul},
        {longer, outside16, "x", longer, ""},
    };
    for (const auto& seq : sequences) {
        emu::NodeName n;
        for (const std::string& text : seq) {
            SCOPED_TRACE(text.size());
            n.assign(text);
            EXPECT_EQ(n.view(), text);
            emu::NodeName copy(n);
            EXPECT_EQ(copy.view(), text);
            copy.assign(copy.view().substr(copy.view().size() / 2));  // from its own text
            EXPECT_EQ(copy.view(), std::string_view(text).substr(text.size() / 2));
            emu::NodeName other(outside16 + "x");
            swap(n, other);
            EXPECT_EQ(n.view(), outside16 + "x");
            EXPECT_EQ(other.view(), text);
            n = std::move(other);
            EXPECT_EQ(n.view(), text);
        }
    }
}
