// Load client for pellory-signal (see bench/README.md).
//
// Starts the server pinned to CPU 0 (or uses --server-pid/--port of one
// already running), pins itself to CPU 1, opens and registers many
// connections (at most 256 opening at a time), measures the server's VmRSS
// per idle registered connection, then drives relay round trips between
// pairs of those connections at fixed rates and reports p50/p90/p99/p99.9
// and lost messages per rate. Only loopback addresses are used.
//
// With --nodes 2 --redis it then does the same again against two nodes
// sharing a redis-server it starts (every pair split across the nodes), and
// reports memory per idle desk per node and Redis' own CPU and memory.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

// Run settings; main fills in what the defaults leave open: connections 0 becomes the descriptor
// limit minus 200, and pairs is cut to connections / 2 so every pair has two connections.
struct Options {
    int connections = 0;  // 0: as many as the descriptor limit allows
    int pairs = 1000;
    std::vector<int> rates = {1000, 5000, 10000};
    int phaseSeconds = 10;
    int port = 0;
    pid_t serverPid = 0;
    int serverCpu = 0;
    int clientCpu = 1;
    bool realtime = false;
    int abuseRate = 5000;  // rate of the relay phase run under abuse; 0 skips it
    // Number of hostile connections started when the abuse phase begins; connection i gets mode i
    // % modeCount, so 20 gives five of each of the four modes.
    int abusers = 20;      // SCHED_FIFO for both processes: less noise on a busy machine
    std::string serverBinary = PELLORY_SIGNAL_BINARY;
    int nodes = 1;
    bool redis = false;
};

// One server process under load: its pid and where it listens.
struct Server {
    pid_t pid = 0;
    int port = 0;
};

// pid 0 pins the calling process, which is how spawn's child and main pin themselves; the result
// of sched_setaffinity is not checked.
void pinTo(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(pid, sizeof set, &set);
}

// SCHED_FIFO at priority 10 for the given process (0 is this one); returns false when the kernel
// refuses, and main then only prints a warning.
bool makeRealtime(pid_t pid) {
    sched_param param{};
    param.sched_priority = 10;
    return sched_setscheduler(pid, SCHED_FIFO, &param) == 0;
}

// Lifts the soft RLIMIT_NOFILE to the hard limit and returns that hard value; main sizes the
// connection count from it.
long raiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

// Reads back the soft limit actually in force, for the scenario's header line.
long currentDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

// Scans /proc/<pid>/status for the "VmRSS:" line; strtol skips the spaces after the tag and stops
// at " kB", so the value is in KiB. Returns -1 when the file or line is absent, e.g. when the
// process has exited.
long vmRssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// utime + stime in clock ticks.
long cpuTicks(pid_t pid) {
    // The command name in field 2 can hold spaces and parentheses, so parsing starts after the
    // last ')' rather than splitting the whole line.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // close + 2 skips ") " and lands on field 3 (state); skipping 11 fields (3 to 13) leaves utime
    // and stime, fields 14 and 15.
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

int freePort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Starts args[0] (a path or a name in PATH) pinned to `cpu`, its stderr and
// stdout in `log`.
pid_t spawn(int cpu, const std::string& log, std::vector<std::string> args) {
    // argv points into `args`, which the child inherits across fork, so the pointers stay valid up
    // to execvp.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // In the child: pin itself, send stderr to the log (truncating it) and append stdout to
        // the same file.
        pinTo(0, cpu);
        std::freopen(log.c_str(), "w", stderr);
        std::freopen(log.c_str(), "a", stdout);
        execvp(argv[0], argv.data());
        // Reached only if execvp failed; _exit skips the parent's atexit handlers and stdio
        // flushing, and the parent still gets a pid whose process ends at once.
        _exit(127);
    }
    // Parent side; fork failure gives -1 here.
    return pid;
}

// Up to 100 connect attempts 100 ms apart, so about 10 s before it gives up and returns false.
bool waitForPort(int port) {
    for (int i = 0; i < 100; ++i) {
        asio::io_context io;
        tcp::socket socket(io);
        error_code ec;
        socket.connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
            ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// `sorted` must already be sorted; the index is floor(p * n) clamped to n - 1, e.g. n = 1000: p
// 0.5 gives index 500 and p 0.999 gives 999, the maximum. Empty gives 0.
double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()));
    return sorted[i];
}

