// Helpers shared by the picture tests: the documented frequency axis written
// out again, and PNG files decoded into pixels.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pl_picture.h"

namespace testutil {

// The bottom of the frequency axis: max(40 Hz, rate / N), at most rate / 4.
inline double pictureAxisLow(double rate, size_t N) {
    return std::min(std::max(40.0, rate / static_cast<double>(N)), rate / 4.0);
}
// Pixels from the bottom of a band of P rows.
inline double pictureHeightOf(double f, double rate, size_t N, int P) {
    if (f <= 0.0)
        return -INFINITY;
    return P * std::log(f / pictureAxisLow(rate, N)) /
           std::log(rate / 2.0 / pictureAxisLow(rate, N));
}
// Pixel row (0 = top of the band) holding frequency f.
inline int pictureRowOf(double f, double rate, size_t N, int P) {
    return P - 1 - static_cast<int>(std::floor(pictureHeightOf(f, rate, N, P)));
}

// A decoded PNG's pixels as 0xRRGGBB (no pixels when it does not decode).
struct Decoded {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};
inline Decoded decodePng(const std::string& path) {
    Decoded d;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        d.width = cairo_image_surface_get_width(s);
        d.height = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        for (int y = 0; y < d.height; ++y)
            for (int x = 0; x < d.width; ++x)
                d.pixels.push_back(
                    reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride)[x] &
                    0xffffff);
    }
    cairo_surface_destroy(s);
    return d;
}

// The rows y0 <= y < y1 of column x whose colour is the lightest entry of the
// colour map among them; pixels of other colours (gaps, lines) are skipped.
inline std::vector<int> lightestRows(const Decoded& d, int x, int y0, int y1) {
    static const std::map<uint32_t, int> level = [] {
        std::map<uint32_t, int> m;
        for (int i = 0; i < 256; ++i)
            m.emplace(pl_pictureColourMap()[i], i);
        return m;
    }();
    int best = -1;
    std::vector<int> rows;
    for (int y = y0; y < y1; ++y) {
        const auto it = level.find(d.at(x, y));
        if (it == level.end())
            continue;
        if (it->second > best) {
            best = it->second;
            rows.clear();
        }
        if (it->second == best)
            rows.push_back(y);
    }
    return rows;
}

// For each of `strips` equal strips of the shapes panel: the candidate row
// on which its lightest pixels (down the strip's middle column) lie, every
// one of them within `tolerance` rows of it; -1 when there is none such.
inline std::vector<int> stripPeaks(const Decoded& d, const pl_PictureRect& shapes, int strips,
                                   const std::vector<int>& candidates, int tolerance = 2) {
    std::vector<int> found;
    for (int j = 0; j < strips; ++j) {
        const int x = shapes.x + (2 * j + 1) * shapes.width / (2 * strips);
        const std::vector<int> rows = lightestRows(d, x, shapes.y, shapes.y + shapes.height);
        int peak = -1;
        for (int c : candidates) {
            const bool on = std::find(rows.begin(), rows.end(), c) != rows.end();
            const bool near = std::all_of(rows.begin(), rows.end(),
                                          [&](int y) { return std::abs(y - c) <= tolerance; });
            if (on && near)
                peak = c;
        }
        found.push_back(peak);
    }
    return found;
}

}  // namespace testutil
