// One way to write a table entry. Every entry runs its body through Serve, which takes the
// entry's name once, finds the current host (or prints the "no host" line and answers the
// failure value), hands the body a Call that carries the name into every report and strict
// lookup, and turns any exception into the entry's documented failure answer plus a report:
//
//     int32_t GetNodeType(HostNode node) noexcept {
//         return Serve("GetNodeType", int32_t(0), [&](const Call& call) {
//             Node* n = call.node(node);
//             return n ? n->type() : 0;
//         });
//     }
#pragma once

#include "host_impl.hpp"
#include "text.hpp"

#include <string>

namespace emu {

class Call {
public:
    Call(Host::Impl& host, const char* op) : host(host), op(op) {}

    Host::Impl& host;
    const char* const op;  // the entry's name, e.g. "FreeNode"

    void report(std::string message) const { host.report(op, std::move(message)); }
    // Fault injection: whether this call of `s` must fail.
    bool fails(Service s) const { return host.shouldFail(s); }

    // Strict lookups: the live entry (or what it names) when the handle is alive and of one of
    // `kinds`; otherwise a report of a null, unknown, released or wrong-kind handle, and null.
    // `what` names the argument in the report ("node", "parent", "source string", ...).
    Entry* live(const void* handle, uint32_t kinds, const char* what) const;
    template <class T>
    T* data(const void* handle, uint32_t kinds, const char* what) const {
        Entry* e = live(handle, kinds, what);
        return e ? static_cast<T*>(host.registry.payload(*e)) : nullptr;
    }
    Node* node(HostNode h, const char* what = "node") const;
    Object* object(HostNode h, const char* what = "object") const;
    Tag* tag(HostNode h, const char* what = "tag") const;
    Document* document(HostDocument d) const;
    // The text behind a string or path (its own word names it), of one of `kinds`.
    TextData* string(const HostString* s, uint32_t kinds = kAnyString, const char* what = "string") const;
    TextData* path(const HostPath* p, uint32_t kinds = kAnyPath, const char* what = "path") const;
};

// The current host; null, after printing that there is none, when no Host is running.
Host::Impl* CurrentHost(const char* op);
// Reports the exception being handled as an internal error of `op` (inside a catch block).
void ReportInternalError(const char* op) noexcept;

template <class R, class Body>
R Serve(const char* op, R failure, Body&& body) noexcept {
    try {
        Host::Impl* host = CurrentHost(op);
        if (!host) return failure;
        return body(Call(*host, op));
    } catch (...) {
        ReportInternalError(op);
        return failure;
    }
}

template <class Body>
void Serve(const char* op, Body&& body) noexcept {
    try {
        if (Host::Impl* host = CurrentHost(op)) body(Call(*host, op));
    } catch (...) {
        ReportInternalError(op);
    }
}

}  // namespace emu
