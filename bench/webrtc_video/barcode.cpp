/*
 * Paints and reads the glass-to-glass time code. The painter's constructor only checks that the
 * display opens, then a thread with its own X connection repaints the code every interval. Each
 * paint draws both rows into a pixmap and copies them onto the root window at codeY, and with
 * motion also moves a block every fourth frame. The destructor sets stop_ and joins that thread.
 * readBarcode turns a luma plane back into the painted millisecond value.
 */
#include "barcode.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace pellory::bench {

std::uint32_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The count wraps modulo 2^32, so readers take differences with unsigned subtraction.
    return std::uint32_t(std::uint64_t(ts.tv_sec) * 1000 + std::uint64_t(ts.tv_nsec) / 1'000'000);
}

BarcodePainter::BarcodePainter(const char* display, bool motion, int intervalMs, int codeY)
    : display_(display), motion_(motion), intervalMs_(intervalMs), codeY_(codeY) {
    // The connection is opened and closed only to set ok_; the thread starts only then and opens
    // its own.
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return;
    XCloseDisplay(d);
    ok_ = true;
    thread_ = std::thread([this] { run(); });
}

BarcodePainter::~BarcodePainter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void BarcodePainter::run() {
    // A loaded server sometimes refuses a connection for a moment.
    Display* d = nullptr;
    // Up to 50 tries 100 ms apart, about 5 s, ending early once the painter is destroyed.
    for (int attempt = 0; attempt < 50 && !d && !stop_; ++attempt) {
        d = XOpenDisplay(display_.c_str());
        if (!d) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!d) {
        std::fprintf(stderr, "barcode painter: cannot open display %s\n", display_.c_str());
        return;
    }
    const Window root = DefaultRootWindow(d);
    const int screen = DefaultScreen(d);
    const int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
    GC gc = XCreateGC(d, root, 0, nullptr);
    Pixmap code =
        XCreatePixmap(d, root, kBits * kCell, 2 * kCell, unsigned(DefaultDepth(d, screen)));
    const unsigned long white = WhitePixel(d, screen), black = BlackPixel(d, screen);
    int frame = 0;
    // The moving block stays clear of the code's rows.
    const int blockTop = codeY_ < 300 ? codeY_ + 2 * kCell + 10 : 0;
    const int blockBottom = codeY_ < 300 ? height : codeY_ - 10;
    int bx = 0, by = blockTop, dx = 12, dy = 7;
    while (!stop_) {
        const std::uint32_t value = monotonicMs();
        for (int row = 0; row < 2; ++row) {
            const std::uint32_t bits = row == 0 ? value : ~value;
            for (int i = 0; i < kBits; ++i) {
                XSetForeground(d, gc, (bits >> (31 - i)) & 1u ? white : black);
                XFillRectangle(d, code, gc, i * kCell, row * kCell, kCell, kCell);
            }
        }
        XCopyArea(d, code, root, gc, 0, 0, kBits * kCell, 2 * kCell, 0, codeY_);
        if (motion_ && ++frame % 4 == 0) {
            // A 400×300 block bouncing around with a changing colour.
            XSetForeground(d, gc, 0x202020);
            XFillRectangle(d, root, gc, bx, by, 400, 300);
            bx += dx;
            by += dy;
            // An overshoot reverses the step and moves back twice. With bx 1524 and dx 12, bx
            // becomes 1536, the block's right edge reaches 1936, over 1920, so dx becomes -12 and
            // bx 1512.
            if (bx < 0 || bx + 400 > width) dx = -dx, bx += 2 * dx;
            if (by < blockTop || by + 300 > blockBottom) dy = -dy, by += 2 * dy;
            XSetForeground(d, gc, (unsigned long)(frame * 2654435761u) & 0xffffff);
            XFillRectangle(d, root, gc, bx, by, 400, 300);
        }
        XFlush(d);
        // Sleeping in 4 ms steps lets stop_ end the wait within about 4 ms.
        for (int slept = 0; slept < intervalMs_ && !stop_; slept += 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    XFreePixmap(d, code);
    XFreeGC(d, gc);
    XCloseDisplay(d);
}

std::optional<std::uint32_t> readBarcode(const std::uint8_t* luma, int stride, int width,
                                         int height) {
    if (width < kBits * kCell || height < 2 * kCell) return std::nullopt;
    std::uint32_t rows[2] = {0, 0};
    for (int row = 0; row < 2; ++row) {
        for (int i = 0; i < kBits; ++i) {
            // Only each cell's centre is sampled: bit i is read at x = i*16+8.
            const int x = i * kCell + kCell / 2, y = row * kCell + kCell / 2;
            rows[row] = (rows[row] << 1) | (luma[y * stride + x] > 128 ? 1u : 0u);
        }
    }
    // For value 5, row 1 must read 0xFFFFFFFA, or the read is rejected.
    if (rows[0] != ~rows[1]) return std::nullopt;
    return rows[0];
}

}  // namespace pellory::bench
