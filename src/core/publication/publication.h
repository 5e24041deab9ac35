#pragma once
// Approved release publication. A release producer hands over a checked
// list of files with their digests; approve() stores the exact bytes in the
// blob store and records what may go where. run() later reads every
// approved file back from the server, replaces only what differs through the
// transport's verified replacement, reads it back again and keeps receipts,
// so that a dry run can tell without a connection what is left to do. The
// publication policy decides which server folders only this road may reach:
// the change run hands such profiles over, and explicit uploads are refused.
//
// A coordinator is built anew for every use over a RunContext (the engine,
// as a rule), whose folders, credential lookup, transport factory and
// transfer log it borrows; it caches nothing, so every use reads the policy
// and the files afresh.
//
// Locks: "publication-run-{identity}-{profile id}" for the whole of an
// approval or run, and inside it "publication-{identity}" while approvals
// and receipts are read or written; always in that order, never waiting.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/base/json_text.h"
#include "core/model/models.h"
#include "core/publication/publication_policy.h"
#include "core/publication/publication_store.h"
#include "core/state/credentials.h"
#include "core/state/paths.h"

namespace tavrin {

class RunContext;

// The refusal of explicit uploads for managed profiles.
inline constexpr const char* MANAGED_EXPLICIT_UPLOAD_MESSAGE =
    "Managed publication scope: use approve-release and publish-approved; explicit paths cannot "
    "bypass approval";

// What an approval reports: the count of approved entries.
struct ApprovalResult {
  std::int64_t approved = 0;
  std::string profile_id;

  // {"approved", "uploaded" (always 0), "profile_id"} in that order.
  [[nodiscard]] OrderedJson to_ordered_json() const;
};

// The credential a profile publishes with and the identity of its endpoint.
struct PublicationContext {
  Credential credential;
  std::string identity;
};

class PublicationCoordinator {
 public:
  // Receipt changes are merged into the receipts file in batches of this
  // size, so an interrupted run keeps every completed batch.
  static constexpr std::size_t RECEIPT_BATCH_SIZE = 100;

  explicit PublicationCoordinator(const RunContext& context);

  [[nodiscard]] static std::string remote_path(std::string_view root,
                                               std::string_view relative = {}) {
    return tavrin::remote_path(root, relative);
  }
  [[nodiscard]] static bool below(std::string_view path, std::string_view root) {
    return tavrin::below(path, root);
  }
  // SHA-256 over security mode, host, port and the credential's user name.
  [[nodiscard]] static std::string endpoint(const Profile& profile, std::string_view username);

  // True when the policy manages the profile's server folder. Fails when the
  // policy file is unreadable or malformed, or when a route on the profile's
  // host and port meets a server folder that is not an absolute POSIX path.
  [[nodiscard]] bool managed(const Profile& profile) const;

  // Removes the temporary copies an earlier publication run of the profile
  // left on the server (each noted in its journal before it was made),
  // unless a publication run of the profile is under way; over a connection
  // of its own. Opens nothing when there are none; `credential` spares a
  // read of the credential store. Throws only Interrupted: what cannot be
  // removed now stays noted for the next run, with a warning in the log.
  void remove_leftovers(const Profile& profile, const Credential* credential = nullptr) const;

  // The route owning `target` for the profile's host and port, if any.
  [[nodiscard]] std::optional<PublicationRoute> owner_of(const Profile& profile,
                                                         const std::string& target) const;

  // Checks every entry of the manifest, stores its bytes as a blob and
  // replaces the profile's approvals at its endpoint with the new set.
  // Local only: nothing is sent to a server.
  ApprovalResult approve(const Profile& profile, const Json& manifest) const;

  // Brings the server in line with the profile's approvals below the scope
  // (or all approvals for a collector with `all_approved`), over up to the
  // profile's `parallel_connections` connections. One attempt per file; the
  // first failure lets the files in flight end and starts no other, so with
  // several connections `failed` may exceed 1. Messages follow the order of
  // the approvals.
  RunResult run(const Profile& profile, bool dry_run = false, bool reconcile = false,
                const std::optional<std::filesystem::path>& scope_root = {},
                bool all_approved = false) const;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path approvals_file(const std::string& identity) const;
  [[nodiscard]] std::filesystem::path receipts_file(const std::string& identity) const;
  [[nodiscard]] BlobStore blobs() const { return BlobStore(root_ / "blobs"); }

 private:
  // The publication preconditions: pinned SFTP or explicit FTPS, atomic
  // upload on, deletion off, a stored credential. Reads nothing from the net.
  [[nodiscard]] PublicationContext publication_context(const Profile& profile) const;

  // The policy file as it is now; a missing file manages nothing.
  [[nodiscard]] PublicationPolicy current_policy() const;

  // Applies receipt changes under the endpoint lock to the file as it is
  // now, so receipts other profiles wrote meanwhile survive.
  void merge_receipts(const std::string& identity, const Receipts& updates,
                      const std::set<std::string>& removals) const;

  // remove_leftovers under the run lock the caller holds.
  void clear_leftovers(const Profile& profile, const Credential& credential) const;

  [[nodiscard]] std::string server_scope(const Profile& profile,
                                         const std::optional<std::filesystem::path>& scope_root,
                                         const std::string& profile_root) const;

  const RunContext& context_;
  AppPaths paths_;
  std::filesystem::path root_;
};

}  // namespace tavrin
