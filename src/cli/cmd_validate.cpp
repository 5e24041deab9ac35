#include <CLI/CLI.hpp>
#include <filesystem>
#include <ostream>
#include <set>

#include "cli/command.h"

namespace tavrin::cli {
namespace {

int run_validate(CommandContext& ctx) {
  std::size_t errors = 0;
  std::set<std::string> seen;
  for (const auto& profile : ctx.profiles) {
    for (const auto& message : profile.validate(/*require_sftp_trust=*/true)) {
      ctx.out << "FEHLER " << profile.id << ": " << message << '\n';
      ++errors;
    }
    if (!seen.insert(profile.id).second) {
      ctx.out << "FEHLER: Doppelte Profil-ID " << profile.id << '\n';
      ++errors;
    }
    std::error_code ec;
    bool reachable = false;
    try {
      reachable = std::filesystem::is_directory(profile.local_path(), ec);
    } catch (const std::exception&) {
      reachable = false;
    }
    if (!reachable) {
      ctx.out << "HINWEIS " << profile.id
              << ": Lokaler Ordner derzeit nicht erreichbar: " << profile.local_root << '\n';
    }
  }
  ctx.out << "Validierung abgeschlossen: " << errors << " Fehler, " << ctx.profiles.size()
          << " Profile.\n";
  return errors == 0 ? 0 : 2;
}

}  // namespace

CommandSpec validate_command() {
  return {"validate", "Konfiguration und lokale Ordner prüfen",
          [](CLI::App&) -> Handler { return run_validate; }};
}

}  // namespace tavrin::cli