// Nine-digit IDs: connection 0 is "100000000", connection 42 is "100000042".
std::string deviceIdFor(int i) { return std::to_string(100000000 + i); }

// A 64-hex secret that differs per connection and per run of the database.
std::string secretFor(int i) {
    char buf[65];
    // Two 32-digit zero-padded hex fields give 64 characters plus the terminator in buf[65]; i *
    // 2654435761u wraps modulo 2^32 in unsigned arithmetic. The result depends only on i, so the
    // same i gets the same secret each run.
    std::snprintf(buf, sizeof buf, "%032x%032x", i * 2654435761u, i + 17u);
    return buf;
}

// Conn keeps a Load& and calls its members, whose definition follows.
class Load;

// One registered device: start connects, handshakes and registers, read loops forever, and onText
// either reports registration to Load or handles relay traffic. Every async handler holds
// shared_from_this, which keeps the object alive while an operation is pending.
class Conn : public std::enable_shared_from_this<Conn> {
public:
    Conn(asio::io_context& io, Load& load, int index) : ws_(io), load_(load), index_(index) {}
    void start(const tcp::endpoint& endpoint);
    void send(std::string text);
    int index() const { return index_; }
    // Index of the other connection of the pair, set by runScenario; connections beyond 2 * pairs
    // keep -1 and only sit registered and idle.
    int partner = -1;
    // The even member of each pair sends the timed messages and receives the echoes; the odd one
    // bounces them.
    bool initiator = false;

private:
    void read();
    void writeNext();
    void onText(std::string_view text);

    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    // Outgoing messages wait here so that only one async_write is in flight at a time; the front
    // stays queued until its write completes because the buffer refers to it.
    std::deque<std::string> queue_;
    bool writing_ = false;
    // False until the server's first reply; read errors before then count as a failed opening.
    bool registered_ = false;
    Load& load_;
    int index_;
};

// State shared by every connection and the phase driver. All handlers run on the one thread that
// drives the io_context, so the counters need no locking.
class Load {
public:
    Load(asio::io_context& io, Options options) : io_(io), options_(std::move(options)) {}

    asio::io_context& io_;
    Options options_;
    std::vector<std::shared_ptr<Conn>> conns;
    std::vector<tcp::endpoint> endpoints;  // connection i goes to endpoints[i % size]
    // Connections between start and their registration outcome; openMore keeps this at most 256.
    int opening = 0;
    int nextToOpen = 0;
    int registered = 0;
    int failed = 0;
    Clock::time_point phaseStart;
    // -1 during the ramp; from the first relay phase on, onText counts non-relay messages against
    // the current phase.
    int phase = -1;
    std::vector<std::vector<double>> rtts;  // per phase, ms
    std::vector<long> received;             // per phase
    std::vector<long> unexpected;           // per phase

    // Called once to begin the ramp and again from every completion, so a finished opening is
    // replaced by the next one; with 10000 connections the first 256 start together and the rest
    // follow one per completion.
    void openMore() {
        while (opening < 256 && nextToOpen < static_cast<int>(conns.size())) {
            ++opening;
            conns[nextToOpen]->start(endpoints[nextToOpen % endpoints.size()]);
            ++nextToOpen;
        }
    }
    void onRegistered() {
        --opening;
        ++registered;
        openMore();
    }
    void onFailed() {
        --opening;
        ++failed;
        openMore();
    }
    // The candidate carries the scheduled send time, not the actual one, so any lateness of the
    // sender counts in the round trip as in an open-loop test; a missing colon or a phase outside
    // rtts is ignored.
    void onEcho(std::string_view candidate) {
        // "<phase>:<scheduled send time, ns since phase start>"
        const auto colon = candidate.find(':');
        if (colon == std::string_view::npos) return;
        const int p = std::atoi(std::string(candidate.substr(0, colon)).c_str());
        const long long sentNs = std::atoll(std::string(candidate.substr(colon + 1)).c_str());
        if (p < 0 || p >= static_cast<int>(rtts.size())) return;
        const long long nowNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - phaseStarts[p])
                .count();
        rtts[p].push_back(static_cast<double>(nowNs - sentNs) / 1e6);
        ++received[p];
    }
    // One start time per phase, so an echo that arrives after the next phase has begun is still
    // measured against its own phase's start.
    std::vector<Clock::time_point> phaseStarts;

    // Abuse phase: hostile connections next to the legitimate load.
    bool abuseActive = false;
    long abuseFrames = 0;
    long abuseConnections = 0;
    // Filled in by runScenario; Abuser calls it to get a replacement after a short delay.
    std::function<void(int mode)> spawnAbuser;
};

