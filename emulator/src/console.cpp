// Console lines, debug output and the command line handed to the plugin.
#include "call.hpp"
#include "services.hpp"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

void PrintToConsole(const HostString* line) noexcept {
    Serve("PrintToConsole", [&](const Call& call) {
        if (TextData* s = call.string(line, kAnyString, "line")) call.host.printLine(s->text);
    });
}

// Formatted into a fixed buffer first, as the plugin expects (longer text is cut).
constexpr size_t kDebugBuffer = 2048;

void PrintDebugText(const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    Serve("PrintDebugText", [&](const Call& call) {
        if (!format) return call.report("null format");
        char buffer[kDebugBuffer];
        const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
        if (n < 0) buffer[0] = '\0';
        const size_t length = std::strlen(buffer);
        // Also used from a crash handler: no stdio, and no allocation while the text fits into
        // the room reserved up front.
        if (call.host.echoConsole) {
            for (size_t done = 0; done < length;) {
                const ssize_t w = write(2, buffer + done, length - done);
                if (w <= 0) break;
                done += static_cast<size_t>(w);
            }
        }
        call.host.debugOutput.append(buffer, length);
    });
    va_end(args);
}

int32_t QueryCommandLine(CommandLineRecord* record) noexcept {
    return Serve("QueryCommandLine", int32_t(0), [&](const Call& call) -> int32_t {
        if (!record) {
            call.report("null record");
            return 0;
        }
        if (call.fails(Service::CommandLine) || !call.host.hasCommandLine) return 0;
        *record = call.host.commandLineRecord();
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
