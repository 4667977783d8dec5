// PBKDF2-HMAC-SHA256 with 100000 iterations: the unattended-password key
// derivation through our code, against `openssl kdf` with the same
// parameters, interleaved in one run. Prints medians and their ratio.
//
//   bench_pbkdf2 [runs]   (default 9)
#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/credentials.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIterations = 100000;
const char* kSalt = "00112233445566778899aabbccddeeff";  // the salt's hex text, as stored
const char* kPassword = "correct horse battery staple";

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs `openssl kdf` and returns its output as lower-case hex without colons.
std::string runOpenssl(int iterations, double* elapsedMs) {
    const std::string command =
        std::string("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt 'pass:") + kPassword +
        "' -kdfopt salt:" + kSalt + " -kdfopt iter:" + std::to_string(iterations) + " PBKDF2";
    const auto start = Clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    const int status = pclose(pipe);
    *elapsedMs = msSince(start);
    if (status != 0) return {};
    std::string hex;
    for (char c : out) {
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += char(std::tolower(c));
    }
    return hex;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;

    // Same key from both, or the comparison means nothing.
    double ignored = 0;
    const QString ours = pellory::deriveUnattendedKeyV2(kSalt, kPassword, kIterations);
    const std::string theirs = runOpenssl(kIterations, &ignored);
    if (theirs.empty()) {
        std::fprintf(stderr, "openssl kdf failed (OpenSSL 3 command line needed)\n");
        return 1;
    }
    if (ours.toStdString() != theirs) {
        std::fprintf(stderr, "keys differ:\n  ours    %s\n  openssl %s\n", qPrintable(ours),
                     theirs.c_str());
        return 1;
    }

    std::vector<double> oursMs, opensslMs, startupMs;
    for (int i = 0; i < runs; ++i) {
        // Interleaved so that load changes on the shared machine hit both alike.
        const auto start = Clock::now();
        const QString key = pellory::deriveUnattendedKeyV2(kSalt, kPassword, kIterations);
        oursMs.push_back(msSince(start));
        if (key.isEmpty()) return 1;
        double t = 0;
        runOpenssl(kIterations, &t);
        opensslMs.push_back(t);
        // The same command with one iteration: process start-up and output.
        runOpenssl(1, &t);
        startupMs.push_back(t);
    }

    const double a = median(oursMs);
    const double b = median(opensslMs);
    const double s = median(startupMs);
    std::printf("PBKDF2-HMAC-SHA256, %d iterations, 32-byte key, %d runs (medians)\n", kIterations,
                runs);
    std::printf("  ours (deriveUnattendedKeyV2)     %8.2f ms\n", a);
    std::printf("  openssl kdf (whole process)      %8.2f ms\n", b);
    std::printf("  openssl kdf, start-up only       %8.2f ms (same command, iter:1)\n", s);
    std::printf("  openssl kdf, derivation only     %8.2f ms\n", b - s);
    std::printf("ratio ours / openssl (whole process)   %.3f\n", a / b);
    std::printf("ratio ours / openssl (derivation only) %.3f  (goal <= 1.10)\n", a / (b - s));
    return 0;
}
