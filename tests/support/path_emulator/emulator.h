#pragma once

#include "path_profiles.h"
#include "path_shaper.h"
#include "unique_fd.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellory::test::path {

// Forwards IP packets between two TUN devices, each direction shaped by its
// own DirectionShaper: A→B is "down", B→A "up". One thread, one poll loop;
// packets wait in memory until their departure time, which a timerfd on the
// monotonic clock wakes the loop for.
//
// Commands, one per line on stdin (answers on stdout):
//   profile <name>       a profile of the table, from its first stage   → ok
//   schedule <stages>    stages in path_text.h's form                   → ok
//   down <shape> / up <shape>   replace one direction, end any schedule → ok
//   counters             → counters {"down":{...},"up":{...}}
//   quit                 (or end of input, SIGTERM, SIGINT)
// A command that cannot be carried out answers "error <why>". The counters
// are printed once more on the way out; SIGUSR1 prints them too.
class Emulator {
public:
    Emulator(UniqueFd a, UniqueFd b, std::uint64_t seed);

    void setStages(std::vector<Stage> stages);
    // Runs until told to stop; returns the exit code.
    int run();

private:
    using Time = DirectionShaper::Time;
    struct Packet {
        Time departure;
        std::uint64_t order;
        std::size_t size;
        std::vector<std::uint8_t> data;  // a whole buffer; the packet is its first `size` bytes
    };
    struct Direction {
        const char* name;
        int from;
        int to;
        DirectionShaper shaper;
        std::vector<Packet> waiting;  // a min-heap on (departure, order)
    };

    static Time now();
    void readPackets(Direction& direction);
    void deliverDue(Direction& direction, Time now);
    void advanceSchedule(Time now);
    void applyStage(std::size_t index, Time now);
    std::optional<Time> nextWakeUp() const;
    void armTimer();
    void readCommands();
    // False when the command asks the emulator to stop.
    bool handle(std::string_view line);
    std::string countersJson() const;
    std::vector<std::uint8_t> buffer();

    UniqueFd a_;
    UniqueFd b_;
    UniqueFd timer_;
    UniqueFd signals_;
    Direction down_;
    Direction up_;
    std::vector<Stage> stages_;
    std::size_t stage_ = 0;
    std::optional<Time> stageEnd_;
    std::optional<Time> armed_;
    std::uint64_t order_ = 0;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::string input_;
    bool stopping_ = false;
};

}  // namespace pellory::test::path
