#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <stdexcept>

namespace pellory {

class Clock;

// A file-system step of storing a received file failed; the message is the
// file system's error.
class FileSaveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where received files go and where they are written first. The locations
// are asked for when needed; an empty answer means "not known".
struct FileSaveEnvironment {
    Clock& clock;
    std::function<QString()> downloadsLocation;
    std::function<QString()> documentsLocation;
    std::function<QString()> tempLocation;

    // The user's Downloads, Documents and temporary folders.
    static FileSaveEnvironment system(Clock& clock);
};

// The "Pellory" subfolder of the Downloads folder, or of the Documents folder
// when Downloads is not known; created with any missing parents.
QString downloadFolder(const FileSaveEnvironment& environment);

// The path a received file is stored under: the sanitized offered name in
// `folder`, or "{nowMs}_{name}" when that name is taken.
QString chooseTargetPath(const QString& folder, const QString& offeredName, std::int64_t nowMs);

// Moves `from` to `to` and never replaces an existing `to`: renames when the
// file system can, else copies and then deletes `from` (a failure of that
// deletion is ignored). Throws FileSaveError when `to` exists or the move
// fails.
void moveWithoutReplacing(const QString& from, const QString& to);

}  // namespace pellory
