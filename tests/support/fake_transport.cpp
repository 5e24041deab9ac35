#include "support/fake_transport.h"

#include <algorithm>

#include "core/base/cancel.h"
#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/local/source_file.h"
#include "support/temp_dir.h"

namespace tavrin::test {

void FakeTransport::call(const std::string& what) {
  if (server_->pause) {
    server_->pause(what);
  }
  std::string error;
  {
    std::lock_guard guard(server_->mutex);
    server_->calls.push_back(what);
    error = server_->fail(what);
  }
  if (error.starts_with(PERMANENT)) {
    throw PermanentError(error.substr(PERMANENT.size()));
  }
  if (error.starts_with(UNREACHABLE)) {
    throw UnreachableError(error.substr(UNREACHABLE.size()));
  }
  if (!error.empty()) {
    throw Error(error);
  }
}

namespace {

// Enters the folders on the way to the server file `name`.
void enter_folders_of(FakeServer& server, const std::string& name) {
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    server.folders.insert(name.substr(0, slash));
  }
}

// What no name in a listing may hold.
constexpr std::string_view CONTROL_CHARACTERS("\r\n\0", 3);

// A profile-relative name as the server sees it, checked as the real
// transports check names before anything is sent: the shared mapping (no
// CR, LF or NUL in any component), and the walk's refusal of ".." on the
// way. The messages name FTP, for which the fake stands in.
std::string mapped(std::string_view name) {
  const std::string relative = map_remote_path("", name, "FTP");
  for (const auto& component : plan_walk(split_remote_path(relative).directory).components) {
    check_walk_component(component, "FTP");
  }
  return relative;
}

}  // namespace

void FakeTransport::throw_if_cancelled(const std::string& temporary) {
  if (cancel_ == nullptr || !cancel_->requested()) {
    return;
  }
  // The clean-up an interrupted upload tries, which a "server" that keeps
  // its temporaries refuses.
  std::lock_guard guard(server_->mutex);
  if (!server_->leave_temporaries) {
    server_->temporaries.erase(temporary);
  }
  throw Interrupted();
}

std::string FakeTransport::transfer(const std::string& name, const std::string& temporary,
                                    const std::string& content, const std::function<void()>& accept,
                                    std::optional<std::uint32_t> mode) {
  // Like a real transport: the running total, block by block (two here).
  if (upload_progress()) {
    upload_progress()(content.size() / 2);
  }
  throw_if_cancelled(temporary);
  if (upload_progress()) {
    upload_progress()(content.size());
  }
  accept();
  std::lock_guard guard(server_->mutex);
  if (!temporary.empty() && server_->temporaries.erase(temporary) == 0) {
    throw Error("Temporäre Datei ist auf dem Server verschwunden: " + temporary);
  }
  const std::string& kept_as = server_->files.insert_or_assign(stored(name), content).first->first;
  enter_folders_of(*server_, kept_as);
  if (mode) {
    server_->modes[kept_as] = *mode & 07777U;
  } else {
    server_->modes.try_emplace(kept_as, 0644U);
  }
  return "/" + name;
}

std::string FakeTransport::upload(const std::filesystem::path& local_file,
                                  std::string_view name_given, const UploadOptions& options) {
  const std::string name = mapped(name_given);
  const std::string temporary =
      atomic_upload_ ? sibling_name(name, temporary_name(split_remote_path(name).filename,
                                                         options.temporary_token))
                     : std::string();
  const auto forget_temporary = [&] {
    std::lock_guard guard(server_->mutex);
    if (!server_->leave_temporaries) {
      server_->temporaries.erase(temporary);
    }
  };
  if (!temporary.empty()) {
    std::lock_guard guard(server_->mutex);
    server_->temporaries.insert(temporary);
  }
  try {
    call("upload " + name);
    if (server_->while_uploading) {
      server_->while_uploading(local_file, name);
    }
    (void)local_file_size(local_file);  // a file that is not there is no empty file
    const std::string content = read_text(local_file);
    // The checks a real transport makes before the rename.
    return transfer(
        name, temporary, content,
        [&] {
          if (!options.expected_sha256.empty() && sha256_hex(content) != options.expected_sha256) {
            throw SourceChangedError("Lokale Datei entspricht nicht mehr dem geprüften Stand: " +
                                     local_file.string());
          }
          if (options.expected_sha256.empty() && read_text(local_file) != content) {
            throw SourceChangedError("Lokale Datei wurde während des Uploads geändert: " +
                                     local_file.string());
          }
        },
        options.mode);
  } catch (const Error&) {
    forget_temporary();
    throw;
  }
}

std::vector<UploadItemResult> FakeTransport::upload_group(const std::vector<UploadItem>& items) {
  if (server_->group_limit <= 1) {
    return Transport::upload_group(items);
  }
  std::string names;
  for (const auto& item : items) {
    names += (names.empty() ? "" : ",") + item.name;
  }
  call("group " + names);
  // The group's progress counts on over its files, as every transport's.
  const UploadProgress told = upload_progress();
  std::uint64_t done = 0;
  std::uint64_t current = 0;
  if (told) {
    set_upload_progress([&](std::uint64_t sent) {
      current = sent;
      told(done + sent);
    });
  }
  std::vector<UploadItemResult> results(items.size());
  try {
    for (std::size_t i = 0; i < items.size(); ++i) {
      current = 0;
      try {
        results[i].remote = upload(items[i].local, items[i].name, items[i].options);
        done += current;
      } catch (const Error&) {
        results[i].error = std::current_exception();
      }
    }
  } catch (...) {
    set_upload_progress(told);
    throw;
  }
  set_upload_progress(told);
  return results;
}

