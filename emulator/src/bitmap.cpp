// Bitmaps: TIFF decoding with libtiff and the table entries AllocateBitmap, FreeBitmap and
// LoadBitmapFile.
#include "emu/loader.hpp"

#include "call.hpp"
#include "services.hpp"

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
    return Serve("AllocateBitmap", HostBitmap(nullptr), [&](const Call& call) -> HostBitmap {
        if (call.fails(Service::Bitmap)) return nullptr;
        return HandleOf<HostBitmap>(call.host.add(kBitmap, nullptr, std::make_unique<BitmapData>()));
    });
}

void FreeBitmap(HostBitmap bitmap) noexcept {
    Serve("FreeBitmap", [&](const Call& call) {
        if (bitmap && call.live(bitmap, kBitmap, "bitmap")) call.host.kill(IdOf(bitmap));  // null is ignored
    });
}

int32_t LoadBitmapFile(HostBitmap bitmap, const HostPath* path, int32_t, int32_t) noexcept {
    return Serve("LoadBitmapFile", int32_t(0), [&](const Call& call) -> int32_t {
        auto* data = call.data<BitmapData>(bitmap, kBitmap, "bitmap");
        TextData* file = call.path(path);
        if (!data || !file) return 0;
        // A failed load leaves no image behind, whatever the bitmap held before.
        data->loaded = false;
        data->image = Image{};
        data->file = file->text;
        data->error.clear();
        if (call.fails(Service::BitmapLoad)) {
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
    const Entry* e = host.impl().registry.liveOf(IdOf(bitmap), kBitmap);
    return e ? static_cast<const BitmapData*>(host.impl().registry.payload(*e)) : nullptr;
}

}  // namespace emu
