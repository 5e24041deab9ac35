#pragma once
#include "core/base/internal_only.h"

// One check of a profile's state against its server, verify_server's work
// under the state's lock: listing, comparing, reading back and repairing as
// members. Only verify_server starts one.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/local/scanner.h"
#include "core/model/models.h"
#include "core/run/verify.h"
#include "core/state/credentials.h"
#include "core/state/state_reader.h"
#include "core/transfer/run_journal.h"
#include "core/transport/transport.h"

namespace tavrin {

class ProgressObserver;
class UploadEngine;

class VerifyRun {
 public:
  VerifyRun(const UploadEngine& engine, const Profile& profile, const VerifyOptions& options,
            ProgressObserver* observer);

  VerifyResult run();

 private:
  const UploadEngine& engine_;
  const Profile& profile_;
  const VerifyOptions& options_;
  const std::string key_;
  ProgressObserver* observer_;
  RunJournal journal_;
  VerifyResult result_;

  std::optional<StoredState> stored_;
  std::filesystem::path scope_;
  // What the walk leaves out, and what the server may hold beyond it.
  std::optional<Exclusions> exclusions_;
  std::string prefix_;  // the scope's place below the profile folder, "" or "sub/"
  std::set<std::string> pending_;
  std::set<std::string> local_;  // scope-relative
  std::optional<Credential> credential_;
  RemoteFiles listed_;
  // The listing's connection, open until the read-back takes it over (or
  // the run ends).
  std::mutex listing_mutex_;
  std::unique_ptr<TransportScope> listing_;
  // Recorded files found on the server with the right (or an untold) size,
  // state name and record, for the read-back.
  std::vector<std::pair<std::string, const FileRecord*>> present_;
  // Local files left pending by a run that did not finish: no record
  // vouches for their server copy, so it is compared with the local file.
  std::vector<std::string> pending_here_;
  // Their local records as examined now (with the digest for a check of
  // contents), by state name.
  std::map<std::string, FileRecord> local_records_;
  // Pending names whose server copy read back as the local file.
  std::set<std::string> confirmed_;

  [[nodiscard]] bool trusted(const std::string& state_name) const;

  // Scans the folder as a change run does, against the state's records.
  [[nodiscard]] ScanResult scan_folder() const;

  void walk(const ScanResult& scanned);

  void list();

  void compare();

  // Compares the pending local files' server copies with the files
  // themselves, by size now and, with contents, by digest in read_back.
  void compare_pending();

  // One file held to `record` by the listing: missing, different in size,
  // or present_ for the read-back (`record` must outlive the run).
  void compare_listed(const std::string& name, const FileRecord& record);

  // Reads the recorded files that are there back over the profile's
  // connections and compares their digests with the records.
  void read_back();

  // Uploads again what the server lacks or holds wrongly, as a change run
  // uploads: the journal first, the bytes hashed as they go, records only
  // for what arrived. Never deletes.
  void repair();

  // Drift is worth a warning in the log: nobody may be looking at the
  // result (a monitor's pass).
  void log_outcome() const;

  // The record of the file as it will be sent, or nothing when it changed
  // while it was read.
  [[nodiscard]] std::optional<FileRecord> examine(const std::filesystem::path& local) const;
};

}  // namespace tavrin
