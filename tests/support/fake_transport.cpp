#include "support/fake_transport.h"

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
  if (!error.empty()) {
    throw Error(error);
  }
}

std::string FakeTransport::upload(const std::filesystem::path& local_file, std::string_view name,
                                  const UploadOptions& options) {
  const std::string temporary =
      sibling_name(name, temporary_name(split_remote_path(name).filename, options.temporary_token));
  if (server_->leave_temporaries) {
    std::lock_guard guard(server_->mutex);
    server_->temporaries.insert(temporary);
  }
  call("upload " + std::string(name));
  if (server_->while_uploading) {
    server_->while_uploading(local_file, std::string(name));
  }
  const std::string content = read_text(local_file);
  // Like a real transport: the running total, block by block (two here).
  if (upload_progress()) {
    upload_progress()(content.size() / 2);
    upload_progress()(content.size());
  }
  // The checks a real transport makes before the rename.
  if (!options.expected_sha256.empty() && sha256_hex(content) != options.expected_sha256) {
    throw SourceChangedError("Lokale Datei entspricht nicht mehr dem geprüften Stand: " +
                             local_file.string());
  }
  if (options.expected_sha256.empty() && read_text(local_file) != content) {
    throw SourceChangedError("Lokale Datei wurde während des Uploads geändert: " +
                             local_file.string());
  }
  std::lock_guard guard(server_->mutex);
  server_->temporaries.erase(temporary);
  server_->files[stored(name)] = content;
  return "/" + std::string(name);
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
  std::vector<UploadItemResult> results(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    try {
      results[i].remote = upload(items[i].local, items[i].name, items[i].options);
    } catch (const Error&) {
      results[i].error = std::current_exception();
    }
  }
  return results;
}

std::string FakeTransport::upload_verified(const std::filesystem::path& local_file,
                                           std::string_view name, std::string_view expected) {
  call("upload_verified " + std::string(name));
  const std::string content = read_text(local_file);
  if (sha256_hex(content) != expected) {
    throw Error("Temporary FTPS content failed SHA-256 verification; original retained");
  }
  std::lock_guard guard(server_->mutex);
  server_->files[std::string(name)] = content;
  return "/" + std::string(name);
}

std::optional<std::string> FakeTransport::remote_sha256(std::string_view name) {
  call("sha256 " + std::string(name));
  std::lock_guard guard(server_->mutex);
  const auto it = server_->files.find(std::string(name));
  if (it == server_->files.end()) {
    return std::nullopt;
  }
  return sha256_hex(it->second);
}

std::string FakeTransport::delete_file(std::string_view name) {
  call("delete " + std::string(name));
  std::lock_guard guard(server_->mutex);
  if (server_->files.erase(stored(name)) == 0) {
    throw RemoteFileMissing("550 " + std::string(name) + ": No such file or directory",
                            "/" + std::string(name));
  }
  if (server_->lose_reply && server_->lose_reply("delete " + std::string(name))) {
    throw Error("Verbindung unterbrochen");
  }
  return "/" + std::string(name);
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
  for (const auto& [name, content] : server_->files) {
    files.emplace(name, content.size());
  }
  return files;
}

std::vector<std::string> FakeTransport::listing_doubts() const {
  std::lock_guard guard(server_->mutex);
  return server_->doubts;
}

std::string FakeTransport::stored(std::string_view name) const {
  return server_->store_as ? server_->store_as(std::string(name), server_->files)
                           : std::string(name);
}

TransportFactory fake_factory(std::shared_ptr<FakeServer> server) {
  return [server](const Profile&, const Credential& credential, const CancelToken*) {
    return std::make_unique<FakeTransport>(server, credential);
  };
}

}  // namespace tavrin::test
