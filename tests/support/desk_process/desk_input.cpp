/*
 * Turns stdin command lines into engine and clipboard calls and reports results through the
 * emitter. "mouse-path" parses a display, a period and points, then sends every point at once or
 * lets the timer call sendNextMove once per period. finishPath stops the timer, emits each send
 * time and the failure count, and clears the path.
 */
#include "desk_input.h"

#include <sstream>

#include "services/wire/input_protocol.h"

namespace pellory::test {

namespace {

// Steady-clock milliseconds, the same clock and unit as emitEvent's "mono".
double monotonicMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool DeskInput::command(const std::string& verb, const std::string& rest) {
    const QString text = QString::fromStdString(rest);
    if (verb == "input") {
        emit_({{"ev", "sent"}, {"what", verb}, {"ok", engine_.sendInputMessage(text)}});
    } else if (verb == "events") {
        emit_({{"ev", "sent"}, {"what", verb}, {"ok", engine_.sendReliableInputMessage(text)}});
    } else if (verb == "clipboard-set") {
        // A JSON string, so that any text (line breaks too) fits on one line.
        const auto value = nlohmann::json::parse(rest, nullptr, false);
        // The non-throwing parse yields a discarded value on bad input, so invalid JSON or a
        // non-string leaves the clipboard unchanged and emits nothing.
        if (value.is_string()) clipboard_.setText(QString::fromStdString(value.get<std::string>()));
    } else if (verb == "clipboard-sync") {
        emit_({{"ev", "sent"},
               {"what", verb},
               {"ok", engine_.syncLocalClipboardToRemote() == ClipboardSync::sent}});
    } else if (verb == "clipboard-get") {
        emit_({{"ev", "clipboard"}, {"text", clipboard_.text().toStdString()}});
    } else if (verb == "monitor") {
        engine_.switchRemoteMonitor(std::stoi(rest));
    } else if (verb == "mouse-path") {
        std::istringstream in(rest);
        int everyMs = 0;
        in >> pathDisplay_ >> everyMs;
        path_.clear();
        std::string point;
        while (in >> point) {
            const auto comma = point.find(',');
            // Tokens without a comma are skipped: "0 10 0.1,0.2 bad 0.3,0.4" gives display 0, a 10
            // ms period and two points.
            if (comma == std::string::npos) continue;
            path_.emplace_back(std::stod(point.substr(0, comma)),
                               std::stod(point.substr(comma + 1)));
        }
        // A new path drops the previous path's send times and failures.
        pathNext_ = 0;
        pathSentAt_.clear();
        pathFailed_ = 0;
        if (path_.empty()) {
            finishPath();
        } else if (everyMs <= 0) {
            while (pathNext_ < path_.size()) sendNextMove();
        } else {
            pathTimer_.start(everyMs);
        }
    } else {
        return false;
    }
    return true;
}

void DeskInput::sendNextMove() {
    if (pathNext_ >= path_.size()) return finishPath();
    const auto [x, y] = path_[pathNext_++];
    const auto message =
        QString::fromStdString(InputProtocol::encodeMouseMove(pathDisplay_, moveSequence_++, x, y));
    pathSentAt_.push_back(monotonicMs());
    if (!engine_.sendInputMessage(message)) ++pathFailed_;
    // Finishing on the last point stops the timer before it fires again.
    if (pathNext_ >= path_.size()) finishPath();
}

void DeskInput::finishPath() {
    pathTimer_.stop();
    emit_({{"ev", "mouse-path"}, {"sent", pathSentAt_}, {"failed", pathFailed_}});
    path_.clear();
    pathNext_ = 0;
}

}  // namespace pellory::test
