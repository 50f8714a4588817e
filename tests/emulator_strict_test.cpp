// The emulator is strict: each misuse of the table is reported once, with the operation's
// name, and answered with the documented failure without harm; leaks are listed on request;
// any service that can answer null fails on its Nth call or always.
#include "emu_scene.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace {

using emu_test::Reports;

// One scene per test: `a` in the document, `b` under `a`, and on `b` a texture tag followed by a
// phong tag. Members are initialised in declaration order and each one uses those above it, so
// `host` has to stay first, `doc` before the objects, and `b` before its tags.
struct Fixture {
    emu::Host host;
    const HostTable& T = *host.table();
    emu::Document& doc = host.newDocument();
    emu::Object* a = doc.addObject(HOST_TYPE_NULL_OBJECT, "a");
    emu::Object* b = doc.addObject(HOST_TYPE_POLYGON_OBJECT, "b", a);
    emu::Tag* tag = doc.addTextureTag(b, doc.addMaterial("red"));
    emu::Tag* phong = doc.addTag(b, HOST_TYPE_PHONG_TAG);

    // The caller owns the returned object: it has to be freed or attached to something the
    // document holds, or the leak check after the case counts it.
    HostNode Free() { return T.AllocateObject(HOST_TYPE_NULL_OBJECT, 0); }
    // The free object that holds an undo record of `b`: the first handle the record gives out.
    HostNode RecordedHolder() {
        // The mark is read before the step is opened, because its value is the id the next new
        // handle will get. The holder is never returned by the table, so its handle is built from
        // that number. Anything that creates a handle between this line and RecordUndo would make
        // the result point at the wrong thing.
        const uint64_t mark = host.handleMark();
        T.OpenUndoStep(doc.handle());
        T.RecordUndo(doc.handle(), HOST_UNDO_OBJECT_SUBTREE, b->handle());
        T.CloseUndoStep(doc.handle());
        return reinterpret_cast<HostNode>(static_cast<uintptr_t>(mark));
    }
    // Handles of an object and a tag from the middle of a document of `count` textured
    // objects, made and closed again: several of the registry's chunks of ids, all dead.
    // `midway` runs with that object, in the middle of the ids given out.
    std::pair<HostNode, HostNode> ClosedDocumentHandles(
        const std::function<void(HostNode)>& midway = {}, int count = 300000) {
        emu::Document& d = host.newDocument();
        emu::Material* m = d.addMaterial("m");
        std::pair<HostNode, HostNode> kept;
        // With the default count of 300000 the pair is taken at i = 150000, so many ids lie on
        // both sides of it. The handles are copied out while the object and tag still exist; after
        // closeDocument the pointers `o` and `t` may no longer be used.
        for (int i = 0; i < count; ++i) {
            emu::Object* o = d.addObject(HOST_TYPE_POLYGON_OBJECT, "p");
            emu::Tag* t = d.addTextureTag(o, m);
            if (i == count / 2) {
                kept = {o->handle(), t->handle()};
                if (midway) midway(o->handle());
            }
        }
        host.closeDocument(d);
        return kept;
    }
    HostString* Allocated() { return T.StringFromInteger(42); }
    bool InDocument(emu::Object* o) { return o->document() == &doc; }
};

// A case passes only if its lambda draws exactly one report, so the set-up and clean-up calls
// around the misuse must all be correct uses of the table.
struct MisuseCase {
    const char* name;
    const char* operation;  // expected in the one report
    // Searched for as a substring of the report, whereas `operation` has to match in full.
    const char* message;    // part of its text
    // Sets up, misuses the table once, and answers whether the answer and the scene are as
    // the entry documents for a failure.
    std::function<bool(Fixture&)> misuse;
};

