/*
 * Scriptable fakes for the four platform backends that the host services use. Each fake records
 * what it is asked to do as text lines in its own log, answers from public fields that a test sets
 * beforehand, and can be told to fail. makeFakeBackends builds one of each, hands their raw
 * pointers back through FakePlatform and moves ownership into a PlatformBackends. When a shared
 * journal vector is given, every fake's Journal points at it, so the calls that note themselves
 * appear in one list in the order they happened across backends.
 */
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host_services.h"

namespace remote_input::test {

// Shared by the fakes so a test can check the order across backends.
struct Journal {
    // Borrowed vector. When it is null, which is the default, note() drops every line, so a fake
    // also works without a journal.
    std::vector<std::string>* lines = nullptr;
    void note(const std::string& line) const {
        if (lines) lines->push_back(line);
    }
};

// Records every injection as a line of text, so a test reads like the
// sequence of events it expects.
class FakeInputBackend : public InputBackend {
public:
    Journal journal;
    std::vector<std::string> log;
    std::vector<std::string> debugLines;
    MonitorSnapshot screen;
    // A unit that is not listed makes vkKeyScan answer -1.
    std::map<char16_t, std::int16_t> keyScans;        // VkKeyScanEx answers
    std::map<std::uint16_t, std::uint16_t> scanToVk;  // layout answers; absent = 0
    bool failAll = false;
    // Manual clock read by tickCountMs. It never advances unless a test sets it.
    std::uint64_t tick = 0;
    // Counts the enumerateMonitors calls, so a test can check how often the monitor list is read
    // again.
    int enumerations = 0;

    // Starts as one 1920x1080 monitor at the origin, which is also the whole virtual desktop and
    // the primary screen.
    FakeInputBackend() {
        screen.monitors.push_back(MonitorEntry{ScreenRect{0, 0, 1920, 1080}, u"\\\\.\\DISPLAY1"});
        screen.virtualWidth = 1920;
        screen.virtualHeight = 1080;
        screen.primaryWidth = 1920;
        screen.primaryHeight = 1080;
    }

    // Uppercase hex with at least two digits: 4 gives "04", 0xA0 gives "A0" and 0xC011 gives
    // "C011".
    static std::string hex(unsigned v) {
        char b[16];
        std::snprintf(b, sizeof b, "%02X", v);
        return b;
    }

    // The line is logged before failAll is checked, so a failed send still shows in the log. Only
    // key sends and button-only sends are copied to the journal.
    bool sendKey(const KeyInfo& k, bool down) override {
        log.push_back(std::string(down ? "down " : "up ") + hex(k.vk) + (k.extended ? " ext" : ""));
        journal.note("key " + log.back());
        return !failAll;
    }
    bool sendUnicode(const std::u16string& units) override {
        std::string s = "unicode";
        for (char16_t u : units) s += " " + hex(u);
        log.push_back(s);
        return !failAll;
    }
    bool sendPointer(const PointerTarget& t, std::uint32_t flags) override {
        log.push_back("pointer " + std::to_string(t.nx) + "," + std::to_string(t.ny) + " flags " +
                      hex(flags));
        return !failAll;
    }
    bool sendWheel(int amount, bool horizontal) override {
        log.push_back(std::string(horizontal ? "hwheel " : "wheel ") + std::to_string(amount));
        return !failAll;
    }
    bool sendButtonOnly(std::uint32_t flag) override {
        log.push_back("button " + hex(flag));
        journal.note(log.back());
        return !failAll;
    }
    // Windows' US layout answers for the keys the tests use.
    std::uint32_t vkToScanEx(std::uint16_t vk) override {
        static const std::map<std::uint16_t, std::uint32_t> t = {
            {0x0D, 0x1C},   {0x09, 0x0F}, {0xA0, 0x2A}, {0xA2, 0x1D}, {0xA4, 0x38},
            {0x5B, 0xE05B}, {0x41, 0x1E}, {0x45, 0x12}, {0x32, 0x03}, {0x21, 0xE049}};
        auto it = t.find(vk);
        // A virtual key that is not in the table maps to scan code 0.
        return it == t.end() ? 0 : it->second;
    }
    std::uint16_t scanToVkEx(std::uint16_t scan) override {
        auto it = scanToVk.find(scan);
        return it == scanToVk.end() ? 0 : it->second;
    }
    std::int16_t vkKeyScan(char16_t unit) override {
        auto it = keyScans.find(unit);
        return it == keyScans.end() ? -1 : it->second;
    }
    MonitorSnapshot enumerateMonitors() override {
        ++enumerations;
        return screen;
    }
    std::uint64_t tickCountMs() override { return tick; }
    // A fixed error code, so every failure message that quotes it ends in "error 5".
    unsigned long lastError() override { return 5; }
    void debugOutput(const char* line) override { debugLines.push_back(line); }
};

class FakeDisplayBackend : public DisplayBackend {
public:
    Journal journal;
    std::map<std::u16string, DisplayMode> current;
    std::map<std::u16string, std::vector<DisplayMode>> modes;
    std::vector<std::string> log;
    bool failTest = false;
    bool failApply = false;

