#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <set>

#include "cli/command.h"
#include "cli/progress.h"
#include "core/base/errors.h"
#include "core/run/verify.h"
#include "core/run/watch_gate.h"

namespace tavrin::cli {
namespace {

struct Options {
  std::vector<std::string> profiles;
  double interval = 5.0;
  bool once = false;
  int verify_every = 0;
  CLI::Option* verify_every_opt = nullptr;
  RunOverrides overrides;
};

// Every `every`-th pass of a profile also compares its baseline with the
// server (sizes only), so that drift on a live site shows within a bound.
void check_server(CommandContext& ctx, const UploadEngine& engine, const Profile& profile) {
  try {
    TerminalProgress progress(ctx.err, TerminalProgress::stderr_is_terminal());
    const VerifyResult r = verify_server(engine, profile, VerifyOptions{}, &progress);
    ctx.out << profile.id << ": Serverprüfung: Geprüft=" << r.checked
            << ", Fehlend=" << r.missing.size() << ", Abweichend=" << r.different.size()
            << ", Nur auf dem Server=" << r.extra.size()
            << ", Lokal geändert=" << r.changed_locally.size() << std::endl;
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    log_error(ctx.logger, "Serverprüfung fehlgeschlagen für " + profile.id,
              std::current_exception());
    ctx.err << profile.id << ": Serverprüfung fehlgeschlagen: " << e.what() << std::endl;
  }
}

// Intervals beyond the range of the clock (1e10 s, "inf") saturate instead of
// overflowing into a wait of no time at all.
std::chrono::milliseconds interval_wait(double seconds) {
  constexpr double MAX_WAIT_MS = 1e15;  // some 30,000 years
  return std::chrono::milliseconds(static_cast<long long>(std::min(seconds * 1000.0, MAX_WAIT_MS)));
}

int run_watch(CommandContext& ctx, const Options& o) {
  if (!(o.interval >= 1.0)) {
    throw ValueError("Das Prüfintervall muss mindestens 1 Sekunde betragen.");
  }
  if (o.verify_every_opt->count() > 0 && o.verify_every < 1) {
    throw ValueError("--verify-every muss mindestens 1 sein.");
  }
  const std::set<std::string> wanted(o.profiles.begin(), o.profiles.end());
  std::vector<Profile> selected;
  for (const auto& profile : ctx.profiles) {
    const bool take = wanted.empty() ? profile.enabled : wanted.contains(profile.id);
    // A profile file may hold an id twice; each profile object runs once.
    if (take) {
      selected.push_back(o.overrides.apply(profile));
    }
  }
  if (selected.empty()) {
    throw ValueError("Keine aktiven oder ausgewählten Upload-Profile vorhanden.");
  }
  const UploadEngine engine = make_engine(ctx, /*login_prompt=*/false);
  WatchGate gate(engine);
  for (std::int64_t pass = 1;; ++pass) {
    for (const Profile& profile : selected) {
      try {
        TerminalProgress progress(ctx.err, TerminalProgress::stderr_is_terminal());
        const RunResult r = gate.run_changed(profile, &progress);
        // The keys scripts read stay as they are; the counts that are
        // mostly zero follow only when they are not.
        ctx.out << profile.id << ": Scan=" << r.scanned << ", Upload=" << r.uploaded
                << ", Fehler=" << r.failed << ", Baseline=" << r.baselined;
        if (r.skipped_unsettled != 0) {
          ctx.out << ", noch in Bearbeitung=" << r.skipped_unsettled;
        }
        if (r.withheld_deletions != 0) {
          ctx.out << ", Löschungen zurückgehalten=" << r.withheld_deletions;
        }
        ctx.out << std::endl;
        if (!r.summary.empty()) {
          ctx.out << profile.id << ": " << r.summary << std::endl;
        }
        // Withheld deletions are what an unattended run must not keep quiet.
        for (const auto& note : r.deletion_notes) {
          ctx.err << profile.id << ": " << note << std::endl;
        }
      } catch (const Interrupted&) {
        throw;
      } catch (const std::exception& e) {
        log_error(ctx.logger, "Monitorfehler für " + profile.id, std::current_exception());
        ctx.err << profile.id << ": Fehler: " << e.what() << std::endl;
      }
      if (o.verify_every > 0 && pass % o.verify_every == 0) {
        check_server(ctx, engine, profile);
      }
    }
    if (o.once) {
      return 0;
    }
    ctx.cancel.sleep_for(interval_wait(o.interval));
  }
}

}  // namespace

CommandSpec watch_command() {
  return {"watch", "Aktive Profile fortlaufend auf Änderungen prüfen",
          [](CLI::App& sub) -> Handler {
            auto o = std::make_shared<Options>();
            sub.add_option("--profile", o->profiles, "Nur diese Profil-ID; mehrfach möglich")
                ->allow_extra_args(false)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            sub.add_option("--interval", o->interval, "Prüfintervall in Sekunden (Standard: 5)");
            sub.add_flag("--once", o->once, "Nur einen Prüflauf ausführen");
            o->verify_every_opt = sub.add_option(
                "--verify-every", o->verify_every,
                "Bei jedem N-ten Durchlauf eines Profils zusätzlich den Server mit der Baseline "
                "vergleichen (nur Größen)");
            o->overrides.declare(sub);
            return [o](CommandContext& ctx) { return run_watch(ctx, *o); };
          }};
}

}  // namespace tavrin::cli
