/*
 * Walks a remote tree over several connections through one shared queue of folders. A connection
 * takes folders with next or next_batch, lists them while the lock is free, and hands the entries
 * of each to add, which sorts them into files, doubts and notes and queues the subfolders. busy_
 * counts folders handed out and not yet added, so the walk is over when the queue is empty and
 * busy_ is zero. The first error ends it for every connection; result, doubts and notes take no
 * lock and belong after the last add.
 */
#include "core/transport/ftp/ftp_tree_listing.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "core/base/cancel.h"
#include "core/base/errors.h"
#include "core/local/scanner.h"
#include "core/transport/ftp/ftp_reply.h"

namespace tavrin::ftp {
namespace {

constexpr std::string_view PROTOCOL = "FTP";

// Deeper trees are taken for a loop of links the server does not reveal.

bool usable_name(const std::string& name) {
  try {
    // A rejected name arrives as a ValueError; turned into false here, it costs one doubt instead
    // of the whole listing.
    check_remote_part(name, PROTOCOL);
  } catch (const ValueError&) {
    return false;
  }
  // Names are joined with "/" into the relative path, so one holding a slash or being ".." would
  // point at another folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

}  // namespace

TreeListing::TreeListing(const CancelToken* cancel) : cancel_(cancel) {
  pending_.push_back({});
}

std::optional<PendingFolder> TreeListing::next() {
  auto folders = next_batch(1, 1);
  if (folders.empty()) {
    return std::nullopt;
  }
  return std::move(folders.front());
}

std::vector<PendingFolder> TreeListing::next_batch(std::size_t most, std::size_t connections) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (error_) {
      return {};
    }
    if (!pending_.empty()) {
      // Rounded up, hence connections must not be 0. With 40 pending, 3 connections and most = 16
      // the share is 42 / 3 = 14; with 5 pending it is 2, raised to 4.
      const std::size_t share = (pending_.size() + connections - 1) / connections;
      const std::size_t take = std::min({most, pending_.size(), std::max<std::size_t>(share, 4)});
      std::vector<PendingFolder> folders;
      for (std::size_t i = 0; i < take; ++i) {
        folders.push_back(std::move(pending_.front()));
        pending_.pop_front();
      }
      // Raised under the lock that covered the pop, so no waiter sees an empty queue with busy_
      // still 0 while these folders are out.
      busy_ += take;
      return folders;
    }
    // Nobody is listing, so no add can queue more: the tree is done.
    if (busy_ == 0) {
      return {};
    }
    // Idle connections look after the user's request too: the busy ones
    // may all wait on the server.
    if (cancel_ != nullptr && cancel_->requested()) {
      error_ = std::make_exception_ptr(Interrupted());
      changed_.notify_all();
      return {};
    }
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void TreeListing::add(const PendingFolder& folder, std::vector<FtpListEntry> entries) {
  const std::lock_guard lock(mutex_);
  // Waiters see this only together with the subfolders queued below, as the lock is held to the
  // end.
  --busy_;
  changed_.notify_all();
  const std::string where = folder.relative.empty()
                                ? std::string(" (im Zielordner)")
                                : " (im Ordner " + printable_line(folder.relative) + ")";
  for (auto& entry : entries) {
    if (entry.name.starts_with('.')) {
      dot_names_seen_ = true;
    }
    if (entry.type == "cdir" || entry.type == "pdir") {
      // The root is in no parent's listing; its own "cdir" entry is what lets a link back to it be
      // recognised.
      if (entry.type == "cdir" && !entry.unique.empty()) {
        seen_directories_.insert(entry.unique);
      }
      continue;
    }
    if (entry.type == FtpListEntry::UNREADABLE) {
      doubts_.push_back(entry.doubt + where);
      continue;
    }
    if (!usable_name(entry.name)) {
      doubts_.push_back("Unzulässiger Name in der FTP-Auflistung, übergangen: " +
                        printable_line(entry.name) + where);
      continue;
    }
    std::string relative =
        folder.relative.empty() ? entry.name : folder.relative + "/" + entry.name;
    if (entry.type == FtpListEntry::SPECIAL) {
      notes_.push_back("Serverobjekt ist weder Datei noch Ordner, übergangen: " +
                       printable_line(relative));
      continue;
    }
    if (entry.type != "dir") {
      files_.insert_or_assign(std::move(relative), entry.size);
      continue;
    }
    // Without a "unique" fact nothing is compared, and only the depth limit stops a loop.
    if (!entry.unique.empty() && !seen_directories_.insert(entry.unique).second) {
      continue;  // a link back to a directory already listed
    }
    folders_.insert(relative);
    if (folder.depth + 1 > MAX_FOLDER_DEPTH) {
      // Left out as the scan leaves it out: known, so nothing above it looks
      // empty, but never entered, so nothing in it looks gone.
      continue;
    }
    pending_.push_back({folder.depth + 1, std::move(relative)});
  }
}

void TreeListing::fail() {
  const std::lock_guard lock(mutex_);
  if (!error_) {
    // Needs a caller inside a catch block; elsewhere current_exception is null and the listing
    // would carry on.
    error_ = std::current_exception();
  }
  changed_.notify_all();
}

std::size_t TreeListing::pending() {
  const std::lock_guard lock(mutex_);
  return pending_.size();
}

bool TreeListing::failed() {
  const std::lock_guard lock(mutex_);
  return error_ != nullptr;
}

RemoteFiles TreeListing::result() {
  if (error_) {
    std::rethrow_exception(error_);
  }
  // Moves the files out, so it serves one call.
  return std::move(files_);
}

std::vector<std::string> TreeListing::doubts() const {
  return sorted(doubts_);
}

std::vector<std::string> TreeListing::notes() const {
  return sorted(notes_);
}

}  // namespace tavrin::ftp
