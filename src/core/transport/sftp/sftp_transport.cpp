#include "core/transport/sftp/sftp_transport.h"

#include <algorithm>

#include "core/base/cancel.h"
#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/local/scanner.h"
#include "core/transport/login_gate.h"
#include "core/transport/sftp/sftp_client.h"
#include "core/transport/sftp/sftp_host_key.h"
#include "core/transport/sftp/sftp_packet.h"
#include "core/transport/sftp/sftp_ssh.h"

namespace tavrin {
namespace {

// Only a server without the atomic replacement takes the plain road, which
// may delete the live file first; one that has it and refused this rename
// (a name too long, no permission) fails the file instead.
bool lacks_atomic_rename(const SftpClient& sftp, const SftpStatusError& refusal) {
  return !sftp.has_extension(POSIX_RENAME) ||
         refusal.status() == static_cast<std::uint32_t>(SftpStatus::op_unsupported);
}

bool lacks_atomic_rename(const SftpClient& sftp, const std::exception_ptr& refusal) {
  try {
    std::rethrow_exception(refusal);
  } catch (const SftpStatusError& e) {
    return lacks_atomic_rename(sftp, e);
  } catch (...) {
    return false;
  }
}

constexpr std::string_view PROTOCOL = "SFTP";

// The temporary copy's path with the leading dots of its file name
// dropped: where a copy is moved to learn whether the server renames at
// all, and where the clean-up of leftovers looks for it too.
std::string dotless_sibling(const std::string& path) {
  const std::size_t start = path.rfind('/') + 1;  // 0 without a slash
  const std::size_t first = path.find_first_not_of('.', start);
  return path.substr(0, start) + path.substr(first == std::string::npos ? path.size() : first);
}

// Deeper trees are taken for a server that makes them up.

std::string join(const std::string& directory, const std::string& name) {
  if (directory.empty()) {
    return name;
  }
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

std::string size_text(const std::optional<std::uint64_t>& size) {
  return size ? std::to_string(*size) : "unbekannt";
}

}  // namespace

SFTPTransport::SFTPTransport(Profile profile, Credential credential, const CancelToken* cancel)
    : profile_(std::move(profile)), credential_(std::move(credential)), cancel_(cancel) {}

SFTPTransport::~SFTPTransport() {
  close();
}

void SFTPTransport::open() {
  if (transport_) {
    throw Error("SFTP-Verbindung ist bereits geöffnet");
  }
  connect(cancel_, ssh_timeout(profile_.timeout_seconds));
}

void SFTPTransport::connect(const CancelToken* cancel, std::chrono::seconds timeout) {
  if (profile_.host_key_fingerprint.empty()) {
    throw Error("SFTP-Host-Key für Profil " + profile_.id +
                " ist noch nicht bestätigt. Bitte zuerst 'host-key' und 'trust-host-key' "
                "verwenden.");
  }
  if (profile_.port < 1 || profile_.port > 65535) {
    throw ValueError("Port liegt nicht zwischen 1 und 65535");
  }
  auto connection =
      SshConnection::connect({profile_.host, static_cast<int>(profile_.port), timeout, cancel});
  // Up to here nothing of the user has left the machine; a wrong key ends
  // the opening before anything does.
  verify_host_key_fingerprint(profile_.host_key_fingerprint,
                              host_key_fingerprint(connection->host_key().blob));
  log_in_through(login_gate(), cancel, [&] { connection->authenticate(login()); });
  SftpStream& stream = connection->open_sftp_channel();
  auto client = std::make_unique<SftpClient>(stream);
  client->init();
  std::string home = client->realpath(".");
  transport_ = std::move(connection);
  sftp_ = std::move(client);
  home_ = std::move(home);
  cwd_.reset();
  known_directories_.clear();
}

SshLogin SFTPTransport::login() const {
  SshLogin login;
  login.username = credential_.username;
  login.agent = profile_.ssh_agent;
  login.key_file = profile_.ssh_key_file;
  login.passphrase = &credential_.passphrase;
  login.passphrase_missing = "Schlüsseldatei " + profile_.ssh_key_file +
                             " ist mit einer Passphrase geschützt, für Profil " + profile_.id +
                             " ist keine gespeichert: mit 'tavrin set-credentials --profile " +
                             profile_.id + "' speichern oder " +
                             credential_env_name(PASSPHRASE_ENV_PREFIX, profile_.credential_id) +
                             " setzen";
  login.password = credential_.has_password ? &credential_.password : nullptr;
  login.prompt = &credential_.prompt;
  return login;
}

void SFTPTransport::close() noexcept {
  // The client only borrows the connection's stream: it goes first.
  sftp_.reset();
  if (transport_) {
    transport_->close();
    transport_.reset();
  }
  home_ = "/";
  cwd_.reset();
  known_directories_.clear();
}

std::size_t SFTPTransport::last_read_peak_outstanding() const noexcept {
  return sftp_ ? sftp_->last_read_peak_outstanding() : 0;
}

SftpClient& SFTPTransport::client() {
  if (!sftp_) {
    throw Error("SFTP-Verbindung ist nicht geöffnet");
  }
  return *sftp_;
}

RemoteLocation SFTPTransport::locate(std::string_view name, std::string& remote_path) const {
  remote_path = map_remote_path(profile_.remote_root, name, PROTOCOL, /*refuse_parent=*/true);
  RemoteLocation location = split_remote_path(remote_path);
  check_remote_part(location.filename, PROTOCOL);
  // Such a name would address a directory, not a file in it.
  if (location.filename.empty() || location.filename == "." || location.filename == "..") {
    throw ValueError("Ungültiger SFTP-Dateiname: '" + location.filename + "'");
  }
  return location;
}

std::string SFTPTransport::adjust(const std::string& path) const {
  if (!path.empty() && path.front() == '/') {
    return path;
  }
  if (!cwd_) {
    return path;
  }
  return join(*cwd_, path);
}

void SFTPTransport::enter(const SftpClient::Resolved& resolved) {
  // A server that sends no type gets the benefit of the doubt; the next
  // request tells.
  const SftpFileType type = resolved.attributes.type();
  if (type != SftpFileType::directory && type != SftpFileType::unknown) {
    throw Error("SFTP-Pfad ist kein Ordner: " + resolved.path);
  }
  cwd_ = resolved.path;
}

void SFTPTransport::chdir(const std::string& path) {
  enter(client().resolve(adjust(path)));
}

void SFTPTransport::cwd(std::string_view directory) {
  SftpClient& sftp = client();
  // Folders stay where they are during a run: a walk made once on this
  // connection holds for every later file in the same folder.
  if (const auto known = known_directories_.find(directory); known != known_directories_.end()) {
    cwd_ = known->second;
    return;
  }
  const WalkPlan plan = plan_walk(directory);
  // The walk refuses a component only when it gets there.
  std::size_t valid = 0;
  std::exception_ptr refusal;
  for (; valid < plan.components.size(); ++valid) {
    try {
      check_walk_component(plan.components[valid], PROTOCOL);
    } catch (const Error&) {
      refusal = std::current_exception();
      break;
    }
  }
  // Every change of directory of the walk, asked at once: for directories
  // that exist, the canonical path of the joined names is where the walk
  // one step at a time would arrive, and one round trip replaces many.
  std::vector<std::string> paths{plan.from_root ? "/" : home_};
  for (std::size_t i = 0; i < valid; ++i) {
    paths.push_back(join(paths.back(), plan.components[i]));
  }
  auto results = sftp.resolve_all(paths);
  const auto enter_result = [&](SftpClient::ResolveResult& result) {
    if (auto* refused = std::get_if<SftpStatusError>(&result)) {
      throw *refused;
    }
    enter(std::get<SftpClient::Resolved>(result));
  };
  enter_result(results.front());
  std::size_t i = 0;
  while (i < valid && std::holds_alternative<SftpClient::Resolved>(results[i + 1])) {
    enter_result(results[i + 1]);
    ++i;
  }
  // From the first missing directory on, one step at a time, creating; the
  // first change into it has already failed above.
  for (bool failed_above = true; i < valid; ++i, failed_above = false) {
    const std::string& part = plan.components[i];
    if (!failed_above) {
      try {
        chdir(part);
        continue;
      } catch (const SftpStatusError&) {
      }
    }
    try {
      sftp.mkdir(adjust(part));
    } catch (const SftpStatusError&) {
      // Created meanwhile by somebody else, or not allowed: the second
      // change tells.
    }
    chdir(part);
  }
  if (refusal) {
    std::rethrow_exception(refusal);
  }
  known_directories_.emplace(std::string(directory), *cwd_);
}

SftpAttributes SFTPTransport::write(SourceFile& source, const std::string& path,
                                    const std::optional<std::uint32_t>& mode) {
  SftpClient& sftp = client();
  SftpAttributes written;
  const std::uint64_t sent =
      sftp.write_file(path, source, TRANSFER_BLOCK_SIZE, upload_progress(), &written, mode);
  if (written.size != sent) {
    throw Error("SFTP-Größenprüfung fehlgeschlagen: lokal=" + std::to_string(sent) +
                ", remote=" + size_text(written.size));
  }
  return written;
}

void SFTPTransport::remove_quietly(const std::string& path) noexcept {
  try {
    if (sftp_ && sftp_->usable()) {
      sftp_->remove(path);
    }
  } catch (...) {
  }
}

void SFTPTransport::remove_after_interruption(const std::vector<std::string>& paths) noexcept {
  // The interrupted session is out of step, and the user's request ends
  // every wait of this transport at once: a connection of its own, under a
  // deadline of its own and with the same host-key check, removes the
  // temporary copy. Best effort; the transport is closed afterwards.
  CancelToken bounded;
  bounded.expire_at(std::chrono::steady_clock::now() + INTERRUPTED_CLEANUP_TIME);
  try {
    close();
    connect(&bounded, std::min(ssh_timeout(profile_.timeout_seconds), INTERRUPTED_CLEANUP_TIME));
    (void)sftp_->remove_all_quietly(paths);
  } catch (...) {
  }
  close();
}

void SFTPTransport::keep_permissions(const SftpAttributes& written, const std::string& temporary,
                                     const std::string& final_path,
                                     const std::optional<std::uint32_t>& mode) {
  SftpClient& sftp = client();
  std::optional<SftpAttributes> replaced;
  if (!mode) {
    try {
      replaced = sftp.lstat(final_path);
    } catch (const SftpStatusError&) {
      // a new file, or one we may not look at: the server's default mode
    }
  }
  if (const auto permissions = wanted_permissions(written, replaced, mode)) {
    sftp.set_permissions(temporary, *permissions);
  }
}

void SFTPTransport::write_directly(const std::filesystem::path& local,
                                   const std::string& final_path, const UploadOptions& options) {
  SourceFile direct(local);
  const SftpAttributes written = write(direct, final_path, options.mode);
  direct.confirm(options.expected_sha256);
  // An existing file keeps its own mode through the write; only the mode
  // asked for changes it.
  if (const auto permissions = wanted_permissions(written, std::nullopt, options.mode)) {
    client().set_permissions(final_path, *permissions);
  }
}

void SFTPTransport::rename_into_place(const std::string& temporary, const std::string& final_path,
                                      SourceFile& source, const std::string& remote,
                                      const UploadOptions& options) {
  SftpClient& sftp = client();
  try {
    sftp.posix_rename(temporary, final_path);
    renames_work_ = true;
  } catch (const SftpStatusError& e) {
    if (e.missing()) {
      throw Error("Temporäre Datei ist auf dem Server verschwunden: " + temporary);
    }
    if (!lacks_atomic_rename(sftp, e)) {
      throw;
    }
    rename_plainly(temporary, final_path, source.path(), remote, options);
  }
}

void SFTPTransport::rename_plainly(const std::string& temporary, const std::string& final_path,
                                   const std::filesystem::path& local, const std::string& remote,
                                   const UploadOptions& options) {
  SftpClient& sftp = client();
  // A copy that is gone (removed by somebody else meanwhile) was not
  // uploaded; only a server that renames nothing gets the direct write.
  std::string refusal;
  try {
    sftp.rename(temporary, final_path);
    renames_work_ = true;
    return;
  } catch (const SftpStatusError& e) {
    if (e.missing()) {
      throw Error("Temporäre Datei ist auf dem Server verschwunden: " + temporary);
    }
    refusal = e.what();
  }
  // The plain rename replaces nothing on most servers. Refused onto a free
  // name, it is refused altogether.
  bool occupied = true;
  try {
    (void)sftp.lstat(final_path);
  } catch (const SftpStatusError& e) {
    occupied = !e.missing();
  }
  std::string copy = temporary;
  if (occupied && !renames_work_) {
    // Before anything is deleted: does the server rename at all?
    const std::string other = dotless_sibling(temporary);
    try {
      sftp.rename(temporary, other);
      copy = other;
      renames_work_ = true;
    } catch (const SftpStatusError&) {
      if (!sftp.usable()) {
        throw;
      }
    }
  }
  if (!occupied || !renames_work_) {
    rename_refusal_ = refusal;
    write_in_place(local, final_path, remote, options);
    remove_quietly(temporary);
    return;
  }
  try {
    // A moment without the file, never a partial one.
    sftp.remove(final_path);
    try {
      sftp.rename(copy, final_path);
    } catch (const SftpStatusError& e) {
      if (!sftp.usable()) {
        throw;
      }
      throw Error(replaced_missing_message(remote, refusal, e.what()));
    }
  } catch (...) {
    if (copy != temporary) {
      remove_quietly(copy);
    }
    throw;
  }
}

void SFTPTransport::write_in_place(const std::filesystem::path& local,
                                   const std::string& final_path, const std::string& remote,
                                   const UploadOptions& options) {
  if (!profile_.allow_in_place) {
    throw Error(in_place_forbidden_message(*rename_refusal_, remote));
  }
  write_directly(local, final_path, options);
  wrote_in_place(remote, *rename_refusal_);
}

std::string SFTPTransport::upload(const std::filesystem::path& local_file, std::string_view name,
                                  const UploadOptions& options) {
  (void)client();
  std::string remote;
  const RemoteLocation target = locate(name, remote);
  // Opened before anything on the server, so that an unreadable local file
  // never truncates a server file.
  SourceFile source(local_file);
  cwd(target.directory);
  const std::string final_path = adjust(target.filename);
  if (!profile_.atomic_upload) {
    const SftpAttributes written = write(source, final_path, options.mode);
    // Written in place already; what went out still has to be the file
    // meant, or the caller must not record it.
    source.confirm(options.expected_sha256);
    if (const auto permissions = wanted_permissions(written, std::nullopt, options.mode)) {
      client().set_permissions(final_path, *permissions);
    }
    return remote;
  }
  if (rename_refusal_) {
    // This connection knows the server renames nothing: no copy to make.
    write_in_place(local_file, final_path, remote, options);
    return remote;
  }
  const std::string temporary = adjust(temporary_name(target.filename, options.temporary_token));
  try {
    // The size the write confirmation read is checked against the bytes
    // sent; their digest against what the caller meant.
    const SftpAttributes written = write(source, temporary, options.mode);
    source.confirm(options.expected_sha256);
    keep_permissions(written, temporary, final_path, options.mode);
    rename_into_place(temporary, final_path, source, remote, options);
  } catch (const Interrupted&) {
    remove_after_interruption({temporary});
    throw;
  } catch (...) {
    remove_quietly(temporary);
    throw;
  }
  return remote;
}

std::map<std::string, std::exception_ptr> SFTPTransport::walk_all(
    const std::vector<std::string>& directories) {
  SftpClient& sftp = client();
  // Where each walk arrives when every component exists.
  std::vector<std::string> unknown;
  std::vector<std::string> arrivals;
  std::vector<std::string> slow;  // walked one step at a time
  for (const auto& directory : directories) {
    if (known_directories_.contains(directory) ||
        std::find(unknown.begin(), unknown.end(), directory) != unknown.end() ||
        std::find(slow.begin(), slow.end(), directory) != slow.end()) {
      continue;
    }
    const WalkPlan plan = plan_walk(directory);
    std::string path = plan.from_root ? "/" : home_;
    bool refused = false;
    for (const auto& component : plan.components) {
      try {
        check_walk_component(component, PROTOCOL);
      } catch (const Error&) {
        refused = true;  // the walk one step at a time refuses it where it gets there
        break;
      }
      path = join(path, component);
    }
    if (refused) {
      slow.push_back(directory);
    } else {
      unknown.push_back(directory);
      arrivals.push_back(std::move(path));
    }
  }
  // The canonical path of the joined names is where the walk one step at a
  // time would arrive; a directory that resolves needs no more.
  const auto take = [&](std::vector<SftpClient::ResolveResult> results) {
    std::vector<std::string> missing;
    std::vector<std::string> missing_arrivals;
    for (std::size_t i = 0; i < unknown.size(); ++i) {
      const auto* resolved = std::get_if<SftpClient::Resolved>(&results[i]);
      const SftpFileType type =
          resolved != nullptr ? resolved->attributes.type() : SftpFileType::other;
      if (type == SftpFileType::directory || type == SftpFileType::unknown) {
        known_directories_.emplace(unknown[i], resolved->path);
      } else {
        missing.push_back(unknown[i]);
        missing_arrivals.push_back(arrivals[i]);
      }
    }
    unknown = std::move(missing);
    arrivals = std::move(missing_arrivals);
  };
  if (!unknown.empty()) {
    take(sftp.resolve_all(arrivals));
  }
  if (!unknown.empty()) {
    // Every level of the missing ones made in one go, outer levels first
    // (a server answers in order), then resolved again; a level that
    // exists, or that another connection makes at the same moment, refuses
    // harmlessly.
    std::vector<std::string> create;
    for (const auto& directory : unknown) {
      const WalkPlan plan = plan_walk(directory);
      std::string path = plan.from_root ? "/" : home_;
      for (const auto& component : plan.components) {
        path = join(path, component);
        if (std::find(create.begin(), create.end(), path) == create.end()) {
          create.push_back(path);
        }
      }
    }
    take(sftp.resolve_all(arrivals, create));
  }
  // What still fails takes the walk one step at a time, which names the
  // reason as a single upload would.
  slow.insert(slow.end(), unknown.begin(), unknown.end());
  std::map<std::string, std::exception_ptr> failures;
  std::exception_ptr broken;
  for (const auto& directory : slow) {
    if (broken) {
      failures.emplace(directory, broken);
      continue;
    }
    try {
      cwd(directory);
    } catch (const Error&) {
      failures.emplace(directory, std::current_exception());
      if (!sftp.usable()) {
        broken = std::current_exception();
      }
    }
  }
  return failures;
}

std::vector<UploadItemResult> SFTPTransport::upload_group(const std::vector<UploadItem>& items) {
  SftpClient& sftp = client();
  std::vector<UploadItemResult> results(items.size());
  struct Planned {
    std::size_t item;
    std::string remote;
    RemoteLocation target;
  };
  std::vector<Planned> planned;
  std::vector<std::string> directories;
  for (std::size_t i = 0; i < items.size(); ++i) {
    try {
      Planned plan{i, {}, {}};
      plan.target = locate(items[i].name, plan.remote);
      directories.push_back(plan.target.directory);
      planned.push_back(std::move(plan));
    } catch (const Error&) {
      results[i].error = std::current_exception();
    }
  }
  std::map<std::string, std::exception_ptr> unreachable;
  try {
    unreachable = walk_all(directories);
  } catch (const Error&) {
    // The session broke: no file of the group was tried.
    for (const auto& plan : planned) {
      results[plan.item].error = std::current_exception();
    }
    return results;
  }
  std::vector<SftpClient::UploadJob> jobs;
  std::vector<const Planned*> job_plans;
  for (const auto& plan : planned) {
    if (const auto failed = unreachable.find(plan.target.directory); failed != unreachable.end()) {
      results[plan.item].error = failed->second;
      continue;
    }
    const std::string& directory = known_directories_.at(plan.target.directory);
    SftpClient::UploadJob job{items[plan.item].local,
                              join(directory, plan.target.filename),
                              {},
                              items[plan.item].options.mode};
    if (profile_.atomic_upload) {
      job.rename_to = std::move(job.path);
      job.path = join(directory, temporary_name(plan.target.filename,
                                                items[plan.item].options.temporary_token));
    }
    jobs.push_back(std::move(job));
    job_plans.push_back(&plan);
  }
  // The size written must be what was sent, and what was sent the file the
  // caller meant, before anything is renamed.
  const auto check = [&](std::size_t job, SourceFile& source, const SftpAttributes& written) {
    if (written.size != source.bytes_read()) {
      throw Error("SFTP-Größenprüfung fehlgeschlagen: lokal=" +
                  std::to_string(source.bytes_read()) + ", remote=" + size_text(written.size));
    }
    source.confirm(items[job_plans[job]->item].options.expected_sha256);
  };
  std::vector<std::uint64_t> sent(jobs.size(), 0);
  std::uint64_t sent_in_all = 0;
  const auto on_sent = [&](std::size_t job, std::uint64_t bytes) {
    sent_in_all += bytes - sent[job];
    sent[job] = bytes;
    if (upload_progress()) {
      upload_progress()(sent_in_all);
    }
  };
  std::vector<SftpClient::UploadOutcome> outcomes;
  // Temporary copies that may still be on the server.
  const auto leftovers = [&] {
    std::vector<std::string> paths;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      const bool pending = j >= outcomes.size() || !outcomes[j].done || outcomes[j].rename_refused;
      if (jobs[j].rename_to && pending) {
        paths.push_back(jobs[j].path);
      }
    }
    return paths;
  };
  try {
    sftp.write_files(jobs, outcomes, check, on_sent);
  } catch (const Interrupted&) {
    remove_after_interruption(leftovers());
    throw;
  } catch (const Error&) {
    const std::exception_ptr broken = std::current_exception();
    (void)sftp.remove_all_quietly(leftovers());
    outcomes.resize(jobs.size());
    for (auto& outcome : outcomes) {
      if (!outcome.done || outcome.rename_refused) {
        outcome = {};
        outcome.done = true;
        outcome.error = broken;
      }
    }
  }
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    UploadItemResult& result = results[job_plans[j]->item];
    const SftpClient::UploadOutcome& outcome = outcomes[j];
    if (!outcome.rename_refused) {
      if (outcome.error) {
        result.error = outcome.error;
      } else {
        result.remote = job_plans[j]->remote;
      }
      continue;
    }
    // Without the atomic rename: the plain one, then a direct write, as a
    // single upload falls back.
    const std::string& temporary = jobs[j].path;
    const std::string& final_path = *jobs[j].rename_to;
    if (!rename_refusal_ && !lacks_atomic_rename(client(), outcome.error)) {
      remove_quietly(temporary);
      result.error = outcome.error;
      continue;
    }
    try {
      const UploadOptions& options = items[job_plans[j]->item].options;
      if (rename_refusal_) {
        write_in_place(jobs[j].local, final_path, job_plans[j]->remote, options);
        remove_quietly(temporary);
      } else {
        rename_plainly(temporary, final_path, jobs[j].local, job_plans[j]->remote, options);
      }
      result.remote = job_plans[j]->remote;
    } catch (const Interrupted&) {
      std::vector<std::string> remaining;
      for (std::size_t k = j; k < jobs.size(); ++k) {
        if (outcomes[k].rename_refused) {
          remaining.push_back(jobs[k].path);
        }
      }
      remove_after_interruption(remaining);
      throw;
    } catch (const Error&) {
      remove_quietly(temporary);
      result.error = std::current_exception();
    }
  }
  return results;
}

