// pellory-path-emulator: a network path between two network namespaces,
// with rate, delay, jitter, loss and a drop-tail queue per direction (this
// kernel has no netem). NetPath (net_path.h) starts it; by hand:
//
//   ip netns add a; ip netns add b
//   sleep infinity | pellory-path-emulator --ns-a a --ns-b b --profile cable
//
// creates "pel0" in each namespace (a 10.203.0.1 ↔ b 10.203.0.2) and
// forwards between them until its input ends. See emulator.h for the
// commands it reads.
#include "emulator.h"
#include "path_text.h"
#include "tun_device.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: pellory-path-emulator --ns-a NETNS --ns-b NETNS [--profile NAME] "
                 "[--schedule STAGES] [--seed N]\n");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pellory::test::path;
    std::string nsA, nsB, profileName, schedule;
    std::uint64_t seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--ns-a")
            nsA = value;
        else if (flag == "--ns-b")
            nsB = value;
        else if (flag == "--profile")
            profileName = value;
        else if (flag == "--schedule")
            schedule = value;
        else if (flag == "--seed")
            seed = std::strtoull(value, nullptr, 10);
        else {
            usage();
            return 2;
        }
    }
    if (argc % 2 == 0 || nsA.empty() || nsB.empty()) {
        usage();
        return 2;
    }
    std::vector<Stage> stages;
    std::string error;
    if (!profileName.empty()) {
        const Profile* profile = findProfile(profileName);
        if (!profile) {
            std::fprintf(stderr, "no profile called %s\n", profileName.c_str());
            return 2;
        }
        stages.assign(profile->stages.begin(), profile->stages.end());
    } else if (!schedule.empty()) {
        auto parsed = parseStages(schedule, &error);
        if (!parsed) {
            std::fprintf(stderr, "bad schedule: %s\n", error.c_str());
            return 2;
        }
        stages = std::move(*parsed);
    }

    // The devices must not outlive whoever asked for them.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Wake-ups are asked for to the microsecond; the default 50 µs slack
    // is fine, but no more.
    prctl(PR_SET_TIMERSLACK, 50'000);

    // The emulator stands in for a wire, and a wire does not stall when the
    // machine is busy: a late wake-up would idle the link and cost rate. It
    // sleeps in poll() between packets, so a real-time priority (or, where
    // that is refused, a high nice level) takes little from anyone else.
    sched_param realtime{};
    realtime.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_FIFO, &realtime) != 0) setpriority(PRIO_PROCESS, 0, -10);

    UniqueFd tunA = openTunInNamespace({nsA, "pel0", "10.203.0.1", "10.203.0.2"}, &error);
    if (!tunA) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    UniqueFd tunB = openTunInNamespace({nsB, "pel0", "10.203.0.2", "10.203.0.1"}, &error);
    if (!tunB) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    Emulator emulator(std::move(tunA), std::move(tunB), seed);
    emulator.setStages(std::move(stages));
    return emulator.run();
}
