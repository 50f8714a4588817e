// Stand-ins for the bitmap, resource and registration services until their own files land:
// every entry reports that it is not implemented and answers null or 0. Delete this file when
// bitmap.cpp, resources.cpp and registration.cpp define these.
#include "host_impl.hpp"

namespace emu {
namespace {

// The report goes out under the service's own name, `op`. When CurrentImpl yields no host, nothing
// is reported here and the stub still returns its fixed answer.
void NotImplemented(const char* op) {
    if (Host::Impl* I = CurrentImpl(op)) I->report(op, "not implemented in this build");
}

HostBitmap StubAllocateBitmap() noexcept {
    NotImplemented("AllocateBitmap");
    return nullptr;
}
// Null is let through silently, so a report means a real handle was passed.
void StubFreeBitmap(HostBitmap b) noexcept {
    if (b) NotImplemented("FreeBitmap");
}
int32_t StubLoadBitmapFile(HostBitmap, const HostPath*, int32_t, int32_t) noexcept {
    NotImplemented("LoadBitmapFile");
    return 0;
}
HostResources StubOpenResources(const HostPath*) noexcept {
    NotImplemented("OpenResources");
    return nullptr;
}
void StubCloseResources(HostResources r) noexcept {
    if (r) NotImplemented("CloseResources");
}
const HostString* StubGetResourceString(HostResources, int32_t) noexcept {
    NotImplemented("GetResourceString");
    // With a host the answer is the table's emptyString, not null, so a plugin that reads the
    // result unchecked still gets a string pointer. Null is left for the case of no host.
    Host::Impl* I = CurrentImpl("GetResourceString");
    return I ? I->table.emptyString : nullptr;
}
int32_t StubRegisterWithHost(int32_t, int32_t, int32_t, const HostString*,
                             const RegistrationRecord*, int32_t) noexcept {
    // Nothing is added to the host's commands, and 0 tells the plugin that it was not registered.
    NotImplemented("RegisterWithHost");
    return 0;
}

}  // namespace

void InstallBitmapServices(HostTable& t) {
    t.AllocateBitmap = StubAllocateBitmap;
    t.FreeBitmap = StubFreeBitmap;
    t.LoadBitmapFile = StubLoadBitmapFile;
}
void InstallResourceServices(HostTable& t) {
    t.OpenResources = StubOpenResources;
    t.CloseResources = StubCloseResources;
    t.GetResourceString = StubGetResourceString;
}
void InstallRegistrationServices(HostTable& t) { t.RegisterWithHost = StubRegisterWithHost; }

const std::vector<RegisteredCommand>& Host::commands() const { return impl_->commands; }
// A linear search, first match wins, null when none. The pointer leads into the commands vector,
// so adding or removing a command can leave it dangling.
const RegisteredCommand* Host::findCommand(int32_t pluginId) const {
    for (const RegisteredCommand& c : impl_->commands)
        if (c.pluginId == pluginId) return &c;
    return nullptr;
}
const RegisteredCommand* Host::findCommand(std::string_view name) const {
    for (const RegisteredCommand& c : impl_->commands)
        if (c.name == name) return &c;
    return nullptr;
}
int32_t Host::commandState(const RegisteredCommand& c, Document& d) {
    // A record without a state callback answers 0, which the caller cannot tell from a callback
    // that returned 0.
    return c.record.state ? c.record.state(c.object, d.handle()) : 0;
}
int32_t Host::executeCommand(const RegisteredCommand& c, Document& d) {
    return c.record.execute ? c.record.execute(c.object, d.handle()) : 0;
}

}  // namespace emu
