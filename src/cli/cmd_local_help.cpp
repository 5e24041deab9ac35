#include <CLI/CLI.hpp>
#include <ostream>

#include "cli/command.h"
#include "core/setup/local_help.h"
#include "platform/utf8_path.h"

namespace tavrin::cli {

CommandSpec local_help_command() {
  return {"local-help", "Ausführliche lokale Anleitung im Browser öffnen",
          [](CLI::App&) -> Handler {
            return [](CommandContext& ctx) {
              const auto page = open_local_help(ctx.paths);
              ctx.out << "Lokale Anleitung geöffnet: " << platform::utf8_from_path(page) << '\n';
              return 0;
            };
          }};
}

}  // namespace tavrin::cli
