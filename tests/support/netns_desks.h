#pragma once

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <string>

#include "desk_runner.h"
#include "netns_pair.h"
#include "netns_tcp_forward.h"
#include "signal_server_process.h"
#include "xvfb_display.h"

namespace pellory::test {

// Two desks in two network namespaces joined by a veth pair that can be cut:
// the client in A, the host (capturing a private Xvfb display through the
// real host agent) in B. The real signaling server runs in the caller's
// namespace and each desk reaches it through its own forward, so the path
// between the desks, each desk's way to the server and the server itself
// fail separately. Needs root: ok() is false and error() says why otherwise.
class NetnsDesks {
public:
    static constexpr const char* kHostId = "222222222";
    static constexpr const char* kClientId = "111111111";

    explicit NetnsDesks(XvfbDisplay::Options display = XvfbDisplay::Options{1280, 720, 24, {"-noreset"}}) {
        if (!netns.ok()) {
            error_ = "network namespaces unavailable: " + netns.error().toStdString();
            return;
        }
        if (!dirs.isValid()) {
            error_ = "no temporary folder";
            return;
        }
        dbPath_ = dirs.path().toStdString() + "/signal.db";
        server = startServer();
        if (!server->ok()) {
            error_ = "pellory-signal: " + server->error();
            return;
        }
        // The desks use the server's first port number inside their
        // namespaces, whichever port a restarted server gets here.
        port_ = server->port();
        clientPath = std::make_unique<NetnsTcpForward>(netns.name(NetnsPair::Side::A), port_, port_);
        hostPath = std::make_unique<NetnsTcpForward>(netns.name(NetnsPair::Side::B), port_, port_);
        for (auto* forward : {clientPath.get(), hostPath.get()}) {
            if (!forward->ok()) {
                error_ = "forward: " + forward->error().toStdString();
                return;
            }
        }
        this->display = std::make_unique<XvfbDisplay>(display);
        if (!this->display->ok()) error_ = "Xvfb: " + this->display->error();
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Stops the server; the desks' forwards lead nowhere until restartServer()
    // points them at a new one with the same database.
    void stopServer() { server->stop(); }
    bool restartServer() {
        server = startServer();
        if (!server->ok()) return false;
        clientPath->setTarget(server->port());
        hostPath->setTarget(server->port());
        return true;
    }

    // Starts a desk in its namespace (the host with the host agent on the
    // Xvfb display); does not wait for it to register.
    std::unique_ptr<DeskRunner> startDesk(bool host, const std::string& unattended = {}) {
        const std::string id = host ? kHostId : kClientId;
        const std::string dir = dirs.path().toStdString() + "/" + id;
        QDir().mkpath(QString::fromStdString(dir));
        DeskRunner::Options options;
        options.id = id;
        options.name = host ? "Host Desk" : "Client Desk";
        options.signalUrl = "ws://127.0.0.1:" + std::to_string(port_) + "/ws";
        options.dir = dir;
        options.unattended = unattended;
        options.hostAgent = host;
        options.display = host ? display->name() : std::string();
        for (const QString& part : netns.command(host ? NetnsPair::Side::B : NetnsPair::Side::A, {})) {
            if (!part.isEmpty()) options.wrapper.push_back(part.toStdString());
        }
        return std::make_unique<DeskRunner>(options);
    }

    NetnsPair netns;
    QTemporaryDir dirs;
    std::unique_ptr<SignalServerProcess> server;
    std::unique_ptr<NetnsTcpForward> clientPath;
    std::unique_ptr<NetnsTcpForward> hostPath;
    std::unique_ptr<XvfbDisplay> display;

private:
    std::unique_ptr<SignalServerProcess> startServer() {
        SignalServerProcess::Options options;
        options.dbPath = dbPath_;
        return std::make_unique<SignalServerProcess>(options);
    }

    std::string dbPath_;
    int port_ = 0;
    std::string error_;
};

}  // namespace pellory::test
