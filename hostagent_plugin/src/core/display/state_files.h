#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace remote_input {

// The plug-in's files that must survive a crash: "display_restore.json" and
// "cursor_hidden.flag" in the folder "Pellory" under the per-user state
// directory. Without a usable directory no file is used at all.
class StateFiles {
public:
    explicit StateFiles(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

    bool enabled() const { return folder_.has_value(); }
    std::optional<std::filesystem::path> restoreFile() const;
    std::optional<std::filesystem::path> cursorFlagFile() const;

    // Creates the folder and replaces the file with `bytes`, flushed to disk.
    // Errors are ignored: the files are a safety net, not a requirement.
    static void writeDurably(const std::filesystem::path& file, const std::string& bytes);
    // At most `limit` bytes; nothing when the file does not open.
    static std::optional<std::string> readAtMost(const std::filesystem::path& file,
                                                 std::size_t limit);
    static void remove(const std::filesystem::path& file);
    static bool exists(const std::filesystem::path& file);

private:
    std::optional<std::filesystem::path> folder_;
};

}  // namespace remote_input
