// An input file that another program cuts short while a run has it mapped: reading its bytes
// past the new end faults (SIGBUS). The run then ends as a failed run does: a line naming the
// file on stderr, its temporary output files removed, exit status 1; not killed by the signal,
// and not taken for a crash of the plugin.
#pragma once

namespace gltfhost {

// Call before the first file is read; the plugins' crash handling, installed later, asks the
// same handler first.
void EndRunsWhoseInputIsCutShort();

}  // namespace gltfhost
