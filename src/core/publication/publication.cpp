#include "core/publication/publication.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/publication/publication_manifest.h"
#include "core/state/locking.h"
#include "core/state/storage.h"
#include "core/transfer/run_context.h"
#include "core/transfer/run_journal.h"
#include "core/transfer/worker_pool.h"
#include "core/transport/transport.h"
#include "platform/utf8_path.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

std::string run_lock_key(const std::string& identity, const std::string& profile_id) {
  return "publication-run-" + identity + "-" + profile_id;
}

// The journal of a profile's publication runs: one per profile, so that
// runs of every kind find it without the endpoint's identity.
std::string journal_key(const std::string& profile_id) {
  return "publication-run-" + profile_id;
}

std::string endpoint_lock_key(const std::string& identity) {
  return "publication-" + identity;
}

// The name the transport maps below the profile's server folder.
std::string relative_to_root(const std::string& path, std::string_view profile_root) {
  while (profile_root.ends_with('/')) {
    profile_root.remove_suffix(1);
  }
  if (path.size() <= profile_root.size() + 1 || !path.starts_with(profile_root) ||
      path[profile_root.size()] != '/') {
    // Only a path naming the folder itself gets here; no file can live there.
    throw Error("A file target is required");
  }
  return path.substr(profile_root.size() + 1);
}

// How far the check of one approved file on the server got.
enum class FileCheck : std::uint8_t {
  unread,    // not read back (yet)
  same,      // the server's file is the approved one
  differs,   // it is not; in reconcile mode nothing more happens to it
  replaced,  // the approved bytes went up and read back right
  failed,
};

}  // namespace

OrderedJson ApprovalResult::to_ordered_json() const {
  OrderedJson out = OrderedJson::object();
  out["approved"] = approved;
  out["uploaded"] = 0;
  out["profile_id"] = profile_id;
  return out;
}

PublicationCoordinator::PublicationCoordinator(const RunContext& context)
    : context_(context), paths_(context.paths()), root_(paths_.state_dir / "publication") {}

std::string PublicationCoordinator::endpoint(const Profile& profile, std::string_view username) {
  return sha256_hex(endpoint_text(profile.security, profile.host, profile.port, username));
}

fs::path PublicationCoordinator::approvals_file(const std::string& identity) const {
  return root_ / platform::path_from_utf8(identity + "-approvals.json");
}

fs::path PublicationCoordinator::receipts_file(const std::string& identity) const {
  return root_ / platform::path_from_utf8(identity + "-receipts.json");
}

PublicationPolicy PublicationCoordinator::current_policy() const {
  const fs::path file = paths_.config_dir / "publication-policy.json";
  return PublicationPolicy::from_json(read_json(file, Json{{"routes", Json::array()}}),
                                      platform::utf8_from_path(file));
}

bool PublicationCoordinator::managed(const Profile& profile) const {
  return current_policy().manages(profile.host, profile.port, profile.remote_root);
}

void PublicationCoordinator::remove_leftovers(const Profile& profile,
                                              const Credential* credential) const {
  if (RunJournal(paths_, journal_key(profile.id)).temporaries().empty()) {
    return;
  }
  try {
    std::optional<Credential> read;
    if (credential == nullptr) {
      read = context_.credential(profile);
      credential = &*read;
    }
    // A run under way is still making its copies; it removes them itself.
    ScopedLock run_lock(paths_.lock_dir,
                        run_lock_key(endpoint(profile, credential->username), profile.id));
    clear_leftovers(profile, *credential);
  } catch (const Interrupted&) {
    throw;
  } catch (const LockBusyError&) {
  } catch (const std::exception& e) {
    context_.logger()->warn(
        "Temporäre Dateien einer Veröffentlichung nicht entfernt, der nächste Lauf versucht es "
        "erneut: {}",
        e.what());
  }
}

void PublicationCoordinator::clear_leftovers(const Profile& profile,
                                             const Credential& credential) const {
  const RunJournal journal(paths_, journal_key(profile.id));
  TemporaryLedger leftovers(journal, {});
  remove_noted_temporaries(context_, profile, leftovers, &credential);
}

