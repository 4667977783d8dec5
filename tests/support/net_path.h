#pragma once

#include "path_profiles.h"
#include "path_shaper.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QProcess;

namespace pellory::test {

// Two network namespaces joined by the user-space path emulator
// (pellory-path-emulator), which shapes each direction by a profile of
// path_profiles.h: rate, delay, jitter, loss, bursty loss, a drop-tail
// queue. For tests and benchmarks that need a slow, far or lossy path.
// Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN), /dev/net/tun and the `ip`
// tool; otherwise ok() is false and error() says why, so the test can skip.
//
// Side A is the host, side B the viewer; "down" is A→B. Each side has a
// TUN device "pel0", point-to-point (A 10.203.0.1, B 10.203.0.2, MTU 1500),
// and loopback up; nothing else is reachable. The namespaces are named
// after this process ("pth<pid>n<k>a"/"...b") and removed by the
// destructor, after the emulator (and with it both devices) has stopped;
// namespaces left by a process that died are removed by the next NetPath.
class NetPath {
public:
    enum class Side { A, B };
    enum class Direction { Down, Up };  // A→B, B→A
    struct Counters {
        path::DirectionCounters down;
        path::DirectionCounters up;
    };

    explicit NetPath(const path::Profile& profile = path::kLan);
    ~NetPath();
    NetPath(const NetPath&) = delete;
    NetPath& operator=(const NetPath&) = delete;

    // Whether the path came up. error() says why not, or why the last
    // command below failed (a refused command leaves the path as it was).
    bool ok() const { return ready_; }
    const QString& error() const { return error_; }

    QString name(Side side) const { return side == Side::A ? nameA_ : nameB_; }
    static QString address(Side side);
    static QString interfaceName() { return QStringLiteral("pel0"); }

    // The command line that runs `program args` inside a side's namespace
    // (the program replaces `ip`, so its pid is the program's).
    QStringList command(Side side, const QString& program, const QStringList& args = {}) const;
    // Starts `program` inside a side's namespace on `process`.
    void start(QProcess& process, Side side, const QString& program,
               const QStringList& args = {}) const;

    // Replaces the profile; its first stage applies from now and a schedule
    // runs from now. Returns once the emulator has taken it (false and
    // error() on failure).
    bool setProfile(const path::Profile& profile);
    // Replaces one direction's shape and ends any schedule.
    bool setShape(Direction direction, const path::Shape& shape);
    // What the emulator has seen so far; nullopt (and error()) when it does
    // not answer.
    std::optional<Counters> counters();

private:
    // Writes one command line and waits for the emulator's answer line.
    std::optional<QString> ask(const QString& line, const QString& answerPrefix);
    bool stopEmulator();

    QString nameA_;
    QString nameB_;
    QString error_;
    bool created_ = false;
    bool ready_ = false;
    std::unique_ptr<QProcess> emulator_;
};

}  // namespace pellory::test
