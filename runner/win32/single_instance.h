#pragma once

#include <windows.h>

namespace pellory::win32 {

// One running program per Windows session: a named mutex in the session's
// namespace, held from start to exit. A second start finds the first one's
// window, asks it to come forward and leaves.
class SingleInstance {
public:
    static constexpr const wchar_t* kMutexName = L"Local\\Pellory_SingleInstance_Mutex";

    SingleInstance();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Another start of the program holds the mutex. A mutex that cannot be
    // created at all does not stop this start.
    bool anotherIsRunning() const { return another_; }

    // Posts the activation message to the first instance's window, when
    // there is one to find.
    static void activateFirst();

private:
    HANDLE mutex_ = nullptr;
    bool another_ = false;
};

}  // namespace pellory::win32