std::optional<PublicationRoute> PublicationCoordinator::owner_of(const Profile& profile,
                                                                 const std::string& target) const {
  return current_policy().owner_of(profile.host, profile.port, target);
}

PublicationContext PublicationCoordinator::publication_context(const Profile& profile) const {
  // Implicit FTPS is left out on purpose: only explicit FTPS is known to
  // verify the certificate the way publication relies on.
  const bool secure = (profile.security == "sftp" && !profile.host_key_fingerprint.empty()) ||
                      profile.security == "ftps_explicit";
  if (!secure || !profile.atomic_upload || profile.delete_remote) {
    throw Error(
        "Publication requires pinned SFTP or certificate-verified explicit FTPS, atomic upload "
        "and no deletion");
  }
  Credential credential = context_.credential(profile);
  std::string identity = endpoint(profile, credential.username);
  return PublicationContext{std::move(credential), std::move(identity)};
}

ApprovalResult PublicationCoordinator::approve(const Profile& profile, const Json& manifest) const {
  const PublicationContext context = publication_context(profile);
  const ReleaseManifest release = read_release_manifest(manifest);
  const PublicationPolicy policy = current_policy();
  const BlobStore store = blobs();

  // Every entry is checked and its bytes stored before any lock is taken;
  // blobs of a refused manifest stay, which costs nothing but space.
  std::vector<std::pair<std::string, Approval>> prepared;
  std::set<std::string> seen;
  std::size_t number = 0;
  for (const Json& raw : release.files) {
    ++number;
    const ReleaseEntry entry = read_release_entry(raw, number);
    std::string path = release_path(profile.remote_root, entry.target);
    if (const auto route = policy.owner_of(profile.host, profile.port, path);
        route && route->owner != profile.id) {
      throw Error("Other release owner for " + path + ": " + route->owner);
    }
    check_release_classification(path, entry.classification);
    std::string digest = release_digest(entry.sha256);
    if (entry.source.find('\0') != std::string::npos) {
      throw Error("Release source is not a file");
    }
    const fs::path source = resolve_path(platform::path_from_utf8(entry.source));
    std::error_code ec;
    const auto status = fs::status(source, ec);
    if (status.type() == fs::file_type::not_found) {
      throw os_error(ENOENT, "Release source " + platform::utf8_from_path(source));
    }
    if (ec) {
      throw os_error(ec.value(), "Release source " + platform::utf8_from_path(source));
    }
    if (!fs::is_regular_file(status)) {
      throw Error("Release source is not a file");
    }
    if (!seen.insert(path).second) {
      throw Error("Duplicate release target: " + path);
    }
    Approval approval;
    approval.size = store.store(source, digest, context_.cancel());
    approval.sha256 = std::move(digest);
    approval.owner = profile.id;
    approval.classification = entry.classification;
    approval.check_evidence = release.check_evidence;
    prepared.emplace_back(std::move(path), std::move(approval));
  }

  ScopedLock run_lock(paths_.lock_dir, run_lock_key(context.identity, profile.id));
  ScopedLock endpoint_lock(paths_.lock_dir, endpoint_lock_key(context.identity));
  const fs::path file = approvals_file(context.identity);
  Approvals approvals = read_approvals(file);
  // An approval is the profile's whole release at this endpoint: whatever
  // the new manifest leaves out is no longer approved.
  std::erase_if(approvals, [&](const auto& item) { return item.second.owner == profile.id; });
  for (auto& [path, approval] : prepared) {
    if (approvals.contains(path)) {
      throw Error("Conflicting existing release owner: " + path);
    }
    approval.approved_at = utc_timestamp();
    approvals.emplace(path, std::move(approval));
  }
  write_approvals(file, approvals);
  return ApprovalResult{static_cast<std::int64_t>(prepared.size()), profile.id};
}

