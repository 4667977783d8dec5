#pragma once

namespace pellory {

// The command-line answers for hosts without a person in front of them. They
// open the same settings and secure store as the program, need no display,
// and return the process's exit code. A QCoreApplication must exist.

// Prints this desk's ID on standard output, creating the identity (ID and
// device secret) on first use.
int printDeviceId();

// Reads one line from standard input (without echo on a terminal), checks it
// as the settings dialog does and stores it as the unattended-access
// credential with unattended access switched on. A desk running on the same
// profile is told to use it at once and must confirm; when the profile's lock
// is held but nothing answers, nothing is changed and the exit code is 1.
int setUnattendedPasswordFromStdin();

}  // namespace pellory
