#pragma once
// A transport that keeps its "server" in memory, for unit tests of the
// engine: it records every call and fails where the test says.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/errors.h"
#include "core/model/models.h"
#include "core/state/credentials.h"
#include "core/transport/transport.h"

namespace tavrin::test {

inline constexpr std::string_view PERMANENT = "permanent|";
inline constexpr std::string_view UNREACHABLE = "unreachable|";

struct FakeServer {
  std::mutex mutex;
  // Profile-relative name -> content.
  std::map<std::string, std::string> files;
  // Every call in order: "open", "close", "upload a.txt", "delete b", "list",
  // "rmdir c".
  std::vector<std::string> calls;
  // Decides whether a call fails: given the call text, returns an error
  // message or "" for success. A message that starts with PERMANENT is
  // thrown as PermanentError, one with UNREACHABLE as UnreachableError,
  // each without its mark.
  std::function<std::string(const std::string&)> fail = [](const std::string&) {
    return std::string();
  };
  // Called with every call before it is recorded, outside the lock: lets a
  // test hold one connection while the others go on.
  std::function<void(const std::string&)> pause;
  // Decides, after a deletion was carried out, whether its answer gets lost
  // (the call then fails though the file is gone).
  std::function<bool(const std::string&)> lose_reply;
  int connections = 0;
  std::string last_username;
  // Files upload_group takes at once; above 1 it records "group a,b,..."
  // and fails each file on its own, as a pipelining transport does.
  std::size_t group_limit = 1;
  // Called with the local file and its name as an upload starts, before
  // the file is read: lets a test change the file between the scan and the
  // upload.
  std::function<void(const std::filesystem::path&, const std::string&)> while_uploading;
  // Temporary copies on the "server", by profile-relative name, there while
  // an atomic upload is on its way: one that fails after writing its copy
  // leaves it there when this is set. A test that takes a copy away during
  // the upload (from the progress callback) makes the upload fail, as a
  // real transport fails when its copy vanished.
  bool leave_temporaries = false;
  std::set<std::string> temporaries;
  // The name under which the server keeps a file sent or deleted under
  // `name`, given the files it has (a server that ignores letter case or
  // trims blanks); unset: the name itself.
  std::function<std::string(const std::string& name,
                            const std::map<std::string, std::string>& files)>
      store_as;
  // The mode of each file, as a server with a umask of 022 gives it: a new
  // file 0644, a replaced one keeps its own, unless the upload asked for a
  // mode (UploadOptions::mode). Set a file's entry to give it a mode.
  std::map<std::string, std::uint32_t> modes;
  // What list_files reports it could not read, besides the names with
  // control characters it finds in `files`.
  std::vector<std::string> doubts;
  // Folders the "server" has, besides those of `files`: as on a real
  // server a folder stays when its last file goes, until remove_folder.
  // Uploads and listings enter the folders of the files they see.
  std::set<std::string> folders;

  std::vector<std::string> take_calls() {
    std::lock_guard guard(mutex);
    auto out = std::move(calls);
    calls.clear();
    return out;
  }
};

// Keeps the transport contract as the real transports do, where a memory
// "server" can: names are mapped (backslashes, leading "/") and checked,
// uploads go through a temporary copy unless `atomic_upload` is off, a
// cancellation seen between the blocks of a transfer ends it with
// Interrupted. The "server" is the profile's remote root: paths handed
// back are "/" + name, whatever the profile's `remote_root`.
class FakeTransport final : public Transport {
 public:
  FakeTransport(std::shared_ptr<FakeServer> server, Credential credential,
                bool atomic_upload = true, const CancelToken* cancel = nullptr)
      : server_(std::move(server)),
        credential_(std::move(credential)),
        atomic_upload_(atomic_upload),
        cancel_(cancel) {}

  void open() override {
    // Opening waits for the server, and a stop request ends every wait.
    if (cancel_ != nullptr && cancel_->requested()) {
      throw Interrupted();
    }
    call("open");
    std::lock_guard guard(server_->mutex);
    ++server_->connections;
    server_->last_username = credential_.username;
  }
  void close() noexcept override {
    std::lock_guard guard(server_->mutex);
    server_->calls.emplace_back("close");
  }
  using Transport::upload;
  std::string upload(const std::filesystem::path& local_file, std::string_view name,
                     const UploadOptions& options) override;
  [[nodiscard]] std::size_t upload_group_limit() const override { return server_->group_limit; }
  std::vector<UploadItemResult> upload_group(const std::vector<UploadItem>& items) override;
  std::string upload_verified(const std::filesystem::path& local_file, std::string_view name,
                              std::string_view expected_sha256,
                              std::string_view temporary_token = {}) override;
  std::optional<std::string> remote_sha256(std::string_view name) override;
  std::string delete_file(std::string_view name) override;
  std::string remove_folder(std::string_view name) override;
  std::vector<std::string> remove_leftovers(const std::vector<std::string>& names) override;
  RemoteFiles list_file_sizes() override;
  [[nodiscard]] std::vector<std::string> listing_doubts() const override;
  [[nodiscard]] std::set<std::string> listed_folders() const override { return listed_folders_; }

 private:
  // The server's name for the mapped `name`; mutex held.
  [[nodiscard]] std::string stored(const std::string& name) const;
  void call(const std::string& what);
  // Sends `content` for `name` as upload and upload_verified do: through
  // the temporary copy `temporary` (none when empty), block by block,
  // checking `accept` before the copy takes the final name.
  std::string transfer(const std::string& name, const std::string& temporary,
                       const std::string& content, const std::function<void()>& accept,
                       std::optional<std::uint32_t> mode = std::nullopt);
  void throw_if_cancelled(const std::string& temporary);
  std::shared_ptr<FakeServer> server_;
  Credential credential_;
  bool atomic_upload_ = true;
  const CancelToken* cancel_ = nullptr;
  // Names of the last listing that no file can have.
  std::vector<std::string> unreadable_;
  std::set<std::string> listed_folders_;
};

// A factory for UploadEngine that builds FakeTransports over `server`.
TransportFactory fake_factory(std::shared_ptr<FakeServer> server);

}  // namespace tavrin::test
