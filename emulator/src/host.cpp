// The Host's public API: documents, handles, reports, the leak check and fault injection.
#include "host_impl.hpp"

#include "document_model.hpp"
#include "scene_model.hpp"
#include "text.hpp"

#include <algorithm>
#include <stdexcept>

namespace emu {

// ---- Host ----------------------------------------------------------------------------------

namespace {
// The most recently constructed Host. A newer Host takes the slot from an older one, and only the
// Host the slot points at empties it again.
Host* g_current = nullptr;
}

// The Impl, with its filled table, is complete before the slot is set, so during its construction
// current() still answers the previous value.
Host::Host(int32_t version) : impl_(std::make_unique<Impl>(this, version)) { g_current = this; }

// teardown() runs here by hand, because impl_ is still set and current() may still name this Host
// while the documents and objects are being freed.
Host::~Host() {
    impl_->teardown();
    if (g_current == this) g_current = nullptr;
}

Host* Host::current() { return g_current; }
HostTable* Host::table() { return &impl_->table; }

// The host pointer is set and the document listed before the handle and root are made. The
// document belongs to the Host, and the reference stays good until closeDocument or teardown
// deletes it.
Document& Host::newDocument() {
    Document* d = new Document();
    d->impl_->host = impl_.get();
    impl_->documents.push_back(d);
    d->handle_ = HandleOf<HostDocument>(impl_->add(kDocument, d));
    d->root_ = detail::Access::newObject(*impl_, HOST_TYPE_NULL_OBJECT, "<root>");
    d->root_->isRoot_ = true;
    return *d;
}

// The search compares addresses and reads nothing through the reference, so a document that is not
// in the list throws before anything is touched.
void Host::closeDocument(Document& d) {
    auto& list = impl_->documents;
    auto it = std::find(list.begin(), list.end(), &d);
    if (it == list.end()) throw std::invalid_argument("closeDocument: not a document of this host");
    list.erase(it);  // out of the list first: freeing its objects looks at the documents left
    delete &d;
}

// A dead handle, or one of another kind, throws here, whereas node() and object() answer null for
// it.
Document& Host::document(HostDocument h) {
    const Entry* e = impl_->registry.liveOf(IdOf(h), kDocument);
    if (!e) throw std::invalid_argument("not a document handle");
    return *static_cast<Document*>(e->at);
}

Node* Host::node(HostNode h) const {
    const Entry* e = impl_->registry.liveOf(IdOf(h), kAnyNode);
    return e ? static_cast<Node*>(e->at) : nullptr;
}
// Narrower than node(): the handle of a live tag passes there but gives null here.
Object* Host::object(HostNode h) const {
    const Entry* e = impl_->registry.liveOf(IdOf(h), kObject);
    return e ? static_cast<Object*>(e->at) : nullptr;
}

namespace {
// The text of a live string or path of one of `kinds`, or "".
std::string TextOf(Registry& registry, const void* word, uint32_t kinds) {
    const Entry* e = registry.liveOf(IdOf(word), kinds);
    return e ? static_cast<const TextData*>(registry.payload(*e))->text : std::string();
}
}  // namespace

// Null gives "", and so does a string whose entry is no longer alive. The id comes from the word
// inside the box, and the text is returned as a copy.
std::string Host::text(const HostString* s) const {
    return s ? TextOf(impl_->registry, s->impl, kAnyString) : std::string();
}
HostString* Host::makeHostOwnedString(std::string_view text) {
    return impl_->newStringBox(kOwnedString, std::string(text));
}
std::string Host::pathText(const HostPath* p) const {
    return p ? TextOf(impl_->registry, p->impl, kAnyPath) : std::string();
}
HostPath* Host::makeHostPath(std::string_view text) {
    return impl_->newPathBox(kOwnedPath, std::string(text));
}

const std::vector<Report>& Host::reports() const { return impl_->reports; }
void Host::clearReports() { impl_->reports.clear(); }
void Host::report(std::string operation, std::string message) {
    impl_->report(std::move(operation), std::move(message));
}
void Host::setEchoReports(bool on) { impl_->echoReports = on; }

// The id the next handle will get. Taken before some work and passed to checkLeaks as `since`, it
// limits the check to handles added after it.
uint64_t Host::handleMark() const { return impl_->registry.next(); }

size_t Host::checkLeaks(std::string_view when) { return checkLeaks(when, 0); }

// Walks the registry from `since`, files a report for each live entry that nothing accounts for,
// and returns how many it filed. Nothing is freed, so a second check reports the same entries
// again.
size_t Host::checkLeaks(std::string_view when, uint64_t since) {
    Impl& I = *impl_;
    const std::string op = "leak check (" + std::string(when) + ")";
    size_t found = 0;
    // The clamp comes before the narrowing to 32 bits. With next() at 50, a mark of 2^32 + 1
    // becomes 50 and finds nothing, where a bare cast would wrap to 1 and check everything.
    const uint32_t from = since < I.registry.next() ? static_cast<uint32_t>(since) : I.registry.next();
    I.registry.forEach(from, [&](uint32_t id, const Entry& e) {
        if (!e.alive) return;
        std::string what;
        if (e.kind & kPluginHeld) {
            what = KindName(e.kind);
            if (e.kind & (kPluginString | kAllocatedString | kPluginPath | kAllocatedPath)) {
                const std::string& t = static_cast<const TextData*>(I.registry.payload(e))->text;
                // Long texts are cut by bytes: one of 75 bytes shows its first 60 and then "...".
                what += " \"" + (t.size() > 60 ? t.substr(0, 60) + "..." : t) + "\"";
            }
        } else if (e.kind == kObject) {
            // A missing parent alone is no leak: the object may still be accounted for by a
            // document or by an undo step.
            const Object* o = static_cast<const Object*>(e.at);
            if (o->parent() || detail::Access::rootDocument(o) || detail::Access::heldByUndo(o))
                return;
            what = "object \"" + std::string(o->name()) + "\" (type " + std::to_string(o->type()) +
                   ") in no list, neither attached nor freed";
        } else if (e.kind == kTag) {
            const Tag* t = static_cast<const Tag*>(e.at);
            if (t->object()) return;
            what = "tag (type " + std::to_string(t->type()) + ") on no object, neither attached nor freed";
        } else {
            return;
        }
        I.report(op, "still held by the plugin: " + what + " (handle " + std::to_string(id) + ")");
        ++found;
    });
    return found;
}

// Counts from now, not from the start. With 4 calls made, n = 2 stores 6, and shouldFail, which
// counts before it compares, fails the second call from here. n = 0 takes the fault back.
void Host::failNth(Service s, uint64_t n) {
    const int k = static_cast<int>(s);
    impl_->failAt[k] = n == 0 ? 0 : impl_->callCount[k] + n;
}
void Host::failAlways(Service s) { impl_->failAll[static_cast<int>(s)] = true; }
// The call counts go back to zero too, so calls() starts over along with the faults.
void Host::clearFaults() {
    for (int k = 0; k < static_cast<int>(Service::Count_); ++k) {
        impl_->failAt[k] = 0;
        impl_->failAll[k] = false;
        impl_->callCount[k] = 0;
    }
}
uint64_t Host::calls(Service s) const { return impl_->callCount[static_cast<int>(s)]; }

void Host::setUndoRecording(bool on) { impl_->undoRecording = on; }
bool Host::undoRecording() const { return impl_->undoRecording; }

const std::vector<std::string>& Host::console() const { return impl_->console; }
const std::string& Host::debugOutput() const { return impl_->debugOutput; }
void Host::clearConsole() {
    impl_->console.clear();
    impl_->debugOutput.clear();
}
void Host::setEchoConsole(bool on) { impl_->echoConsole = on; }

// Replaces the arguments but keeps the old texts in their deque, so pointers in records handed out
// earlier stay valid. An empty list still sets hasCommandLine, which tells it apart from a command
// line that was not set.
void Host::setCommandLine(std::vector<std::string> args) {
    Impl& I = *impl_;
    I.commandLine = std::move(args);
    I.hasCommandLine = true;
    I.commandLineArgs.clear();
    for (const std::string& a : I.commandLine) {
        std::vector<char>& text = I.commandLineTexts.emplace_back(a.begin(), a.end());
        // The terminator goes in before data() is taken, since push_back may move the characters.
        text.push_back('\0');
        I.commandLineArgs.push_back(text.data());
    }
}

void Host::setLanguage(std::string language) { impl_->language = std::move(language); }

}  // namespace emu
