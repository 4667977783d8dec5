#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace pellory {

class AppSettings;
class SignalingService;

// What a running desk does when `pellory --set-unattended-password` changed
// the credential under it: the settings read the credential again, so the old
// password stops working at once, and the signaling server hears when
// unattended access was switched on or off (the address books of others show
// it). Nothing on success, otherwise the problem in words for the command line.
QCoro::Task<std::optional<QString>> reloadUnattendedAccess(AppSettings& settings,
                                                           SignalingService* signaling);

}  // namespace pellory
