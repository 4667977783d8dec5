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

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "crash-child") == 0) return crashChildMain();
    int failed = 0;
    int ran = 0;
    for (const auto& c : win32test::registry()) {
        if (argc > 1 && std::strstr(c.name, argv[1]) == nullptr) continue;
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
            std::printf("[ SKIP ] %s: %s\n", c.name, win32test::skipReason.c_str());
        } else {
            std::printf("[  OK  ] %s\n", c.name);
        }
        std::fflush(stdout);
    }
    std::printf("%d of %d cases failed\n", failed, ran);
    return failed == 0 && ran > 0 ? 0 : 1;
}
