#include "resources.h"

namespace {
HostPath* g_pluginFilePath = nullptr;
}

HostResources PluginResources::handle_ = nullptr;
bool PluginResources::opened_ = false;
HostPath* PluginResources::folder_ = nullptr;

void KeepPluginFilePath(const HostPath* hostPath) {
    if (g_pluginFilePath) return;
    g_pluginFilePath = NewOwnedPath(hostPath);
}

void ReleasePluginFilePath() { ReleaseOwnedPath(g_pluginFilePath); }

Path PluginFolder() {
    Path folder;
    if (!g_pluginFilePath) return folder;
    HostPath* directory = GetPathDirectory(g_pluginFilePath);
    if (!directory) return folder;
    CopyPath(directory, folder.get());
    FreePath(directory);
    return folder;
}

bool PluginResources::Open(const Path& folder) {
    if (!folder_) {
        folder_ = NewOwnedPath(folder.get());
        if (!folder_) return false;
    }
    if (opened_) return handle_ != nullptr;
    handle_ = OpenResources(folder.get());
    opened_ = true;
    return handle_ != nullptr;
}

void PluginResources::Close() {
    if (handle_) {
        CloseResources(handle_);
        handle_ = nullptr;
    }
    ReleaseOwnedPath(folder_);
}

const HostString* PluginResources::GetString(int32_t id) {
    if (!handle_) return EmptyString();
    return GetResourceString(handle_, id);
}

// The library may be unloaded without a balancing plugin end: close whatever is still open,
// and give back the plugin file path, which would otherwise stay with the host for good.
// A plain function run by the loader, so that nothing depends on the C++ runtime's exit
// machinery; it does nothing after a regular plugin end.
__attribute__((destructor)) static void CloseResourcesAtUnload() {
    if (!HostBound()) return;
    PluginResources::Close();
    ReleasePluginFilePath();
}