    static DisplayMode mode(std::uint32_t w, std::uint32_t h, std::uint32_t f = 60,
                            std::uint32_t bpp = 32) {
        DisplayMode m;
        m.width = w;
        m.height = h;
        m.frequency = f;
        m.bitsPerPixel = bpp;
        m.fields = display_fields::kFull;
        return m;
    }

    std::optional<DisplayMode> currentMode(const std::u16string& device) override {
        auto it = current.find(device);
        if (it == current.end()) return std::nullopt;
        return it->second;
    }
    std::optional<DisplayMode> enumMode(const std::u16string& device,
                                        std::uint32_t index) override {
        auto it = modes.find(device);
        // An unknown device or an index past the list ends enumeration with nullopt.
        if (it == modes.end() || index >= it->second.size()) return std::nullopt;
        return it->second[index];
    }
    bool changeMode(const std::u16string& device, const DisplayMode& m, std::uint32_t fields,
                    bool testOnly) override {
        // The UTF-16 device name is narrowed unit by unit into a std::string for the log line.
        log.push_back(std::string(testOnly ? "test " : "apply ") +
                      std::string(device.begin(), device.end()) + " " + std::to_string(m.width) +
                      "x" + std::to_string(m.height) + "@" + std::to_string(m.frequency) +
                      " fields " + FakeInputBackend::hex(fields));
        journal.note("display " + log.back());
        // A test-only change never updates current, whatever failTest says.
        if (testOnly) return !failTest;
        // A failed apply leaves the current mode as it was.
        if (failApply) return false;
        DisplayMode applied = m;
        // A successful apply becomes what currentMode reports next, so a later restore can be
        // checked by reading current.
        current[device] = applied;
        return true;
    }
};

class FakeCursorBackend : public CursorBackend {
public:
    Journal journal;
    std::vector<std::string> log;
    // The count that installBlankCursors reports; a test can lower it.
    int installable = 29;
    bool watchdogRunning = false;

    int installBlankCursors() override {
        log.push_back("install");
        return installable;
    }
    void reloadSystemCursors() override {
        log.push_back("reload");
        journal.note("cursor reload");
    }
    void nudgePointer() override { log.push_back("nudge"); }
    void ensureWatchdog() override {
        // Logged only when the state changes, so repeated calls add a single line.
        if (!watchdogRunning) log.push_back("watchdog start");
        watchdogRunning = true;
    }
    void stopWatchdog() override {
        if (watchdogRunning) log.push_back("watchdog stop");
        watchdogRunning = false;
    }
};

class FakeSystemBackend : public SystemBackend {
public:
    Journal journal;
    // Returns the view unchanged as its own root window.
    void* rootWindow(void* view) override { return view; }
    void optOutOfPowerThrottling() override { journal.note("power throttling off"); }
};

// Backends owned by the services, reachable through raw pointers.
struct FakePlatform {
    // These pointers do not own anything. The objects belong to the PlatformBackends and to
    // whatever takes them over, so the pointers are valid only while that owner lives.
    FakeInputBackend* input;
    FakeDisplayBackend* display;
    FakeCursorBackend* cursor;
    FakeSystemBackend* system;
};

inline PlatformBackends makeFakeBackends(FakePlatform& out,
                                         std::optional<std::filesystem::path> stateFolder = {},
                                         std::vector<std::string>* journal = nullptr) {
    PlatformBackends b;
    auto input = std::make_unique<FakeInputBackend>();
    auto display = std::make_unique<FakeDisplayBackend>();
    auto cursor = std::make_unique<FakeCursorBackend>();
    auto system = std::make_unique<FakeSystemBackend>();
    // The pointers are taken before the unique_ptrs are moved into b; after the moves the locals
    // are empty.
    out = FakePlatform{input.get(), display.get(), cursor.get(), system.get()};
    // Without a journal, each fake's note() stays a no-op.
    if (journal) {
        input->journal.lines = journal;
        display->journal.lines = journal;
        cursor->journal.lines = journal;
        system->journal.lines = journal;
    }
    b.input = std::move(input);
    b.display = std::move(display);
    b.cursor = std::move(cursor);
    b.system = std::move(system);
    b.stateFolder = std::move(stateFolder);
    return b;
}

}  // namespace remote_input::test