// Each lambda also releases what it allocated, since the test runs a leak check after it. Where
// the misuse is refused, the thing misused is still alive and needs its proper release afterwards;
// where the misuse is a second release, nothing is left to do.
const MisuseCase kMisuses[] = {
    {"UnknownHandle", "GetNodeType", "unknown node handle",
     [](Fixture& f) { return f.T.GetNodeType(reinterpret_cast<HostNode>(uintptr_t(999999))) == 0; }},
    {"ForgedPointer", "GetFirstChild", "unknown",
     [](Fixture& f) {
         // The address of a real variable: the host has to look the value up as a handle and must
         // not read through it as a pointer.
         int local = 0;
         return f.T.GetFirstChild(reinterpret_cast<HostNode>(&local)) == nullptr;
     }},
    {"FreedNode", "GetNodeType", "already released or destroyed",
     [](Fixture& f) {
         HostNode n = f.Free();
         f.T.FreeNode(n);
         return f.T.GetNodeType(n) == 0;
     }},
    {"NodeOfAClosedLargeDocument", "GetNodeType", "(object) was already released or destroyed",
     [](Fixture& f) { return f.T.GetNodeType(f.ClosedDocumentHandles().first) == 0; }},
    {"TagOfAClosedLargeDocumentAsObject", "GetFirstChild", "is a tag (released)",
     [](Fixture& f) { return f.T.GetFirstChild(f.ClosedDocumentHandles().second) == nullptr; }},
    {"TagWhereAnObjectBelongs", "GetFirstChild", "wrong kind",
     [](Fixture& f) { return f.T.GetFirstChild(f.tag->handle()) == nullptr; }},
    {"NodeArrayAsNode", "GetNodeType", "wrong kind",
     [](Fixture& f) {
         // The array is live, so the report is about its kind and not about a dead handle. It is
         // then freed as the array it still is.
         HostNodeArray arr = f.T.AllocateNodeArray();
         const bool ok = f.T.GetNodeType(reinterpret_cast<HostNode>(arr)) == 0;
         f.T.FreeNodeArray(&arr);
         return ok;
     }},
    {"MaterialDetached", "DetachNode", "material",
     [](Fixture& f) {
         f.T.DetachNode(f.tag->material()->handle());
         return f.doc.materials().size() == 1;
     }},
    {"FreeNodeInAList", "FreeNode", "still in a list",
     [](Fixture& f) {
         f.T.FreeNode(f.b->handle());
         return f.InDocument(f.b) && f.a->firstChild() == f.b;
     }},
    {"FreeTagOnAnObject", "FreeNode", "still on an object",
     [](Fixture& f) {
         f.T.FreeNode(f.tag->handle());
         return f.b->firstTag() == f.tag;
     }},
    {"AttachUnderWhileInAList", "AttachUnder", "still in a list",
     [](Fixture& f) {
         // `n` is first put under `a`, so the document holds it and the case need not free it. `b`
         // is refused because it is still a child of `a`, even though `n` would be a valid parent.
         HostNode n = f.Free();
         f.T.AttachUnder(n, f.a->handle());
         f.T.AttachUnder(f.b->handle(), n);
         return f.b->parent() == f.a && f.host.object(n)->firstChild() == nullptr;
     }},
    {"AttachTheDocumentsRoot", "AttachUnder", "still in a list",
     [](Fixture& f) {
         // The root was never attached by the plugin, yet it is refused in the same way as an
         // object that sits in a list.
         HostNode n = f.Free();
         f.T.AttachUnder(f.doc.root()->handle(), n);
         const bool ok = f.host.object(n)->firstChild() == nullptr;
         f.T.FreeNode(n);
         return ok;
     }},
    {"AttachAnUndoRecordsHolder", "AttachUnder", "undo history",
     [](Fixture& f) {
         // The holder belongs to the undo history and is neither freed nor detached here; only `n`
         // is the case's own to release.
         HostNode n = f.Free();
         const HostNode holder = f.RecordedHolder();
         f.T.AttachUnder(holder, n);
         const bool ok = f.host.object(n)->firstChild() == nullptr;
         f.T.FreeNode(n);
         return ok;
     }},
    {"AttachUnderAnUndoRecordsHolder", "AttachUnder", "undo history",
     [](Fixture& f) {
         HostNode n = f.Free();
         const HostNode holder = f.RecordedHolder();
         f.T.AttachUnder(n, holder);
         const bool ok = f.host.object(n)->parent() == nullptr;
         f.T.FreeNode(n);
         return ok;
     }},
    {"AttachUnderOwnDescendant", "AttachUnder", "own descendant",
     [](Fixture& f) {
         // `a` has to leave its list first, otherwise the attach would be refused for being in a
         // list and the descendant check would not be reached. `b` is a child of `a`, so `a` under
         // `b` would close a ring.
         f.T.DetachNode(f.a->handle());
         f.T.AttachUnder(f.a->handle(), f.b->handle());
         const bool ok = f.a->parent() == nullptr && f.b->firstChild() == nullptr;
         // The scene is put back through the object model and not through the table. Left
         // detached, `a` would count as held by the plugin in the leak check.
         f.a->detach();
         f.doc.root()->appendChild(f.a);
         return ok;
     }},
    {"AttachUnderItself", "AttachUnder", "under itself",
     [](Fixture& f) {
         HostNode n = f.Free();
         f.T.AttachUnder(n, n);
         const bool ok = f.host.object(n)->parent() == nullptr && f.host.object(n)->firstChild() == nullptr;
         f.T.FreeNode(n);
         return ok;
     }},
    {"DetachNodeInNoList", "DetachNode", "in no list",
     [](Fixture& f) {
         HostNode n = f.Free();
         f.T.DetachNode(n);
         f.T.FreeNode(n);
         return true;
     }},
    {"DetachTagTwice", "DetachNode", "on no object",
     [](Fixture& f) {
         // The owner is remembered before the detach, because afterwards the tag no longer knows
         // it. The first DetachNode is correct and the second draws the report; the tag then
         // belongs to the plugin and has to be freed.
         emu::Object* owner = f.phong->object();
         f.T.DetachNode(f.phong->handle());
         f.T.DetachNode(f.phong->handle());
         const bool ok = f.phong->object() == nullptr && owner && !owner->findTag(HOST_TYPE_PHONG_TAG);
         f.T.FreeNode(f.phong->handle());
         return ok;
     }},
    {"AttachTagOnAnObject", "AttachTag", "still on an object",
     [](Fixture& f) {
         // The tag must stay on `b`, and `a` must not gain it: a refused attach changes neither
         // object.
         f.T.AttachTag(f.a->handle(), f.tag->handle(), nullptr);
         return f.tag->object() == f.b && f.a->firstTag() == nullptr;
     }},
    {"NameStringAfterTheApplicationRenamedTheNode", "GetStringLength", "released",
     [](Fixture& f) {
         // Renaming ends the life of the name string handed out before. The old handle answers
         // length 0, while asking for the name again gives a new, valid string with the text
         // "renamed".
         const HostString* name = f.T.GetNodeName(f.a->handle());
         f.a->setName("renamed");
         return f.T.GetStringLength(name) == 0 && f.host.text(f.T.GetNodeName(f.a->handle())) == "renamed";
     }},
    {"FreeStringOnANodeName", "FreeString", "host-owned",
     [](Fixture& f) {
         // The cast is needed because names are handed out as const. The refusal is checked by
         // reading the name again.
         const HostString* name = f.T.GetNodeName(f.a->handle());
         f.T.FreeString(const_cast<HostString*>(name));
         return f.host.text(f.T.GetNodeName(f.a->handle())) == "a";
     }},
    {"FreeStringOnTheEmptyString", "FreeString", "host-owned",
     [](Fixture& f) {
         f.T.FreeString(const_cast<HostString*>(f.T.emptyString));
         return f.T.GetStringLength(f.T.emptyString) == 0;
     }},
    {"DestroyStringOnANodeName", "DestroyString", "host-owned",
     [](Fixture& f) {
         f.T.DestroyString(const_cast<HostString*>(f.T.GetNodeName(f.a->handle())));
         return f.host.text(f.T.GetNodeName(f.a->handle())) == "a";
     }},
    {"DestroyStringOnAHostAllocatedString", "DestroyString", "FreeString",
     [](Fixture& f) {
         // The refused DestroyString leaves the string alive, so the FreeString after it is the
         // one correct release and draws no second report.
         HostString* s = f.Allocated();
         f.T.DestroyString(s);
         f.T.FreeString(s);
         return true;
     }},
    {"FreeStringOnPluginStorage", "FreeString", "plugin storage",
     [](Fixture& f) {
         // The string lives on the stack, so FreeString must not release it. It remains set up
         // after the refusal and DestroyString ends it.
         HostString s;
         f.T.InitString(&s);
         f.T.FreeString(&s);
         f.T.DestroyString(&s);
         return true;
     }},
    {"FreeStringTwice", "FreeString", "double release",
     [](Fixture& f) {
         HostString* s = f.Allocated();
         f.T.FreeString(s);
         f.T.FreeString(s);
         return true;
     }},
    {"FreeStringTwiceAmongManyHandles", "FreeString", "double release",
     [](Fixture& f) {
         // The string is allocated and freed in the middle of the large document, and freed again
         // only after that document is closed. The host still has to tell a released string from
         // the dead nodes whose ids surround it.
         HostString* s = nullptr;
         f.ClosedDocumentHandles([&](HostNode) {  // the box's id among ids that all die
             s = f.Allocated();
             f.T.FreeString(s);
         });
         f.T.FreeString(s);
         return true;
     }},
    {"FreeStringOnTheNameOfANodeOfAClosedLargeDocument", "FreeString", "host-owned",
     [](Fixture& f) {
         // The name is fetched while its node lives and misused once the document is gone. The
         // expected text is still "host-owned" and not a double release, since the plugin never
         // owned it.
         const HostString* name = nullptr;
         f.ClosedDocumentHandles([&](HostNode n) { name = f.T.GetNodeName(n); });
         f.T.FreeString(const_cast<HostString*>(name));
         return true;
     }},
    {"DestroyStringTwice", "DestroyString", "already released",
     [](Fixture& f) {
         HostString s;
         f.T.InitString(&s);
         f.T.DestroyString(&s);
         f.T.DestroyString(&s);
         return true;
     }},
    {"InitStringOverALiveString", "InitString", "would leak",
     [](Fixture& f) {
         // The second InitString is refused and the first set-up stays valid, so a single
         // DestroyString is enough.
         HostString s;
         f.T.InitString(&s);
         f.T.InitString(&s);
         f.T.DestroyString(&s);
         return true;
     }},
    {"ChangeAHostOwnedString", "SetStringFromText", "host-owned",
     [](Fixture& f) {
         const HostString* name = f.T.GetNodeName(f.a->handle());
         f.T.SetStringFromText(const_cast<HostString*>(name), "x", -1, 0);
         return f.a->name() == "a";
     }},
    {"InsertOutsideTheString", "InsertString", "outside",
     [](Fixture& f) {
         // "ab" has length 2, so position 3 lies beyond even its end. The text must come through
         // unchanged.
         HostString s;
         f.T.InitString(&s);
         f.T.SetStringFromText(&s, "ab", -1, 0);
         f.T.InsertString(&s, 3, f.T.emptyString);
         const bool ok = f.host.text(&s) == "ab";
         f.T.DestroyString(&s);
         return ok;
     }},
    {"FreeMemoryTwice", "FreeMemory", "double release",
     [](Fixture& f) {
         void* p = f.T.AllocateMemory(16, 0, 0);
         f.T.FreeMemory(p);
         f.T.FreeMemory(p);
         return true;
     }},
    {"FreeLargeMemoryTwice", "FreeMemory", "double release",
     [](Fixture& f) {
         // 4 << 20 is 4194304 bytes. The second release must be recognised although the host still
         // keeps the block.
         void* p = f.T.AllocateMemory(size_t(4) << 20, 0, 0);  // kept by the host once released
         f.T.FreeMemory(p);
         f.T.FreeMemory(p);
         return true;
     }},
    {"FreeMemoryOfForeignMemory", "FreeMemory", "not a memory block",
     [](Fixture& f) {
         int local = 0;
         f.T.FreeMemory(&local);
         return true;
     }},
    {"FreeMemoryOnPathStorage", "FreeMemory", "wrong kind",
     [](Fixture& f) {
         // InitPath was never called on this storage, so FreePath alone is its correct release,
         // without a DestroyPath before it.
         void* p = f.T.AllocatePathStorage(sizeof(HostPath), 0, 0);
         f.T.FreeMemory(p);
         f.T.FreePath(static_cast<HostPath*>(p));
         return true;
     }},
    {"FreePathOnAMemoryBlock", "FreePath", "wrong kind",
     [](Fixture& f) {
         void* p = f.T.AllocateMemory(sizeof(HostPath), 0, 0);
         f.T.FreePath(static_cast<HostPath*>(p));
         f.T.FreeMemory(p);
         return true;
     }},
    {"FreePathBeforeDestroyPath", "FreePath", "DestroyPath first",
     [](Fixture& f) {
         // This misuse is reported but still carried out, unlike the refused ones, so a further
         // release here would draw a second report.
         HostPath* p = static_cast<HostPath*>(f.T.AllocatePathStorage(sizeof(HostPath), 0, 0));
         f.T.InitPath(p);
         f.T.FreePath(p);  // both released: nothing is left to leak
         return true;
     }},
    {"FreePathOnAHostOwnedPath", "FreePath", "host-owned",
     [](Fixture& f) {
         // The path stays the host's: the case does not release it, and the leak check does not
         // count it.
         HostPath* p = f.host.makeHostPath("/plugins/x.so");
         f.T.FreePath(p);
         return f.host.pathText(p) == "/plugins/x.so";
     }},
    {"InitStringOnAHostString", "InitString", "the host handed out",
     [](Fixture& f) {
         HostString* s = f.T.StringFromInteger(7);
         f.T.InitString(s);
         const bool ok = f.host.text(s) == "7";
         f.T.FreeString(s);  // still the host's string: released as such
         return ok;
     }},
    {"InitStringOnTheEmptyString", "InitString", "the host handed out",
     [](Fixture& f) {
         f.T.InitString(const_cast<HostString*>(f.T.emptyString));
         return f.T.GetStringLength(f.T.emptyString) == 0;
     }},
    {"InitPathOnAHostOwnedPath", "InitPath", "the host handed out",
     [](Fixture& f) {
         HostPath* p = f.host.makeHostPath("/plugins/x.so");
         f.T.InitPath(p);
         return f.host.pathText(p) == "/plugins/x.so";
     }},
    {"FreeNodeArrayTwice", "FreeNodeArray", "already released",
     [](Fixture& f) {
         // FreeNodeArray sets the variable it is given to null. The copy keeps the old handle, so
         // the second call meets a released array and not a null one.
         HostNodeArray arr = f.T.AllocateNodeArray();
         HostNodeArray copy = arr;
         f.T.FreeNodeArray(&arr);
         f.T.FreeNodeArray(&copy);
         return arr == nullptr;
     }},
    {"ArrayIndexOutOfRange", "GetArrayElement", "outside",
     [](Fixture& f) {
         // A new array is empty, so even index 0 is out of range.
         HostNodeArray arr = f.T.AllocateNodeArray();
         const bool ok = f.T.GetArrayElement(arr, 0) == nullptr;
         f.T.FreeNodeArray(&arr);
         return ok;
     }},
    {"DestroyContainerTwice", "DestroyContainer", "already released",
     [](Fixture& f) {
         HostContainer c;
         f.T.InitContainer(&c, -1);
         f.T.DestroyContainer(&c);
         f.T.DestroyContainer(&c);
         return true;
     }},
    {"RecordUndoOutsideAStep", "RecordUndo", "no undo step",
     [](Fixture& f) {
         return f.T.RecordUndo(f.doc.handle(), HOST_UNDO_OBJECT_SUBTREE, f.a->handle()) == 0 &&
                f.doc.undoStepCount() == 0;
     }},
    {"CloseUndoStepNotOpen", "CloseUndoStep", "no undo step",
     [](Fixture& f) { return f.T.CloseUndoStep(f.doc.handle()) == 0; }},
    {"NestedUndoSteps", "OpenUndoStep", "already open",
     [](Fixture& f) {
         // The refused second open leaves the first step open, so one close ends it, and the
         // history then holds one step and not two.
         f.T.OpenUndoStep(f.doc.handle());
         const bool ok = f.T.OpenUndoStep(f.doc.handle()) == 0;
         f.T.CloseUndoStep(f.doc.handle());
         return ok && f.doc.undoStepCount() == 1;
     }},
    {"MaterialOfAPhongTag", "GetTagMaterial", "not a texture tag",
     [](Fixture& f) { return f.T.GetTagMaterial(f.phong->handle(), 0) == nullptr; }},
};

