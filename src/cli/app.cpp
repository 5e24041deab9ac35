#include "cli/app.h"

#include <CLI/CLI.hpp>
#include <map>
#include <memory>
#include <ostream>

#include "cli/command.h"
#include "core/base/errors.h"
#include "core/state/storage.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace tavrin::cli {
namespace {

constexpr const char* kDescription =
    "Überträgt neue und geänderte Projektdateien per FTP/FTPS/SFTP. Ohne Parameter startet die "
    "grafische Oberfläche.";

void germanise(CLI::App& app) {
  auto formatter = std::make_shared<CLI::Formatter>();
  formatter->label("Usage", "Aufruf");
  formatter->label("OPTIONS", "OPTIONEN");
  formatter->label("SUBCOMMAND", "BEFEHL");
  formatter->label("SUBCOMMANDS", "BEFEHLE");
  formatter->label("REQUIRED", "PFLICHT");
  formatter->label("TEXT", "TEXT");
  formatter->label("FLOAT", "ZAHL");
  formatter->label("Positionals", "Argumente");
  formatter->column_width(24);
  app.formatter(formatter);
}

// The window, or word that this build has none.
int run_gui(const GuiLauncher& launch_gui, const AppPaths& paths, std::ostream& err,
            bool start_monitor = false) {
  if (!launch_gui) {
    err << "Die grafische Oberfläche ist in diesem Build nicht enthalten. Befehle: tavrin --help\n";
    return 1;
  }
  return launch_gui(paths, start_monitor);
}

// Help of the program or of one command, named as the user typed it.
std::string usage_of(const CLI::App& app, const CLI::App& target) {
  return &target == &app ? app.help() : target.help(APP_NAME);
}

}  // namespace

int run(const std::vector<std::string>& args, const CancelToken& cancel, std::istream& in,
        std::ostream& out, std::ostream& err, const GuiLauncher& launch_gui) {
  if (args.empty()) {
    // The window sets up the log and reads the profiles itself; whatever
    // escapes it ends the start with status 1.
    try {
      const AppPaths paths = AppPaths::discover();
      paths.ensure();
      return run_gui(launch_gui, paths, err);
    } catch (const std::exception& e) {
      err << "Fehler beim Start: " << e.what() << '\n';
      return 1;
    }
  }

  CLI::App app(kDescription, APP_NAME);
  germanise(app);
  app.option_defaults()->group("Optionen");
  app.set_help_flag("-h,--help", "Diese Hilfe anzeigen und beenden");
  app.set_version_flag("--version", std::string(APP_NAME) + " " + APP_VERSION,
                       "Programmversion anzeigen und beenden");
  std::string home;
  bool verbose = false;
  app.add_option("--home", home, "Projektlokaler Ordner für Konfiguration, Status und Logs");
  app.add_flag("--verbose", verbose, "Ausführlicheres projektlokales Protokoll");
  app.require_subcommand(0, 1);

  std::map<const CLI::App*, Handler> handlers;
  std::vector<CommandSpec> table = command_table();
  table.insert(table.begin(),
               CommandSpec{"gui", "Grafische Oberfläche starten", [&launch_gui](CLI::App& sub) {
                             auto monitor = std::make_shared<bool>(false);
                             sub.add_flag("--monitor", *monitor,
                                          "Gleich mit laufendem Hintergrundmonitor starten (so "
                                          "startet Tavrin beim Anmelden)");
                             return Handler([&launch_gui, monitor](CommandContext& ctx) {
                               return run_gui(launch_gui, ctx.paths, ctx.err, *monitor);
                             });
                           }});
  for (auto& spec : table) {
    CLI::App* sub = app.add_subcommand(spec.name, spec.help);
    sub->group("Befehle");
    sub->set_help_flag("-h,--help", "Diese Hilfe anzeigen und beenden");
    handlers.emplace(sub, spec.setup(*sub));
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* target = &app;
    for (const CLI::App* sub : app.get_subcommands()) {
      target = sub;
    }
    out << usage_of(app, *target);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << app.version() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App* target = &app;
    for (const CLI::App* sub : app.get_subcommands()) {
      target = sub;
    }
    err << usage_of(app, *target) << APP_NAME << ": Fehler: " << e.what() << '\n';
    return 2;
  }

  const CLI::App* chosen = nullptr;
  for (const CLI::App* sub : app.get_subcommands()) {
    chosen = sub;
  }

  // The frame outside the error handler: a failure here is not a failed
  // command, so it goes to standard error only, with status 1.
  CommandContext ctx{AppPaths{}, nullptr, {}, cancel, in, out, err};
  try {
    if (!home.empty()) {
      platform::set_env(HOME_ENV, platform::utf8_from_path(resolve_path(expand_user(home))));
    }
    ctx.paths = AppPaths::discover();
    ctx.paths.ensure();
    ctx.logger = configure_logging(ctx.paths, verbose);
    // The window reads the profiles itself and shows a broken file in a
    // box; a start from a menu has nobody reading standard error.
    if (chosen != nullptr && chosen->get_name() != "gui") {
      ctx.profiles = ProfileStore(ctx.paths).load();
    }
  } catch (const std::exception& e) {
    err << "Fehler beim Start: " << e.what() << '\n';
    return 1;
  }

  try {
    if (chosen == nullptr) {
      return run_gui(launch_gui, ctx.paths, ctx.err);
    }
    return handlers.at(chosen)(ctx);
  } catch (const Interrupted&) {
    out << "Abgebrochen.\n";
    return 130;
  } catch (const std::exception& e) {
    log_error(ctx.logger, "Befehl fehlgeschlagen", std::current_exception());
    err << "Fehler: " << e.what() << '\n';
    return 2;
  }
}

}  // namespace tavrin::cli
