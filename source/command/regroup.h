// Regrouping of one container's polygon objects by material.
#pragma once

#include "host_layer.h"

// One gathered polygon object.
struct SortEntry {
    HostNode object;         // the polygon object (borrowed from the document)
    HostMatrix worldMatrix;  // its world matrix as read before anything moved
    HostNode material;       // the material of its first texture tag, or null
    int32_t group;           // 0, 1, 2, ... in order of first occurrence; -1: no material
};

// Rebuilds what lies below `container`: every polygon object anywhere below it goes, with its
// world placement kept, into a new null "Mat<material name>" (or "Mat<none>") directly below
// the container, one per material; everything else below the container is destroyed.
// Answers 1 when regrouped; 0 when the memory or the null objects it needs cannot be had, in
// which case the scene is exactly as it was.
int32_t RegroupByMaterial(HostNode container);
