#include <CLI/CLI.hpp>
#include <ostream>

#include "cli/command.h"
#include "core/local_help.h"

namespace tavrin::cli {

CommandSpec local_help_command() {
  return {"local-help", "Ausführliche lokale Anleitung im Browser öffnen",
          [](CLI::App&) -> Handler {
            return [](CommandContext& ctx) {
              const auto page = open_local_help(ctx.paths);
              ctx.out << "Lokale Anleitung geöffnet: " << page.string() << '\n';
              return 0;
            };
          }};
}

}  // namespace tavrin::cli