// A hostile client: oversized frames, deep nesting, ping floods or
// registration brute force against a legitimate ID. Whenever the server drops
// it, a new one takes its place while the abuse phase lasts.
class Abuser : public std::enable_shared_from_this<Abuser> {
public:
    // modeCount follows the four modes so that i % modeCount spreads abusers over them.
    enum Mode { oversized = 0, deep, flood, bruteForce, modeCount };
    Abuser(asio::io_context& io, Load& load, int mode) : ws_(io), load_(load), mode_(mode) {}

    // Each attempt counts as an opened connection, reconnects included; abusers always target the
    // first endpoint.
    void start() {
        ++load_.abuseConnections;
        ws_.next_layer().async_connect(
            load_.endpoints.front(), [self = shared_from_this()](error_code ec) {
                if (ec) return self->replace();
                self->ws_.async_handshake("127.0.0.1", "/ws", [self](error_code ec2) {
                    if (ec2) return self->replace();
                    self->read();
                    self->writeNext();
                });
            });
    }

private:
    // oversized is a 71680-byte text; deep is 30000 '[' characters; bruteForce registers
    // connection 0's ID with a different 64-hex secret each time, counter_ * 7919 zero-padded.
    std::string nextMessage() {
        switch (mode_) {
            case oversized:
                return std::string(70 * 1024, 'x');
            case deep:
                return std::string(30'000, '[');
            case flood:
                return "{\"type\":\"ping\"}";
            default: {
                char secret[65];
                std::snprintf(secret, sizeof secret, "%064lx", ++counter_ * 7919);
                return std::string("{\"type\":\"register\",\"deviceId\":\"") + deviceIdFor(0) +
                       "\",\"secret\":\"" + secret + "\"}";
            }
        }
    }
    // message_ is a member so the buffer outlives the asynchronous write; oversized sends one
    // message and then waits for the server's drop, the other modes write again as soon as each
    // write completes.
    void writeNext() {
        if (!load_.abuseActive) {
            error_code ignored;
            ws_.next_layer().close(ignored);
            return;
        }
        message_ = nextMessage();
        ws_.async_write(asio::buffer(message_),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                            if (ec) return;  // the read side notices the drop
                            ++self->load_.abuseFrames;
                            if (self->mode_ != oversized) self->writeNext();
                        });
    }
    // Replies are thrown away; only a read error matters, since it means the server dropped the
    // connection.
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->replace();
            self->buffer_.consume(self->buffer_.size());
            self->read();
        });
    }
    // Both the read side and the connect steps can fail for the same connection; replaced_ makes
    // sure it is replaced only once.
    void replace() {
        if (replaced_) return;
        replaced_ = true;
        error_code ignored;
        ws_.next_layer().close(ignored);
        if (load_.abuseActive) load_.spawnAbuser(mode_);
    }

    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    std::string message_;
    Load& load_;
    int mode_;
    long counter_ = 0;
    bool replaced_ = false;
};

