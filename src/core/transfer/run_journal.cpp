/*
 * Keeps two sets of names on disk for each key and does the bookkeeping for temporary upload
 * copies. A ledger starts from the temporaries already in the journal; workers then ask it for a
 * token before an attempt writes and report each finished entry, sharing its sets under one mutex.
 * Once the batch is over, remove_noted_temporaries takes the leftovers, tries to delete them on
 * the server and ends in removed or flush, which bring the file in line with memory.
 */
#include "core/transfer/run_journal.h"

#include <algorithm>

#include "core/base/cancel.h"
#include "core/base/json_text.h"
#include "core/model/models.h"
#include "core/state/storage.h"
#include "core/transfer/run_context.h"
#include "core/transfer/worker_pool.h"
#include "core/transport/transport.h"
#include "platform/utf8_path.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Data without a "names" array gives an empty set, and elements that are not strings are passed
// over; neither counts as an error.
std::set<std::string> read_names(const fs::path& file) {
  const Json data = read_json(file, Json::object());
  std::set<std::string> names;
  const auto it = data.find("names");
  if (it == data.end() || !it->is_array()) {
    return names;
  }
  for (const auto& name : *it) {
    if (name.is_string()) {
      names.insert(name.get<std::string>());
    }
  }
  return names;
}

void write_names(const fs::path& file, const std::set<std::string>& names) {
  if (names.empty()) {
    std::error_code ec;
    // The overload with an error code does not throw when the removal fails, and a file that was
    // not there is no error.
    fs::remove(file, ec);
    return;
  }
  fs::create_directories(file.parent_path());
  atomic_write_json(file, Json{{"names", Json(names)}});
}

}  // namespace

RunJournal::RunJournal(const AppPaths& paths, const std::string& key) {
  const fs::path dir = paths.state_dir / "journal";
  pending_file_ = dir / platform::path_from_utf8(slug(key) + ".pending.json");
  temporaries_file_ = dir / platform::path_from_utf8(slug(key) + ".temporaries.json");
}

std::set<std::string> RunJournal::pending() const {
  return read_names(pending_file_);
}

void RunJournal::set_pending(const std::set<std::string>& names) const {
  write_names(pending_file_, names);
}

std::set<std::string> RunJournal::temporaries() const {
  return read_names(temporaries_file_);
}

void RunJournal::set_temporaries(const std::set<std::string>& names) const {
  write_names(temporaries_file_, names);
}

// Names from earlier runs go into handed_ as well as noted_: leftovers reports only names found in
// both, and drop_unused_locked would otherwise strike them although their copies may exist.
TemporaryLedger::TemporaryLedger(const RunJournal& journal, std::vector<std::string> names)
    : journal_(journal),
      names_(std::move(names)),
      noted_(journal.temporaries()),
      handed_(noted_),
      drawn_(names_.size()) {}

std::string TemporaryLedger::name_of(std::size_t entry, const std::string& token) const {
  const std::string& name = names_.at(entry);
  return sibling_name(name, temporary_name(split_remote_path(name).filename, token));
}

// The same entry and attempt give the same token again, as drawn keeps one per attempt; an attempt
// below 1 counts as 1. With 130 entries, entry 0 notes first names for entries 0 to 63 in one
// write and entry 64 those for 64 to 127. A second attempt at entry 3 draws one more name and
// costs a write of its own.
std::string TemporaryLedger::token(const TransferEntry& entry, int attempt) {
  const std::lock_guard lock(mutex_);
  const std::size_t i = entry.index;
  const auto wanted = static_cast<std::size_t>(std::max(attempt, 1));
  std::vector<std::string>& drawn = drawn_.at(i);
  if (drawn.size() < wanted) {
    if (drawn.empty() && i >= assigned_) {
      // The entries are taken in order: note the first names of the next
      // window at once.
      const std::size_t end = std::min(names_.size(), i + WINDOW);
      for (std::size_t j = assigned_; j < end; ++j) {
        if (drawn_[j].empty()) {
          drawn_[j].push_back(temporary_token());
          noted_.insert(name_of(j, drawn_[j].back()));
        }
      }
      assigned_ = end;
    }
    while (drawn.size() < wanted) {
      drawn.push_back(temporary_token());
      noted_.insert(name_of(i, drawn.back()));
    }
    // Has to come before the return: once the caller holds the token a copy may be created, and a
    // kill in between would leave it unlisted.
    write_locked();
  }
  const std::string& token = drawn.at(wanted - 1);
  // From here the name counts as used; names drawn ahead for other entries stay out of leftovers.
  handed_.insert(name_of(i, token));
  return token;
}

