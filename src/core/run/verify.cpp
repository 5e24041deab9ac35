#include "core/run/verify.h"

#include <algorithm>
#include <set>

#include "core/run/verify_run.h"
#include "core/transfer/progress_observer.h"

namespace tavrin {

namespace fs = std::filesystem;

bool VerifyResult::in_step() const {
  const auto repaired_all = [this] {
    std::set<std::string> wrong(missing.begin(), missing.end());
    wrong.insert(different.begin(), different.end());
    return std::all_of(wrong.begin(), wrong.end(), [this](const std::string& name) {
      return std::find(repaired.begin(), repaired.end(), name) != repaired.end();
    });
  };
  return failed == 0 && extra.empty() && unrecorded.empty() && gone_locally.empty() &&
         repaired_all();
}

int VerifyResult::exit_status() const {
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
  out["repaired"] = repaired;
  out["failed"] = failed;
  out["messages"] = messages;
  return out;
}

VerifyResult verify_server(const UploadEngine& engine, const Profile& profile,
                           const VerifyOptions& options, ProgressObserver* observer) {
  const FinishGuard finish(observer);
  return VerifyRun(engine, profile, options, observer).run();
}

}  // namespace tavrin
