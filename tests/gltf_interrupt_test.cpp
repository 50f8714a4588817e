// Files written by the command-line host are never seen half-written under their final names:
// each is made under a temporary name in the output folder and renamed at the end, the buffer
// before the .gltf that names it; an interrupt or termination signal while they are written
// leaves none of them behind and ends the run with a failure.
//
// The moment is caught without timing: the test watches the output folder (inotify), stops the
// host (SIGSTOP) as soon as a temporary file appears, checks that the write is still under way,
// and only then sends the signal and lets the host go on.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "gltf_fixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

extern char** environ;

using namespace gltftest;
namespace fs = std::filesystem;

namespace {

// <dir>/large.gltf: `count` mesh nodes of two materials directly below "Root", each placed; the
// nodes written as text, as a builder of JSON values would need far more memory for them.
std::string WriteLarge(const std::string& dir, size_t count) {
    ModelBuilder b;
    b.mesh({b.material("A")});
    b.mesh({b.material("B")});
    b.scene({0});
    const std::string path = WriteModel(b, dir, "large.gltf");
    std::string text = Slurp(path);
    std::string nodes = R"(,"nodes":[{"name":"Root","children":[)";
    for (size_t i = 1; i <= count; ++i) nodes += (i > 1 ? "," : "") + std::to_string(i);
    nodes += "]}";
    for (size_t i = 1; i <= count; ++i)
        nodes += R"(,{"name":"n)" + std::to_string(i) + R"(","mesh":)" + std::to_string(i % 2) + R"(,"translation":[)" +
                 std::to_string(i % 1000) + ",0.5," + std::to_string(i / 1000) + "]}";
    nodes += "]";
    text.insert(text.rfind('}'), nodes);
    WriteFile(path, text);
    return path;
}

// The host, started with `args`, its output thrown away.
pid_t StartHost(const std::vector<std::string>& args) {
    std::vector<std::string> all = HostCommand();
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Events of one folder, in the order they happened.
class FolderWatch {
public:
    explicit FolderWatch(const std::string& dir) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    ~FolderWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    struct Event {
        bool created;  // else moved in (renamed to this name)
        std::string name;
    };
    // Waits up to `ms` for events; answers those that came.
    std::vector<Event> next(int ms) {
        std::vector<Event> events;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return events;
        alignas(inotify_event) char buf[16384];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
            for (char* at = buf; at < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(at);
                if (e->len) events.push_back({(e->mask & IN_CREATE) != 0, e->name});
                at += sizeof(inotify_event) + e->len;
            }
        }
        return events;
    }

private:
    int fd_;
};

bool IsTemp(const std::string& name) { return name.find(".tmp-") != std::string::npos; }

struct Interruption {
    const char* name;
    int signal;
    const char* output;
};

void PrintTo(const Interruption& c, std::ostream* os) { *os << c.name; }

class Interrupted : public ::testing::TestWithParam<Interruption> {};

TEST_P(Interrupted, LeavesNoTemporaryFileAndFails) {
    const Interruption& c = GetParam();
    // A larger file for each attempt in which the write ended before it could be caught.
    for (size_t count : {50000u, 200000u, 800000u}) {
        const std::string dir = TempDir(std::string("interrupt-") + c.name);
        fs::create_directories(dir + "/src");
        fs::create_directories(dir + "/out");
        const std::string in = WriteLarge(dir + "/src", count);
        const std::string out = dir + "/out/" + c.output;
        FolderWatch watch(dir + "/out");
        ASSERT_TRUE(watch.ok()) << std::strerror(errno);
        const pid_t pid = StartHost({"run", in, "--plugins", REGROUP_PLUGIN_DIR, "--quiet", "-o", out});
        ASSERT_GT(pid, 0);
        bool caught = false;
        std::vector<std::string> finalBefore;  // final names present when the host was stopped
        int status = 0;
        while (true) {
            bool tempMade = false;
            for (const auto& e : watch.next(50)) tempMade = tempMade || (e.created && IsTemp(e.name));
            if (tempMade) {
                ::kill(pid, SIGSTOP);
                ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
                if (!WIFSTOPPED(status)) break;  // it ended first
                finalBefore.clear();
                for (const auto& e : fs::directory_iterator(dir + "/out"))
                    if (!IsTemp(e.path().filename().string())) finalBefore.push_back(e.path().filename().string());
                caught = !TempFilesIn(dir + "/out").empty() && !fs::exists(out);
                if (caught) ::kill(pid, c.signal);
                ::kill(pid, SIGCONT);
                if (caught) {
                    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
                    break;
                }
            }
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            ASSERT_GE(done, 0);
            if (done == pid) break;
        }
        if (!caught) continue;
        EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) != 0) || (WIFSIGNALED(status) && WTERMSIG(status) == c.signal))
            << "status " << status;
        EXPECT_EQ(TempFilesIn(dir + "/out"), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(out)) << "the main file under its final name";
        for (const auto& e : fs::directory_iterator(dir + "/out")) {
            const std::string f = e.path().filename().string();
            if (!IsTemp(f)) {
                EXPECT_NE(std::find(finalBefore.begin(), finalBefore.end(), f), finalBefore.end()) << f << " appeared after the signal";
            }
        }
        return;
    }
    GTEST_SKIP() << "every write ended before it could be caught under way";
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(Interruption{"IntDuringGltf", SIGINT, "out.gltf"},
                                           Interruption{"TermDuringGltf", SIGTERM, "out.gltf"},
                                           Interruption{"TermDuringGlb", SIGTERM, "out.glb"}),
                         [](const auto& i) { return std::string(i.param.name); });

// Every file is made under a temporary name; the buffer file takes its final name before the
// .gltf that names it, so that a .gltf is never there without its buffer.
TEST(GltfInterrupt, TemporaryNamesAndBufferRenamedFirst) {
    for (const char* output : {"out.gltf", "out.glb"}) {
        SCOPED_TRACE(output);
        const std::string dir = TempDir(std::string("rename-order-") + output);
        fs::create_directories(dir + "/src");
        fs::create_directories(dir + "/out");
        const std::string in = WriteLarge(dir + "/src", 100);
        FolderWatch watch(dir + "/out");
        ASSERT_TRUE(watch.ok()) << std::strerror(errno);
        const HostRun r = RunHost({"run", in, "--plugins", REGROUP_PLUGIN_DIR, "--quiet", "-o", dir + "/out/" + output});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> created, placed;
        for (const auto& e : watch.next(0)) (e.created ? created : placed).push_back(e.name);
        for (const std::string& f : created) EXPECT_TRUE(IsTemp(f)) << f << " was made under its final name";
        const std::vector<std::string> expected =
            std::string(output) == "out.gltf" ? std::vector<std::string>{"out.bin", "out.gltf"} : std::vector<std::string>{"out.glb"};
        EXPECT_EQ(placed, expected);
        EXPECT_EQ(TempFilesIn(dir + "/out"), std::vector<std::string>{});
    }
}

}  // namespace
