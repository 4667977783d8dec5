#include "features/session/yuv_to_rgb.h"

#include <array>
#include <cstdint>

#include <libyuv/convert_argb.h>

namespace pellory {

namespace {

// Fixed-point (×256) contributions of each Y, U and V value of BT.709,
// computed once: the inner loop is table look-ups, additions and a clamp.
struct Bt709Tables {
    Bt709Tables() {
        // Limited range: Y 16..235, chroma 16..240 around 128.
        const double kr = 0.2126, kb = 0.0722;
        const double kg = 1.0 - kr - kb;
        const double ys = 255.0 / 219.0, cs = 255.0 / 224.0;
        for (int i = 0; i < 256; ++i) {
            const double c = (i - 128) * cs;
            y[i] = int((i - 16) * ys * 256 + 128);  // +0.5 in fixed point: rounds
            vr[i] = int(2 * (1 - kr) * c * 256);
            ub[i] = int(2 * (1 - kb) * c * 256);
            ug[i] = int(2 * (1 - kb) * kb / kg * c * 256);
            vg[i] = int(2 * (1 - kr) * kr / kg * c * 256);
        }
    }
    std::array<int, 256> y{}, vr{}, ub{}, ug{}, vg{};
};

inline std::uint32_t clamp8(int fixed) {
    const int v = fixed >> 8;
    return std::uint32_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

inline std::uint32_t pixel(int y, int r, int g, int b) {
    return 0xff000000u | clamp8(y + r) << 16 | clamp8(y - g) << 8 | clamp8(y + b);
}

// libyuv's BT.709 rows are not exact enough (see below).
void bt709ToRgb32(const uchar* yPlane, int yStride, const uchar* uPlane, int uStride,
                  const uchar* vPlane, int vStride, int width, int height, uchar* out,
                  int outStride) {
    static const Bt709Tables t;
    // Two rows at a time: each chroma sample's three contributions are looked
    // up once for the four pixels of its block.
    for (int row = 0; row < height; row += 2) {
        const bool pair = row + 1 < height;
        const uchar* y0 = yPlane + row * yStride;
        const uchar* y1 = pair ? y0 + yStride : y0;
        const uchar* us = uPlane + (row / 2) * uStride;
        const uchar* vs = vPlane + (row / 2) * vStride;
        auto* d0 = reinterpret_cast<std::uint32_t*>(out + row * outStride);
        auto* d1 = pair ? reinterpret_cast<std::uint32_t*>(out + (row + 1) * outStride) : d0;
        for (int x = 0; x < width; x += 2) {
            const int u = us[x / 2], v = vs[x / 2];
            const int r = t.vr[v], g = t.ug[u] + t.vg[v], b = t.ub[u];
            d0[x] = pixel(t.y[y0[x]], r, g, b);
            d1[x] = pixel(t.y[y1[x]], r, g, b);
            if (x + 1 < width) {
                d0[x + 1] = pixel(t.y[y0[x + 1]], r, g, b);
                d1[x + 1] = pixel(t.y[y1[x + 1]], r, g, b);
            }
        }
    }
}

}  // namespace

void yuv420ToRgb32(const uchar* yPlane, int yStride, const uchar* uPlane, int uStride,
                   const uchar* vPlane, int vStride, int width, int height, bool bt709, uchar* out,
                   int outStride) {
    // libyuv's BT.709 path squeezes the blue coefficient into its 8-bit
    // multipliers and comes out 11-12 levels short on saturated blues and
    // greens; its BT.601 path is within rounding. The session's frames
    // carry no BT.709 mark, so they take the fast path.
    if (bt709) {
        bt709ToRgb32(yPlane, yStride, uPlane, uStride, vPlane, vStride, width, height, out,
                     outStride);
        return;
    }
    // libyuv's "ARGB" is B, G, R, A in memory: 0xAARRGGBB words on a
    // little-endian machine, which is QImage::Format_RGB32 with an opaque
    // alpha. Its vectorised rows (AVX2 where the processor has it) take
    // a fraction of the table-driven loop's time at 1080p.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "libyuv's ARGB is QImage's RGB32 only here");
    libyuv::I420ToARGB(yPlane, yStride, uPlane, uStride, vPlane, vStride, out, outStride, width,
                       height);
}

}  // namespace pellory