std::string SFTPTransport::upload_verified(const std::filesystem::path& local_file,
                                           std::string_view name, std::string_view expected_sha256,
                                           std::string_view temporary_token) {
  SftpClient& sftp = client();
  std::string remote;
  const RemoteLocation target = locate(name, remote);
  cwd(target.directory);
  const std::string temporary_file = temporary_name(target.filename, temporary_token);
  const std::string temporary = adjust(temporary_file);
  const std::string final_path = adjust(target.filename);
  try {
    SourceFile source(local_file);
    const SftpAttributes written = write(source, temporary);
    // What went out already differs from the approved content: no read-back
    // can confirm it.
    if (source.sha256() != expected_sha256 ||
        remote_sha256(sibling_name(name, temporary_file)) != expected_sha256) {
      throw Error("Temporary SFTP content failed SHA-256 verification; original retained");
    }
    keep_permissions(written, temporary, final_path, std::nullopt);
    try {
      sftp.posix_rename(temporary, final_path);
    } catch (const SftpStatusError&) {
      sftp.rename(temporary, final_path);
    }
  } catch (const Interrupted&) {
    remove_after_interruption({temporary});
    throw;
  } catch (...) {
    remove_quietly(temporary);
    throw;
  }
  remove_quietly(temporary);
  return remote;
}

