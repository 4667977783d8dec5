/*
 * Runs a private PulseAudio daemon for tests. The constructor makes a temporary folder and derives
 * the socket path and "unix:" address from it, and for Reach::thisProcess also points this
 * process's PULSE_SERVER and PULSE_COOKIE at them. start() launches pulseaudio as a ChildProcess
 * and polls until a client stream connects. stop() ends the daemon but keeps the folder, so
 * start() can run again on the same socket. The destructor stops it, undoes the environment and
 * deletes the folder.
 */
#include "private_pulse_server.h"

#include <pulse/simple.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace pellory::test {

PrivatePulseServer::PrivatePulseServer(Reach reach) : reach_(reach) {
    char pattern[] = "/tmp/pellory-pulse-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; on failure folder_ stays empty, and start() then fails
    // with "no temporary folder".
    if (const char* made = mkdtemp(pattern)) folder_ = made;
    socket_ = folder_ + "/native";
    address_ = "unix:" + socket_;
    if (reach_ == Reach::thisProcess) {
        // The final argument 1 overwrites any value already set; the destructor unsets both
        // variables.
        setenv("PULSE_SERVER", address_.c_str(), 1);
        // No cookie is needed (anonymous access on a private socket); keep
        // the client from looking for the user's.
        setenv("PULSE_COOKIE", cookiePath().c_str(), 1);
    }
}

PrivatePulseServer::~PrivatePulseServer() {
    stop();
    if (reach_ == Reach::thisProcess) {
        unsetenv("PULSE_SERVER");
        unsetenv("PULSE_COOKIE");
    }
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

bool PrivatePulseServer::start() {
    if (folder_.empty()) {
        error_ = "no temporary folder";
        return false;
    }
    if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) {
        error_ = "pulseaudio is not installed";
        return false;
    }
    std::error_code ignored;
    // Clears a socket file left by an earlier start, so a restart after stop() can bind the same
    // path.
    std::filesystem::remove(socket_, ignored);
    ChildProcess::Options o;
    o.args = {"pulseaudio",
              "-n",
              "--daemonize=no",
              "--use-pid-file=no",
              "--exit-idle-time=-1",
              "--disallow-exit",
              "--load=module-null-sink sink_name=sink_a",
              "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_};
    // Every state, config and runtime path lives inside folder_, so the user's own daemon settings
    // are never read or changed.
    o.env = {"PULSE_RUNTIME_PATH=" + folder_ + "/runtime", "PULSE_STATE_PATH=" + folder_ + "/state",
             "XDG_CONFIG_HOME=" + folder_ + "/config", "HOME=" + folder_,
             // Off the session bus: a daemon already on it (the test services
             // start one) holds the bus name, and a second one gives up.
             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder_ + "/no-bus"};
    o.logPath = folder_ + "/daemon.log";
    daemon_ = std::make_unique<ChildProcess>(o);
    if (!daemon_->ok()) {
        error_ = daemon_->error();
        return false;
    }
    // Ready once a probe playback stream (16-bit, 48 kHz, stereo) opens on the address; the loop
    // stops early if the daemon has exited.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!daemon_->running()) break;
        pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
        int err = 0;
        if (pa_simple* probe = pa_simple_new(address_.c_str(), "probe", PA_STREAM_PLAYBACK, nullptr,
                                             "probe", &spec, nullptr, nullptr, &err)) {
            pa_simple_free(probe);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "the daemon did not come up; see " + o.logPath;
    return false;
}

void PrivatePulseServer::stop() {
    if (daemon_) daemon_->stop(SIGTERM, 5000);
    // Reset so a later start() builds a fresh ChildProcess.
    daemon_.reset();
}

bool PrivatePulseServer::pactl(const std::string& arguments) {
    // The prefixed variables apply to that single pactl command, not to this process.
    const std::string command = "PULSE_SERVER=" + address_ + " PULSE_COOKIE=" + cookiePath() +
                                " pactl " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::optional<std::string> PrivatePulseServer::pactlOutput(const std::string& arguments) {
    const std::string command = "PULSE_SERVER=" + address_ + " PULSE_COOKIE=" + cookiePath() +
                                " pactl " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    // A nonzero exit status yields none, even when output was read.
    if (pclose(pipe) != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace pellory::test
