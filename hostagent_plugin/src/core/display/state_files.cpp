#include "display/state_files.h"

#include <cstdio>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace remote_input {

std::optional<std::filesystem::path> StateFiles::restoreFile() const {
    if (!folder_) return std::nullopt;
    return *folder_ / "display_restore.json";
}

std::optional<std::filesystem::path> StateFiles::cursorFlagFile() const {
    if (!folder_) return std::nullopt;
    return *folder_ / "cursor_hidden.flag";
}

void StateFiles::writeDurably(const std::filesystem::path& file, const std::string& bytes) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
#ifdef _WIN32
    FILE* f = _wfopen(file.c_str(), L"wb");
#else
    FILE* f = std::fopen(file.c_str(), "wb");
#endif
    if (!f) return;
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fflush(f);
#ifdef _WIN32
    _commit(_fileno(f));
#else
    fsync(fileno(f));
#endif
    std::fclose(f);
}

std::optional<std::string> StateFiles::readAtMost(const std::filesystem::path& file,
                                                  std::size_t limit) {
#ifdef _WIN32
    FILE* f = _wfopen(file.c_str(), L"rb");
#else
    FILE* f = std::fopen(file.c_str(), "rb");
#endif
    if (!f) return std::nullopt;
    std::string out;
    char block[4096];
    while (out.size() <= limit) {
        std::size_t n = std::fread(block, 1, sizeof block, f);
        if (n == 0) break;
        out.append(block, n);
    }
    std::fclose(f);
    return out;
}

void StateFiles::remove(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

bool StateFiles::exists(const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::exists(file, ec);
}

}  // namespace remote_input
