// The bytes a document is read from. A file is mapped from the page cache rather than copied
// into memory of the run's own, and while the host holds the scene a large file's pages are let
// go: they count in the run's peak only while they are read, and no fresh memory is zeroed for
// them. A run of 2x10^5 nodes (37 MB) takes 0.62 s and peaks at 138 MB instead of 0.72 s and
// 176 MB read; a whole run of 10^4 nodes (2 MB) 0.069 instead of 0.078 s. A worker that runs
// file after file reads a small file into the heap it reuses: mapped, a folder of 200 files of
// 10^3 to 10^4 nodes took 3 to 5 % longer. Of a .glb only the JSON chunk is read: its binary
// chunk goes from the file to the output by the system (copyTo), and a copy of a .glb with 200 MB
// of geometry takes 0.19 s and peaks at 6 MB instead of 0.46 s and 212 MB.
#include "gltf_text.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#endif

namespace gltftext {

namespace {
constexpr size_t kLetGoFrom = Source::kWorkerReadBelow;  // bytes: below, faulting the pages in again costs more

// The files mapped now, for CutShortFileAt: a slot is claimed, filled, then published by its
// `begin`; it is unpublished before the file is unmapped.
struct MappedSlot {
    std::atomic<bool> claimed{false};
    std::atomic<const char*> begin{nullptr};
    size_t size = 0;
    const char* path = nullptr;
    int fd = -1;
};
MappedSlot g_mapped[64];

MappedSlot* Publish(const char* begin, size_t size, const char* path, int fd) {
    for (MappedSlot& m : g_mapped) {
        bool free = false;
        if (!m.claimed.compare_exchange_strong(free, true)) continue;
        m.size = size;
        m.path = path;
        m.fd = fd;
        m.begin.store(begin, std::memory_order_release);
        return &m;
    }
    return nullptr;
}

// What of a file is read: all of it, but of a .glb only its JSON chunk (the binary chunk after it
// goes to the output without being read, copyTo).
size_t ReadPart(int fd, size_t size) {
    unsigned char head[20];
    if (size < sizeof head || ::pread(fd, head, sizeof head, 0) != ssize_t(sizeof head) || std::memcmp(head, "glTF", 4) != 0) return size;
    const uint64_t json = uint64_t(head[12]) | uint64_t(head[13]) << 8 | uint64_t(head[14]) << 16 | uint64_t(head[15]) << 24;
    return size_t(std::min<uint64_t>(size, sizeof head + json));
}
}  // namespace

struct Source::Impl {
    std::string bytes;                // bytes handed over, or a file that could not be mapped
    const char* mapped = nullptr;     // the file's bytes, mapped
    size_t size = 0;
    int fd = -1;                      // the file, kept open to tell whether it changed in place
    struct stat read {};
    std::string path;
    MappedSlot* slot = nullptr;       // where CutShortFileAt finds the mapping
    mutable size_t letGoneTo = 0;     // letGoUpTo's walk: the bytes before are let go
    ~Impl() {
        if (slot) {
            slot->begin.store(nullptr, std::memory_order_release);
            slot->claimed.store(false, std::memory_order_release);
        }
        if (mapped) ::munmap(const_cast<char*>(mapped), size);
        if (fd >= 0) ::close(fd);
    }
};

Source::Source() : impl_(std::make_unique<Impl>()) {}
Source::Source(Source&&) noexcept = default;
Source& Source::operator=(Source&&) noexcept = default;
Source::~Source() = default;

std::string_view Source::bytes() const {
    if (!impl_) return {};
    return impl_->mapped ? std::string_view(impl_->mapped, impl_->size) : std::string_view(impl_->bytes);
}

Source Source::Own(std::string bytes) {
    Source s;
    s.impl_->bytes = std::move(bytes);
    return s;
}

Source Source::Read(const std::string& path, size_t readBelow) {
    const auto cannot = [&](const std::string& why) { return TextError(path, "", "cannot be read: " + why); };
    Source s;
    Impl& m = *s.impl_;
    m.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m.fd < 0) throw cannot(std::strerror(errno));
    if (::fstat(m.fd, &m.read) != 0) throw cannot(std::strerror(errno));
    if (!S_ISREG(m.read.st_mode)) throw cannot("not a regular file");
    if (uint64_t(m.read.st_size) > std::numeric_limits<uint32_t>::max() - 1) throw TextError(path, "", "file too large (more than 4 GiB)");
    m.size = size_t(m.read.st_size);
    if (m.size == 0) return s;
    m.path = path;
    void* at = m.size < readBelow ? MAP_FAILED : ::mmap(nullptr, m.size, PROT_READ, MAP_PRIVATE, m.fd, 0);
    if (at != MAP_FAILED) {
        m.mapped = static_cast<const char*>(at);
        ::madvise(at, ReadPart(m.fd, m.size), MADV_POPULATE_READ);  // where it cannot, pages fault in as read
        m.slot = Publish(m.mapped, m.size, m.path.c_str(), m.fd);
        if (m.slot) return s;
        // More files held at once than a fault handler can tell apart: read this one.
        ::munmap(at, m.size);
        m.mapped = nullptr;
    }
    // Small for a worker, no room to map it (a 32-bit process and a large file), or see above:
    // read it.
    m.bytes.resize(m.size);
    for (size_t done = 0; done < m.size;) {
        const ssize_t n = ::pread(m.fd, m.bytes.data() + done, m.size - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw cannot(std::strerror(errno));
        if (n == 0) throw cannot("the file changed while it was read");
        done += size_t(n);
    }
    return s;
}

bool Source::copyTo(int outFd, uint64_t offset, uint64_t length, const std::string& outFile) const {
    if (!impl_ || !impl_->mapped) return false;
    off_t from = off_t(offset);
    for (uint64_t left = length; left > 0;) {
        const ssize_t n = ::sendfile(outFd, impl_->fd, &from, size_t(std::min<uint64_t>(left, uint64_t(1) << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && left == length && (errno == EINVAL || errno == ENOSYS)) return false;  // nothing copied: the caller writes
        if (n < 0) throw TextError(outFile, "", std::string("cannot be written: ") + std::strerror(errno));
        if (n == 0) throw TextError(impl_->path, "", "the file changed while it was being read: nothing written");
        left -= uint64_t(n);
    }
    return true;
}

void Source::letGo() const {
    if (!impl_ || !impl_->mapped || impl_->size < kLetGoFrom) return;
    ::madvise(const_cast<char*>(impl_->mapped), impl_->size, MADV_DONTNEED);
    impl_->letGoneTo = 0;
}

void Source::letGoUpTo(const char* p) const {
    constexpr size_t kStep = size_t(4) << 20;  // bytes let go at a time
    if (!impl_ || !impl_->mapped || impl_->size < kLetGoFrom) return;
    if (p < impl_->mapped || p > impl_->mapped + impl_->size) return;
    const size_t upTo = size_t(p - impl_->mapped) & ~(kStep - 1);  // the mapping starts on a page
    if (upTo <= impl_->letGoneTo) return;
    ::madvise(const_cast<char*>(impl_->mapped) + impl_->letGoneTo, upTo - impl_->letGoneTo, MADV_DONTNEED);
    impl_->letGoneTo = upTo;
}

void Source::letGoBetween(const char* from, const char* to) const {
    if (!impl_ || !impl_->mapped || impl_->size < kLetGoFrom) return;
    const char* begin = impl_->mapped;
    if (from < begin || to > begin + impl_->size || from >= to) return;
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    const size_t first = (size_t(from - begin) + page - 1) / page * page;  // the mapping starts on a page
    const size_t end = size_t(to - begin) / page * page;
    if (first < end) ::madvise(const_cast<char*>(begin) + first, end - first, MADV_DONTNEED);
}

const char* Source::CutShortFileAt(const void* address) noexcept {
    const char* a = static_cast<const char*>(address);
    for (const MappedSlot& m : g_mapped) {
        const char* begin = m.begin.load(std::memory_order_acquire);
        if (begin && a >= begin && a < begin + m.size) return m.path;
    }
    // Not where the fault says (an emulator may not give the address): a mapped file that is
    // now shorter than what was mapped of it.
    for (const MappedSlot& m : g_mapped) {
        struct stat now {};
        if (m.begin.load(std::memory_order_acquire) && ::fstat(m.fd, &now) == 0 && uint64_t(now.st_size) < m.size) return m.path;
    }
    return nullptr;
}

bool Source::changed() const {
    if (!impl_ || impl_->fd < 0) return false;
    struct stat now {};
    if (::fstat(impl_->fd, &now) != 0) return true;
    const struct stat& was = impl_->read;
    return now.st_size != was.st_size || now.st_mtim.tv_sec != was.st_mtim.tv_sec || now.st_mtim.tv_nsec != was.st_mtim.tv_nsec;
}

}  // namespace gltftext
