#include "input_faults.hpp"

#include "emu/loader.hpp"
#include "gltf_text.hpp"
#include "output_files.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace gltfhost {
namespace {

void Say(const char* text) {
    for (size_t n = std::strlen(text); n > 0;) {
        const ssize_t w = ::write(STDERR_FILENO, text, n);
        if (w <= 0) return;
        text += w;
        n -= size_t(w);
    }
}

// Ends the process when the fault lies in a mapped input file; answers false otherwise.
bool EndIfInputCutShort(int sig, void* address) {
    if (sig != SIGBUS) return false;
    const char* file = gltftext::Source::CutShortFileAt(address);
    if (!file) return false;
    Say("regroup-host: ");
    Say(file);
    Say(": the file was cut short by another program while it was being read: nothing written\n");
    RemoveTemporaryFiles();
    ::_exit(1);
}

void OnBusError(int sig, siginfo_t* info, void*) {
    EndIfInputCutShort(sig, info->si_addr);
    // Any other bus error: the fault comes again, and ends the process as it would have.
    ::signal(SIGBUS, SIG_DFL);
}

}  // namespace

void EndRunsWhoseInputIsCutShort() {
    emu::SetFaultFilter(&EndIfInputCutShort);
    struct sigaction sa {};
    sa.sa_sigaction = &OnBusError;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, nullptr);
}

}  // namespace gltfhost
