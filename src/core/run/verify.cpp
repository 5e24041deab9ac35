/*
 * Judges the outcome of a server check and starts the run that produces it. The verdicts build on
 * each other: server and local agreement come from the name lists, being in step joins the two,
 * and the exit status and the JSON form draw on that. Nothing is cached, so names added to
 * `repaired` count at the next call.
 */
#include "core/run/verify.h"

#include <algorithm>

#include "core/run/verify_run.h"
#include "core/transfer/progress_observer.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool VerifyResult::server_agrees() const {
  const auto repaired_all = [this](const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(),
                       [this](const std::string& name) { return contains(repaired, name); });
  };
  // Extra files and failures have no such way out, as a repair deletes nothing. With two files
  // missing and one repaired, this stays false.
  return failed == 0 && extra.empty() && repaired_all(missing) && repaired_all(different);
}

bool VerifyResult::local_pending() const {
  // A repair sends the file as it is now, so an edit it uploaded is done.
  return !unrecorded.empty() || !gone_locally.empty() ||
         std::any_of(changed_locally.begin(), changed_locally.end(),
                     [this](const std::string& name) { return !contains(repaired, name); });
}

bool VerifyResult::in_step() const {
  return server_agrees() && !local_pending();
}

int VerifyResult::exit_status() const {
  // Failures outrank differences: one failed file gives 2 whatever the lists hold.
  if (failed > 0) {
    return 2;
  }
  return in_step() ? 0 : 1;
}

OrderedJson VerifyResult::to_ordered_json() const {
  OrderedJson out = OrderedJson::object();
  out["profile_id"] = profile_id;
  out["checked"] = checked;
  out["content"] = content;
  out["in_step"] = in_step();
  out["missing"] = missing;
  out["different"] = different;
  out["extra"] = extra;
  out["unrecorded"] = unrecorded;
  out["gone_locally"] = gone_locally;
  out["changed_locally"] = changed_locally;
  out["repaired"] = repaired;
  out["failed"] = failed;
  out["messages"] = messages;
  return out;
}

VerifyResult verify_server(const UploadEngine& engine, const Profile& profile,
                           const VerifyOptions& options, ProgressObserver* observer) {
  // Declared before the run so that it is destroyed after it, also when run() throws.
  const FinishGuard finish(observer);
  return VerifyRun(engine, profile, options, observer).run();
}

}  // namespace tavrin
