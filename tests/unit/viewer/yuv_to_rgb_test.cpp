/*
 * Checks yuv420ToRgb32, which turns limited-range planar 4:2:0 YUV into 32-bit pixels with an
 * opaque top byte, using BT.601 or BT.709 by a flag. One test checks known colours to within 2 per
 * channel. One checks every pixel of a wide frame with padded rows against a double-precision
 * formula to within 3. One checks that odd sizes take each 2×2 block's chroma and write nothing
 * past the width.
 */
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "features/session/yuv_to_rgb.h"

namespace pellory {
namespace {

// One reference colour: the matrix flag, the Y, U and V input, and the expected R, G and B.
struct Colour {
    const char* name;
    bool bt709;
    int y, u, v;
    int r, g, b;
};

// Reference values of the limited-range matrices (the primaries and the
// extremes); a conversion may be off by its rounding, not more.
const Colour kColours[] = {
    {"black", false, 16, 128, 128, 0, 0, 0},
    {"white", false, 235, 128, 128, 255, 255, 255},
    {"below black clamps", false, 0, 128, 128, 0, 0, 0},
    {"above white clamps", false, 255, 128, 128, 255, 255, 255},
    {"601 red", false, 81, 90, 240, 255, 0, 0},
    {"601 green", false, 145, 54, 34, 0, 255, 0},
    {"601 blue", false, 41, 240, 110, 0, 0, 255},
    {"601 grey", false, 126, 128, 128, 128, 128, 128},
    {"709 red", true, 63, 102, 240, 255, 0, 0},
    {"709 green", true, 173, 42, 26, 0, 255, 0},
    {"709 blue", true, 32, 240, 118, 0, 0, 255},
};

TEST(YuvToRgb, ConvertsTheReferenceColoursOfBothMatrices) {
    for (const auto& c : kColours) {
        SCOPED_TRACE(c.name);
        // A 2×2 frame of one luma value, so a single chroma sample covers all four pixels; the
        // output stride of 8 bytes is two pixels.
        const uchar y[4] = {uchar(c.y), uchar(c.y), uchar(c.y), uchar(c.y)};
        const uchar u = uchar(c.u), v = uchar(c.v);
        std::uint32_t out[4] = {};
        yuv420ToRgb32(y, 2, &u, 1, &v, 1, 2, 2, c.bt709, reinterpret_cast<uchar*>(out), 8);
        for (const std::uint32_t px : out) {
            // As a 32-bit value each pixel holds alpha in bits 24–31, red in 16–23, green in 8–15
            // and blue in 0–7.
            EXPECT_EQ(px >> 24, 0xffu);
            EXPECT_LE(std::abs(int((px >> 16) & 0xff) - c.r), 2);
            EXPECT_LE(std::abs(int((px >> 8) & 0xff) - c.g), 2);
            EXPECT_LE(std::abs(int(px & 0xff) - c.b), 2);
        }
    }
}

// A frame wide enough for the vectorised rows and their leftover tail, with
// every pixel a different colour: each one matches the limited-range formula
// of its matrix.
TEST(YuvToRgb, EveryPixelOfAWideFrameMatchesTheFormula) {
    // The width of 247 is not a multiple of 8, so a vectorised row loop leaves a tail. Luma rows
    // are padded by 5 bytes and chroma rows by 3, so any mixing of stride and width lands on the
    // wrong samples.
    const int w = 1920 / 8 + 7, h = 6, yStride = w + 5, cStride = (w + 1) / 2 + 3;
    std::vector<uchar> y(size_t(yStride * h)), u(size_t(cStride * h / 2)), v(u.size());
    unsigned seed = 12345;
    // A fixed-seed linear congruential generator keeps every run's frame the same, and the values
    // stay in the limited ranges.
    const auto next = [&seed](int lo, int hi) {
        seed = seed * 1103515245u + 12345u;
        return uchar(lo + int((seed >> 16) % unsigned(hi - lo + 1)));
    };
    for (auto& b : y) b = next(16, 235);
    for (auto& b : u) b = next(16, 240);
    for (auto& b : v) b = next(16, 240);
    for (const bool bt709 : {false, true}) {
        SCOPED_TRACE(bt709 ? "BT.709" : "BT.601");
        const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114;
        const double kg = 1 - kr - kb;
        std::vector<std::uint32_t> out(size_t(w * h));
        yuv420ToRgb32(y.data(), yStride, u.data(), cStride, v.data(), cStride, w, h, bt709,
                      reinterpret_cast<uchar*>(out.data()), w * 4);
        int worst = 0;
        for (int yy = 0; yy < h; ++yy)
            for (int x = 0; x < w; ++x) {
                // Limited range is expanded here: luma 16…235 maps onto 0…255 (× 255/219), and
                // chroma centred on 128 is scaled by 255/224.
                const double l = (y[size_t(yy * yStride + x)] - 16) * 255.0 / 219.0;
                const double cb = (u[size_t(yy / 2 * cStride + x / 2)] - 128) * 255.0 / 224.0;
                const double cr = (v[size_t(yy / 2 * cStride + x / 2)] - 128) * 255.0 / 224.0;
                // Red and blue add the scaled Cr and Cb to luma; green takes away both, weighted
                // by the matrix's kr, kb and kg.
                const double rgb[3] = {
                    l + 2 * (1 - kr) * cr,
                    l - 2 * (1 - kb) * kb / kg * cb - 2 * (1 - kr) * kr / kg * cr,
                    l + 2 * (1 - kb) * cb};
                const std::uint32_t px = out[size_t(yy * w + x)];
                ASSERT_EQ(px >> 24, 0xffu) << x << "," << yy;
                for (int c = 0; c < 3; ++c) {
                    // The reference is clamped to 0…255 and rounded before the comparison, so
                    // out-of-gamut random colours are judged after clamping.
                    const int expected = int(std::lround(std::clamp(rgb[c], 0.0, 255.0)));
                    const int got = int((px >> (16 - 8 * c)) & 0xff);
                    worst = std::max(worst, std::abs(got - expected));
                }
            }
        EXPECT_LE(worst, 3);
    }
}

// Padded rows and an odd size: every pixel takes the chroma of its 2×2 block,
// the last column and row the last (half-covered) sample, and nothing is
// written past the width.
TEST(YuvToRgb, OddSizesAndPaddedRowsUseTheirBlocksChroma) {
    // A 3×3 frame with strides wider than the rows. The output rows are 5 pixels wide and
    // pre-filled with 0x12345678, so any write beyond column 2 is caught.
    const int w = 3, h = 3, yStride = 8, cStride = 5, outStride = 4 * 5;
    std::vector<uchar> y(size_t(yStride * h), 126);
    // Blocks: (0,0) neutral, (1,0) blue, (0,1) red, (1,1) green.
    std::vector<uchar> u(size_t(cStride * 2), 0), v(size_t(cStride * 2), 0);
    // The (U, V) pairs are the BT.601 reference chroma from the table: neutral, blue, red and
    // green. Luma 126 is its grey.
    const int chroma[2][2][2] = {{{128, 128}, {240, 110}}, {{90, 240}, {54, 34}}};
    for (int by = 0; by < 2; ++by)
        for (int bx = 0; bx < 2; ++bx) {
            u[size_t(by * cStride + bx)] = uchar(chroma[by][bx][0]);
            v[size_t(by * cStride + bx)] = uchar(chroma[by][bx][1]);
        }
    std::vector<std::uint32_t> out(size_t(5 * h), 0x12345678u);
    yuv420ToRgb32(y.data(), yStride, u.data(), cStride, v.data(), cStride, w, h, false,
                  reinterpret_cast<uchar*>(out.data()), outStride);
    const auto at = [&](int x, int yy) { return out[size_t(yy * 5 + x)]; };
    const auto dominant = [](std::uint32_t px) {
        const int r = int((px >> 16) & 0xff), g = int((px >> 8) & 0xff), b = int(px & 0xff);
        // A pixel counts as neutral when all three channels are within 8 of each other.
        if (std::abs(r - g) < 8 && std::abs(g - b) < 8) return 'n';
        return r > g && r > b ? 'r' : g > b ? 'g' : 'b';
    };
    // Column 2 and row 2 lie in the second chroma block, which covers only one of its two columns
    // or rows.
    const char expected[3][3] = {{'n', 'n', 'b'}, {'n', 'n', 'b'}, {'r', 'r', 'g'}};
    for (int yy = 0; yy < h; ++yy)
        for (int x = 0; x < w; ++x)
            EXPECT_EQ(dominant(at(x, yy)), expected[yy][x]) << x << "," << yy;
    // Columns 3 and 4 of each output row must still hold the fill value.
    for (int yy = 0; yy < h; ++yy)
        for (int x = w; x < 5; ++x) EXPECT_EQ(at(x, yy), 0x12345678u) << "past the width";
}

}  // namespace
}  // namespace pellory
