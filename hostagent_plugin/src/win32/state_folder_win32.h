#pragma once

#include <filesystem>
#include <optional>

namespace remote_input {

// %LOCALAPPDATA%\Pellory; none when the variable is missing or 260
// characters or longer.
std::optional<std::filesystem::path> win32StateFolder();

}  // namespace remote_input