// GoogleTest finds this overload through the parameter's namespace and uses it in failure
// messages; without it the struct would be printed as raw bytes.
void PrintTo(const MisuseCase& c, std::ostream* os) { *os << c.name; }

class Misuse : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(Misuse, IsReportedOnceWithTheOperationAndAnsweredAsAFailure) {
    const MisuseCase& c = GetParam();
    // Each case gets a host and scene of its own, because the cases rename, detach and free parts
    // of it.
    Fixture f;
    f.host.setEchoReports(false);
    EXPECT_TRUE(c.misuse(f)) << "the failure answer or the scene after it";
    // An ASSERT, since the lines below read reports()[0], which must not be touched when the list
    // is empty.
    ASSERT_EQ(f.host.reports().size(), 1u) << Reports(f.host);
    EXPECT_EQ(f.host.reports()[0].operation, c.operation);
    EXPECT_NE(f.host.reports()[0].message.find(c.message), std::string::npos)
        << f.host.reports()[0].message;
    // Nothing else was left behind by the case itself.
    f.host.clearReports();
    // The expected report was cleared before this, so a failure here prints only the leaks.
    EXPECT_EQ(f.host.checkLeaks("after the case"), 0u) << Reports(f.host);
}

// The names become part of the test names, so they must be unique and consist of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, Misuse, ::testing::ValuesIn(kMisuses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Leaks, EverythingThePluginStillHoldsIsListed) {
    Fixture f;
    f.host.setEchoReports(false);
    const HostTable& T = f.T;
    // Taken after the scene is built and before the plugin side allocates, so it separates the
    // scene's tag from everything made below.
    const uint64_t mark = f.host.handleMark();

    HostString own;
    T.InitString(&own);
    T.SetStringFromText(&own, "kept", -1, 0);
    HostString* number = T.StringFromInteger(7);
    HostPath* storage = static_cast<HostPath*>(T.AllocatePathStorage(sizeof(HostPath), 0, 0));
    T.InitPath(storage);
    HostPath* folder = T.GetPathDirectory(storage);
    HostString* text = T.PathToString(storage);
    // A block of size 0 is a held block like any other and has to be freed.
    void* block = T.AllocateMemory(0, 0, 0);
    HostNodeArray arr = T.AllocateNodeArray();
    HostContainer c;
    T.InitContainer(&c, -1);
    HostNode object = T.AllocateObject(HOST_TYPE_NULL_OBJECT, 0);
    // Detaching hands the tag over to the plugin: from here on it counts as a leak until it is
    // freed.
    T.DetachNode(f.tag->handle());
    // Checked before the leak listing, because leaks are written to the same list of reports as
    // misuses.
    ASSERT_EQ(Reports(f.host), "");

    // The path storage and the path set up in it count as two.
    EXPECT_EQ(f.host.checkLeaks("before release"), 11u);
    // Ten descriptions for eleven leaks: the string from PathToString is covered only by the
    // count.
    const std::string all = Reports(f.host);
    for (const char* kind : {"string set up by InitString \"kept\"", "string allocated by the host \"7\"",
                             "path storage", "path set up by InitPath", "path allocated by the host",
                             "memory block", "node array", "settings container", "object \"Null\"",
                             "tag (type 5616)"})
        EXPECT_NE(all.find(kind), std::string::npos) << kind << " not in\n" << all;
    f.host.clearReports();
    EXPECT_EQ(f.host.checkLeaks("since the mark", mark), 10u);  // the tag is older than the mark
    f.host.clearReports();
    // A mark taken now is newer than everything still held, so nothing is listed although all
    // eleven are still alive.
    EXPECT_EQ(f.host.checkLeaks("since now", f.host.handleMark()), 0u);

    T.DestroyString(&own);
    T.FreeString(number);
    T.FreePath(folder);
    T.FreeString(text);
    // DestroyPath has to come before FreePath, which otherwise reports the path still set up in
    // the storage.
    T.DestroyPath(storage);
    T.FreePath(storage);
    T.FreeMemory(block);
    T.FreeNodeArray(&arr);
    T.DestroyContainer(&c);
    T.FreeNode(object);
    // Allowed only because the tag was detached above; on its object it would be refused. `f.tag`
    // must not be used after this.
    T.FreeNode(f.tag->handle());
    EXPECT_EQ(f.host.checkLeaks("after release"), 0u);
    EXPECT_EQ(Reports(f.host), "");
}

