// Console lines, debug output and the command line handed to the plugin.
#include "host_impl.hpp"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

void PrintToConsole(const HostString* line) noexcept {
    GuardVoid("PrintToConsole", [&] {
        Host::Impl* I = CurrentImpl("PrintToConsole");
        if (!I) return;
        if (TextData* s = I->stringData(line, kAnyString, "PrintToConsole", "line"))
            I->printLine(s->text);
    });
}

// Formatted into a fixed buffer first, as the plugin expects (longer text is cut).
constexpr size_t kDebugBuffer = 2048;

void PrintDebugText(const char* format, ...) noexcept {
    Host::Impl* I = CurrentImpl("PrintDebugText");
    if (!I) return;
    if (!format) {
        GuardVoid("PrintDebugText", [&] { I->report("PrintDebugText", "null format"); });
        return;
    }
    char buffer[kDebugBuffer];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) buffer[0] = '\0';
    const size_t length = std::strlen(buffer);
    // Also used from a crash handler: no stdio, and no allocation while the text fits into the
    // room reserved up front.
    if (I->echoConsole) {
        for (size_t done = 0; done < length;) {
            const ssize_t w = write(2, buffer + done, length - done);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
    }
    GuardVoid("PrintDebugText", [&] { I->debugOutput.append(buffer, length); });
}

int32_t QueryCommandLine(CommandLineRecord* record) noexcept {
    return Guard("QueryCommandLine", int32_t(0), [&]() -> int32_t {
        Host::Impl* I = CurrentImpl("QueryCommandLine");
        if (!I) return 0;
        if (!record) {
            I->report("QueryCommandLine", "null record");
            return 0;
        }
        if (I->shouldFail(Service::CommandLine) || !I->hasCommandLine) return 0;
        *record = I->commandLineRecord();
        return 1;
    });
}

}  // namespace

void InstallConsoleServices(HostTable& t) {
    t.PrintToConsole = PrintToConsole;
    t.PrintDebugText = PrintDebugText;
    t.QueryCommandLine = QueryCommandLine;
}

}  // namespace emu
