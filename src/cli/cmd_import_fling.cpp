#include <CLI/CLI.hpp>
#include <ostream>

#include "cli/command.h"
#include "core/setup/fling.h"

namespace tavrin::cli {

int import_fling(CommandContext& ctx, const std::vector<Profile>& imported) {
  FlingMergeCounts counts;
  // Saved even when nothing changed; an invalid import is refused whole and
  // leaves the file as it was.
  update_profiles(
      ctx, [&](std::vector<Profile>& list) { counts = merge_fling_profiles(list, imported); });
  ctx.out << "Fling-Import abgeschlossen: " << counts.added << " neu, " << counts.refreshed
          << " aktualisiert, alle neuen Profile inaktiv.\n";
  return 0;
}

CommandSpec import_fling_command() {
  return {"import-fling", "Vorhandene Fling-Aufträge sicher einlesen", [](CLI::App&) -> Handler {
            return [](CommandContext& ctx) { return import_fling(ctx, read_fling_profiles()); };
          }};
}

}  // namespace tavrin::cli
