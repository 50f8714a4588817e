#include "batch_worker.hpp"

#include "batch_run.hpp"
#include "both_cores.hpp"
#include "report_json.hpp"

#include <link.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace gltfhost {
namespace {

bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t w = ::send(fd, data, size, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        size -= size_t(w);
    }
    return true;
}

bool ReceiveAll(int fd, char* data, size_t size) {
    while (size > 0) {
        const ssize_t r = ::recv(fd, data, size, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        data += r;
        size -= size_t(r);
    }
    return true;
}

// One line for a file's status: without the file's name in front (the line starts with it),
// the lines of a list joined.
std::string OneLine(std::string text, const std::string& input) {
    if (!input.empty() && text.compare(0, input.size() + 2, input + ": ") == 0) text.erase(0, input.size() + 2);
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') {
            line += text[i];
            continue;
        }
        while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) ++i;
        if (i + 1 < text.size()) line += (!line.empty() && line.back() == ':') ? " " : "; ";
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

std::string ErrorJson(const std::string& message) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    w.Key("error");
    w.String(message.c_str(), rapidjson::SizeType(message.size()));
    w.EndObject();
    return std::string(sb.GetString(), sb.GetSize());
}

// What of the process a file's run may change and the next file would meet: the libraries
// loaded (a plugin library that stays loaded after its unloading keeps its variables, and the
// next file's lifecycle would start on them), the working folder (relative paths), the file
// creation mask (the permissions of what is written) and the signals held back (a worker that
// holds SIGTERM back can no longer be stopped with its temporary files removed).
struct ProcessState {
    size_t libraries = 0;
    dev_t folderDevice = 0;
    ino_t folderInode = 0;
    mode_t mask = 0;
    uint64_t blocked = 0;  // signals 1 to 64
    bool operator==(const ProcessState&) const = default;
};

ProcessState StateNow() {
    ProcessState s;
    ::dl_iterate_phdr([](dl_phdr_info*, size_t, void* count) { return ++*static_cast<size_t*>(count), 0; }, &s.libraries);
    struct stat st {};
    if (::stat(".", &st) == 0) s.folderDevice = st.st_dev, s.folderInode = st.st_ino;
    s.mask = ::umask(0);
    ::umask(s.mask);
    sigset_t blocked;
    if (::sigprocmask(SIG_BLOCK, nullptr, &blocked) == 0)
        for (int sig = 1; sig <= 64; ++sig)
            if (::sigismember(&blocked, sig) == 1) s.blocked |= uint64_t(1) << (sig - 1);
    return s;
}

}  // namespace

void WorkerMain(const std::vector<PlannedFile>& files, const RunRequest& shared, size_t first, int channel) {
    // A worker that stays for its files rather than a process per file halves the batch run of
    // bench/batch_bench.sh (-j 1: 5.6 s to 2.8 s, -j 2: 3.4 s to 1.6 s): a new process meets a
    // cold heap and faults in every page its file touches.
    const ProcessState start = StateNow();
    gltftext::KeepToOneCore(true);
    for (size_t i = first;;) {
        RunRequest request = shared;
        request.input = files[i].input;
        request.output = files[i].output;
        request.keepTrees = false;
        request.inWorker = true;
        std::string answer(1, kWorkerGoesOn);
        bool failed = false;
        try {
            answer += RunReportJson(request, RunOnFile(request), /*withTrees=*/false);
        } catch (const std::exception& e) {
            answer += ErrorJson(OneLine(ErrorText(e, request.input), request.input));
            failed = true;
        }
        // After a failed file too: a plugin that misbehaved may have left more behind than
        // StateNow sees.
        const bool ends = failed || !(StateNow() == start);
        if (ends) answer[0] = kWorkerEnds;
        answer += '\n';
        std::fflush(stdout);
        std::fflush(stderr);
        if (!SendAll(channel, answer.data(), answer.size()) || ends) ::_exit(failed ? 1 : 0);
        uint64_t next = 0;
        if (!ReceiveAll(channel, reinterpret_cast<char*>(&next), sizeof next) || next >= files.size()) ::_exit(0);
        i = size_t(next);
    }
}

bool HandOut(int channel, size_t file) {
    const uint64_t index = file;
    return SendAll(channel, reinterpret_cast<const char*>(&index), sizeof index);
}

}  // namespace gltfhost
