#include "support/fake_transport.h"

#include "core/digest.h"
#include "core/errors.h"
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

std::string FakeTransport::upload(const std::filesystem::path& local_file, std::string_view name) {
  call("upload " + std::string(name));
  const std::string content = read_text(local_file);
  // Like a real transport: the running total, block by block (two here).
  if (upload_progress()) {
    upload_progress()(content.size() / 2);
    upload_progress()(content.size());
  }
  std::lock_guard guard(server_->mutex);
  server_->files[std::string(name)] = content;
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
      results[i].remote = upload(items[i].local, items[i].name);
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
  if (server_->files.erase(std::string(name)) == 0) {
    throw Error("550 " + std::string(name) + ": No such file or directory");
  }
  return "/" + std::string(name);
}

std::set<std::string> FakeTransport::list_files() {
  call("list");
  std::lock_guard guard(server_->mutex);
  std::set<std::string> names;
  for (const auto& [name, content] : server_->files) {
    names.insert(name);
  }
  return names;
}

TransportFactory fake_factory(std::shared_ptr<FakeServer> server) {
  return [server](const Profile&, const Credential& credential, const CancelToken*) {
    return std::make_unique<FakeTransport>(server, credential);
  };
}

}  // namespace tavrin::test
