#pragma once
// The windows that only show things: help, info and the host-key warning.

#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/errors.h"
#include "core/state/paths.h"

class QDialog;
class QWidget;

namespace tavrin::gui {

inline constexpr const char* WEBSITE = "https://www.pellmoor.de/tavrin/";
inline constexpr const char* CONTACT = "tavrin@pellmoor.de";

inline constexpr const char* HOST_KEY_WARNING_TITLE = "SFTP-Sicherheitswarnung: Host-Key geändert";
inline constexpr const char* CERTIFICATE_WARNING_TITLE =
    "FTPS-Sicherheitswarnung: Zertifikat abgelehnt";

// The help text; its last line names `logs_dir`.
[[nodiscard]] QString help_text(const AppPaths& paths);

inline constexpr const char* DELETION_QUESTION_TITLE = "Dateien auf dem Server löschen?";

// The question whether the action `label` may delete `names` (profile-
// relative, the first ten shown), more than the `limit` its profile allows.
[[nodiscard]] QString deletion_question_text(const QString& label,
                                             const std::vector<std::string>& names,
                                             std::int64_t limit);

// The warning for a changed SFTP host key.
[[nodiscard]] QString host_key_mismatch_message(const HostKeyMismatchError& error);

// What the window says about a refused TLS certificate: why, what it is,
// and how to trust exactly this one.
[[nodiscard]] QString certificate_refusal_message(const CertificateDetails& certificate);

// A new help window (not modal), shown.
QDialog* show_help_window(QWidget* parent, const AppPaths& paths);

// A new info window (not modal), shown; a left click on the website link
// calls `open_link` with the address.
QDialog* show_info_window(QWidget* parent, const AppPaths& paths,
                          std::function<void(const QString&)> open_link);

}  // namespace tavrin::gui
