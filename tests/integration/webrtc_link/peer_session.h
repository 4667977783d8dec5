#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "netns_pair.h"

namespace pellory::test {

using Json = nlohmann::ordered_json;

inline double monotonicMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One link_peer process: commands as JSON lines in, events as JSON lines out.
// Every event carries "at", the child's CLOCK_MONOTONIC time in ms, which is
// comparable with monotonicMs() here.
class PeerProcess {
public:
    PeerProcess(std::string name, const QString& program, const QStringList& args,
                const NetnsPair* netns, NetnsPair::Side side,
                const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
        : name_(std::move(name)) {
        process_.setProcessEnvironment(env);
        process_.setReadChannel(QProcess::StandardOutput);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readEvents(); });
        QObject::connect(&process_, &QProcess::readyReadStandardError,
                         [this] { stderr_ += process_.readAllStandardError(); });
        if (netns) {
            netns->start(process_, side, program, args);
        } else {
            process_.start(program, args);
        }
    }
    ~PeerProcess() {
        if (process_.state() != QProcess::NotRunning) {
            ::kill(pid(), SIGCONT);
            process_.kill();
            process_.waitForFinished(3000);
        }
    }

    void send(const Json& command) {
        process_.write(QByteArray::fromStdString(command.dump() + "\n"));
    }
    pid_t pid() const { return static_cast<pid_t>(process_.processId()); }
    QProcess& process() { return process_; }
    const std::string& name() const { return name_; }
    const QByteArray& standardError() const { return stderr_; }

    std::function<void(const Json&)> onEvent;
    std::vector<Json> events;
    // Latest states and when (child's clock) each value was first reported.
    std::string ice = "new";
    std::string pc = "new";
    std::vector<std::pair<double, std::string>> pcHistory;
    long long frames = 0;
    std::map<std::string, std::string> channelStates;

    // The first "pc" state equal to `state` reported at or after `since`.
    std::optional<double> reached(const std::string& state, double since) const {
        for (const auto& [at, s] : pcHistory) {
            if (at >= since && s == state) return at;
        }
        return std::nullopt;
    }
    std::optional<Json> last(const std::string& ev, size_t from = 0) const {
        for (size_t i = events.size(); i > from; --i) {
            if (events[i - 1].value("ev", "") == ev) return events[i - 1];
        }
        return std::nullopt;
    }
    int openChannels() const {
        int n = 0;
        for (const auto& [l, s] : channelStates) n += s == "open";
        return n;
    }

private:
    void readEvents() {
        while (process_.canReadLine()) {
            const QByteArray line = process_.readLine();
            Json event = Json::parse(line.toStdString(), nullptr, false);
            if (!event.is_object()) continue;
            const std::string ev = event.value("ev", "");
            if (ev == "state") {
                ice = event.value("ice", "");
                const std::string next = event.value("pc", "");
                if (next != pc) pcHistory.emplace_back(event.value("at", 0.0), next);
                pc = next;
            } else if (ev == "frames") {
                frames = event.value("n", 0LL);
            } else if (ev == "channel") {
                channelStates[event.value("label", "")] = event.value("state", "");
            }
            events.push_back(event);
            if (onEvent) onEvent(event);
        }
    }

    std::string name_;
    QProcess process_;
    QByteArray stderr_;
};

// A client and a host link_peer, signaled through this process (the way the
// signaling server relays descriptions and candidates). With a NetnsPair the
// client runs in namespace A and the host in B; otherwise both on loopback.
class PeerSession {
public:
    struct Options {
        bool plain = false;  // webrtcbin without the link layer
        bool video = true;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        QStringList extraArgs = {};  // for both peers
    };

    PeerSession(const QString& program, const NetnsPair* netns, Options options)
        : plain_(options.plain) {
        QStringList common;
        if (options.plain) common << "--plain";
        if (!options.video) common << "--no-video";
        common << options.extraArgs;
        client = std::make_unique<PeerProcess>("client", program,
                                               QStringList{"--role", "client"} + common, netns,
                                               NetnsPair::Side::A, options.env);
        host =
            std::make_unique<PeerProcess>("host", program, QStringList{"--role", "host"} + common,
                                          netns, NetnsPair::Side::B, options.env);
        relay(*client, *host);
        relay(*host, *client);
    }

    static bool waitFor(const std::function<bool()>& done, int ms) {
        return QTest::qWaitFor(done, ms);
    }

    // Offer/answer and candidates until both report "connected", the
    // client's four channels and the host's four channels are open and (with
    // the link layer) each side heard the other's hello, so that from then on
    // each notices the other's silence.
    bool connect(int ms = 20000) {
        if (!waitFor([&] { return client->last("ready") && host->last("ready"); }, 10000))
            return false;
        client->send({{"cmd", "start"}});
        return waitFor(
            [&] {
                return client->pc == "connected" && host->pc == "connected" &&
                       client->openChannels() == 4 && host->openChannels() == 4 &&
                       (plain_ || (client->last("link") && host->last("link")));
            },
            ms);
    }

    // Asks for a report and returns it.
    std::optional<Json> report(PeerProcess& peer, int ms = 5000) {
        const size_t from = peer.events.size();
        peer.send({{"cmd", "report"}});
        if (!waitFor([&] { return peer.last("report", from).has_value(); }, ms))
            return std::nullopt;
        return peer.last("report", from);
    }

    // A control-channel round trip from the client; its time in ms.
    std::optional<double> ping(int ms = 5000) {
        const size_t from = client->events.size();
        client->send({{"cmd", "ping"}});
        if (!waitFor([&] { return client->last("pong", from).has_value(); }, ms))
            return std::nullopt;
        return client->last("pong", from)->value("rtt", -1.0);
    }

    // What both processes said, for a failure message.
    std::string dump() const {
        std::string out;
        for (const PeerProcess* p : {client.get(), host.get()}) {
            out += "--- " + p->name() + " events:\n";
            for (const auto& e : p->events) {
                std::string line = e.dump();
                if (line.size() > 300) line = line.substr(0, 300) + "...";
                out += line + "\n";
            }
            out += "--- " + p->name() + " stderr:\n" +
                   p->standardError().right(4000).toStdString() + "\n";
        }
        return out;
    }

    std::unique_ptr<PeerProcess> client;
    std::unique_ptr<PeerProcess> host;

private:
    bool plain_ = false;

    static void relay(PeerProcess& from, PeerProcess& to) {
        from.onEvent = [&to](const Json& event) {
            const std::string ev = event.value("ev", "");
            if (ev == "sdp") {
                to.send({{"cmd", "sdp"},
                         {"type", event.value("type", "")},
                         {"sdp", event.value("sdp", "")}});
            } else if (ev == "candidate") {
                to.send({{"cmd", "candidate"},
                         {"candidate", event.value("candidate", "")},
                         {"mid", event.value("mid", "")},
                         {"mline", event.value("mline", 0)}});
            }
        };
    }
};

}  // namespace pellory::test
