#pragma once
#include "core/base/internal_only.h"

// The shared part of a listing of a remote tree spread over several FTP
// connections: the folders still to list, handed out to whichever
// connection asks, and the files, doubts and notes the listed folders gave.
// Every member may be called from any connection's thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/transport/ftp/ftp_client.h"
#include "core/transport/transport.h"

namespace tavrin {
class CancelToken;
}

namespace tavrin::ftp {

// A folder still to list: its names below the listed root.
struct PendingFolder {
  std::size_t depth = 0;
  std::string relative;  // "" for the root
};

class TreeListing {
 public:
  explicit TreeListing(const CancelToken* cancel);

  // The next folder for a connection, or none when the tree is done or the
  // listing failed.
  std::optional<PendingFolder> next();

  // Folders for a connection that lists several at once: up to `most`, and
  // while there are few, about its share among `connections`; none when the
  // tree is done or the listing failed.
  std::vector<PendingFolder> next_batch(std::size_t most, std::size_t connections);

  // Files the entries of `folder`; queues its subfolders. Devices and the
  // like are left out with a note; what cannot be read safely, or names no
  // file can have here, become doubts, and the rest of the tree is listed
  // all the same.
  void add(const PendingFolder& folder, std::vector<FtpListEntry> entries);

  // Ends the listing with the error being handled; the first one counts.
  void fail();

  [[nodiscard]] std::size_t pending();

  [[nodiscard]] bool failed();

  // The files, or the first error.
  RemoteFiles result();

  // What could not be read safely, and the entries left out; each sorted,
  // since the connections list in no fixed order. Once all are done.
  [[nodiscard]] std::vector<std::string> doubts() const;
  [[nodiscard]] std::vector<std::string> notes() const;
  // The folders listed or queued, by their names below the root.
  [[nodiscard]] std::set<std::string> folders() const { return folders_; }
  // Whether any listed folder gave a name beginning with a dot, "." and ".."
  // included.
  [[nodiscard]] bool dot_names_seen() const { return dot_names_seen_; }

 private:
  const CancelToken* cancel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PendingFolder> pending_;
  std::size_t busy_ = 0;
  std::set<std::string> seen_directories_;  // by the server's "unique" fact
  RemoteFiles files_;
  std::set<std::string> folders_;
  std::vector<std::string> doubts_;
  std::vector<std::string> notes_;
  std::exception_ptr error_;
  bool dot_names_seen_ = false;
};

}  // namespace tavrin::ftp