// Strikes just the last name drawn. After a success at attempt 2, the name of attempt 1 stays
// noted, since its copy may still exist. The strike is in memory only and reaches the file with
// the next write.
void TemporaryLedger::completed(const TransferEntry& entry, bool ok) {
  const std::lock_guard lock(mutex_);
  const std::vector<std::string>& drawn = drawn_.at(entry.index);
  if (ok && !drawn.empty()) {
    const std::string name = name_of(entry.index, drawn.back());
    if (handed_.contains(name)) {
      noted_.erase(name);
      handed_.erase(name);
    }
  }
}

std::vector<std::string> TemporaryLedger::leftovers() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& name : noted_) {
    if (handed_.contains(name)) {
      names.push_back(name);
    }
  }
  return names;
}

void TemporaryLedger::removed(const std::vector<std::string>& names) {
  const std::lock_guard lock(mutex_);
  for (const auto& name : names) {
    noted_.erase(name);
    handed_.erase(name);
  }
  drop_unused_locked();
  write_locked();
}

void TemporaryLedger::flush() {
  const std::lock_guard lock(mutex_);
  drop_unused_locked();
  write_locked();
}

// Only for a batch that is over: token does not note a name again once it is drawn, so striking
// one still waiting for its entry would let its copy go unrecorded.
void TemporaryLedger::drop_unused_locked() {
  // Names no attempt was given were never created.
  std::erase_if(noted_, [this](const std::string& name) { return !handed_.contains(name); });
}

// The caller holds mutex_ through the disk write, so a worker with an older set cannot overwrite a
// newer one.
void TemporaryLedger::write_locked() {
  journal_.set_temporaries(noted_);
}

void remove_noted_temporaries(const RunContext& context, const Profile& profile,
                              TemporaryLedger& temporaries, const Credential* credential,
                              bool just_failed) {
  const std::vector<std::string> names = temporaries.leftovers();
  if (names.empty()) {
    // Needed even with nothing to remove: it strikes the names drawn ahead but unused, which
    // leaves the set empty and so deletes the journal file.
    temporaries.removed({});
    return;
  }
  std::vector<std::string> removed;
  try {
    std::optional<Credential> read;
    if (credential == nullptr) {
      // Read inside the try, so a missing credential ends in the warning below and does not fail
      // the run.
      read = context.credential(profile);
      credential = &*read;
    }
    TransportScope transport(context.transport_factory()(profile, *credential, context.cancel()));
    removed = transport->remove_leftovers(names);
  } catch (const Interrupted&) {
    temporaries.flush();
    throw;
  } catch (const std::exception& e) {
    // Strikes unused names only; the leftovers all stay noted for the next run.
    temporaries.flush();
    context.logger()->warn(
        "Temporäre Dateien auf dem Server nicht entfernt ({}), der nächste Lauf versucht es "
        "erneut: {}",
        names.size(), e.what());
    return;
  }
  // A copy not found right after its attempt failed may still be on its
  // way (a server finishing a write that timed out on our side): only the
  // next run, when that is long over, may strike it unseen.
  temporaries.removed(just_failed ? removed : names);
}

}  // namespace tavrin
