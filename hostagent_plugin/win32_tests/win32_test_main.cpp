#include <cstdio>
#include <cstring>

#include "win32_test.h"

namespace win32test {

namespace {
int failures = 0;
bool skipped = false;
std::string skipReason;
}  // namespace

std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

void fail(const char* file, int line, const std::string& what) {
    ++failures;
    std::printf("    %s:%d: check failed: %s\n", file, line, what.c_str());
    std::fflush(stdout);
}

void skip(const std::string& reason) {
    skipped = true;
    skipReason = reason;
}

void pump(DWORD ms) {
    DWORD end = GetTickCount() + ms;
    while (static_cast<LONG>(end - GetTickCount()) > 0) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

}  // namespace win32test

int crashChildMain();

// Exit code of a run in which every case that ran was skipped: CTest's
// SKIP_RETURN_CODE, so that a skip is never counted as a pass.
constexpr int kAllSkipped = 77;

// A filter "=Name" runs exactly that case; any other filter runs the cases
// whose names contain it.
bool selected(const char* name, const char* filter) {
    if (!filter) return true;
    if (filter[0] == '=') return std::strcmp(name, filter + 1) == 0;
    return std::strstr(name, filter) != nullptr;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "crash-child") == 0) return crashChildMain();
    const char* filter = argc > 1 ? argv[1] : nullptr;
    int failed = 0;
    int ran = 0;
    int skippedCases = 0;
    for (const auto& c : win32test::registry()) {
        if (!selected(c.name, filter)) continue;
        int before = win32test::failures;
        win32test::skipped = false;
        std::printf("[ RUN  ] %s\n", c.name);
        std::fflush(stdout);
        c.fn();
        ++ran;
        if (win32test::failures != before) {
            ++failed;
            std::printf("[ FAIL ] %s\n", c.name);
        } else if (win32test::skipped) {
            ++skippedCases;
            std::printf("[ SKIP ] %s: %s\n", c.name, win32test::skipReason.c_str());
        } else {
            std::printf("[  OK  ] %s\n", c.name);
        }
        std::fflush(stdout);
    }
    std::printf("%d of %d cases failed, %d skipped\n", failed, ran, skippedCases);
    if (failed != 0 || ran == 0) return 1;
    return skippedCases == ran ? kAllSkipped : 0;
}
