// Bitmaps: TIFF decoding with libtiff and the table entries AllocateBitmap, FreeBitmap and
// LoadBitmapFile.
#include "emu/loader.hpp"
#include "host_impl.hpp"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace emu {
namespace {

// Images above this many pixels are refused: the host only loads icons and the like, and the
// RGBA buffer of a forged header must not exhaust memory (or overflow in 32 bits).
constexpr uint64_t kMaxPixels = uint64_t(1) << 24;

// libtiff's messages of the call in progress on this thread; null when no call collects them.
thread_local std::string* tiffMessages = nullptr;

void Collect(const char* module, const char* fmt, va_list ap, const char* kind) {
    if (!tiffMessages) return;
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (!tiffMessages->empty()) *tiffMessages += "; ";
    *tiffMessages += kind;
    if (module && *module) {
        *tiffMessages += module;
        *tiffMessages += ": ";
    }
    *tiffMessages += buf;
}

int HandleError(TIFF*, void*, const char* module, const char* fmt, va_list ap) {
    Collect(module, fmt, ap, "");
    return 1;  // handled: libtiff's default handler (stderr) is not called
}
int HandleWarning(TIFF*, void*, const char* module, const char* fmt, va_list ap) {
    Collect(module, fmt, ap, "warning: ");
    return 1;
}
// Messages libtiff sends without a file handle go through its process-wide handlers.
void GlobalError(const char* module, const char* fmt, va_list ap) { Collect(module, fmt, ap, ""); }
void GlobalWarning(const char* module, const char* fmt, va_list ap) {
    Collect(module, fmt, ap, "warning: ");
}

struct CollectScope {
    explicit CollectScope(std::string* into) : previous(tiffMessages) { tiffMessages = into; }
    ~CollectScope() { tiffMessages = previous; }
    std::string* previous;
};

}  // namespace

bool ReadTiffImage(const std::string& file, Image* out, std::string* error) {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(GlobalError);
        TIFFSetWarningHandler(GlobalWarning);
    });
    std::string messages;
    CollectScope scope(&messages);
    const auto fail = [&](const std::string& what) {
        if (error) *error = file + ": " + what + (messages.empty() ? "" : " (" + messages + ")");
        return false;
    };

    // Only plain files: opening a pipe or a device could block or never end.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        return fail(std::filesystem::exists(file, ec) ? "not a regular file" : "no such file");
    }
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return fail("out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(options, HandleError, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, HandleWarning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(kMaxPixels * 4));
    TIFF* tif = TIFFOpenExt(file.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (!tif) return fail("not a readable TIFF file");

    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    if (w == 0 || h == 0) {
        TIFFClose(tif);
        return fail("image has no pixels");
    }
    if (uint64_t(w) * h > kMaxPixels) {
        TIFFClose(tif);
        return fail("image too large (" + std::to_string(w) + " x " + std::to_string(h) + ")");
    }
    Image img;
    img.width = w;
    img.height = h;
    try {
        img.pixels.assign(size_t(w) * h, 0);
    } catch (...) {
        TIFFClose(tif);  // the file is not kept open by a failed load
        throw;
    }
    const int ok = TIFFReadRGBAImageOriented(tif, w, h, img.pixels.data(), ORIENTATION_TOPLEFT,
                                               /*stopOnError=*/1);
    TIFFClose(tif);
    if (!ok) return fail("image data cannot be decoded");
    if (out) *out = std::move(img);
    return true;
}

// ---- The table entries ----------------------------------------------------------------------

namespace {

struct BitmapData : Payload, BitmapState {};

HostBitmap AllocateBitmap() noexcept {
    static constexpr const char* op = "AllocateBitmap";
    return Guard<HostBitmap>(op, nullptr, [&]() -> HostBitmap {
        Host::Impl* I = CurrentImpl(op);
        if (!I || I->shouldFail(Service::Bitmap)) return nullptr;
        return HandleOf<HostBitmap>(I->add(kBitmap, std::make_unique<BitmapData>()));
    });
}

void FreeBitmap(HostBitmap bitmap) noexcept {
    static constexpr const char* op = "FreeBitmap";
    GuardVoid(op, [&] {
        if (!bitmap) return;  // null is ignored
        Host::Impl* I = CurrentImpl(op);
        if (!I) return;
        const uint32_t id = IdOf(bitmap);
        if (I->live(id, kBitmap, op, "bitmap")) I->kill(id);
    });
}

int32_t LoadBitmapFile(HostBitmap bitmap, const HostPath* path, int32_t, int32_t) noexcept {
    static constexpr const char* op = "LoadBitmapFile";
    return Guard<int32_t>(op, 0, [&]() -> int32_t {
        Host::Impl* I = CurrentImpl(op);
        if (!I) return 0;
        auto* data = I->livePtr<BitmapData>(bitmap, kBitmap, op, "bitmap");
        TextData* file = I->pathData(path, kAnyPath, op, "path");
        if (!data || !file) return 0;
        // A failed load leaves no image behind, whatever the bitmap held before.
        data->loaded = false;
        data->image = Image{};
        data->file = file->text;
        data->error.clear();
        if (I->shouldFail(Service::BitmapLoad)) {
            data->error = file->text + ": not loaded (fault injection)";
            return 0;
        }
        if (file->text.empty()) {
            data->error = "LoadBitmapFile: empty path";
            return 0;
        }
        if (!ReadTiffImage(file->text, &data->image, &data->error)) return 0;
        data->loaded = true;
        return 1;
    });
}

}  // namespace

void InstallBitmapServices(HostTable& t) {
    t.AllocateBitmap = AllocateBitmap;
    t.FreeBitmap = FreeBitmap;
    t.LoadBitmapFile = LoadBitmapFile;
}

const BitmapState* FindBitmap(Host& host, HostBitmap bitmap) {
    Entry* e = host.impl().entry(IdOf(bitmap));
    if (!e || !e->alive || e->kind != kBitmap) return nullptr;
    return static_cast<const BitmapData*>(static_cast<Payload*>(e->ptr));
}

}  // namespace emu