void Conn::start(const tcp::endpoint& endpoint) {
    ws_.next_layer().async_connect(endpoint, [self = shared_from_this()](error_code ec) {
        if (ec) return self->load_.onFailed();
        // Nagle's algorithm is turned off so the small relay messages are not held back and added
        // to the measured round trips.
        self->ws_.next_layer().set_option(tcp::no_delay(true));
        self->ws_.async_handshake("127.0.0.1", "/ws", [self](error_code ec2) {
            if (ec2) return self->load_.onFailed();
            const int i = self->index_;
            self->send("{\"type\":\"register\",\"deviceId\":\"" + deviceIdFor(i) +
                       "\",\"name\":\"load " + std::to_string(i) +
                       "\",\"platform\":\"windows\",\"unattendedEnabled\":false,\"secret\":\"" +
                       secretFor(i) + "\"}");
            // Reading starts after the registration is queued; the first reply decides between
            // onRegistered and onFailed in onText.
            self->read();
        });
    });
}

void Conn::send(std::string text) {
    queue_.push_back(std::move(text));
    // If a write is already running, its completion handler picks up this message.
    if (!writing_) writeNext();
}

// Takes the front of the queue; on success it pops it and continues, on error the message stays
// queued and writing_ is cleared, so a later send tries it again.
void Conn::writeNext() {
    if (queue_.empty()) return;
    writing_ = true;
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) return;
                        self->queue_.pop_front();
                        self->writeNext();
                    });
}

void Conn::read() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) {
            // After registration a closed connection is dropped silently; its lost echoes show up
            // as lost messages in the phase table.
            if (!self->registered_) self->load_.onFailed();
            return;
        }
        const auto data = self->buffer_.data();
        self->onText(std::string_view(static_cast<const char*>(data.data()), data.size()));
        // The buffer is emptied after each message so the next read starts clean.
        self->buffer_.consume(self->buffer_.size());
        self->read();
    });
}

// Cheap field extraction: the load client must not be the bottleneck.
std::string_view field(std::string_view text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return {};
    const auto start = at + key.size();
    const auto end = text.find('"', start);
    return end == std::string_view::npos ? std::string_view() : text.substr(start, end - start);
}

void Conn::onText(std::string_view text) {
    if (!registered_) {
        // Any first reply without "registered" counts as a failed registration and is printed with
        // the connection's index.
        if (text.find("\"registered\"") != std::string_view::npos) {
            registered_ = true;
            load_.onRegistered();
        } else {
            std::fprintf(stderr, "registration %d failed: %.*s\n", index_,
                         static_cast<int>(text.size()), text.data());
            load_.onFailed();
        }
        return;
    }
    // After registration only ice_candidate relays are expected; other messages are counted, but
    // only once a phase has begun.
    if (text.find("\"ice_candidate\"") == std::string_view::npos) {
        if (load_.phase >= 0) ++load_.unexpected[load_.phase];
        return;
    }
    const auto candidate = field(text, "\"candidate\":\"");
    // Initiators are even (2p) and responders odd (2p + 1), so min(index_, partner) in the bounce
    // equals the initiator's index used as the session ID when it sent.
    if (initiator) {
        load_.onEcho(candidate);
    } else {
        // Bounce it straight back to the initiator of the pair.
        send("{\"type\":\"ice_candidate\",\"targetId\":\"" + deviceIdFor(partner) +
             "\",\"sessionId\":\"bench" + std::to_string(std::min(index_, partner)) +
             "\",\"payload\":{\"candidate\":\"" + std::string(candidate) + "\"}}");
    }
}

// restart is needed because run_for leaves the context stopped when it runs out of work, and a
// later run_for would then return at once.
void runFor(asio::io_context& io, std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
}

