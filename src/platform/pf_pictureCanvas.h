// A raster canvas for pictures: direct pixel access, text, lines, and PNG
// output. Built on cairo; nothing above this layer sees cairo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// fontconfig keeps what it loads on first use for the life of the process
// and never frees it: what the leak checker is told under the address
// sanitizer, so a run's standard error stays as without it. The leak
// checker asks the executable (__lsan_default_suppressions and
// __lsan_default_options): the canvas answers for a program linked with
// the layers, src/cli/ for the tool on the shared library.
inline constexpr const char* kPfLeakSuppressions = "leak:libfontconfig.so\n";
inline constexpr const char* kPfLeakOptions = "print_suppressions=0";

struct pf_Canvas;
struct pf_CanvasDeleter {
    void operator()(pf_Canvas* canvas) const;
};
using pf_CanvasPtr = std::unique_ptr<pf_Canvas, pf_CanvasDeleter>;

// Colours are 0xRRGGBB.

// Whether the drawing library can be opened (it is opened on first use).
bool pf_canvasAvailable();
// The drawing library's file name, for messages.
inline constexpr const char* kCairoLibrary = "libcairo.so.2";

// A width x height canvas filled with background; null when it cannot be made.
pf_CanvasPtr pf_canvasCreate(int width, int height, uint32_t background);

// The canvas's pixels, 0x00RRGGBB each, row y starting at y * *stride.
// Write them between pf_canvasPixels and pf_canvasPixelsDone, with no text
// or line drawn in between.
uint32_t* pf_canvasPixels(pf_Canvas* canvas, size_t* stride);
void pf_canvasPixelsDone(pf_Canvas* canvas);

struct pf_TextStyle {
    double size = 12.0;  // pixels
    bool bold = false;
    double align = 0.0;  // 0: x is the left end, 0.5: the middle, 1: the right end
    uint32_t colour = 0x000000;
};
// Draws one line of text in the sans-serif face with its baseline at y.
void pf_canvasText(pf_Canvas* canvas, double x, double y, const char* text,
                   const pf_TextStyle& style);
// Advance width in pixels of text in that style.
double pf_canvasTextWidth(pf_Canvas* canvas, const char* text, const pf_TextStyle& style);
// Text drawn inside the rectangle only (for a line that may be too long).
void pf_canvasClip(pf_Canvas* canvas, double x, double y, double width, double height);
void pf_canvasUnclip(pf_Canvas* canvas);

// A straight line of the given width; pixel-exact for horizontal and vertical
// lines of odd width whose end points sit on pixel centres (x + 0.5).
void pf_canvasLine(pf_Canvas* canvas, double x0, double y0, double x1, double y1, double width,
                   uint32_t colour);

// Encodes the canvas as PNG and writes it to path as every new file is
// written (pf_temporary.h): through a temporary beside the file path leads
// to, renamed over it when complete (an existing file keeps its
// permissions). 0, or the reason of the failure (an errno value or
// kFileNotRegular, pf_files.h), which leaves no temporary behind; nor does a
// terminating signal meanwhile.
[[nodiscard]] int pf_canvasWritePng(pf_Canvas* canvas, const char* path);
