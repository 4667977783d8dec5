#pragma once

#include <string>

namespace pellory::test {

// Sends "GET <path> HTTP/1.1" to 127.0.0.1:port and returns the status code
// of the answer, or -1 when there is none within two seconds.
int httpGetStatus(int port, const std::string& path);

}  // namespace pellory::test
