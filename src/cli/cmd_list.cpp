#include <CLI/CLI.hpp>
#include <memory>
#include <ostream>

#include "cli/command.h"

namespace tavrin::cli {
namespace {

// Pads to `width` characters (code points, not bytes), never cuts.
std::string pad(const std::string& text, std::size_t width) {
  std::size_t chars = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++chars;
    }
  }
  return chars >= width ? text : text + std::string(width - chars, ' ');
}

int run_list(CommandContext& ctx, bool json) {
  if (json) {
    OrderedJson rows = OrderedJson::array();
    for (const auto& p : ctx.profiles) {
      OrderedJson row = OrderedJson::object();
      row["id"] = p.id;
      row["name"] = p.name;
      row["local_root"] = p.local_root;
      row["host"] = p.host;
      row["port"] = p.port;
      row["remote_root"] = p.remote_root;
      row["security"] = p.security;
      row["enabled"] = p.enabled;
      rows.push_back(std::move(row));
    }
    print_json(ctx.out, rows);
    return 0;
  }
  if (ctx.profiles.empty()) {
    ctx.out << "Keine Upload-Profile vorhanden. Neues Profil: tavrin profile add ID --local ORDNER "
               "--host SERVER --security sftp\n";
    return 0;
  }
  for (const auto& p : ctx.profiles) {
    ctx.out << pad(p.id, 12) << ' ' << pad(p.enabled ? "aktiv" : "inaktiv", 8) << ' ' << p.name
            << " | " << p.local_root << " -> " << p.remote_root << '\n';
  }
  return 0;
}

}  // namespace

CommandSpec list_command() {
  return {"list", "Upload-Profile auflisten", [](CLI::App& sub) -> Handler {
            auto json = std::make_shared<bool>(false);
            sub.add_flag("--json", *json, "Maschinenlesbare JSON-Ausgabe");
            return [json](CommandContext& ctx) { return run_list(ctx, *json); };
          }};
}

}  // namespace tavrin::cli
