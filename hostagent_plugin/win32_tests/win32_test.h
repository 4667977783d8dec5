#pragma once

#include <windows.h>

#include <sstream>
#include <string>
#include <vector>

// A minimal test harness for the cross-built program (GoogleTest is not
// packaged for MinGW-w64): cases register themselves, CHECK records a
// failure with its place and goes on.
namespace win32test {

struct Case {
    const char* name;
    void (*fn)();
};

std::vector<Case>& registry();
void fail(const char* file, int line, const std::string& what);
// Set by the case that cannot run here, with the reason.
void skip(const std::string& reason);

struct Registrar {
    Registrar(const char* name, void (*fn)()) { registry().push_back(Case{name, fn}); }
};

// Pumps this thread's messages for `ms` milliseconds.
void pump(DWORD ms);

}  // namespace win32test

#define WIN32_TEST(name)                                        \
    static void name();                                         \
    static win32test::Registrar name##_registrar(#name, &name); \
    static void name()

#define CHECK(cond)                                              \
    do {                                                         \
        if (!(cond)) win32test::fail(__FILE__, __LINE__, #cond); \
    } while (0)

#define CHECK_EQ(a, b)                                                        \
    do {                                                                      \
        auto va_ = (a);                                                       \
        auto vb_ = (b);                                                       \
        if (!(va_ == vb_)) {                                                  \
            std::ostringstream os_;                                           \
            os_ << #a << " == " << #b << " (" << va_ << " vs " << vb_ << ")"; \
            win32test::fail(__FILE__, __LINE__, os_.str());                   \
        }                                                                     \
    } while (0)