std::optional<std::string> SFTPTransport::remote_sha256(std::string_view name) {
  SftpClient& sftp = client();
  std::string path = map_remote_path(profile_.remote_root, name, PROTOCOL, /*refuse_parent=*/true);
  if (path.empty() || path.front() != '/') {
    path = join(home_, path);
  }
  try {
    Sha256 digest;
    sftp.read_file(
        path, [&](const char* data, std::size_t size) { digest.update(data, size); },
        READ_AHEAD_FROM, MAX_OUTSTANDING_READS);
    return digest.final_hex();
  } catch (const SftpStatusError& e) {
    if (e.missing()) {
      return std::nullopt;
    }
    throw;
  }
}

std::vector<RemoteDigest> SFTPTransport::remote_sha256_many(const std::vector<std::string>& names,
                                                            bool /*server_digests*/) {
  SftpClient& sftp = client();
  std::vector<RemoteDigest> results(names.size());
  std::vector<std::string> paths;
  std::vector<std::size_t> named;  // the name of each path
  for (std::size_t i = 0; i < names.size(); ++i) {
    try {
      std::string path =
          map_remote_path(profile_.remote_root, names[i], PROTOCOL, /*refuse_parent=*/true);
      paths.push_back(path.empty() || path.front() != '/' ? join(home_, path) : std::move(path));
      named.push_back(i);
    } catch (const Error&) {
      results[i].error = std::current_exception();
    }
  }
  std::vector<Sha256> digests(paths.size());
  std::vector<SftpClient::ReadOutcome> outcomes;
  std::exception_ptr broken;
  try {
    sftp.read_files(paths, outcomes, [&](std::size_t file, const char* data, std::size_t size) {
      digests[file].update(data, size);
    });
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception&) {
    broken = std::current_exception();
  }
  outcomes.resize(paths.size());
  for (std::size_t file = 0; file < paths.size(); ++file) {
    RemoteDigest& result = results[named[file]];
    const SftpClient::ReadOutcome& outcome = outcomes[file];
    if (outcome.done) {
      result.done = true;
      result.sha256 = digests[file].final_hex();
      continue;
    }
    if (outcome.error) {
      try {
        std::rethrow_exception(outcome.error);
      } catch (const SftpStatusError& e) {
        if (e.missing()) {
          result.done = true;  // absent
          continue;
        }
      } catch (...) {
      }
      result.error = outcome.error;
    } else if (broken) {
      // Under way or not begun when the session broke: read again on a
      // connection of its own.
      result.error = broken;
    }
  }
  return results;
}

