#include "single_instance.h"

#include "main_window.h"
#include "window_messages.h"

namespace pellory::win32 {

SingleInstance::SingleInstance() {
    mutex_ = CreateMutexW(nullptr, FALSE, kMutexName);
    another_ = mutex_ != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
}

SingleInstance::~SingleInstance() {
    if (mutex_) CloseHandle(mutex_);
}

void SingleInstance::activateFirst() {
    HWND first = FindWindowW(kMainWindowClass, L"Pellory");
    if (!first) first = FindWindowW(kMainWindowClass, L"pellory");
    if (!first) return;
    // The first instance may take the foreground although this one has it.
    AllowSetForegroundWindow(ASFW_ANY);
    PostMessageW(first, remote_input::kActivateWindowMessage, 0, 0);
}

}  // namespace pellory::win32