// Each service that can answer null, called once and released again: answers whether it
// gave its null/failure answer.
struct ServiceCase {
    emu::Service service;
    // Must call its own service exactly once and no other counted one, because the test compares
    // exact call totals, also for Service::Any.
    std::function<bool(Fixture&)> callFails;
};

const ServiceCase kServices[] = {
    {emu::Service::Memory,
     [](Fixture& f) {
         // FreeMemory is called even when the answer was null, and this must draw no report: the
         // test ends by expecting none.
         void* p = f.T.AllocateMemory(8, 0, 0);
         f.T.FreeMemory(p);
         return p == nullptr;
     }},
    {emu::Service::PathStorage,
     [](Fixture& f) {
         void* p = f.T.AllocatePathStorage(sizeof(HostPath), 0, 0);
         if (p) f.T.FreePath(static_cast<HostPath*>(p));
         return p == nullptr;
     }},
    {emu::Service::Object,
     [](Fixture& f) {
         HostNode n = f.T.AllocateObject(HOST_TYPE_NULL_OBJECT, 0);
         if (n) f.T.FreeNode(n);
         return n == nullptr;
     }},
    {emu::Service::NodeArray,
     [](Fixture& f) {
         // The answer is judged before the release, because FreeNodeArray sets `a` to null and
         // every call would then look like a failure.
         HostNodeArray a = f.T.AllocateNodeArray();
         const bool failed = a == nullptr;
         f.T.FreeNodeArray(&a);
         return failed;
     }},
    {emu::Service::IntegerString,
     [](Fixture& f) {
         HostString* s = f.T.StringFromInteger(1);
         if (s) f.T.FreeString(s);
         return s == nullptr;
     }},
    {emu::Service::PathString,
     [](Fixture& f) {
         // The argument is a host-owned path, so only the resulting string has to be released.
         HostString* s = f.T.PathToString(f.host.makeHostPath("x"));
         if (s) f.T.FreeString(s);
         return s == nullptr;
     }},
    {emu::Service::PathDirectory,
     [](Fixture& f) {
         HostPath* p = f.T.GetPathDirectory(f.host.makeHostPath("a/b"));
         if (p) f.T.FreePath(p);
         return p == nullptr;
     }},
    {emu::Service::CommandLine,
     [](Fixture& f) {
         // This service fails by answering 0 and not null, and it hands out nothing that would
         // need a release.
         f.host.setCommandLine({"host"});
         CommandLineRecord r{};
         return f.T.QueryCommandLine(&r) == 0;
     }},
};

