// The picture canvas on cairo: an RGB24 image surface and its toy text API.
#include "pf_pictureCanvas.h"

#include <cairo.h>
#include <dlfcn.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "pf_temporary.h"

namespace {

// cairo is opened on first use, not linked: most runs draw nothing, and
// loading the library with the font and X libraries it pulls in would
// lengthen every process's start (bench/NOTES.md). The functions used, each without its cairo_
// prefix:
#define PF_CAIRO_FUNCTIONS(X)      \
    X(clip)                        \
    X(create)                      \
    X(destroy)                     \
    X(image_surface_create)        \
    X(image_surface_get_data)      \
    X(image_surface_get_stride)    \
    X(line_to)                     \
    X(move_to)                     \
    X(paint)                       \
    X(rectangle)                   \
    X(restore)                     \
    X(save)                        \
    X(select_font_face)            \
    X(set_font_size)               \
    X(set_line_cap)                \
    X(set_line_width)              \
    X(set_source_rgb)              \
    X(show_text)                   \
    X(status)                      \
    X(stroke)                      \
    X(surface_destroy)             \
    X(surface_flush)               \
    X(surface_mark_dirty)          \
    X(surface_status)              \
    X(surface_write_to_png_stream) \
    X(text_extents)                \
    X(translate)

// The member types come from cairo.h through decltype, which is not evaluated, so naming
// cairo_clip here makes no link-time reference to it. Each pointer is null until openCairo fills
// it.
struct CairoLibrary {
#define PF_CAIRO_MEMBER(name) decltype(&::cairo_##name) name = nullptr;
    PF_CAIRO_FUNCTIONS(PF_CAIRO_MEMBER)
#undef PF_CAIRO_MEMBER
};

// The library's functions, or null when it or one of them is missing.
const CairoLibrary* openCairo() {
    // A local static is initialised once even when several threads arrive together, and a failure
    // is kept too: after one null, later calls return null without trying again.
    static const CairoLibrary* const opened = []() -> const CairoLibrary* {
        // RTLD_NOW resolves the library's functions here, so one that cannot be resolved fails
        // this open instead of a later drawing call. The handle is not closed, since the pointers
        // taken from it are used for the rest of the run.
        void* handle = ::dlopen(kCairoLibrary, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return nullptr;
        static CairoLibrary library;
        bool complete = true;
// The name is pasted into both the type and the looked-up string: clip loads "cairo_clip". One
// missing function turns complete false for good, so a partly filled table is not handed out.
#define PF_CAIRO_LOAD(name)                                                                      \
    library.name = reinterpret_cast<decltype(&::cairo_##name)>(::dlsym(handle, "cairo_" #name)); \
    complete = complete && library.name != nullptr;
        PF_CAIRO_FUNCTIONS(PF_CAIRO_LOAD)
#undef PF_CAIRO_LOAD
        return complete ? &library : nullptr;
    }();
    return opened;
}

// Only reached through a canvas, which exists only where the library opened.
const CairoLibrary& cairo() {
    return *openCairo();
}

}  // namespace

// The leak checker's defaults wherever text is drawn (pf_pictureCanvas.h).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PF_CANVAS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(PF_CANVAS_ASAN)
extern "C" const char* __lsan_default_suppressions() {
    return kPfLeakSuppressions;
}
extern "C" const char* __lsan_default_options() {
    return kPfLeakOptions;
}
#endif

struct pf_Canvas {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
};

// Also runs on a canvas pf_canvasCreate gave up on halfway, hence the null tests. The context
// holds its own reference to the surface, so each of the two is released separately.
void pf_CanvasDeleter::operator()(pf_Canvas* canvas) const {
    if (canvas->cr != nullptr)
        cairo().destroy(canvas->cr);
    if (canvas->surface != nullptr)
        cairo().surface_destroy(canvas->surface);
    delete canvas;
}

namespace {

void setColour(cairo_t* cr, uint32_t colour) {
    // Each channel is scaled from 0..255 to 0..1: 0xff8000 gives red 1.0, green 128 / 255 = 0.502
    // and blue 0.
    cairo().set_source_rgb(cr, ((colour >> 16) & 0xff) / 255.0, ((colour >> 8) & 0xff) / 255.0,
                           (colour & 0xff) / 255.0);
}

void setFont(cairo_t* cr, const pf_TextStyle& style) {
    cairo().select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                             style.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo().set_font_size(cr, style.size);
}

// cairo hands over the PNG in pieces, each appended to the vector behind closure. An exception
// must not pass through cairo's C frames, so a failed allocation becomes a status, which ends the
// encoding.
cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
    auto* bytes = static_cast<std::vector<unsigned char>*>(closure);
    try {
        bytes->insert(bytes->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        return CAIRO_STATUS_NO_MEMORY;
    }
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

bool pf_canvasAvailable() {
    return openCairo() != nullptr;
}

pf_CanvasPtr pf_canvasCreate(int width, int height, uint32_t background) {
    // This has to come first: cairo() dereferences the table without a test.
    if (!pf_canvasAvailable())
        return nullptr;
    pf_CanvasPtr canvas(new (std::nothrow) pf_Canvas);
    if (!canvas)
        return nullptr;
    canvas->surface = cairo().image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    // cairo reports failure through an error object, not a null pointer, so the status is what
    // tells. On an early return the smart pointer releases whatever was made.
    if (cairo().surface_status(canvas->surface) != CAIRO_STATUS_SUCCESS)
        return nullptr;
    canvas->cr = cairo().create(canvas->surface);
    if (cairo().status(canvas->cr) != CAIRO_STATUS_SUCCESS)
        return nullptr;
    setColour(canvas->cr, background);
    cairo().paint(canvas->cr);
    return canvas;
}

uint32_t* pf_canvasPixels(pf_Canvas* canvas, size_t* stride) {
    // Drawing cairo still holds back must reach the memory before the caller touches it. The
    // stride is then turned from bytes into pixels of four bytes: 400 becomes 100.
    cairo().surface_flush(canvas->surface);
    *stride = static_cast<size_t>(cairo().image_surface_get_stride(canvas->surface)) / 4;
    return reinterpret_cast<uint32_t*>(cairo().image_surface_get_data(canvas->surface));
}

void pf_canvasPixelsDone(pf_Canvas* canvas) {
    // Tells cairo that the pixels changed behind its back, so that later drawing does not rely on
    // anything it kept from before.
    cairo().surface_mark_dirty(canvas->surface);
}

void pf_canvasText(pf_Canvas* canvas, double x, double y, const char* text,
                   const pf_TextStyle& style) {
    cairo_t* cr = canvas->cr;
    setFont(cr, style);
    cairo_text_extents_t extents;
    cairo().text_extents(cr, text, &extents);
    cairo().save(cr);
    cairo().translate(cr, x, y);
    // With align 0.5 and an advance of 80 the text starts at -40 from the translated origin, so it
    // is centred on x. The restore below undoes the translation and the colour, but not the font,
    // which was set before the save.
    cairo().move_to(cr, -style.align * extents.x_advance, 0.0);
    setColour(cr, style.colour);
    cairo().show_text(cr, text);
    cairo().restore(cr);
}

double pf_canvasTextWidth(pf_Canvas* canvas, const char* text, const pf_TextStyle& style) {
    setFont(canvas->cr, style);
    cairo_text_extents_t extents;
    cairo().text_extents(canvas->cr, text, &extents);
    return extents.x_advance;
}

void pf_canvasClip(pf_Canvas* canvas, double x, double y, double width, double height) {
    // The saved state is what pf_canvasUnclip returns to, so the calls must pair up. A clip can
    // only shrink the current one, so nested calls leave the intersection.
    cairo().save(canvas->cr);
    cairo().rectangle(canvas->cr, x, y, width, height);
    cairo().clip(canvas->cr);
}

void pf_canvasUnclip(pf_Canvas* canvas) {
    cairo().restore(canvas->cr);
}

void pf_canvasLine(pf_Canvas* canvas, double x0, double y0, double x1, double y1, double width,
                   uint32_t colour) {
    cairo_t* cr = canvas->cr;
    setColour(cr, colour);
    cairo().set_line_width(cr, width);
    // Butt caps end the line at its end points. A horizontal line of width 1 at y = 20.5 covers 20
    // to 21, exactly one pixel row.
    cairo().set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo().move_to(cr, x0, y0);
    cairo().line_to(cr, x1, y1);
    cairo().stroke(cr);
}

int pf_canvasWritePng(pf_Canvas* canvas, const char* path) {
    cairo().surface_flush(canvas->surface);
    std::vector<unsigned char> bytes;
    // The whole picture is encoded in memory before any file is touched, so a failure here leaves
    // path as it was. A cairo status is not an errno value, so every encoding failure is returned
    // as ENOMEM.
    if (cairo().surface_write_to_png_stream(canvas->surface, appendBytes, &bytes) !=
        CAIRO_STATUS_SUCCESS)
        return ENOMEM;
    const pf_Bytes png{bytes.data(), bytes.size()};
    return pf_writeWholeFile(path, &png, 1);
}