// Registers the connections against `servers` (round robin), measures memory
// per idle connection, then runs the relay phases.
void runScenario(const Options& o, const std::vector<Server>& servers, pid_t redisPid) {
    // Concurrency hint 1: everything runs on this thread inside runFor.
    asio::io_context io(1);
    Load load(io, o);
    for (const Server& server : servers)
        load.endpoints.emplace_back(asio::ip::make_address("127.0.0.1"),
                                    static_cast<unsigned short>(server.port));
    const long fdLimit = currentDescriptorLimit();
    const bool clustered = servers.size() > 1;
    // Connection i goes to endpoints[i % size]; with two nodes, 2p and 2p + 1 land on different
    // nodes, so each pair's relay crosses between them.
    for (int i = 0; i < o.connections; ++i)
        load.conns.push_back(std::make_shared<Conn>(io, load, i));
    // Needs pairs <= connections / 2, which main ensures.
    for (int p = 0; p < o.pairs; ++p) {
        auto& a = load.conns[2 * p];
        auto& b = load.conns[2 * p + 1];
        a->partner = b->index();
        b->partner = a->index();
        a->initiator = true;
    }

    if (clustered)
        std::printf(
            "\n=== %zu nodes sharing Redis (every pair split across nodes): node pids %d and %d, "
            "redis pid %d, all on CPU %d; load client on CPU %d, fd limit %ld%s\n",
            servers.size(), servers[0].pid, servers[1].pid, redisPid, o.serverCpu, o.clientCpu,
            fdLimit, o.realtime ? ", SCHED_FIFO" : "");
    else
        std::printf(
            "=== one node: pellory-signal load: server pid %d on CPU %d, load client on CPU %d, "
            "fd limit %ld%s\n",
            servers[0].pid, o.serverCpu, o.clientCpu, fdLimit, o.realtime ? ", SCHED_FIFO" : "");
    double load1 = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load1) != 1) load1 = 0;
        std::fclose(f);
    }
    std::printf("machine load average (1 min) at start: %.1f on %ld CPUs\n", load1,
                sysconf(_SC_NPROCESSORS_ONLN));
    // Baselines are taken before any connection opens, so the growth covers registered connections
    // only.
    std::vector<long> rssBefore;
    for (const Server& server : servers) rssBefore.push_back(vmRssKiB(server.pid));
    const long redisRssBefore = redisPid ? vmRssKiB(redisPid) : 0;
    const long redisCpuBefore = redisPid ? cpuTicks(redisPid) : 0;
    const auto rampStart = Clock::now();
    load.openMore();
    // Runs in 100 ms slices until every connection has registered or failed, giving up after 3
    // minutes.
    while (load.registered + load.failed < o.connections) {
        runFor(io, std::chrono::milliseconds(100));
        if (Clock::now() - rampStart > std::chrono::minutes(3)) break;
    }
    const double rampSeconds = std::chrono::duration<double>(Clock::now() - rampStart).count();
    runFor(io, std::chrono::milliseconds(3000));  // settle
    std::printf("connections: %d registered, %d failed, ramp %.1f s\n", load.registered,
                load.failed, rampSeconds);
    // Connections are spread evenly (i % nodes), so each node holds its share.
    const double perNode = static_cast<double>(load.registered) / servers.size();
    for (std::size_t k = 0; k < servers.size(); ++k) {
        const long rssAfter = vmRssKiB(servers[k].pid);
        const double perConnBytes = perNode > 0 ? (rssAfter - rssBefore[k]) * 1024.0 / perNode : 0;
        std::printf("%s VmRSS: %.1f MiB before, %.1f MiB with %.0f idle registered connections\n",
                    clustered ? ("node " + std::to_string(k + 1)).c_str() : "server",
                    rssBefore[k] / 1024.0, rssAfter / 1024.0, perNode);
        // The 7.2 kB reference was measured once, separately, on another
        // server prototype: a fixed figure to compare with, not a second run.
        std::printf(
            "memory per idle registered connection: %.0f bytes = %.0fk connections per GB "
            "(goal >= 150k; for comparison only: 7.2 kB measured separately on a reference "
            "prototype, not in this run)\n",
            perConnBytes, perConnBytes > 0 ? 1e9 / perConnBytes / 1000 : 0.0);
    }
    if (redisPid) {
        const long redisRss = vmRssKiB(redisPid);
        // E.g. Redis growing by 20 MiB with 50000 desks gives 20 * 10000 / 50000 = 4 MiB per 10k.
        const double per10k = load.registered > 0
                                  ? (redisRss - redisRssBefore) / 1024.0 * 10000.0 / load.registered
                                  : 0;
        std::printf(
            "redis VmRSS: %.1f MiB before, %.1f MiB with %d desks = %.2f MiB per 10k desks; "
            "redis CPU during the ramp %.1f s\n",
            redisRssBefore / 1024.0, redisRss / 1024.0, load.registered, per10k,
            static_cast<double>(cpuTicks(redisPid) - redisCpuBefore) / sysconf(_SC_CLK_TCK));
    }
    std::fflush(stdout);

    // Relay phases: open-loop, each round trip scheduled at phaseStart + k/rate.
    // The last one runs while abusers attack the server.
    std::vector<int> phaseRates = o.rates;
    // The abuse phase runs on single-node scenarios only; otherwise abusePhase equals the phase
    // count and matches no phase.
    const bool abuse = o.abuseRate > 0 && !clustered;
    if (abuse) phaseRates.push_back(o.abuseRate);
    const std::size_t abusePhase = abuse ? phaseRates.size() - 1 : phaseRates.size();
    // The 5 ms timer is kept alive by its own handler's capture; io and load live until
    // runScenario returns.
    load.spawnAbuser = [&](int mode) {
        // A short pause keeps a dropped abuser from spinning on reconnects.
        auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(5));
        timer->async_wait([&, timer, mode](error_code) {
            if (load.abuseActive) std::make_shared<Abuser>(io, load, mode)->start();
        });
    };
    // One slot per phase, abuse phase included.
    load.rtts.resize(phaseRates.size());
    load.received.assign(phaseRates.size(), 0);
    load.unexpected.assign(phaseRates.size(), 0);
    load.phaseStarts.resize(phaseRates.size());
    std::printf("\nrelay round trips over %d pairs, %d s per rate (server on one core):\n", o.pairs,
                o.phaseSeconds);
    std::printf("%8s %9s %9s %6s %8s %8s %8s %8s %8s %10s %10s%s\n", "rate/s", "sent", "received",
                "lost", "p50 ms", "p90 ms", "p99 ms", "p99.9 ms", "max ms",
                clustered ? "nodes CPU" : "server CPU", "client CPU",
                redisPid ? "  redis CPU" : "");
    auto serversCpu = [&] {
        long sum = 0;
        for (const Server& server : servers) sum += cpuTicks(server.pid);
        return sum;
    };
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    for (std::size_t p = 0; p < phaseRates.size(); ++p) {
        const int rate = phaseRates[p];
        load.phase = static_cast<int>(p);
        // Abusers are started before the phase's start time is taken, so their connecting overlaps
        // the whole phase.
        if (p == abusePhase) {
            load.abuseActive = true;
            for (int i = 0; i < o.abusers; ++i)
                std::make_shared<Abuser>(io, load, i % Abuser::modeCount)->start();
        }
        load.phaseStarts[p] = Clock::now();
        load.rtts[p].reserve(static_cast<std::size_t>(rate) * o.phaseSeconds);
        const long cpuStart = serversCpu();
        const long redisCpuStart = redisPid ? cpuTicks(redisPid) : 0;
        const long clientCpuStart = cpuTicks(getpid());
        const long long total = static_cast<long long>(rate) * o.phaseSeconds;
        long long sent = 0;
        int nextPair = 0;
        asio::steady_timer tick(io);
        // Open loop: each 500 µs tick sends every message due by now, elapsed * rate capped at
        // total, so a late tick sends a burst to catch up. E.g. rate 5000 and a tick at 2.3 ms:
        // due = 11, messages 0 to 10 scheduled at 0, 200, ... 2000 µs.
        std::function<void()> schedule = [&] {
            const auto elapsed = Clock::now() - load.phaseStarts[p];
            const long long due = std::min<long long>(
                total,
                static_cast<long long>(std::chrono::duration<double>(elapsed).count() * rate));
            for (; sent < due; ++sent) {
                const long long scheduledNs = sent * 1'000'000'000LL / rate;
                auto& a = load.conns[2 * nextPair];
                a->send("{\"type\":\"ice_candidate\",\"targetId\":\"" + deviceIdFor(a->partner) +
                        "\",\"sessionId\":\"bench" + std::to_string(a->index()) +
                        "\",\"payload\":{\"candidate\":\"" + std::to_string(p) + ":" +
                        std::to_string(scheduledNs) + "\"}}");
                // Pairs take turns, so with 1000 pairs at 5000/s each pair sends five messages a
                // second.
                nextPair = (nextPair + 1) % o.pairs;
            }
            if (sent < total) {
                tick.expires_after(std::chrono::microseconds(500));
                tick.async_wait([&](error_code ec) {
                    if (!ec) schedule();
                });
            }
        };
        schedule();
        runFor(io, std::chrono::milliseconds(o.phaseSeconds * 1000));
        // Abusers stop being replaced; those still open close on their next completed write.
        load.abuseActive = false;
        // Drain: wait for the stragglers until nothing has arrived for 3 s.
        const auto cpuEnd = serversCpu();
        const long redisCpuEnd = redisPid ? cpuTicks(redisPid) : 0;
        const auto clientCpuEnd = cpuTicks(getpid());
        // Keeps running 3 s at a time while echoes are missing and the previous slice brought at
        // least one; e.g. 49990 of 50000 then 50000 stops after one slice, and a slice with no
        // arrivals also stops it.
        for (long before = -1; load.received[p] < sent && load.received[p] != before;) {
            before = load.received[p];
            runFor(io, std::chrono::milliseconds(3000));
        }
        const long cpu = cpuEnd - cpuStart;
        auto& r = load.rtts[p];
        std::sort(r.begin(), r.end());
        const double seconds = o.phaseSeconds;
        // Lost is sent minus received; CPU percentages are ticks over the phase length, so two
        // nodes together can pass 100%.
        std::printf("%7d%s %9lld %9ld %6lld %8.2f %8.2f %8.2f %8.2f %8.2f %9.0f%% %9.0f%%", rate,
                    p == abusePhase ? "*" : " ", sent, load.received[p], sent - load.received[p],
                    percentile(r, 0.50), percentile(r, 0.90), percentile(r, 0.99),
                    percentile(r, 0.999), r.empty() ? 0.0 : r.back(),
                    100.0 * cpu / ticksPerSecond / seconds,
                    100.0 * (clientCpuEnd - clientCpuStart) / ticksPerSecond / seconds);
        if (redisPid)
            std::printf(" %9.0f%%",
                        100.0 * (redisCpuEnd - redisCpuStart) / ticksPerSecond / seconds);
        std::printf("\n");
        if (p == abusePhase)
            std::printf(
                "        * under abuse: %d hostile connections at a time (oversized frames, "
                "30k-deep\n"
                "          nesting, ping floods, registration brute force on a live ID): %ld "
                "frames\n"
                "          sent, %ld connections opened (each one dropped by the server and "
                "replaced)\n",
                o.abusers, load.abuseFrames, load.abuseConnections);
        if (load.unexpected[p])
            std::printf("         (%ld unexpected messages)\n", load.unexpected[p]);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A missing value gives "", which atoi turns into 0.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--connections")
            o.connections = std::atoi(next().c_str());
        else if (a == "--pairs")
            o.pairs = std::atoi(next().c_str());
        else if (a == "--seconds")
            o.phaseSeconds = std::atoi(next().c_str());
        else if (a == "--port")
            o.port = std::atoi(next().c_str());
        else if (a == "--server-pid")
            o.serverPid = std::atoi(next().c_str());
        else if (a == "--server")
            o.serverBinary = next();
        else if (a == "--nodes")
            o.nodes = std::atoi(next().c_str());
        else if (a == "--redis")
            o.redis = true;
        else if (a == "--realtime")
            o.realtime = true;
        else if (a == "--abuse-rate")
            o.abuseRate = std::atoi(next().c_str());
        else if (a == "--rates") {
            o.rates.clear();
            std::stringstream list(next());
            for (std::string r; std::getline(list, r, ',');)
                o.rates.push_back(std::atoi(r.c_str()));
        } else {
            std::fprintf(
                stderr,
                "usage: signal_load [--connections N] [--pairs P] [--rates 1000,5000,10000]\n"
                "                   [--seconds S] [--realtime] [--abuse-rate R]\n"
                "                   [--server PATH | --port N --server-pid PID]\n"
                "                   [--nodes 2 --redis]\n");
            return 2;
        }
    }
    // Only two forms are accepted: one node without Redis, or two nodes with --redis.
    if (o.redis != (o.nodes == 2) || (o.nodes != 1 && o.nodes != 2)) {
        std::fprintf(stderr, "signal_load: --nodes 2 and --redis go together\n");
        return 2;
    }
    const long fdLimit = raiseDescriptorLimit();
    if (o.connections == 0) o.connections = static_cast<int>(fdLimit) - 200;
    o.pairs = std::min(o.pairs, o.connections / 2);
    // The spawned children start from this affinity but re-pin themselves to the server CPU in
    // spawn.
    pinTo(0, o.clientCpu);

    std::string dir;
    // Without --server-pid the program starts its own server in a fresh temporary directory and
    // removes both at the end.
    if (o.serverPid == 0) {
        char name[] = "/tmp/pellory-signal-load-XXXXXX";
        dir = mkdtemp(name);
        o.port = freePort();
        const std::string listen = "127.0.0.1:" + std::to_string(o.port);
        const std::string db = dir + "/signal.db";
        const std::string log = dir + "/server.log";
        o.serverPid = spawn(o.serverCpu, log,
                            {o.serverBinary, "--listen", listen, "--db", db, "--conn-rate",
                             "100000", "--conn-burst", "100000"});
        // The result is not checked; a server that never listens makes every connection fail,
        // which the ramp reports as failed.
        waitForPort(o.port);
    }
    // makeRealtime(0) switches this load client.
    if (o.realtime && !(makeRealtime(0) && makeRealtime(o.serverPid)))
        std::printf("warning: could not switch to SCHED_FIFO\n");

    runScenario(o, {Server{o.serverPid, o.port}}, 0);
    // A server given by --server-pid is left running; only one started here is stopped and its
    // directory removed.
    if (!dir.empty()) {
        kill(o.serverPid, SIGTERM);
        waitpid(o.serverPid, nullptr, 0);
        std::filesystem::remove_all(dir);
    }
    if (!o.redis) return 0;

    // The same load against two nodes sharing a private redis-server, every
    // server-side process on the server CPU.
    char name[] = "/tmp/pellory-signal-cluster-load-XXXXXX";
    const std::string clusterDir = mkdtemp(name);
    const int redisPort = freePort();
    // Snapshots (--save "") and the append-only file are off, so Redis' memory and CPU figures
    // contain no persistence work; it listens on loopback only.
    const pid_t redisPid =
        spawn(o.serverCpu, clusterDir + "/redis.log",
              {"redis-server", "--port", std::to_string(redisPort), "--bind", "127.0.0.1", "--dir",
               clusterDir, "--save", "", "--appendonly", "no", "--maxclients", "1000"});
    if (!waitForPort(redisPort)) {
        std::fprintf(stderr, "signal_load: redis-server did not start (see %s/redis.log)\n",
                     clusterDir.c_str());
        return 1;
    }
    std::vector<Server> nodes;
    // Both nodes get their own port and share the one Redis.
    for (int k = 0; k < 2; ++k) {
        Server node;
        node.port = freePort();
        node.pid = spawn(o.serverCpu, clusterDir + "/node" + std::to_string(k + 1) + ".log",
                         {o.serverBinary, "--listen", "127.0.0.1:" + std::to_string(node.port),
                          "--redis", "redis://127.0.0.1:" + std::to_string(redisPort),
                          "--conn-rate", "100000", "--conn-burst", "100000"});
        waitForPort(node.port);
        nodes.push_back(node);
    }
    if (o.realtime &&
        !(makeRealtime(nodes[0].pid) && makeRealtime(nodes[1].pid) && makeRealtime(redisPid)))
        std::printf("warning: could not switch to SCHED_FIFO\n");
    // Two servers: connections alternate between the nodes and the abuse phase is skipped.
    runScenario(o, nodes, redisPid);
    for (const Server& node : nodes) kill(node.pid, SIGTERM);
    for (const Server& node : nodes) waitpid(node.pid, nullptr, 0);
    kill(redisPid, SIGTERM);
    waitpid(redisPid, nullptr, 0);
    std::filesystem::remove_all(clusterDir);
    return 0;
}
