/*
 * Forwards packets between two TUN descriptors on a single thread, with each direction's loss and
 * departure decisions made by its own DirectionShaper. run() polls both devices, a timerfd, a
 * signalfd and stdin; each turn it advances the stage schedule, reads a batch of packets per
 * device into a per-direction min-heap keyed on departure time and arrival order, and writes out
 * every packet already due. armTimer() keeps the timerfd at the earliest of the next stage end and
 * each heap's front, so poll sleeps until something is due. Packet buffers cycle through a spare
 * pool instead of being reallocated, and commands on stdin or signals change the shape or stop the
 * loop.
 */
#include "emulator.h"

#include "path_text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

namespace pellory::test::path {

namespace {

// Larger than any packet a TUN device with the MTU of 1500 (and no offloads)
// hands over. Buffers are reused and never resized: filling 64 KiB per packet
// cost more than all the rest of the forwarding.
constexpr std::size_t kBufferSize = 2048;
// Packets held per direction at most, whatever the shape says: the memory
// bound when there is no rate (and so no queue).
constexpr std::size_t kMaxWaiting = 50000;
// Reads per device per wake-up, so that one busy direction cannot starve
// the other or the clock.
constexpr int kReadBatch = 64;

// Uses raw write so no stdio buffer holds an answer back; it retries on EINTR and resumes after
// partial writes, and any other failure drops the rest of the line.
void say(const std::string& line) {
    const std::string text = line + '\n';
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Greater-than ordering, so the std heap functions, which build max-heaps, keep the earliest
// departure at the front; equal departures fall back to arrival order, e.g. orders 7 and 9 leaving
// at the same time pop 7 first.
bool later(const auto& left, const auto& right) {
    return left.departure != right.departure ? left.departure > right.departure
                                             : left.order > right.order;
}

// Key order is fixed, matching the counters line the command protocol answers with.
std::string json(const DirectionCounters& c) {
    return "{\"in\":" + std::to_string(c.packetsIn) + ",\"in_bytes\":" + std::to_string(c.bytesIn) +
           ",\"out\":" + std::to_string(c.packetsOut) +
           ",\"out_bytes\":" + std::to_string(c.bytesOut) +
           ",\"lost_random\":" + std::to_string(c.lostRandom) +
           ",\"lost_burst\":" + std::to_string(c.lostBurst) +
           ",\"dropped_queue\":" + std::to_string(c.droppedQueue) + "}";
}

}  // namespace

// The up seed is the down seed XORed with a fixed constant, so the two shapers draw different
// random sequences from one seed while a rerun with the same seed repeats them.
Emulator::Emulator(UniqueFd a, UniqueFd b, std::uint64_t seed)
    : a_(std::move(a)),
      b_(std::move(b)),
      down_{"down", a_.get(), b_.get(), DirectionShaper(seed), {}},
      up_{"up", b_.get(), a_.get(), DirectionShaper(seed ^ 0x9e3779b97f4a7c15ull), {}} {
    // A failure here is not reported at once; run() checks both descriptors and exits with 1.
    timer_ = UniqueFd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&set, signal);
    // Blocked before signalfd is made, so these signals queue for the signalfd instead of running
    // their default action, which would end the process before the final counters are printed.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signals_ = UniqueFd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    // Non-blocking so readCommands can drain stdin until EAGAIN without stalling the loop.
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
}

Emulator::Time Emulator::now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds on the monotonic clock, the same base TFD_TIMER_ABSTIME uses, which lets
    // armTimer hand a Time straight to the timer.
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void Emulator::setStages(std::vector<Stage> stages) {
    stages_ = std::move(stages);
    // An empty list becomes one default Stage so stages_[0] always exists.
    if (stages_.empty()) stages_.push_back(Stage{});
    applyStage(0, now());
}

void Emulator::applyStage(std::size_t index, Time at) {
    stage_ = index;
    down_.shaper.setShape(stages_[index].down);
    up_.shaper.setShape(stages_[index].up);
    stageEnd_.reset();
    // The last stage has no end and holds until replaced.
    if (index + 1 < stages_.size()) stageEnd_ = at + Time(stages_[index].duration);
}

void Emulator::advanceSchedule(Time at) {
    // Stages follow each other on the schedule's own clock, not on when the
    // loop woke up.
    while (stageEnd_ && *stageEnd_ <= at) {
        // The next stage starts at the planned end, not at `at`, so a loop waking 3 ms late does
        // not shift the schedule by 3 ms; if several ends have passed, the while applies each in
        // turn.
        const Time end = *stageEnd_;
        applyStage(stage_ + 1, end);
        std::fprintf(stderr, "stage %zu\n", stage_);
    }
}

// Every pooled buffer is kBufferSize long, since buffers are only ever returned whole and never
// resized.
std::vector<std::uint8_t> Emulator::buffer() {
    if (spare_.empty()) return std::vector<std::uint8_t>(kBufferSize);
    std::vector<std::uint8_t> reused = std::move(spare_.back());
    spare_.pop_back();
    return reused;
}

void Emulator::readPackets(Direction& direction) {
    // Stops at the first read returning 0 or an error, or after kReadBatch packets; each packet
    // gets its own arrival time.
    for (int i = 0; i < kReadBatch; ++i) {
        std::vector<std::uint8_t> data = buffer();
        const ssize_t n = ::read(direction.from, data.data(), data.size());
        if (n <= 0) {
            spare_.push_back(std::move(data));
            return;
        }
        const auto bytes = static_cast<std::size_t>(n);
        const Time arrival = now();
        // This bound is checked before the shaper sees the packet, so refuse() only counts it,
        // while offer() decides loss or departure.
        if (direction.waiting.size() >= kMaxWaiting) {
            direction.shaper.refuse(bytes);
            spare_.push_back(std::move(data));
            continue;
        }
        const auto decision = direction.shaper.offer(arrival, bytes);
        if (decision.verdict != DirectionShaper::Verdict::Pass) {
            spare_.push_back(std::move(data));
            continue;
        }
        // order_ is shared by both directions and only grows, giving later() its tie-break.
        direction.waiting.push_back(Packet{decision.departure, order_++, bytes, std::move(data)});
        std::push_heap(direction.waiting.begin(), direction.waiting.end(),
                       [](const Packet& l, const Packet& r) { return later(l, r); });
    }
}

void Emulator::deliverDue(Direction& direction, Time at) {
    auto& heap = direction.waiting;
    // Pops in (departure, order) order while the front is due; the buffer returns to the pool
    // whether or not the write succeeded.
    while (!heap.empty() && heap.front().departure <= at) {
        std::pop_heap(heap.begin(), heap.end(),
                      [](const Packet& l, const Packet& r) { return later(l, r); });
        Packet packet = std::move(heap.back());
        heap.pop_back();
        // A TUN device takes a packet whole or not at all; one it refuses
        // (device going away) is simply gone, as on a wire.
        if (::write(direction.to, packet.data.data(), packet.size) ==
            static_cast<ssize_t>(packet.size))
            direction.shaper.delivered(packet.size);
        spare_.push_back(std::move(packet.data));
    }
}

std::optional<Emulator::Time> Emulator::nextWakeUp() const {
    // Empty when no stage end and no packet is pending, which armTimer turns into a disarmed
    // timer.
    std::optional<Time> next = stageEnd_;
    for (const Direction* direction : {&down_, &up_}) {
        if (direction->waiting.empty()) continue;
        const Time departure = direction->waiting.front().departure;
        if (!next || departure < *next) next = departure;
    }
    return next;
}

void Emulator::armTimer() {
    const auto next = nextWakeUp();
    // Unchanged deadlines skip the syscall, so a busy loop does not reset the timer every turn.
    if (next == armed_) return;
    armed_ = next;
    itimerspec spec{};
    if (next) {
        // Zero would disarm the timer: a time already past still needs a
        // wake-up.
        const auto ns = std::max<std::int64_t>(next->count(), 1);
        // An absolute time split from nanoseconds, e.g. 5'000'000'123 gives 5 s and 123 ns.
        spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

std::string Emulator::countersJson() const {
    return "{\"down\":" + json(down_.shaper.counters()) + ",\"up\":" + json(up_.shaper.counters()) +
           "}";
}

bool Emulator::handle(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) return true;
    const auto space = line.find(' ');
    const std::string_view verb = line.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    std::string error;
    if (verb == "quit") return false;
    if (verb == "counters") {
        say("counters " + countersJson());
    } else if (verb == "profile") {
        const Profile* profile = findProfile(rest);
        if (!profile) {
            say("error no profile called " + std::string(rest));
        } else {
            setStages({profile->stages.begin(), profile->stages.end()});
            say("ok");
        }
    } else if (verb == "schedule") {
        auto stages = parseStages(rest, &error);
        if (!stages) {
            say("error " + error);
        } else {
            setStages(std::move(*stages));
            say("ok");
        }
    } else if (verb == "down" || verb == "up") {
        const auto shape = parseShape(rest, &error);
        if (!shape) {
            say("error " + error);
        } else {
            // With stageEnd_ cleared advanceSchedule never moves on, though stages_ stays until
            // the next profile or schedule.
            stageEnd_.reset();
            (verb == "down" ? down_ : up_).shaper.setShape(*shape);
            say("ok");
        }
    } else {
        say("error unknown command " + std::string(verb));
    }
    return true;
}

void Emulator::readCommands() {
    char chunk[4096];
    for (;;) {
        // A partial last line stays in input_ for the next call; quit also leaves any later
        // buffered lines unhandled.
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n == 0) {
            // Whoever started the emulator is gone.
            stopping_ = true;
            return;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) stopping_ = true;
            return;
        }
        input_.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = input_.find('\n')) != std::string::npos) {
            const std::string line = input_.substr(0, end);
            input_.erase(0, end + 1);
            if (!handle(line)) {
                stopping_ = true;
                return;
            }
        }
    }
}

