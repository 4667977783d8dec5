#pragma once

#include <memory>
#include <optional>
#include <string>

#include "child_process.h"

namespace pellory::test {

// A PulseAudio daemon of the test's own, with a null sink "sink_a", on a
// socket in a temporary folder. PULSE_SERVER points the test process (and
// the clients it runs) at it while it exists.
class PrivatePulseServer {
public:
    PrivatePulseServer();
    ~PrivatePulseServer();

    // Starts the daemon (again, after stop, on the same socket); false when
    // it did not answer within a generous deadline or there is none.
    bool start();
    void stop();
    // Runs pactl against this server; true when it succeeded.
    bool pactl(const std::string& arguments);
    // Runs pactl and returns what it printed (trimmed); none on failure.
    std::optional<std::string> pactlOutput(const std::string& arguments);
    const std::string& error() const { return error_; }

private:
    std::string folder_;
    std::string socket_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string error_;
};

}  // namespace pellory::test
