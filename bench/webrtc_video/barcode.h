#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

// The glass-to-glass time code: two rows of 32 cells of 16×16 px in the
// top-left corner, row 0 the CLOCK_MONOTONIC time in ms modulo 2^32 (bit 31
// first), row 1 its complement.
namespace pellory::bench {

constexpr int kCell = 16;
constexpr int kBits = 32;

std::uint32_t monotonicMs();

// Paints the code every `intervalMs` (4 ms: a constantly changing screen)
// from its own thread and X connection, drawing off-screen and copying in one
// XCopyArea so no capture sees half a code. With `motion`, a block also moves
// across the screen (a changing desktop). `codeY` moves the code down from
// the top edge (a viewer's window may draw its own bar over the top).
class BarcodePainter {
public:
    BarcodePainter(const char* display, bool motion, int intervalMs = 4, int codeY = 0);
    ~BarcodePainter();
    bool ok() const { return ok_; }

private:
    void run();
    std::string display_;
    bool motion_;
    int intervalMs_;
    int codeY_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads the code from a luma plane; nullopt when the check row disagrees.
std::optional<std::uint32_t> readBarcode(const std::uint8_t* luma, int stride, int width,
                                         int height);

}  // namespace pellory::bench