void PrintTo(const ServiceCase& c, std::ostream* os) { *os << emu::ServiceName(c.service); }

class FaultInjection : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(FaultInjection, TheNthCallFailsOrEveryCall) {
    const ServiceCase& c = GetParam();
    Fixture f;
    // The fault hits one call only: call 1 succeeds, call 2 fails, call 3 succeeds again. The
    // failed call is counted too, so both totals reach 3.
    f.host.failNth(c.service, 2);
    EXPECT_FALSE(c.callFails(f));
    EXPECT_TRUE(c.callFails(f));
    EXPECT_FALSE(c.callFails(f));
    EXPECT_EQ(f.host.calls(c.service), 3u);
    EXPECT_EQ(f.host.calls(emu::Service::Any), 3u);

    // Stays in force for every call until clearFaults, which also sets the call counts back to 0.
    f.host.failAlways(c.service);
    EXPECT_TRUE(c.callFails(f));
    EXPECT_TRUE(c.callFails(f));
    f.host.clearFaults();
    EXPECT_EQ(f.host.calls(c.service), 0u);
    EXPECT_FALSE(c.callFails(f));

    // Through Service::Any: the third call of any service fails, whichever it is.
    f.host.clearFaults();
    // The counting starts from the clearFaults just above; without it the successful call before
    // would count as the first and the fault would come one call early.
    f.host.failNth(emu::Service::Any, 3);
    // Any service different from the one under test: the second entry when Memory is tested,
    // otherwise the first, which is Memory. The calls then run other (1), own (2), own (3, fails),
    // other (4), which shows that the count is shared between services.
    const ServiceCase& other = kServices[c.service == emu::Service::Memory ? 1 : 0];
    EXPECT_FALSE(other.callFails(f));
    EXPECT_FALSE(c.callFails(f));
    EXPECT_TRUE(c.callFails(f));
    EXPECT_FALSE(other.callFails(f));
    EXPECT_EQ(f.host.calls(emu::Service::Any), 4u);
    f.host.failAlways(emu::Service::Any);
    EXPECT_TRUE(c.callFails(f));

    // An injected failure is not a misuse, so it must leave no report, and the failed calls must
    // leave nothing allocated.
    EXPECT_EQ(Reports(f.host), "");
    EXPECT_EQ(f.host.checkLeaks("end"), 0u) << Reports(f.host);
}

INSTANTIATE_TEST_SUITE_P(Services, FaultInjection, ::testing::ValuesIn(kServices),
                         [](const auto& info) {
                             // The service names serve as test names, so they have to be unique
                             // and free of spaces and punctuation.
                             std::string n = emu::ServiceName(info.param.service);
                             return n;
                         });

}  // namespace
