// The reference regrouping: the material grouping written step by step the plain way (one
// rescan of the whole sort table per material, recursive counting and gathering), kept in the
// tests to check the command against. It reads the emulator's scene and regroups a private
// copy of the container's subtree with the same operations the command uses (detach, attach
// last, world and local matrices, first texture tag moved or destroyed), so that the scene it
// answers is what the command must leave behind.
#pragma once

#include "scene_tree.hpp"

namespace scene {

// The container with everything below it, as it must look after the container is regrouped.
// Objects keep their userIds; new group nulls have userId -1.
Snapshot ReferenceRegroup(const emu::Object& container);

// The whole document as it must look after one run of the command: every selected object
// that lies below no other selected object is regrouped; the rest stays as it is.
Snapshot ReferenceRun(const emu::Document& doc);

}  // namespace scene