std::string SFTPTransport::delete_file(std::string_view name) {
  SftpClient& sftp = client();
  std::string remote;
  const RemoteLocation target = locate(name, remote);
  cwd(target.directory);
  try {
    sftp.remove(adjust(target.filename));
  } catch (const SftpStatusError& e) {
    if (e.missing()) {
      throw RemoteFileMissing(e.what(), remote);
    }
    throw;
  }
  return remote;
}

std::string SFTPTransport::remove_folder(std::string_view name) {
  SftpClient& sftp = client();
  std::string remote;
  const RemoteLocation target = locate(name, remote);
  cwd(target.directory);
  const std::string path = adjust(target.filename);
  known_directories_.clear();
  try {
    sftp.rmdir(path);
  } catch (const SftpStatusError& e) {
    if (e.missing()) {
      throw RemoteFileMissing(e.what(), remote);
    }
    throw;
  }
  return remote;
}

std::vector<std::string> SFTPTransport::remove_leftovers(const std::vector<std::string>& names) {
  SftpClient& sftp = client();
  std::vector<std::string> paths;
  std::vector<const std::string*> named;
  paths.reserve(names.size());
  for (const auto& name : names) {
    try {
      std::string path =
          map_remote_path(profile_.remote_root, name, PROTOCOL, /*refuse_parent=*/true);
      path = !path.empty() && path.front() == '/' ? std::move(path) : join(home_, path);
      // Also where a copy was moved to learn whether the server renames.
      paths.push_back(dotless_sibling(path));
      paths.push_back(std::move(path));
      named.push_back(&name);
      named.push_back(&name);
    } catch (const ValueError&) {
      // no name this program would have made
    }
  }
  // Absent copies answer "no such file"; all go out at once.
  const std::vector<bool> removed = sftp.remove_all_quietly(paths);
  if (!sftp.usable()) {
    throw Error("SFTP-Verbindung beim Entfernen temporärer Dateien unterbrochen");
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < removed.size(); ++i) {
    if (removed[i] && (out.empty() || out.back() != *named[i])) {
      out.push_back(*named[i]);
    }
  }
  return out;
}

