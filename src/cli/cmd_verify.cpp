/*
 * Compares a profile's baseline with the server and reports the outcome as JSON on the output
 * stream and, when standard error is a terminal, in words on the error stream. The summary, the
 * JSON and the exit status all come from the one VerifyResult that verify_server returns. Nothing
 * is caught here: if the comparison throws, neither summary nor JSON is printed.
 */
#include <CLI/CLI.hpp>
#include <memory>
#include <ostream>

#include "cli/command.h"
#include "cli/progress.h"
#include "core/base/text.h"
#include "core/run/verify.h"

namespace tavrin::cli {
namespace {

struct Options {
  std::string profile;
  std::string state_key;
  // Filled in two steps: the --content and --repair flags write into it during parsing, and
  // run_verify adds the state key.
  VerifyOptions verify;
  RunOverrides overrides;
};

// The outcome in words for a person at a terminal; the JSON on standard
// output stays the record for scripts.
void print_summary(std::ostream& err, const VerifyResult& result) {
  // The verdict names what the lists below show: a server that agrees is
  // not called in step while edits wait to be uploaded.
  const char* verdict =
      !result.server_agrees() && result.local_pending()
          ? "Server weicht von der Baseline ab, lokale Änderungen sind noch nicht "
            "hochgeladen"
      : !result.server_agrees() ? "Server weicht von der Baseline ab"
      : result.local_pending()  ? "Lokale Änderungen sind noch nicht hochgeladen"
      : result.repaired.empty() ? "Server stimmt mit der Baseline überein"
                                : "Server stimmt nach der Reparatur mit der "
                                  "Baseline überein";
  err << verdict << " (" << result.checked << " Dateien geprüft"
      << (result.content ? ", Inhalt verglichen" : ", nur Größen verglichen") << ").\n";
  // An empty list prints nothing, not even its title. The title gives the full count, but at most
  // 20 names follow: 23 names print 20 lines and then "… und 3 weitere".
  const auto list = [&err](const char* title, const std::vector<std::string>& names,
                           const char* mark) {
    if (names.empty()) {
      return;
    }
    err << title << ": " << names.size() << '\n';
    constexpr std::size_t SHOWN = 20;
    for (std::size_t i = 0; i < names.size() && i < SHOWN; ++i) {
      err << "  " << mark << ' ' << printable(names[i]) << '\n';
    }
    if (names.size() > SHOWN) {
      err << "  … und " << names.size() - SHOWN << " weitere\n";
    }
  };
  // The first three lists show where the server differs, the next three what changed locally, and
  // the last what this run sent again.
  list("Fehlen auf dem Server", result.missing, "-");
  list("Auf dem Server anders", result.different, "≠");
  list("Nur auf dem Server", result.extra, "+");
  list("Lokal neu, noch nicht hochgeladen", result.unrecorded, "*");
  list("Lokal nicht mehr vorhanden", result.gone_locally, "x");
  list("Lokal geändert, noch nicht hochgeladen", result.changed_locally, "~");
  list("Erneut hochgeladen", result.repaired, "↑");
  // Pending local edits are not what --repair sends, so the hint names the upload command that
  // does send them.
  if (result.local_pending()) {
    err << "Lokale Änderungen lädt 'tavrin upload --profile " << printable(result.profile_id)
        << "' hoch; --repair lädt nur fehlende und abweichende Dateien erneut hoch.\n";
  }
  err.flush();
}

int run_verify(CommandContext& ctx, Options& o) {
  const Profile profile = o.overrides.apply(find_profile(ctx.profiles, o.profile));
  const UploadEngine engine = make_engine(ctx);
  // This write is why the options arrive by non-const reference. An absent --state-key is passed
  // on as an empty string.
  o.verify.state_key = o.state_key;
  TerminalProgress progress(ctx.err, TerminalProgress::stderr_is_terminal());
  const VerifyResult result = verify_server(engine, profile, o.verify, &progress);
  if (TerminalProgress::stderr_is_terminal()) {
    print_summary(ctx.err, result);
  }
  print_json(ctx.out, result.to_ordered_json());
  return result.exit_status();
}

}  // namespace

CommandSpec verify_command() {
  return {"verify", "Baseline mit dem Server vergleichen (mit --content auch die Inhalte)",
          [](CLI::App& sub) -> Handler {
            // Parsing happens after this setup function returns, so the bound fields must live in
            // an object that the handler keeps alive.
            auto o = std::make_shared<Options>();
            sub.add_option("--profile", o->profile, "Profil-ID")->required();
            sub.add_option("--state-key", o->state_key, "Eigener Statusschlüssel");
            sub.add_flag("--content", o->verify.content,
                         "Jede Datei vom Server zurücklesen und ihre SHA-256 vergleichen");
            sub.add_flag("--repair", o->verify.repair,
                         "Fehlende und abweichende Dateien erneut hochladen (löscht nie)");
            // Without the delete option its pointer in the overrides stays null, so --max-delete
            // is not declared here and apply leaves the profile's limit alone.
            o->overrides.declare(sub, /*deletes=*/false);
            return [o](CommandContext& ctx) { return run_verify(ctx, *o); };
          }};
}

}  // namespace tavrin::cli
