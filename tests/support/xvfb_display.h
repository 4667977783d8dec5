#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace pellory::test {

// A private Xvfb server for one test, on a free display number chosen by the
// server itself (-displayfd). Stopped (SIGTERM, then SIGKILL) on destruction.
class XvfbDisplay {
public:
    struct Options {
        int width = 1280;
        int height = 720;
        int depth = 24;
        // Extra arguments, e.g. {"+extension", "RANDR"} or {"-fbdir", dir}.
        std::vector<std::string> extraArgs;
    };

    XvfbDisplay();
    explicit XvfbDisplay(Options options);
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;
    ~XvfbDisplay();

    // False when Xvfb could not be started; error() says why.
    bool ok() const { return number_ >= 0; }
    const std::string& error() const { return error_; }
    // ":N", suitable for DISPLAY or XOpenDisplay.
    std::string name() const { return ":" + std::to_string(number_); }
    int number() const { return number_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int number_ = -1;
    std::string error_;
};

}  // namespace pellory::test
