// Regrouping of one container's polygon objects by material.
#pragma once

#include "host_layer.h"

// One gathered polygon object.
struct SortEntry {
    HostNode object;         // the polygon object (borrowed from the document)
    HostMatrix worldMatrix;  // its world matrix as read before anything moved
    HostNode material;       // the material of `tag`, or null
    int32_t group;           // 0, 1, 2, ... in order of first occurrence; -1: no material
    HostNode tag;            // the texture tag that decides its material: its own first one,
                             // else the nearest one above it below the container; or null
};

// Rebuilds what lies below `container`: every polygon object anywhere below it goes, with its
// world placement kept, into a new null "Mat<material name>" (or "Mat<none>") directly below
// the container, one per material; everything else below the container is destroyed. An
// object's material is that of its first texture tag; an object without a texture tag shows
// the nearest one above it, and so takes that one's material.
// Answers 1 when regrouped; 0 when the memory or the null objects it needs cannot be had, in
// which case the scene is exactly as it was.
int32_t RegroupByMaterial(HostNode container);
