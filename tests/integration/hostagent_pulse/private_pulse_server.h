#pragma once

#include <memory>
#include <optional>
#include <string>

#include "child_process.h"

namespace pellory::test {

// A PulseAudio daemon of the test's own, with a null sink "sink_a", on a
// socket in a temporary folder. By default PULSE_SERVER points the test
// process (and the clients it runs) at it while it exists; a test that runs
// several (one per desk) hands each address to its own clients instead.
class PrivatePulseServer {
public:
    enum class Reach { thisProcess, ownClientsOnly };

    explicit PrivatePulseServer(Reach reach = Reach::thisProcess);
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
    // The server address for PULSE_SERVER or a client's `server` argument.
    const std::string& address() const { return address_; }
    // For PULSE_COOKIE: a cookie-less client, as the daemon allows anonymous
    // access on its private socket.
    std::string cookiePath() const { return folder_ + "/cookie"; }

private:
    std::string folder_;
    std::string socket_;
    std::string address_;
    Reach reach_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string error_;
};

}  // namespace pellory::test