std::string FakeTransport::upload_verified(const std::filesystem::path& local_file,
                                           std::string_view name_given, std::string_view expected,
                                           std::string_view temporary_token) {
  const std::string name = mapped(name_given);
  // Always through a temporary copy, whatever the profile says.
  const std::string temporary =
      sibling_name(name, temporary_name(split_remote_path(name).filename, temporary_token));
  {
    std::lock_guard guard(server_->mutex);
    server_->temporaries.insert(temporary);
  }
  try {
    call("upload_verified " + name);
    (void)local_file_size(local_file);
    const std::string content = read_text(local_file);
    return transfer(name, temporary, content, [&] {
      if (sha256_hex(content) != expected) {
        throw Error("Temporary FTPS content failed SHA-256 verification; original retained");
      }
    });
  } catch (const Error&) {
    // After any failure the copy goes, whatever the "server" keeps else.
    std::lock_guard guard(server_->mutex);
    server_->temporaries.erase(temporary);
    throw;
  }
}

std::optional<std::string> FakeTransport::remote_sha256(std::string_view name_given) {
  const std::string name = mapped(name_given);
  call("sha256 " + name);
  std::lock_guard guard(server_->mutex);
  const auto it = server_->files.find(name);
  if (it != server_->files.end()) {
    return sha256_hex(it->second);
  }
  // A folder (the folder of some file) is there, but cannot be read.
  const auto below = server_->files.lower_bound(name + "/");
  if (below != server_->files.end() && below->first.starts_with(name + "/")) {
    throw Error("550 " + name + ": Is a directory");
  }
  return std::nullopt;
}

std::string FakeTransport::delete_file(std::string_view name_given) {
  const std::string name = mapped(name_given);
  call("delete " + name);
  std::lock_guard guard(server_->mutex);
  server_->modes.erase(stored(name));
  if (server_->files.erase(stored(name)) == 0) {
    throw RemoteFileMissing("550 " + name + ": No such file or directory", "/" + name);
  }
  if (server_->lose_reply && server_->lose_reply("delete " + name)) {
    throw Error("Verbindung unterbrochen");
  }
  return "/" + name;
}

std::string FakeTransport::remove_folder(std::string_view name_given) {
  const std::string name = mapped(name_given);
  call("rmdir " + name);
  std::lock_guard guard(server_->mutex);
  const std::string folder = stored(name);
  if (!server_->folders.contains(folder)) {
    throw RemoteFileMissing("550 " + name + ": No such file or directory", "/" + name);
  }
  const std::string prefix = folder + "/";
  const auto files_below = server_->files.lower_bound(prefix);
  const auto folders_below = server_->folders.lower_bound(prefix);
  if ((files_below != server_->files.end() && files_below->first.starts_with(prefix)) ||
      (folders_below != server_->folders.end() && folders_below->starts_with(prefix))) {
    throw Error("550 " + name + ": Directory not empty");
  }
  server_->folders.erase(folder);
  return "/" + name;
}

std::vector<std::string> FakeTransport::remove_leftovers(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    joined += (joined.empty() ? "" : ",") + name;
  }
  call("remove_leftovers " + joined);
  std::lock_guard guard(server_->mutex);
  std::vector<std::string> removed;
  for (const auto& name : names) {
    if (server_->temporaries.erase(name) > 0) {
      removed.push_back(name);
    }
  }
  return removed;
}

RemoteFiles FakeTransport::list_file_sizes() {
  call("list");
  std::lock_guard guard(server_->mutex);
  RemoteFiles files;
  unreadable_.clear();
  for (const auto& [name, content] : server_->files) {
    // A name no file of the caller can have is a doubt, never a name.
    if (name.find_first_of(CONTROL_CHARACTERS) != std::string::npos) {
      std::string printable = name;
      std::replace_if(
          printable.begin(), printable.end(),
          [](char c) { return CONTROL_CHARACTERS.find(c) != std::string_view::npos; }, '?');
      unreadable_.push_back("Unzulässiger Name in der FTP-Auflistung, übergangen: " + printable);
      continue;
    }
    files.emplace(name, content.size());
  }
  for (const auto& [name, content] : files) {
    enter_folders_of(*server_, name);
  }
  listed_folders_ = server_->folders;
  return files;
}

std::vector<std::string> FakeTransport::listing_doubts() const {
  std::lock_guard guard(server_->mutex);
  std::vector<std::string> doubts = server_->doubts;
  doubts.insert(doubts.end(), unreadable_.begin(), unreadable_.end());
  return doubts;
}

std::string FakeTransport::stored(const std::string& name) const {
  return server_->store_as ? server_->store_as(name, server_->files) : name;
}

TransportFactory fake_factory(std::shared_ptr<FakeServer> server) {
  return [server](const Profile& profile, const Credential& credential, const CancelToken* cancel) {
    return std::make_unique<FakeTransport>(server, credential, profile.atomic_upload, cancel);
  };
}

}  // namespace tavrin::test
