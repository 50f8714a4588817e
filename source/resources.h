// The plugin's location and its string resources.
//
// The host hands over the path of the plugin's library file at the first system
// initialisation; the plugin folder is the folder that holds it, and the string resources
// and the icon are found there.
#pragma once

#include "host_layer.h"

// Keeps a copy of the host path of the plugin file (nothing is kept when the host has no
// storage for it).
void KeepPluginFilePath(const HostPath* hostPath);
// Releases the plugin file path if one is held.
void ReleasePluginFilePath();
// The folder that holds the plugin file; empty when no plugin file path is held or the host
// cannot tell its folder.
Path PluginFolder();

// The plugin's one string-resource state. Opened at most once in the life of the library.
class PluginResources {
public:
    // Opens the resources of `folder` on the first call; answers whether strings are
    // available. Later calls open nothing and answer as the first did (false after Close).
    static bool Open(const Path& folder);
    // Closes the resources and drops the folder copy; does nothing when nothing is held.
    static void Close();
    // The string `id`: host-owned, copy it before use. The host's empty string when the
    // resources are not open.
    static const HostString* GetString(int32_t id);

private:
    static HostResources handle_;
    static bool opened_;
    static HostPath* folder_;
};
