// Registration of the plugin's command with the host.
#pragma once

#include "host_layer.h"

// Registers the command with its name, help text and icon when string 10009 (the name) is
// available; prints the informational lines 10001 to 10006. Always answers true.
bool RegisterChromarank();

// Hands `object` to the host under `pluginId`, with the icon `iconFile` from the plugin's
// "res" folder. Answers true only when the host took it; otherwise the object is destroyed
// here, so that it is never left without an owner.
bool RegisterCommand(int32_t pluginId, const String& name, int32_t info, String iconFile,
                     const String& help, CommandData* object);
