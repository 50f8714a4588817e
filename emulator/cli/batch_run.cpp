#include "batch_run.hpp"

#include "batch_worker.hpp"
#include "report_json.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace gltfhost {
namespace {

using Clock = std::chrono::steady_clock;

// From SIGTERM, which a worker's own handler answers by removing its temporary files, to
// SIGKILL for a worker that does not end.
constexpr double kGraceSeconds = 5;
// Of what a worker prints itself (the host's crash report, a plugin's own output), the end.
constexpr size_t kKeptOutput = 16384;
constexpr double kRedrawSeconds = 0.5;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- Signals ---------------------------------------------------------------------------------

volatile sig_atomic_t g_stop = 0;
void OnStop(int sig) { g_stop = sig; }
void OnChild(int) {}  // only to end the wait

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGCHLD};

// The parent waits for its workers in ppoll: the stop signals and SIGCHLD are held back except
// there, so that none is lost between a check and the wait. A stop signal the shell ignores
// (a background job's SIGINT) stays ignored.
class ParentSignals {
public:
    ParentSignals() {
        sigemptyset(&held_);
        for (int s : kSignals) sigaddset(&held_, s);
        ::sigprocmask(SIG_BLOCK, &held_, &before_);
        waiting_ = before_;
        for (int s : kSignals) sigdelset(&waiting_, s);
        for (size_t k = 0; k < std::size(kSignals); ++k) {
            struct sigaction sa {};
            sa.sa_handler = kSignals[k] == SIGCHLD ? OnChild : OnStop;
            sa.sa_flags = kSignals[k] == SIGCHLD ? SA_NOCLDSTOP : 0;
            sigemptyset(&sa.sa_mask);
            ::sigaction(kSignals[k], nullptr, &old_[k]);
            if (old_[k].sa_handler != SIG_IGN || kSignals[k] == SIGCHLD) ::sigaction(kSignals[k], &sa, nullptr);
        }
    }
    ~ParentSignals() { restore(); }
    ParentSignals(const ParentSignals&) = delete;
    ParentSignals& operator=(const ParentSignals&) = delete;

    // As the program had them: in a worker, and when the run is over.
    void restore() const {
        for (size_t k = 0; k < std::size(kSignals); ++k) ::sigaction(kSignals[k], &old_[k], nullptr);
        ::sigprocmask(SIG_SETMASK, &before_, nullptr);
    }
    const sigset_t* waiting() const { return &waiting_; }

private:
    sigset_t held_, before_, waiting_;
    struct sigaction old_[std::size(kSignals)];
};

// ---- Errors ----------------------------------------------------------------------------------

// The last line a worker printed itself (the host's crash report ends with the cause), without
// the host's "host: " in front.
std::string LastLine(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    const size_t newline = text.rfind('\n');
    std::string_view line = newline == std::string_view::npos ? text : text.substr(newline + 1);
    if (line.starts_with("host: ")) line.remove_prefix(6);
    return std::string(line);
}

// What a worker killed on its way may have left of its temporary files (made beside each file
// it writes, see OutputFiles): its own handler removes them on SIGTERM, but not after SIGKILL
// or a crash while writing. Only the names of this output's files are touched.
void RemoveLeftTemporaries(const std::string& output) {
    if (output.empty()) return;
    const fs::path out(output);
    const fs::path dir = out.parent_path().empty() ? fs::path(".") : out.parent_path();
    const std::string name = out.filename().string(), stem = out.stem().string();
    auto ownFile = [&](std::string_view f) {  // the output, or one of its buffer files
        if (f == name || f == stem + ".bin") return true;
        if (f.substr(0, stem.size() + 1) != stem + "_" || f.size() < stem.size() + 6 || f.substr(f.size() - 4) != ".bin") return false;
        const std::string_view n = f.substr(stem.size() + 1, f.size() - stem.size() - 5);
        return std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string f = it->path().filename().string();
        // ".<file>[.old].tmp-XXXXXX"
        const size_t at = f.rfind(".tmp-");
        if (f.size() < 2 || f[0] != '.' || at == std::string::npos || f.size() != at + 11) continue;
        std::string_view own = std::string_view(f).substr(1, at - 1);
        if (own.size() > 4 && own.substr(own.size() - 4) == ".old") own.remove_suffix(4);
        if (ownFile(own)) ::unlink(it->path().c_str());
    }
}

// ---- The parent ------------------------------------------------------------------------------

