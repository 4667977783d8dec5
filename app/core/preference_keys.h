/*
 * Holds the fixed names of every stored setting and secret, shared by the code that writes them
 * and the code that reads them so both sides use one spelling. Each is an inline constant, so
 * every translation unit sees the same object.
 */
#pragma once

#include <QString>

// The names under which settings and secrets are kept. Changing one loses
// what users have stored under the old name.
namespace pellory::keys {

inline const QString kDeviceId = QStringLiteral("pel_device_id");
inline const QString kDeviceSecret = QStringLiteral("pel_device_secret");
inline const QString kDeviceName = QStringLiteral("pel_device_name");
inline const QString kSignalingUrl = QStringLiteral("pel_signaling_url");
inline const QString kAllowUnencryptedSignaling = QStringLiteral("pel_allow_unencrypted_signaling");
inline const QString kStunUrl = QStringLiteral("pel_stun_url");
inline const QString kTurnUrl = QStringLiteral("pel_turn_url");
inline const QString kTurnUser = QStringLiteral("pel_turn_user");
inline const QString kTurnPass = QStringLiteral("pel_turn_pass");
// Stored as a boolean and written false whenever no unattended credential exists.
inline const QString kUnattendedEnabled = QStringLiteral("pel_unattended_enabled");
// Hex text of 16 random bytes, kept in the preferences together with kUnattendedKdf and
// kUnattendedIter.
inline const QString kUnattendedSalt = QStringLiteral("pel_unattended_salt");
// Names the derived key in the secret store; the same name is removed from the preferences when a
// password is set or removed.
inline const QString kUnattendedKey = QStringLiteral("pel_unattended_key");
// Holds "pbkdf2-sha256" for a version-2 credential.
inline const QString kUnattendedKdf = QStringLiteral("pel_unattended_kdf");
// The PBKDF2 iteration count the stored key was derived with.
inline const QString kUnattendedIter = QStringLiteral("pel_unattended_iter");
inline const QString kQualityPreset = QStringLiteral("pel_quality_preset");
inline const QString kShowRemoteCursor = QStringLiteral("pel_show_remote_cursor");
inline const QString kTouchInputMode = QStringLiteral("pel_touch_input_mode");
inline const QString kAdaptMobileResolution = QStringLiteral("pel_adapt_mobile_resolution");
inline const QString kShowTopBar = QStringLiteral("pel_show_top_bar");
inline const QString kShowBottomBar = QStringLiteral("pel_show_bottom_bar");
inline const QString kShowScrollBar = QStringLiteral("pel_show_scroll_bar");
inline const QString kScrollBarX = QStringLiteral("pel_scroll_bar_x");
inline const QString kScrollBarY = QStringLiteral("pel_scroll_bar_y");
inline const QString kRunInBackground = QStringLiteral("pel_run_in_background");
inline const QString kLaunchAtStartup = QStringLiteral("pel_launch_at_startup");
inline const QString kStartMinimized = QStringLiteral("pel_start_minimized");
inline const QString kSavedDesks = QStringLiteral("pel_saved_desks");
inline const QString kSavedPasswords = QStringLiteral("pel_saved_passwords");

}  // namespace pellory::keys
