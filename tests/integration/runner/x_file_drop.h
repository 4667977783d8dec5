#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pellory::test {

// Drops files on a window the way a file manager does: the XDND protocol
// spoken from a small source window of our own, the files offered as
// "text/uri-list". The target's own drop handling runs as for a person's
// drag, up to reading the list from the selection.
//
// `target` is the X window. Answers an empty text when the target took the drop and said it
// finished; otherwise what went wrong.
std::string dropFiles(const std::string& display, unsigned long target, int rootX, int rootY,
                      const std::vector<std::string>& paths, std::chrono::milliseconds limit);

}  // namespace pellory::test