RemoteFiles SFTPTransport::list_file_sizes() {
  SftpClient& sftp = client();
  std::string root = map_remote_path(profile_.remote_root, "", PROTOCOL, /*refuse_parent=*/true);
  const bool absolute = !root.empty() && root.front() == '/';
  root.erase(root.find_last_not_of('/') + 1);
  if (absolute && root.empty()) {
    root = "/";
  } else if (!absolute) {
    root = root.empty() ? home_ : join(home_, root);
  }
  // What paths[i] of the walk is to the listing: its name prefix and depth.
  struct Listed {
    std::string prefix;
    std::size_t depth;
  };
  std::vector<Listed> listed{{"", 0}};
  RemoteFiles files;
  std::vector<std::string> notes;
  listing_doubts_.clear();
  listed_folders_.clear();
  // Names for messages: a line break in a name must not break the line.
  const auto shown = [](const std::string& name) {
    std::string out = printable(name);
    for (char& c : out) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        c = '?';
      }
    }
    return out;
  };
  const auto visit = [&](std::size_t directory, std::vector<SftpDirectoryEntry>& entries,
                         std::vector<std::string>& paths) {
    for (auto& entry : entries) {
      const Listed& current = listed[directory];
      bool usable = !entry.name.empty() && entry.name.find('/') == std::string::npos;
      try {
        check_remote_part(entry.name, PROTOCOL);
      } catch (const ValueError&) {
        usable = false;
      }
      if (!usable) {
        // Never a name to act on; but it may stand for a file the run
        // would otherwise count as gone.
        listing_doubts_.push_back(
            "Unzulässiger Name in der SFTP-Auflistung, übergangen: '" + shown(entry.name) + "'" +
            (current.prefix.empty() ? std::string(" (im Zielordner)")
                                    : " (im Ordner " + shown(current.prefix) + ")"));
        continue;
      }
      std::string relative =
          current.prefix.empty() ? entry.name : current.prefix + "/" + entry.name;
      if (entry.attributes.type() == SftpFileType::other) {
        notes.push_back("Serverobjekt ist weder Datei noch Ordner, übergangen: " + shown(relative));
        continue;
      }
      if (!entry.attributes.is_directory()) {
        // A link's own size is that of its target's name.
        const bool plain = entry.attributes.type() == SftpFileType::regular;
        files.insert_or_assign(std::move(relative), plain ? entry.attributes.size : std::nullopt);
        continue;
      }
      const std::size_t depth = current.depth + 1;
      if (depth > MAX_FOLDER_DEPTH) {
        // Left out as the scan leaves it out: known, so nothing above it
        // looks empty, but never entered, so nothing in it looks gone.
        listed_folders_.insert(std::move(relative));
        continue;
      }
      paths.push_back(join(paths[directory], entry.name));
      listed_folders_.insert(relative);
      listed.push_back({std::move(relative), depth});
    }
  };
  try {
    sftp.list_directories({root}, visit);
  } catch (const SftpStatusError& e) {
    // A root that does not exist yet holds no files; the first upload
    // creates it. Until the root has shown a folder, no other is asked for.
    if (listed.size() == 1 && e.missing()) {
      return {};
    }
    throw;
  }
  for (const auto& text : notes) {
    note(text);
  }
  return files;
}

}  // namespace tavrin