std::string PublicationCoordinator::server_scope(const Profile& profile,
                                                 const std::optional<fs::path>& scope_root,
                                                 const std::string& profile_root) const {
  if (!scope_root) {
    return profile_root;
  }
  const fs::path local = profile.local_path();
  const fs::path scope = resolve_path(expand_user(scope_root->string()));
  if (!inside(scope, local)) {
    throw ValueError("Publication scope lies outside the profile's local folder: " +
                     platform::utf8_from_path(scope));
  }
  const std::string relative = platform::generic_utf8_from_path(scope.lexically_relative(local));
  if (relative.empty() || relative == ".") {
    return profile_root;
  }
  return remote_path(profile_root, relative);
}

RunResult PublicationCoordinator::run(const Profile& profile, bool dry_run, bool reconcile,
                                      const std::optional<fs::path>& scope_root,
                                      bool all_approved) const {
  RunResult result;
  result.profile_id = profile.id;
  result.dry_run = dry_run;

  const PublicationContext context = publication_context(profile);
  const std::string& identity = context.identity;
  const std::string profile_root = remote_path(profile.remote_root);
  const std::string scope = server_scope(profile, scope_root, profile_root);
  const CancelToken* cancel = context_.cancel();

  ScopedLock run_lock(paths_.lock_dir, run_lock_key(identity, profile.id));
  std::vector<std::pair<std::string, Approval>> selected;
  Receipts receipts;
  {
    ScopedLock endpoint_lock(paths_.lock_dir, endpoint_lock_key(identity));
    const Approvals approvals = read_approvals(approvals_file(identity));
    receipts = read_receipts(receipts_file(identity));
    const PublicationPolicy policy = current_policy();
    if (all_approved && !policy.is_collector(profile.id)) {
      throw Error("This profile is not an authorized release collector");
    }
    for (const auto& [path, approval] : approvals) {
      if (below(path, scope) && (all_approved || approval.owner == profile.id)) {
        selected.emplace_back(path, approval);
      }
    }
    if (selected.empty()) {
      throw Error("No checked release approved for this scope; no upload performed");
    }
    for (const auto& [path, approval] : selected) {
      const auto route = policy.owner_of(profile.host, profile.port, path);
      if (route && route->owner != approval.owner) {
        throw Error("Release owner changed: " + path + "; approve again");
      }
    }
  }

  // Every blob is checked before any connection: a damaged store must not
  // get as far as the server.
  const BlobStore store = blobs();
  for (const auto& [path, approval] : selected) {
    if (!store.verify(approval.sha256, cancel)) {
      throw Error("Approved content missing or corrupted: " + path);
    }
  }
  result.scanned = static_cast<std::int64_t>(selected.size());

  if (dry_run) {
    for (const auto& [path, approval] : selected) {
      const auto receipt = receipts.find(path);
      if (receipt == receipts.end() || receipt->second.sha256 != approval.sha256) {
        result.messages.push_back(path);
      }
    }
    result.uploaded = static_cast<std::int64_t>(result.messages.size());
    return result;
  }

  const std::string method = profile.security == "sftp" ? "sftp-read-sha256" : "ftps-read-sha256";
  Receipts updates;
  std::set<std::string> removals;
  const auto remove_receipt = [&](const std::string& path) {
    updates.erase(path);
    removals.insert(path);
  };
  const auto confirm = [&](const std::string& path, const std::string& digest) {
    removals.erase(path);
    updates.insert_or_assign(path, Receipt{method, digest, utc_timestamp()});
  };

  // Written by the worker that checks the file, read here once its outcome
  // is in or every worker has stopped.
  std::vector<FileCheck> checks(selected.size(), FileCheck::unread);
  std::vector<bool> settled(selected.size(), false);
  std::vector<std::string> messages(selected.size());  // by selection, whatever order files end in
  // Brings what the run knows of one file into the receipts and the result.
  const auto settle = [&](std::size_t i, const std::string* error) {
    const auto& [path, approval] = selected[i];
    settled[i] = true;
    if (error != nullptr || checks[i] == FileCheck::failed) {
      remove_receipt(path);
      if (error != nullptr) {
        ++result.failed;
        messages[i] = path + ": " + *error;
      }
      return;
    }
    switch (checks[i]) {
      case FileCheck::same:
        if (const auto previous = receipts.find(path);
            previous == receipts.end() || previous->second.sha256 != approval.sha256) {
          confirm(path, approval.sha256);
        }
        break;
      case FileCheck::differs:
        remove_receipt(path);
        if (reconcile) {
          messages[i] = "Different or absent: " + path;
        }
        break;
      case FileCheck::replaced:
        // A file this run replaced and read back gets its receipt now, even
        // when the old receipt already named the approved digest: that old
        // receipt was wrong about the server, and leaving the path without
        // one would make the next dry run list it as still to publish.
        ++result.uploaded;
        confirm(path, approval.sha256);
        break;
      case FileCheck::unread:
      case FileCheck::failed:
        break;
    }
  };
  std::vector<TransferEntry> entries;
  entries.reserve(selected.size());
  std::vector<std::string> relative_names;
  relative_names.reserve(selected.size());
  for (const auto& [path, approval] : selected) {
    // With its size, so that small files are checked in groups.
    entries.emplace_back(store.path_of(approval.sha256), path,
                         static_cast<std::uint64_t>(std::max<std::int64_t>(approval.size, 0)));
    entries.back().index = entries.size() - 1;
    try {
      relative_names.push_back(relative_to_root(path, profile_root));
    } catch (const Error&) {
      relative_names.emplace_back();  // its check fails before any copy
    }
  }
  // Every temporary copy is noted before it can exist, as change runs
  // note theirs, so that a killed run leaves nothing in the web root that
  // the next run of the profile does not remove.
  clear_leftovers(profile, context.credential);
  const RunJournal journal(paths_, journal_key(profile.id));
  TemporaryLedger temporaries(journal, std::move(relative_names));
  // The rest of one file's check once the digest of its server copy
  // (`found`, none where it is absent) was read; its failure, if any.
  const auto check_found = [&](Transport& transport, const TransferEntry& entry,
                               const std::string& relative,
                               const std::optional<std::string>& found) -> std::exception_ptr {
    const std::string& digest = selected[entry.index].second.sha256;
    FileCheck& state = checks[entry.index];
    try {
      if (found == digest) {
        state = FileCheck::same;
        return nullptr;
      }
      state = FileCheck::differs;
      if (!reconcile) {
        // From the content store, whose blob serves every source with the
        // same bytes and keeps no source's mode: an approved release leaves
        // modes to the server, whatever the profile's `permissions`.
        transport.upload_verified(entry.local, relative, digest, temporaries.token(entry, 1));
        temporaries.completed(entry, true);
        if (transport.remote_sha256(relative) != digest) {
          throw Error("Remote SHA-256 verification failed");
        }
        state = FileCheck::replaced;
      }
      return nullptr;
    } catch (const Interrupted&) {
      throw;
    } catch (...) {
      state = FileCheck::failed;
      return std::current_exception();
    }
  };
  // One file's whole check over a worker's connection; no retry: the first
  // failure ends the run.
  const auto check = [&](Transport& transport, const TransferEntry& entry) {
    std::string relative;
    std::optional<std::string> found;
    try {
      relative = relative_to_root(entry.name, profile_root);
      found = transport.remote_sha256(relative);
    } catch (const Interrupted&) {
      throw;
    } catch (...) {
      checks[entry.index] = FileCheck::failed;
      throw;
    }
    if (const auto failure = check_found(transport, entry, relative, found)) {
      std::rethrow_exception(failure);
    }
    return entry.name;
  };
  // Small files in a group: their copies on the server are read with
  // several in flight at once, by the bytes alone (a receipt says it was
  // read), and the rest of each check follows in order until the first
  // failure, which leaves the files after it untried.
  std::map<std::string, std::size_t> index_of;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    index_of.emplace(entries[i].name, i);
  }
  const std::vector<TransferEntry> planned = entries;
  const auto check_group = [&](Transport& transport, const std::vector<UploadItem>& items) {
    std::vector<UploadItemResult> results(items.size());
    // A name that cannot be mapped fails in its turn, before anything of
    // it is read; the files after it are not read at all.
    std::vector<std::string> relatives;
    std::exception_ptr unmapped;
    try {
      for (const auto& item : items) {
        relatives.push_back(relative_to_root(item.name, profile_root));
      }
    } catch (const Error&) {
      unmapped = std::current_exception();
    }
    std::vector<RemoteDigest> read =
        transport.remote_sha256_many(relatives, /*server_digests=*/false);
    read.resize(relatives.size());
    if (unmapped) {
      read.push_back(RemoteDigest{false, std::nullopt, unmapped});
    }
    for (std::size_t i = 0; i < read.size(); ++i) {
      const TransferEntry& entry = planned[index_of.at(items[i].name)];
      if (!read[i].done) {
        if (read[i].error) {
          checks[entry.index] = FileCheck::failed;
          results[i].error = read[i].error;
        }
        break;
      }
      results[i].error = check_found(transport, entry, relatives[i], read[i].sha256);
      if (results[i].error) {
        break;
      }
      results[i].remote = entry.name;
    }
    return results;
  };

  std::exception_ptr escaped;
  try {
    // The connection count and the order of the approvals decide which
    // files are in flight when one fails; those finish, no new one starts.
    WorkerPool pool(context_, profile, std::move(entries), check,
                    WorkerPool::Labels{"Veröffentlichungs", "Veröffentlichung"},
                    profile.parallel_connections, check_group,
                    TransferPolicy{.attempts = 1,
                                   .stop_after_failure = true,
                                   .open_failure_ends_batch = true,
                                   .credential = &context.credential});
    while (const auto outcome = pool.next()) {
      settle(outcome->index, outcome->ok() ? nullptr : &outcome->error);
      if (!outcome->ok() || (reconcile && checks[outcome->index] == FileCheck::differs)) {
        continue;
      }
      if (updates.size() + removals.size() >= RECEIPT_BATCH_SIZE) {
        merge_receipts(identity, updates, removals);
        updates.clear();
        removals.clear();
      }
    }
  } catch (...) {
    escaped = std::current_exception();
  }
  if (escaped) {
    temporaries.flush();
    // Every worker has stopped: what they confirmed or found different
    // without handing it in yet counts too. One more attempt keeps it; the
    // first error is the one the caller needs to see.
    for (std::size_t i = 0; i < selected.size(); ++i) {
      if (!settled[i]) {
        settle(i, nullptr);
      }
    }
    try {
      merge_receipts(identity, updates, removals);
    } catch (...) {
    }
    std::rethrow_exception(escaped);
  }
  for (std::string& message : messages) {
    if (!message.empty()) {
      result.messages.push_back(std::move(message));
    }
  }
  merge_receipts(identity, updates, removals);
  remove_noted_temporaries(context_, profile, temporaries, &context.credential,
                           /*just_failed=*/true);
  context_.transfers().write(reconcile ? "publication-reconcile" : "publication", profile.id,
                             Json{{"uploaded", result.uploaded},
                                  {"failed", result.failed},
                                  {"scanned", result.scanned},
                                  {"deleted", 0}});
  return result;
}

void PublicationCoordinator::merge_receipts(const std::string& identity, const Receipts& updates,
                                            const std::set<std::string>& removals) const {
  if (updates.empty() && removals.empty()) {
    return;
  }
  ScopedLock endpoint_lock(paths_.lock_dir, endpoint_lock_key(identity));
  const fs::path file = receipts_file(identity);
  Receipts receipts = read_receipts(file);
  bool changed = false;
  for (const auto& path : removals) {
    changed = receipts.erase(path) > 0 || changed;
  }
  for (const auto& [path, receipt] : updates) {
    const auto it = receipts.find(path);
    if (it == receipts.end() || it->second != receipt) {
      receipts.insert_or_assign(path, receipt);
      changed = true;
    }
  }
  if (changed) {
    write_receipts(file, receipts);
  }
}

}  // namespace tavrin
