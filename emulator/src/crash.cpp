// Crash handling: a fault in plugin code runs the crash-handler chain of the host table, shows
// the debug output and ends the process with status 70. It never returns into the fault and
// never hangs: a fault inside the chain, or a chain that does not finish within a few seconds,
// ends the process the same way.
#include "emu/loader.hpp"
#include "host_impl.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace emu {
namespace {

constexpr int kCrashExitStatus = 70;
constexpr unsigned kChainSeconds = 5;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// The handler runs on its own stack, so that a stack overflow can be handled too.
alignas(16) char alternateStack[256 * 1024];

volatile sig_atomic_t handling = 0;
std::atomic<bool (*)(int, void*)> faultFilter{nullptr};

void WriteAll(const char* text, size_t n) {
    while (n > 0) {
        const ssize_t w = write(STDERR_FILENO, text, n);
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}
void WriteText(const char* text) { WriteAll(text, std::strlen(text)); }

// "host: <what> (signal N)\n" without the allocator.
void WriteSignalLine(const char* what, int sig) {
    char line[128];
    size_t n = 0;
    const auto put = [&](const char* s) {
        while (*s && n < sizeof line - 1) line[n++] = *s++;
    };
    put("host: ");
    put(what);
    put(" (signal ");
    char digits[12];
    int d = 0;
    unsigned v = static_cast<unsigned>(sig);
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && d < 11);
    while (d > 0 && n < sizeof line - 1) line[n++] = digits[--d];
    put(")\n");
    WriteAll(line, n);
}

[[noreturn]] void GiveUp(int) {
    WriteText("host: the crash handlers did not finish; giving up\n");
    _exit(kCrashExitStatus);
}

void OnFault(int sig, siginfo_t* info, void*) {
    if (bool (*filter)(int, void*) = faultFilter.load(); filter && filter(sig, info->si_addr)) return;
    if (handling) {
        // A fault inside the chain itself (the signals are not blocked while handling).
        WriteSignalLine("fault inside the crash handlers", sig);
        _exit(kCrashExitStatus);
    }
    handling = 1;
    struct sigaction timeout {};
    timeout.sa_handler = GiveUp;
    sigemptyset(&timeout.sa_mask);
    sigaction(SIGALRM, &timeout, nullptr);
    alarm(kChainSeconds);

    Host* host = Host::current();
    if (host) {
        HostTable* table = host->table();
        if (table && table->crashHandler) table->crashHandler(info);
        // A host that echoes its debug output has shown it already.
        const std::string& debug = host->debugOutput();
        if (!debug.empty() && !host->impl().echoConsole) WriteAll(debug.data(), debug.size());
        if (!debug.empty() && debug.back() != '\n') WriteText("\n");
    }
    WriteSignalLine("plugin crashed", sig);
    _exit(kCrashExitStatus);
}

}  // namespace

void InstallCrashHandling(Host&) {
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    stack.ss_flags = 0;
    sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) sigaction(sig, &action, nullptr);
    handling = 0;
}

void SetFaultFilter(bool (*filter)(int sig, void* address)) { faultFilter.store(filter); }

}  // namespace emu