int Emulator::run() {
    // Returns 1 if either descriptor is missing or poll fails, otherwise 0 after printing the
    // final counters.
    if (!timer_ || !signals_) {
        std::fprintf(stderr, "timerfd or signalfd unavailable\n");
        return 1;
    }
    // Stages set before run() win; otherwise one default stage applies.
    if (stages_.empty()) setStages({});
    say("ready");
    // Indexes into fds, in the order of the array below.
    enum { kA, kB, kTimer, kSignals, kInput };
    pollfd fds[] = {{a_.get(), POLLIN, 0},
                    {b_.get(), POLLIN, 0},
                    {timer_.get(), POLLIN, 0},
                    {signals_.get(), POLLIN, 0},
                    {STDIN_FILENO, POLLIN, 0}};
    while (!stopping_) {
        armTimer();
        // No timeout: the timerfd is the only clock, so armTimer must run before every poll.
        if (poll(fds, std::size(fds), -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("poll");
            return 1;
        }
        if (fds[kTimer].revents & POLLIN) {
            std::uint64_t expirations;
            (void)!::read(timer_.get(), &expirations, sizeof expirations);
            // The timer fired for what was armed; re-arm even if unchanged.
            armed_.reset();
        }
        if (fds[kSignals].revents & POLLIN) {
            signalfd_siginfo info;
            // Drains every queued signal; SIGUSR1 only prints, and any other blocked signal stops
            // the loop after this turn.
            while (::read(signals_.get(), &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGUSR1)
                    say("counters " + countersJson());
                else
                    stopping_ = true;
            }
        }
        if (fds[kInput].revents & (POLLIN | POLLHUP | POLLERR)) readCommands();
        // POLLHUP alone on a device does not stop the loop; only POLLERR or POLLNVAL does.
        if ((fds[kA].revents | fds[kB].revents) & (POLLERR | POLLNVAL)) {
            std::fprintf(stderr, "a TUN device failed\n");
            stopping_ = true;
        }
        Time at = now();
        // Advanced before reading so new packets are shaped by the stage in force when they
        // arrive.
        advanceSchedule(at);
        if (fds[kA].revents & POLLIN) readPackets(down_);
        if (fds[kB].revents & POLLIN) readPackets(up_);
        // Sampled again because arrivals are stamped after the first sample, so a packet with no
        // delay departs after it; without this it would wait for the timer.
        at = now();
        deliverDue(down_, at);
        deliverDue(up_, at);
    }
    say("counters " + countersJson());
    return 0;
}

}  // namespace pellory::test::path
