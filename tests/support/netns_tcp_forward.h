#pragma once

#include <QString>

#include <atomic>
#include <memory>
#include <thread>

namespace pellory::test {

// A TCP port inside a network namespace that leads to a loopback port of the
// test's own namespace: processes in a NetnsPair reach the signaling server
// this way while the path between them can be cut on its own.
//
// Listens on 127.0.0.1:`listenPort` inside `netns` (a name under
// /var/run/netns) and joins each accepted connection to 127.0.0.1:`target`
// here. A connection ends when either end closes. setOpen(false) drops the
// joined connections and turns new ones away (a desk whose own network to the
// server is gone); setTarget() sends later connections to another port (a
// server started again elsewhere). Needs root like NetnsPair; ok() is false
// with error() saying why otherwise.
class NetnsTcpForward {
public:
    NetnsTcpForward(const QString& netns, int listenPort, int target);
    ~NetnsTcpForward();
    NetnsTcpForward(const NetnsTcpForward&) = delete;
    NetnsTcpForward& operator=(const NetnsTcpForward&) = delete;

    bool ok() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }

    void setTarget(int port) { target_ = port; }
    void setOpen(bool open);

private:
    void run();
    void wake();

    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<int> target_;
    std::atomic<bool> open_{true};
    std::atomic<bool> dropAll_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    QString error_;
};

}  // namespace pellory::test
