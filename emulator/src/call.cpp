// The calls of the table entries: strict lookups under the entry's name, the current host and
// internal errors.
#include "call.hpp"

#include <cstdio>
#include <exception>

namespace emu {

// Strict lookups, the current host and error reports on which Serve and the table entries rest.
// The typed lookups and the data template go through this one, which returns the live entry, or
// else reports one reason under the entry's name and returns null, so callers need only test for
// null. CurrentHost runs before a Call exists, and ReportInternalError runs once a body has
// thrown.
Entry* Call::live(const void* handle, uint32_t kinds, const char* what) const {
    const uint32_t id = IdOf(handle);
    if (Entry* e = host.registry.liveOf(id, kinds)) return e;
    const std::string number = std::to_string(id);
    const Entry* e = host.entry(id);
    // The tests run from null to unknown to wrong kind to released. A released object passed as a
    // tag is therefore reported as the wrong kind, with "(released)" added.
    if (id == 0)
        report(std::string("null ") + what);
    else if (!e)
        report(std::string("unknown ") + what + " handle " + number + " (never handed out by this host)");
    else if (!(e->kind & kinds))
        report(std::string("wrong kind of handle for the ") + what + ": handle " + number + " is a " +
               KindName(e->kind) + (e->alive ? "" : " (released)"));
    else
        report(std::string(what) + " handle " + number + " (" + KindName(e->kind) +
               ") was already released or destroyed");
    return nullptr;
}

Node* Call::node(HostNode h, const char* what) const {
    Entry* e = live(h, kAnyNode, what);
    return e ? static_cast<Node*>(e->at) : nullptr;
}
// The entry's address is untyped, so the kind check in live is what makes this cast valid.
Object* Call::object(HostNode h, const char* what) const {
    Entry* e = live(h, kObject, what);
    return e ? static_cast<Object*>(e->at) : nullptr;
}
Tag* Call::tag(HostNode h, const char* what) const {
    Entry* e = live(h, kTag, what);
    return e ? static_cast<Tag*>(e->at) : nullptr;
}
Document* Call::document(HostDocument d) const {
    Entry* e = live(d, kDocument, "document");
    return e ? static_cast<Document*>(e->at) : nullptr;
}

// Two nulls end in the same report: a null struct pointer is caught here, a zero word inside the
// struct by live.
TextData* Call::string(const HostString* s, uint32_t kinds, const char* what) const {
    if (!s) {
        report(std::string("null ") + what);
        return nullptr;
    }
    return data<TextData>(s->impl, kinds, what);
}
TextData* Call::path(const HostPath* p, uint32_t kinds, const char* what) const {
    if (!p) {
        report(std::string("null ") + what);
        return nullptr;
    }
    return data<TextData>(p->impl, kinds, what);
}

Host::Impl* CurrentHost(const char* op) {
    if (Host* host = Host::current()) return &host->impl();
    std::fprintf(stderr, "host emulator: %s called with no host running\n", op);
    return nullptr;
}

// Must run inside a catch block, because a bare throw with no exception in flight terminates the
// process. The outer catch swallows failures while building or storing the report, which would
// otherwise escape a noexcept function.
void ReportInternalError(const char* op) noexcept {
    try {
        Host* host = Host::current();
        if (!host) return;
        try {
            throw;  // the exception being handled, to tell its message
        } catch (const std::exception& e) {
            host->impl().report(op, std::string("internal error: ") + e.what());
        } catch (...) {
            host->impl().report(op, "internal error");
        }
    } catch (...) {
    }
}

}  // namespace emu
