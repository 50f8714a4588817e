// The sort-by-material command as the host sees it.
#pragma once

#include "host_layer.h"

class ChromarankTest final : public CommandData {
public:
    // 0x7FFFFFFF when an object is active or anything is selected, else 0.
    int32_t QueryCommandState(HostDocument doc) override;
    // Regroups every selected object by material (RegroupByMaterial), all in one undo step;
    // a selected object that lies below another selected one is regrouped as part of it.
    // Always answers 1.
    int32_t RunCommand(HostDocument doc) override;
};
