#pragma once

#include <QString>
#include <QStringList>

class QProcess;

namespace pellory::test {

// Two network namespaces joined by a veth pair, for tests that need two
// processes on a network path the test can cut. Needs root (or CAP_SYS_ADMIN
// and CAP_NET_ADMIN) and the `ip` tool; otherwise ok() is false and error()
// says why, so the test can skip.
//
// Each side gets interface "pel0" with a /24 address (A 10.201.0.1, B
// 10.201.0.2) and loopback up; the constructor returns once both ends are
// operationally up. Nothing else is reachable from inside. The
// namespaces are named after this process ("pel<pid>n<k>a"/"...b") and
// removed by the destructor; namespaces left by a process that died are
// removed by the next NetnsPair.
class NetnsPair {
public:
    enum class Side { A, B };

    NetnsPair();
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    bool ok() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }

    QString name(Side side) const { return side == Side::A ? nameA_ : nameB_; }
    QString address(Side side) const;
    static QString interfaceName() { return QStringLiteral("pel0"); }

    // The command line that runs `program args` inside a side's namespace
    // (the program replaces `ip`, so its pid is the program's).
    QStringList command(Side side, const QString& program, const QStringList& args = {}) const;
    // Starts `program` inside a side's namespace on `process`.
    void start(QProcess& process, Side side, const QString& program,
               const QStringList& args = {}) const;

    // Takes both ends of the link down (the path goes dead, addresses stay)
    // and brings them up again; restore() returns once both ends are
    // operationally up. Return false and set error() on failure.
    bool cut();
    bool restore();

    // Removes namespaces created by processes that no longer exist.
    static void removeStale();

private:
    bool ip(const QStringList& args);
    // Waits until both ends report the operational state UP (10 s at most).
    bool waitUntilUp();

    QString nameA_;
    QString nameB_;
    QString error_;
    bool created_ = false;
};

}  // namespace pellory::test
