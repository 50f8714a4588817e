#include "output_files.hpp"

#include "gltf_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace gltfhost {
namespace {

// The temporary files that exist now, for the signal handler: a fixed table of paths it can
// read at any moment (entries are written before they are counted, and cleared by the owner
// with signals blocked).
constexpr size_t kMaxPending = 4096;
constexpr size_t kMaxPath = 4096;
char g_pending[kMaxPending][kMaxPath];
volatile sig_atomic_t g_used[kMaxPending];
std::mutex g_lock;
std::once_flag g_handlers;

}  // namespace

void RemoveTemporaryFiles() noexcept {
    for (size_t i = 0; i < kMaxPending; ++i)
        if (g_used[i]) ::unlink(g_pending[i]);
}

namespace {

void RemovePending(int sig) {
    RemoveTemporaryFiles();
    // The default action then ends the process as the signal would have.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void InstallHandlers() {
    struct sigaction sa {};
    sa.sa_handler = &RemovePending;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // A signal the user's shell ignores (a background job's SIGINT) stays ignored.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &sa, nullptr);
    }
}

// Runs `f` with the cleanup signals held back, so that the table never changes under them.
template <class F>
void Guarded(F&& f) {
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    std::lock_guard<std::mutex> hold(g_lock);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    f();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Untrack(const std::string& path) {
    Guarded([&] {
        for (size_t i = 0; i < kMaxPending; ++i)
            if (g_used[i] && path == g_pending[i]) {
                g_used[i] = 0;
                return;
            }
    });
}

// A fresh file beside `final` (mode as any new file gets), open for writing.
int MakeTemp(const fs::path& final, const std::string& outPath, std::string* name) {
    std::string templ = (final.parent_path() / ("." + final.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd;
    // The handlers come first: a signal held back while the file is made is taken as soon as
    // it is let through, and must find them.
    std::call_once(g_handlers, InstallHandlers);
    Guarded([&] {
        // Made and tracked with the signals held: a signal between the two would leave it.
        fd = ::mkstemp(buf.data());
        if (fd >= 0 && templ.size() < kMaxPath)
            for (size_t i = 0; i < kMaxPending; ++i)
                if (!g_used[i]) {
                    std::memcpy(g_pending[i], buf.data(), templ.size() + 1);
                    g_used[i] = 1;
                    break;
                }
    });
    if (fd < 0) throw GltfError(outPath, "", std::string("cannot be written: ") + std::strerror(errno));
    // mkstemp makes the file private; the result gets the permissions any new file gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    *name = buf.data();
    return fd;
}

}  // namespace

OutputFiles::OutputFiles(std::string outPath) : outPath_(std::move(outPath)) {}

OutputFiles::~OutputFiles() {
    for (const auto& f : files_) {
        if (f.first.empty()) continue;
        ::unlink(f.first.c_str());
        Untrack(f.first);
    }
}

int OutputFiles::create(const std::string& finalPath) {
    std::string temp;
    const int fd = MakeTemp(fs::path(finalPath), outPath_, &temp);
    files_.emplace_back(temp, finalPath);
    return fd;
}

std::vector<std::string> OutputFiles::place() {
    struct Placed {
        std::string final, kept;  // kept: the earlier file's second name; "" when there is none
        bool existed = false;     // a file was there before
    };
    std::vector<Placed> placed;
    auto undo = [&placed] {
        for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
            if (!it->kept.empty()) ::rename(it->kept.c_str(), it->final.c_str());
            else if (!it->existed) ::unlink(it->final.c_str());
        }
    };
    for (const auto& [tmp, final] : files_) {
        struct stat st;
        if (::lstat(final.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            throw GltfError(outPath_, "", "cannot be written: " + final + " is a folder");
    }
    for (auto& [tmp, final] : files_) {
        Placed p{final, "", false};
        struct stat st;
        if (::lstat(final.c_str(), &st) == 0) {
            p.existed = true;
            // A fresh name beside it (made, then freed for the link).
            try {
                const int fd = MakeTemp(fs::path(final + ".old"), outPath_, &p.kept);
                ::close(fd);
                ::unlink(p.kept.c_str());
                Untrack(p.kept);
                if (::link(final.c_str(), p.kept.c_str()) != 0) p.kept.clear();  // no second name: not undone
            } catch (const GltfError&) {
                p.kept.clear();
            }
        }
        if (std::rename(tmp.c_str(), final.c_str()) != 0) {
            const std::string why = std::strerror(errno);
            if (!p.kept.empty()) ::unlink(p.kept.c_str());
            undo();
            throw GltfError(outPath_, "", "cannot rename " + tmp + " to " + final + ": " + why);
        }
        Untrack(tmp);
        tmp.clear();
        placed.push_back(std::move(p));
    }
    std::vector<std::string> written;
    for (const Placed& p : placed) {
        if (!p.kept.empty()) ::unlink(p.kept.c_str());
        written.push_back(p.final);
    }
    files_.clear();
    return written;
}

}  // namespace gltfhost
