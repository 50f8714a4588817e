// Host strings and host paths share one layout and one set of rules: plugin storage set up with
// Init... and torn down with Destroy...; boxes the host allocates for the plugin, released with
// Free...; host-owned ones, only read. What they share is written once here, for both.
#pragma once

#include "host_abi.h"
#include "registry.hpp"

#include <string>

namespace emu {

class Call;

// The text of a string or path: UTF-8 for strings, '/'-separated for paths.
struct TextData : Payload {
    std::string text;
};

// Of a string or path the plugin wants to change: its text when it is plugin storage or a box
// allocated for the plugin; otherwise a report (a host-owned one cannot be changed) and null.
template <class S>
TextData* WritableText(const Call& call, const S* s);

// FreeString / FreePath of a box the host handed out: releases one allocated for the plugin, and
// reports a host-owned one, one of the other kind or one released already. Answers false when
// `s` is no box of this host (the caller then tells what else it is).
template <class S>
bool ReleaseBox(const Call& call, S* s);

}  // namespace emu
