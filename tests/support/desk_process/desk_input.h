#pragma once

#include <QTimer>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/session/webrtc_session_manager.h"

namespace pellory::test {

// The desk's input and clipboard commands: what a viewer does through the
// engine, driven from stdin.
//
//   input TEXT        sendInputMessage (the lossy "pel-input")
//   events TEXT       sendReliableInputMessage ("pel-events")
//   clipboard-set JSON-STRING   puts the text on this desk's clipboard
//   clipboard-sync    syncLocalClipboardToRemote
//   clipboard-get     reports this desk's clipboard text
//   monitor N         switchRemoteMonitor
//   mouse-path D MS X,Y X,Y ...  one "mm" (display D, rising "q") per point
//                     through sendInputMessage, one every MS milliseconds
//                     (0: all at once)
//
// Events: "sent" (what, ok) for input, events and clipboard-sync; "clipboard"
// (text); "mouse-path" (sent: CLOCK_MONOTONIC ms of each hand-over, failed).
class DeskInput {
public:
    using Emit = std::function<void(nlohmann::ordered_json)>;

    DeskInput(WebRtcSessionManager& engine, TextClipboard& clipboard, Emit emitter)
        : engine_(engine), clipboard_(clipboard), emit_(std::move(emitter)) {
        pathTimer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&pathTimer_, &QTimer::timeout, [this] { sendNextMove(); });
    }

    // True when `verb` was one of these commands.
    bool command(const std::string& verb, const std::string& rest);

private:
    void sendNextMove();
    void finishPath();

    WebRtcSessionManager& engine_;
    TextClipboard& clipboard_;
    Emit emit_;
    QTimer pathTimer_;
    int pathDisplay_ = 0;
    std::vector<std::pair<double, double>> path_;
    std::size_t pathNext_ = 0;
    std::vector<double> pathSentAt_;
    int pathFailed_ = 0;
    // Rises over the desk's life, so a new session starts above the last.
    std::int64_t moveSequence_ = 0;
};

}  // namespace pellory::test