constexpr size_t kNoFile = size_t(-1);

// A worker process as the parent sees it: what it runs now, what it has written so far.
struct Worker {
    pid_t pid = -1;
    int channel = -1, outputFd = -1;  // its answers; what it prints itself
    size_t file = kNoFile;            // the file it runs; kNoFile: it is ending
    std::string answer, output;
    Clock::time_point start, termSent;  // start: when it got its file, or was let go
    bool timedOut = false, stopped = false, terminated = false, killed = false;
    bool busy() const { return file != kNoFile; }
};

struct Outcome {
    bool ok = false;
    std::string error;
    double seconds = 0;
    rapidjson::Document report;
};

std::string MinutesSeconds(double s) {
    const long t = std::lround(s);
    char b[32];
    if (t >= 3600) std::snprintf(b, sizeof b, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else std::snprintf(b, sizeof b, "%ld:%02ld", t / 60, t % 60);
    return b;
}

// One line on stderr, rewritten in place; taken away before anything else is printed.
class ProgressBar {
public:
    ProgressBar(bool on, size_t total) : on_(on), total_(total), start_(Clock::now()) {}
    // At most every kRedrawSeconds unless `now`: the time shown moves on, the terminal is
    // not flooded.
    void draw(size_t done, bool now = true) {
        if (!on_) return;
        const Clock::time_point t = Clock::now();
        if (!now && shown_ && Seconds(t - drawn_) < kRedrawSeconds) return;
        drawn_ = t;
        const double elapsed = Seconds(t - start_);
        std::string text = " " + std::to_string(done) + "/" + std::to_string(total_) + " files, " + MinutesSeconds(elapsed) + " elapsed";
        if (done > 0 && done < total_) text += ", about " + MinutesSeconds(elapsed / double(done) * double(total_ - done)) + " left";
        struct winsize ws {};
        const int columns = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
        const int width = std::clamp(columns - int(text.size()) - 3, 10, 40);
        const int filled = total_ ? int(double(width) * double(done) / double(total_)) : width;
        std::fprintf(stderr, "\r\033[K[%s%s]%s", std::string(size_t(filled), '#').c_str(),
                     std::string(size_t(width - filled), '.').c_str(), text.c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    void clear() {
        if (!shown_) return;
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        shown_ = false;
    }

private:
    bool on_;
    size_t total_;
    Clock::time_point start_, drawn_;
    bool shown_ = false;
};

uint64_t Count(const rapidjson::Value& report, const char* key) {
    const auto it = report.FindMember(key);
    return it != report.MemberEnd() && it->value.IsUint64() ? it->value.GetUint64() : 0;
}

class Batch {
public:
    Batch(const std::vector<PlannedFile>& files, const BatchOptions& options)
        : files_(files), opt_(options), bar_(options.progress && !options.json, files.size()) {}

    int run() {
        const Clock::time_point t0 = Clock::now();
        const size_t jobs = std::max<size_t>(1, std::min<size_t>(opt_.jobs, files_.size()));
        bar_.draw(0);
        while ((!g_stop && next_ < files_.size()) || !workers_.empty()) {
            if (g_stop) stopAll();
            while (!g_stop && busyWorkers() < jobs && next_ < files_.size()) start(next_++);
            wait();
            for (size_t k = 0; k < workers_.size(); ++k) takeAnswer(workers_[k], /*ended=*/false);
            reap();
            enforceTimeLimits();
            bar_.draw(done_, /*now=*/false);
        }
        bar_.clear();
        summary(Seconds(Clock::now() - t0));
        if (g_stop) return 128 + g_stop;
        return failed_ == 0 && done_ == files_.size() ? 0 : 1;
    }

private:
    size_t busyWorkers() const {
        return size_t(std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return w.busy(); }));
    }

    // A new worker, with file `i` as its first.
    void start(size_t i) {
        int channel[2], out[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return startFailed(i);
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(channel[0]), ::close(channel[1]);
            return startFailed(i);
        }
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            signals_.restore();
            // A worker never outlives the run: a parent killed outright takes its workers
            // down, and their handlers remove their temporary files.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            for (const Worker& w : workers_) ::close(w.channel), ::close(w.outputFd);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(out[1], STDERR_FILENO);
            ::close(null), ::close(channel[0]), ::close(out[0]), ::close(out[1]);
            WorkerMain(files_, opt_.request, i, channel[1]);
        }
        const int forkErrno = errno;
        ::close(channel[1]), ::close(out[1]);
        if (pid < 0) {
            ::close(channel[0]), ::close(out[0]);
            errno = forkErrno;
            return startFailed(i);
        }
        ::fcntl(channel[0], F_SETFL, O_NONBLOCK);
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        Worker& w = workers_.emplace_back();
        w.pid = pid;
        w.channel = channel[0];
        w.outputFd = out[0];
        w.file = i;
        w.start = Clock::now();
    }

    void startFailed(size_t i) {
        Outcome o;
        o.error = std::string("no worker could be started: ") + std::strerror(errno);
        finish(i, o);
    }

    // Until a worker writes, ends, or a time limit or the progress bar is due.
    void wait() {
        if (workers_.empty()) return;
        std::vector<pollfd> fds;
        for (const Worker& w : workers_)
            for (int fd : {w.channel, w.outputFd})
                if (fd >= 0) fds.push_back({fd, POLLIN, 0});
        double due = bar_on() ? kRedrawSeconds : -1;
        const auto sooner = [&due](double at) {
            at = std::max(at, 0.0);
            due = due < 0 ? at : std::min(due, at);
        };
        const Clock::time_point now = Clock::now();
        for (const Worker& w : workers_) {
            if (w.terminated) {
                if (!w.killed) sooner(kGraceSeconds - Seconds(now - w.termSent));
            } else if (!w.busy()) {
                sooner(kGraceSeconds - Seconds(now - w.start));
            } else if (opt_.timeoutSeconds > 0) {
                sooner(opt_.timeoutSeconds - Seconds(now - w.start));
            }
        }
        timespec ts{};
        if (due >= 0) {
            ts.tv_sec = time_t(due);
            ts.tv_nsec = long((due - double(ts.tv_sec)) * 1e9) + 1000000;  // past the limit, not just before
            if (ts.tv_nsec >= 1000000000) ts.tv_sec += 1, ts.tv_nsec -= 1000000000;
        }
        const int n = ::ppoll(fds.data(), fds.size(), due >= 0 ? &ts : nullptr, signals_.waiting());
        if (n > 0)
            for (Worker& w : workers_) readFrom(w);
    }

    bool bar_on() const { return opt_.progress && !opt_.json; }

    // Reads what is there; at the end of a pipe, closes it.
    static void readPipe(int& fd, std::string& into, size_t keep) {
        if (fd < 0) return;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                into.append(buf, size_t(n));
                if (keep && into.size() > 2 * keep) into.erase(0, into.size() - keep);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno != EAGAIN) ::close(fd), fd = -1;
            return;
        }
    }
    // The answer first: what the worker printed before it answered is in the output pipe by the
    // time the answer can be read, and is taken with it, before the answer is looked at.
    static void readFrom(Worker& w) {
        readPipe(w.channel, w.answer, 0);
        readPipe(w.outputFd, w.output, kKeptOutput);
    }

    // A worker's answer about its file, when it is complete: the file is finished, and the
    // worker gets the next file or is let go. `ended`: the worker is gone.
    void takeAnswer(Worker& w, bool ended) {
        const size_t end = w.answer.find('\n');
        if (!w.busy() || end == std::string::npos) return;
        const bool goesOn = w.answer[0] == kWorkerGoesOn;
        Outcome o = judgeAnswer(w, std::string_view(w.answer).substr(1, end > 0 ? end - 1 : 0));
        w.answer.erase(0, end + 1);
        const size_t file = w.file;
        w.file = kNoFile;
        w.output.clear();  // what it prints from now on is the next file's
        if (!o.ok) RemoveLeftTemporaries(files_[file].output);
        finish(file, o);
        if (ended || !goesOn || !o.ok || w.terminated || g_stop || next_ >= files_.size()) return letGo(w);
        const size_t i = next_++;
        if (!HandOut(w.channel, i)) {
            // It ended after its answer: the file goes to a new worker (which is added to
            // workers_: `w` is not used after it).
            letGo(w);
            return start(i);
        }
        w.file = i;
        w.start = Clock::now();
        w.timedOut = false;
    }

    // No file comes any more: the worker ends when its channel does.
    static void letGo(Worker& w) {
        if (w.channel >= 0) ::close(w.channel), w.channel = -1;
        w.file = kNoFile;
        w.start = Clock::now();
    }

    void reap() {
        for (size_t k = 0; k < workers_.size();) {
            Worker& w = workers_[k];
            int status = 0;
            const pid_t r = ::waitpid(w.pid, &status, WNOHANG);
            if (r == 0 || (r < 0 && errno == EINTR)) {
                ++k;
                continue;
            }
            // Ended: what it wrote is in the pipes (a process it started may still hold them
            // open; what is there now is all that is taken).
            readFrom(w);
            takeAnswer(w, /*ended=*/true);
            if (w.channel >= 0) ::close(w.channel);
            if (w.outputFd >= 0) ::close(w.outputFd);
            if (w.busy()) {
                Outcome o = judgeEnd(w, r < 0 ? -1 : status);
                RemoveLeftTemporaries(files_[w.file].output);
                finish(w.file, o);
            }
            workers_.erase(workers_.begin() + std::ptrdiff_t(k));
        }
    }

    // A worker's answer is judged by itself, even when its time ran out as it answered: its
    // results are written.
    Outcome judgeAnswer(const Worker& w, std::string_view answer) {
        Outcome o;
        o.seconds = Seconds(Clock::now() - w.start);
        if (o.report.Parse(answer.data(), answer.size()).HasParseError() || !o.report.IsObject()) {
            o.error = "the worker's report could not be read";
        } else if (o.report.HasMember("error")) {
            o.error = o.report["error"].IsString() ? o.report["error"].GetString() : "the worker's report could not be read";
        } else {
            const auto undo = o.report.FindMember("undo");
            if (undo != o.report.MemberEnd() && undo->value.IsString() && std::string_view(undo->value.GetString()) != "ok")
                o.error = std::string("undo check failed: ") + undo->value.GetString();
            o.ok = o.error.empty();
        }
        if (!o.ok) o.report.SetObject();
        return o;
    }

    // A worker that ended while it ran its file, without answering.
    Outcome judgeEnd(const Worker& w, int status) {
        Outcome o;
        o.seconds = Seconds(Clock::now() - w.start);
        o.report.SetObject();
        const std::string said = LastLine(w.output);
        if (w.timedOut) {
            char b[64];
            std::snprintf(b, sizeof b, "timed out after %g s", opt_.timeoutSeconds);
            o.error = b;
            if (w.killed) o.error += " (killed: it did not end on SIGTERM)";
        } else if (w.stopped) {
            o.error = "interrupted";
        } else if (status < 0) {
            o.error = "the worker was lost";
        } else if (WIFSIGNALED(status)) {
            const int sig = WTERMSIG(status);
            o.error = "ended by signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")";
            if (!said.empty()) o.error += ": " + said;
        } else {
            o.error = said.empty() ? "the worker ended with status " + std::to_string(WEXITSTATUS(status)) + " without a report"
                                   : said;
        }
        return o;
    }

    void finish(size_t i, Outcome& o) {
        ++done_;
        if (!o.ok) ++failed_;
        groups_ += Count(o.report, "groupsMade");
        moved_ += Count(o.report, "objectsMoved");
        removed_ += Count(o.report, "objectsRemoved");
        copies_ += Count(o.report, "meshCopies");
        bar_.clear();
        if (opt_.json) printJson(files_[i], o);
        else printText(files_[i], o);
        std::fflush(stdout);
        bar_.draw(done_);
    }

    void printText(const PlannedFile& f, const Outcome& o) {
        if (!o.ok) {
            std::printf("failed  %s: %s (%.3f s)\n", f.input.c_str(), o.error.c_str(), o.seconds);
            return;
        }
        std::string line = "ok      " + f.input;
        if (const auto it = o.report.FindMember("written"); it != o.report.MemberEnd() && it->value.IsArray() && !it->value.Empty())
            line += std::string(" -> ") + it->value[it->value.Size() - 1].GetString();
        const uint64_t groups = Count(o.report, "groupsMade"), moved = Count(o.report, "objectsMoved");
        line += ": " + std::to_string(groups) + (groups == 1 ? " group, " : " groups, ") + std::to_string(moved) +
                (moved == 1 ? " object moved, " : " objects moved, ") + std::to_string(Count(o.report, "objectsRemoved")) + " removed";
        if (const auto it = o.report.FindMember("warnings"); it != o.report.MemberEnd() && it->value.IsArray() && !it->value.Empty())
            line += ", " + std::to_string(it->value.Size()) + (it->value.Size() == 1 ? " warning" : " warnings");
        std::printf("%s (%.3f s)\n", line.c_str(), o.seconds);
    }

    // The worker's report with "ok" and "error" after "file"; a failed file has its time.
    void printJson(const PlannedFile& f, const Outcome& o) {
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        w.StartObject();
        w.Key("file");
        w.String(f.input.c_str(), rapidjson::SizeType(f.input.size()));
        w.Key("ok");
        w.Bool(o.ok);
        w.Key("error");
        if (o.ok) w.Null();
        else w.String(o.error.c_str(), rapidjson::SizeType(o.error.size()));
        for (const auto& m : o.report.GetObject()) {
            const std::string_view key(m.name.GetString(), m.name.GetStringLength());
            if (key == "file" || key == "ok" || key == "error") continue;
            m.name.Accept(w);
            m.value.Accept(w);
        }
        if (!o.ok && !o.report.HasMember("seconds")) {
            w.Key("seconds");
            w.Double(o.seconds);
        }
        w.EndObject();
        std::printf("%s\n", sb.GetString());
    }

    void summary(double seconds) {
        if (opt_.json) {
            rapidjson::StringBuffer sb;
            rapidjson::Writer<rapidjson::StringBuffer> w(sb);
            w.StartObject();
            w.Key("summary");
            w.Bool(true);
            w.Key("files");
            w.Uint64(files_.size());
            w.Key("succeeded");
            w.Uint64(done_ - failed_);
            w.Key("failed");
            w.Uint64(failed_);
            w.Key("notRun");
            w.Uint64(files_.size() - done_);
            w.Key("groupsMade");
            w.Uint64(groups_);
            w.Key("objectsMoved");
            w.Uint64(moved_);
            w.Key("objectsRemoved");
            w.Uint64(removed_);
            w.Key("meshCopies");
            w.Uint64(copies_);
            w.Key("seconds");
            w.Double(seconds);
            w.Key("interrupted");
            w.Bool(g_stop != 0);
            w.EndObject();
            std::printf("%s\n", sb.GetString());
        } else {
            std::printf("%zu %s: %zu ok, %zu failed", files_.size(), files_.size() == 1 ? "file" : "files", done_ - failed_, failed_);
            if (done_ < files_.size()) std::printf(", %zu not run (interrupted)", files_.size() - done_);
            std::printf("; %llu groups made, %llu objects moved, %llu removed; %.3f s\n", (unsigned long long)groups_,
                        (unsigned long long)moved_, (unsigned long long)removed_, seconds);
        }
        std::fflush(stdout);
    }

    void stopAll() {
        for (Worker& w : workers_)
            if (!w.terminated) {
                w.stopped = w.busy();
                terminate(w);
            }
    }

    void terminate(Worker& w) {
        ::kill(w.pid, SIGTERM);
        w.terminated = true;
        w.termSent = Clock::now();
    }

    // A file past its time is stopped; so is a worker let go that does not end.
    void enforceTimeLimits() {
        const Clock::time_point now = Clock::now();
        for (Worker& w : workers_) {
            if (!w.terminated && w.busy() && opt_.timeoutSeconds > 0 && Seconds(now - w.start) >= opt_.timeoutSeconds) {
                w.timedOut = true;
                terminate(w);
            } else if (!w.terminated && !w.busy() && Seconds(now - w.start) >= kGraceSeconds) {
                terminate(w);
            } else if (w.terminated && !w.killed && Seconds(now - w.termSent) >= kGraceSeconds) {
                ::kill(w.pid, SIGKILL);
                w.killed = true;
            }
        }
    }

    const std::vector<PlannedFile>& files_;
    const BatchOptions& opt_;
    ParentSignals signals_;
    ProgressBar bar_;
    std::vector<Worker> workers_;
    size_t next_ = 0;  // the next file to hand out: files go in list order
    size_t done_ = 0, failed_ = 0;
    uint64_t groups_ = 0, moved_ = 0, removed_ = 0, copies_ = 0;
};

}  // namespace

unsigned DefaultJobs() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

int RunBatch(const std::vector<PlannedFile>& files, const BatchOptions& options) {
    g_stop = 0;
    Batch batch(files, options);
    return batch.run();
}

std::string ErrorText(const std::exception& e, const std::string& input) {
    if (dynamic_cast<const GltfError*>(&e)) return e.what();
    const std::string file = input.empty() ? std::string() : input + ": ";
    if (dynamic_cast<const HostError*>(&e)) return file + e.what();
    return file + "error: " + e.what();
}

}  // namespace gltfhost
