/*
 * Builds each service over the moved-in backends; members initialise in declaration order, so
 * state files, input and cursor exist before display.
 */
#include "host_services.h"

namespace remote_input {

HostServices::HostServices(PlatformBackends backends)
    : backends_(std::move(backends)),
      files_(backends_.stateFolder),
      input_(*backends_.input),
      cursor_(*backends_.cursor, files_),
      display_(*backends_.display, input_.monitors(), cursor_, files_) {}

}  // namespace remote_input
