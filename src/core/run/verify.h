#pragma once
// The check of a profile's baseline against what the server really holds:
// every change run trusts the state, so a file that someone else changed or
// removed on the server goes unnoticed until it is looked at here. The
// check lists the server (and, asked to, reads every recorded file back),
// never deletes anything, and on request uploads again what the server
// lacks or holds wrongly, through the normal upload path.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json_text.h"
#include "core/model/models.h"

namespace tavrin {

class ProgressObserver;
class UploadEngine;

struct VerifyOptions {
  // Also read every recorded file back and compare its SHA-256.
  bool content = false;
  // Upload the local files whose server copy is missing or different.
  bool repair = false;
  // The state to check; the profile's id when empty.
  std::string state_key;
};

// Names are profile-relative (as the server has them below the remote
// root) and sorted by their bytes.
struct VerifyResult {
  std::string profile_id;
  bool content = false;
  // Recorded files compared with the server.
  std::int64_t checked = 0;
  // Recorded files the server does not hold.
  std::vector<std::string> missing;
  // Recorded files whose server size (or, with content, SHA-256) differs.
  std::vector<std::string> different;
  // Server files neither recorded, nor temporary copies, nor excluded.
  std::vector<std::string> extra;
  // Local files the state does not vouch for (new, or left pending by a run
  // that ended before recording).
  std::vector<std::string> unrecorded;
  // Recorded files no longer in the local folder.
  std::vector<std::string> gone_locally;
  // Recorded files changed locally since their record, as a change run
  // judges it (by size and time, else by digest; by digest alone with
  // content or for a profile that mirrors): edits no run has uploaded yet.
  // A repair uploads them only where the server copy is missing or
  // different too.
  std::vector<std::string> changed_locally;
  // Missing or different files uploaded again by a repair.
  std::vector<std::string> repaired;
  // Files that could not be read back or uploaded.
  std::int64_t failed = 0;
  std::vector<std::string> messages;

  // The server holds what the state records and nothing more, and nothing
  // failed (after a repair: once it is done).
  [[nodiscard]] bool server_agrees() const;
  // The folder holds what no run has uploaded yet: new files, edits, or
  // files removed.
  [[nodiscard]] bool local_pending() const;
  // Folder, state and server agree (after a repair: once it is done).
  [[nodiscard]] bool in_step() const;
  // 0 in step, 1 something differs, 2 something failed.
  [[nodiscard]] int exit_status() const;
  [[nodiscard]] OrderedJson to_ordered_json() const;
};

// Compares the state of `options.state_key` with the server, under the
// state's lock. Throws when there is no state yet, when the listing fails,
// and for a repair of a profile whose server folder takes only approved
// releases.
VerifyResult verify_server(const UploadEngine& engine, const Profile& profile,
                           const VerifyOptions& options, ProgressObserver* observer = nullptr);

}  // namespace tavrin
