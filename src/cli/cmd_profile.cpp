/*
 * Creates, changes, shows, enables, disables and removes upload profiles through the `profile`
 * subcommands. Parsing only fills one shared Options object; the handler built in profile_command
 * then runs the action whose subcommand was parsed. `add` and `set` both pass their edits through
 * apply, which turns the given text into values and validates the result. Changes are made inside
 * the callback given to update_profiles, on the list it hands over, while showing a profile only
 * reads ctx.profiles.
 */
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <system_error>

#include "cli/command.h"
#include "core/base/errors.h"
#include "core/base/path_resolution.h"
#include "core/base/text.h"
#include "core/model/profile_input.h"
#include "core/setup/fling.h"
#include "core/transport/transport_factory.h"
#include "platform/utf8_path.h"

namespace tavrin::cli {
namespace {

namespace fs = std::filesystem;

// What the user gave for a profile's members; absent means "leave as it is"
// (for a new profile: the default). Numbers stay text until they are
// checked, so a typo gets a German message instead of the parser's.
struct Edits {
  std::optional<std::string> name;
  std::optional<std::string> local;
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::optional<std::string> security;
  std::optional<std::string> remote;
  std::optional<std::string> username;
  std::optional<std::string> max_delete;
  std::optional<std::string> connections;
  std::optional<std::string> settle;
  std::optional<std::string> timeout;
  std::optional<std::string> encoding;
  std::optional<std::string> permissions;
  std::optional<std::string> fingerprint;
  std::optional<std::string> key_file;
  // The optional flags have three states: the positive option stores true, its opposite stores
  // false, and with neither given apply leaves the member alone.
  std::optional<bool> agent;
  std::optional<std::string> certificate;
  std::optional<bool> mirror;
  std::optional<bool> in_place;
  std::optional<bool> enabled;
  // A present list replaces the old one whole. add_excludes and remove_excludes are applied to
  // whatever list results from that.
  std::optional<std::vector<std::string>> excludes;
  bool no_excludes = false;
  std::vector<std::string> add_excludes;
  std::vector<std::string> remove_excludes;
};

// One object serves all subcommands, since the parser accepts at most one of them per call. json
// is set by `show` alone.
struct Options {
  std::string id;
  Edits edits;
  bool json = false;
};

// Every mode other than sftp and ftps_implicit yields 21, even an unknown one. run_add relies on
// this, because it asks for the port before apply has checked the mode.
std::int64_t default_port(const std::string& security) {
  if (security == "sftp") {
    return 22;
  }
  return security == "ftps_implicit" ? 990 : 21;
}

std::string trimmed(const std::string& text) {
  return std::string(strip_whitespace(text));
}

std::optional<std::int64_t> whole_number(const std::string& given) {
  return parse_whole_number(strip_whitespace(given));
}

// Seconds as "1.5" or, as Germans write them, "1,5".
double seconds_of(const std::string& option, const std::string& given) {
  std::string text = trimmed(given);
  // "1,5" becomes "1.5". std::from_chars ignores the locale and knows the point as its only
  // decimal separator.
  std::replace(text.begin(), text.end(), ',', '.');
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "1.5s" stops at the "s" and is refused, and so is
  // "1.000,5", which has become "1.000.5". The isfinite test is needed because from_chars also
  // reads "inf" and "nan".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value)) {
    throw ValueError(option + " muss eine Zahl (Sekunden) sein: " + printable(given));
  }
  return value;
}

// The id names files (lock and state keys) and is typed in every command:
// plain ASCII that needs no quoting and is no option.
void check_new_id(const std::string& id) {
  if (id.empty()) {
    throw ValueError("Profil-ID fehlt");
  }
  // Written as plain ranges because std::isalnum depends on the locale and is undefined for
  // negative char values, which the bytes of "ü" can be.
  const auto plain = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  const bool allowed = std::all_of(
      id.begin(), id.end(), [&](char c) { return plain(c) || c == '-' || c == '_' || c == '.'; });
  // front() needs the check for an empty id above. An id like "-web" has only allowed characters
  // but is refused here, as the command line would take it for an option.
  if (!allowed || !plain(id.front())) {
    throw ValueError(
        "Profil-ID darf nur Buchstaben (A-Z, a-z), Ziffern, \"-\", \"_\" und \".\" enthalten und "
        "muss mit einem Buchstaben oder einer Ziffer beginnen: " +
        printable(id));
  }
}

// The folder as an absolute path, so the profile means the same folder
// whichever folder a later command starts in. Links are kept: the user may
// point at a link on purpose (a release folder switched by a link).
std::string local_folder(const std::string& given) {
  const std::string text = trimmed(given);
  if (text.empty()) {
    throw ValueError("Lokaler Ordner fehlt");
  }
  // A relative folder is tied to the directory the command runs in now. lexically_normal works on
  // the text alone and does not resolve links: "/srv/./site" becomes "/srv/site".
  const fs::path path = fs::absolute(expand_user(text)).lexically_normal();
  std::error_code ec;
  // fs::status follows links, so a link to a folder counts as a folder. The error_code form keeps
  // a failed lookup from throwing its own exception, so the user gets the German message below.
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    throw ValueError("Lokaler Ordner existiert nicht: " + printable(text));
  }
  if (!fs::is_directory(status)) {
    throw ValueError("Lokaler Ordner ist kein Ordner: " + printable(text));
  }
  std::string absolute = platform::utf8_from_path(path);
  // Cuts trailing separators, so "/srv/site/" is stored as "/srv/site". A bare root such as "/"
  // has no relative part and keeps its separator, without which it would no longer name the root.
  while (absolute.size() > 1 && (absolute.back() == '/' || absolute.back() == '\\') &&
         path.has_relative_path()) {
    absolute.pop_back();
  }
  return absolute;
}

// Puts "; " between messages but not before the first. Without messages `joined` stays empty,
// which apply reads as "no fault".
void join_into(std::string& joined, const std::vector<std::string>& messages) {
  for (const auto& m : messages) {
    if (!joined.empty()) {
      joined += "; ";
    }
    joined += m;
  }
}

// `profile` with `edits` applied; throws ValueError naming every fault the
// result has, before anything is written.
void apply(Profile& profile, const Edits& edits) {
  // Remembered before the mode changes, because the port rule below has to compare the old mode
  // with the new one.
  const std::string old_security = profile.security;
  if (edits.security) {
    if (!SUPPORTED_SECURITY.contains(*edits.security)) {
      throw ValueError("Unbekannter Sicherheitsmodus: " + printable(*edits.security));
    }
    profile.security = *edits.security;
  }
  // A given port always wins. Otherwise the port moves only if it was the old mode's default:
  // changing ftp on port 21 to sftp gives 22, while ftp on port 2121 stays on 2121.
  if (edits.port) {
    const auto port = whole_number(*edits.port);
    if (!port) {
      throw ValueError("Port muss eine Zahl zwischen 1 und 65535 sein: " + printable(*edits.port));
    }
    profile.port = *port;
  } else if (profile.security != old_security && profile.port == default_port(old_security)) {
    // The port went with the mode, as the window's dialog switches it.
    profile.port = default_port(profile.security);
  }
  if (edits.local) {
    profile.local_root = local_folder(*edits.local);
  }
  if (edits.name) {
    profile.name = trimmed(*edits.name);
  }
  if (edits.host) {
    profile.host = trimmed(*edits.host);
  }
  if (edits.remote) {
    profile.remote_root = trimmed(*edits.remote);
    // An empty target folder stands for the server's root and is stored as "/".
    if (profile.remote_root.empty()) {
      profile.remote_root = "/";
    }
  }
  if (edits.username) {
    profile.username = trimmed(*edits.username);
  }
  if (edits.max_delete) {
    profile.max_delete = whole_number_setting("--max-delete", *edits.max_delete);
  }
  if (edits.connections) {
    profile.parallel_connections = whole_number_setting("--connections", *edits.connections);
  }
  if (edits.settle) {
    profile.settle_seconds = seconds_of("--settle", *edits.settle);
  }
  if (edits.timeout) {
    profile.timeout_seconds = whole_number_setting("--timeout", *edits.timeout);
  }
  if (edits.encoding) {
    profile.encoding = trimmed(*edits.encoding);
    check_ftp_encoding(profile.encoding);
  }
  if (edits.permissions) {
    profile.permissions = *edits.permissions;
  }
  // This and the checks below look at the mode already changed above, so an FTP profile can get
  // `--security sftp` and a fingerprint in one command. An empty fingerprint is accepted in any
  // mode and removes the stored one.
  if (edits.fingerprint) {
    profile.host_key_fingerprint = trimmed(*edits.fingerprint);
    if (!profile.host_key_fingerprint.empty() && profile.security != "sftp") {
      throw ValueError("Ein SSH-Host-Key-Fingerprint gilt nur für SFTP-Profile");
    }
  } else if (profile.security != "sftp") {
    // A key confirmed for SFTP says nothing once the profile speaks FTP;
    // back on SFTP it is confirmed anew.
    profile.host_key_fingerprint.clear();
  }
  // Only a key file given in this call is tested against the mode. Unlike the fingerprint, a
  // stored one is not cleared here when the profile leaves SFTP.
  if (edits.key_file) {
    profile.ssh_key_file = checked_key_file(*edits.key_file);
    if (!profile.ssh_key_file.empty() && profile.security != "sftp") {
      throw ValueError("Eine Schlüsseldatei gilt nur für SFTP-Profile");
    }
  }
  // Switching the agent off is allowed in every mode; only switching it on needs SFTP.
  if (edits.agent) {
    profile.ssh_agent = *edits.agent;
    if (profile.ssh_agent && profile.security != "sftp") {
      throw ValueError("Der SSH-Agent gilt nur für SFTP-Profile");
    }
  }
  // An empty value removes the pin and skips the normalizing. Any other value needs an FTPS mode
  // and is stored in its normalized form.
  if (edits.certificate) {
    const std::string given = trimmed(*edits.certificate);
    if (!given.empty() && !profile.uses_ftps()) {
      throw ValueError("Ein TLS-Zertifikat-Fingerprint gilt nur für FTPS-Profile");
    }
    profile.tls_certificate_fingerprint =
        given.empty() ? given : normalize_certificate_fingerprint(given);
  } else if (!profile.uses_ftps()) {
    // Like the host key: a pin confirmed for FTPS is confirmed anew once the
    // profile speaks FTPS again.
    profile.tls_certificate_fingerprint.clear();
  }
  if (edits.mirror) {
    profile.delete_remote = *edits.mirror;
  }
  if (edits.in_place) {
    profile.allow_in_place = *edits.in_place;
  }
  if (edits.enabled) {
    profile.enabled = *edits.enabled;
  }
  // The order of the four steps matters: clear, replace, add, remove. With `--exclude "*.log"
  // --add-exclude "*.tmp" --remove-exclude "*.log"` the list goes from "*.log" to "*.log", "*.tmp"
  // and ends as "*.tmp". Clearing first also means that `--no-excludes` together with `--exclude`
  // leaves just the given patterns.
  if (edits.no_excludes) {
    profile.exclude_patterns.clear();
  }
  if (edits.excludes) {
    profile.exclude_patterns = *edits.excludes;
  }
  // A pattern already in the list, compared as exact text, is not added again, and the order of
  // the existing ones is kept.
  for (const auto& pattern : edits.add_excludes) {
    if (std::find(profile.exclude_patterns.begin(), profile.exclude_patterns.end(), pattern) ==
        profile.exclude_patterns.end()) {
      profile.exclude_patterns.push_back(pattern);
    }
  }
  // Drops every entry equal to the pattern. A pattern that is not in the list is no error.
  for (const auto& pattern : edits.remove_excludes) {
    std::erase(profile.exclude_patterns, pattern);
  }
  // Validation comes last, so it judges the combined result and not single edits. All its messages
  // go into one exception. By then `profile` has already been changed, and the earlier throws can
  // leave it half changed, so a caller must not go on using it after a ValueError.
  std::string problems;
  join_into(problems, profile.validate(false));
  if (!problems.empty()) {
    throw ValueError(problems);
  }
}

// The member options shared by `add` and `set`; `adding` marks what only a
// new profile needs or has.
void declare_members(CLI::App& sub, Edits& e, bool adding) {
  // The callbacks keep a reference to a member of `e` and run during parsing, after
  // declare_members has returned. `e` must therefore outlive the parsing; profile_command keeps it
  // in the shared Options. If an option is not given, its callback does not run and the member
  // stays absent.
  const auto text = [&sub](const std::string& name, std::optional<std::string>& into,
                           const std::string& help) {
    return sub.add_option_function<std::string>(
        name, [&into](const std::string& value) { into = value; }, help);
  };
  // Used in pairs: two flags, such as --mirror and --no-mirror, write opposite values into the
  // same member.
  const auto flag = [&sub](const std::string& name, std::optional<bool>& into, bool value,
                           const std::string& help) {
    return sub.add_flag_callback(
        name, [&into, value] { into = value; }, help);
  };
  // TakeAll collects the values of a repeated option, which the default policy would refuse for an
  // option taking one value. The callback then passes them on one by one, in the order given.
  const auto patterns = [&sub](const std::string& name, const std::function<void(std::string)>& to,
                               const std::string& help) {
    return sub
        .add_option_function<std::vector<std::string>>(
            name,
            [to](const std::vector<std::string>& values) {
              for (const auto& v : values) {
                to(v);
              }
            },
            help)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("MUSTER");
  };
  text("--name", e.name, adding ? "Anzeigename (Standard: die Profil-ID)" : "Anzeigename")
      ->type_name("NAME");
  // These three options are kept in variables because they become required further down, but only
  // for `add`.
  auto* local = text("--local", e.local, "Lokaler Ordner, der hochgeladen wird (muss existieren)")
                    ->type_name("ORDNER");
  auto* host = text("--host", e.host, "Server (Name oder Adresse)")->type_name("SERVER");
  auto* security = text("--security", e.security,
                        adding ? "ftp, ftps_explicit, ftps_implicit oder sftp; Pflicht, da "
                                 "\"ftp\" das Kennwort unverschlüsselt sendet"
                               : "ftp, ftps_explicit, ftps_implicit oder sftp")
                       ->type_name("MODUS");
  text("--port", e.port,
       adding ? "Port (Standard: 21, bei sftp 22, bei ftps_implicit 990)"
              : "Port (ohne Angabe folgt ein Standardport dem neuen Sicherheitsmodus)")
      ->type_name("ZAHL");
  text("--remote", e.remote, "Zielordner auf dem Server (Standard: /)")->type_name("ORDNER");
  text("--username", e.username, "Benutzername für die Anmeldung")->type_name("NAME");
  flag("--mirror", e.mirror, true,
       "Lokal gelöschte Dateien auch auf dem Server löschen (Spiegeln)");
  flag("--no-mirror", e.mirror, false,
       adding ? "Nichts auf dem Server löschen (Standard)" : "Nichts auf dem Server löschen");
  flag("--allow-in-place", e.in_place, true,
       adding ? "Auf Servern, die nicht umbenennen, direkt unter dem Namen schreiben (Standard)"
              : "Auf Servern, die nicht umbenennen, direkt unter dem Namen schreiben");
  flag("--no-in-place", e.in_place, false,
       "Nie direkt unter dem Namen schreiben: auf Servern, die nicht umbenennen, schlägt die "
       "Datei fehl, statt halb geschrieben sichtbar zu sein");
  text("--max-delete", e.max_delete,
       "Höchstens so viele Serverdateien je Lauf löschen (Standard: " +
           std::to_string(DEFAULT_MAX_DELETE) + ")")
      ->type_name("ZAHL");
  text("--connections", e.connections,
       "Gleichzeitige Serververbindungen, 1 bis " + std::to_string(MAX_PARALLEL_CONNECTIONS) +
           " (Standard: " + std::to_string(DEFAULT_PARALLEL_CONNECTIONS) + ")")
      ->type_name("ZAHL");
  patterns(
      "--exclude",
      [&e](std::string v) {
        // The list is created by the first pattern. Without --exclude the optional stays absent,
        // and apply keeps the patterns the profile already has.
        if (!e.excludes) {
          e.excludes.emplace();
        }
        e.excludes->push_back(std::move(v));
      },
      adding ? "Ausschlussmuster, mehrfach möglich; ersetzt die Standardmuster"
             : "Ausschlussmuster, mehrfach möglich; ersetzt die bisherige Liste");
  patterns(
      "--add-exclude", [&e](std::string v) { e.add_excludes.push_back(std::move(v)); },
      adding ? "Ausschlussmuster zusätzlich zu den Standardmustern, mehrfach möglich"
             : "Ausschlussmuster hinzufügen, mehrfach möglich");
  patterns(
      "--remove-exclude", [&e](std::string v) { e.remove_excludes.push_back(std::move(v)); },
      adding ? "Eines der Standardmuster weglassen, mehrfach möglich"
             : "Ausschlussmuster entfernen, mehrfach möglich");
  // One member behind two names: for `add` it clears the default patterns run_add has put in, for
  // `set` the profile's current list.
  sub.add_flag(adding ? "--no-default-excludes" : "--no-excludes", e.no_excludes,
               adding ? "Ohne die Standardmuster (.git, node_modules, *~ ...)"
                      : "Alle Ausschlussmuster entfernen");
  text("--settle", e.settle,
       "Sekunden, die eine Datei unverändert sein muss, bevor sie hochgeht (Standard: 2)")
      ->type_name("SEKUNDEN");
  text("--timeout", e.timeout, "Zeitlimit der Serververbindung in Sekunden (Standard: 30)")
      ->type_name("SEKUNDEN");
  text("--encoding", e.encoding, "Zeichenkodierung der Namen auf FTP-Servern (Standard: utf-8)")
      ->type_name("KODIERUNG");
  text("--permissions", e.permissions,
       "Dateirechte auf dem Server: server (Vorgabe des Servers, Standard) oder local (wie "
       "lokal)")
      ->type_name("server|local");
  text("--fingerprint", e.fingerprint,
       adding ? "Vom Hoster bestätigter SHA256-Fingerprint des SSH-Host-Keys (nur sftp)"
              : "Vom Hoster bestätigter SHA256-Fingerprint des SSH-Host-Keys (nur sftp; leer "
                "entfernt ihn)")
      ->type_name("SHA256:...");
  text("--ssh-key-file", e.key_file,
       adding ? "Private Schlüsseldatei für die Anmeldung (nur sftp; \"~\" erlaubt)"
              : "Private Schlüsseldatei für die Anmeldung (nur sftp; \"~\" erlaubt; leer "
                "entfernt sie)")
      ->type_name("DATEI");
  flag("--ssh-agent", e.agent, true, "Zuerst den laufenden SSH-Agenten fragen (nur sftp)");
  flag("--no-ssh-agent", e.agent, false,
       adding ? "Den SSH-Agenten nicht fragen (Standard)" : "Den SSH-Agenten nicht fragen");
  text("--tls-certificate-fingerprint", e.certificate,
       adding ? "Bestätigter SHA256-Fingerprint des TLS-Zertifikats, wenn der Server keinem "
                "öffentlich vertrauten gehört (nur ftps_explicit und ftps_implicit)"
              : "Bestätigter SHA256-Fingerprint des TLS-Zertifikats (nur ftps_explicit und "
                "ftps_implicit; leer entfernt ihn)")
      ->type_name("SHA256:...");
  // `set` must not require any of these, since a missing option there means "unchanged". It alone
  // needs --disable, because a new profile is inactive unless --enable is given.
  if (adding) {
    flag("--enable", e.enabled, true,
         "Profil gleich aktivieren (Standard: inaktiv, bis es bewusst aktiviert wird)");
    local->required();
    host->required();
    security->required();
  } else {
    flag("--enable", e.enabled, true, "Profil aktivieren");
    flag("--disable", e.enabled, false, "Profil deaktivieren");
  }
}

// Shared by run_add and run_set, so both give the same warning.
constexpr const char* PLAIN_FTP_NOTE =
    "Hinweis: ftp sendet Kennwort und Dateien unverschlüsselt; wenn der Server es kann, besser "
    "ftps_explicit oder sftp.\n";

// Chooses the hints from the finished profile. An sftp profile without a fingerprint gets the two
// host-key steps, an FTPS profile without a pin gets the certificate step, and a profile that is
// already enabled is not told to enable itself.
void print_next_steps(std::ostream& out, const Profile& p) {
  if (p.security == "ftp") {
    out << PLAIN_FTP_NOTE;
  }
  out << "Nächste Schritte:\n";
  out << "  Zugangsdaten speichern: tavrin set-credentials --profile " << p.id << '\n';
  if (p.logs_in_with_key()) {
    out << "  Kein Kennwort nötig:    die Anmeldung geht mit dem Schlüssel\n";
  }
  if (p.security == "sftp" && p.host_key_fingerprint.empty()) {
    out << "  Host-Key ansehen:       tavrin host-key --profile " << p.id << '\n';
    out << "  Host-Key bestätigen:    tavrin trust-host-key --profile " << p.id
        << " --fingerprint SHA256:...\n";
  }
  if (p.uses_ftps() && p.tls_certificate_fingerprint.empty()) {
    out << "  Eigenes Zertifikat:     tavrin certificate --profile " << p.id
        << ", dann trust-certificate (nur wenn es nicht öffentlich vertraut ist)\n";
  }
  out << "  Probelauf:              tavrin upload --profile " << p.id << " --dry-run\n";
  out << "  Erster Upload:          tavrin upload --profile " << p.id << '\n';
  if (!p.enabled) {
    out << "  Für watch aktivieren:   tavrin profile enable " << p.id << '\n';
  }
}

int run_add(CommandContext& ctx, const Options& o) {
  // The id is checked first, and apply also runs before update_profiles is called, so bad input
  // ends the command before the profile list is touched.
  check_new_id(o.id);
  Profile made;
  made.id = o.id;
  made.name = o.id;
  // The id, credential_id and source are set only here; apply has no edit for them, so a later
  // `set` keeps them.
  made.credential_id = "profile-" + o.id;
  made.source = "manual";
  // The defaults must be in place before apply, because --add-exclude, --remove-exclude and
  // --no-default-excludes work on them.
  made.exclude_patterns = NEW_PROFILE_EXCLUDES;
  made.port = default_port(o.edits.security.value_or(made.security));
  // The port default is already the new mode's; applying the mode again
  // must not switch it a second time.
  made.security = o.edits.security.value_or(made.security);
  apply(made, o.edits);
  // Duplicates are looked for in the same list the new profile is added to, not in ctx.profiles.
  // The throw comes before push_back, so a taken id leaves this list unchanged.
  update_profiles(ctx, [&](std::vector<Profile>& list) {
    for (const auto& p : list) {
      if (p.id == made.id) {
        throw ValueError("Profil-ID existiert bereits: " + made.id);
      }
    }
    list.push_back(made);
  });
  ctx.out << "Profil angelegt: " << made.id << '\n';
  print_next_steps(ctx.out, made);
  return 0;
}

// The id is looked up twice: in ctx.profiles before the update starts, with the result unused, and
// again in the callback, where the reference must point into the list being changed.
int run_set(CommandContext& ctx, const Options& o) {
  (void)find_profile(ctx.profiles, o.id);
  // Becomes true only if this call switched the profile to plain FTP. A profile that already used
  // it does not get the warning again with every change.
  bool plain = false;
  update_profiles(ctx, [&](std::vector<Profile>& list) {
    Profile& p = find_profile(list, o.id);
    // Must be read before apply, which may overwrite the mode.
    const bool was_plain = p.security == "ftp";
    apply(p, o.edits);
    plain = !was_plain && p.security == "ftp";
  });
  ctx.out << "Profil geändert: " << o.id << '\n';
  if (plain) {
    ctx.out << PLAIN_FTP_NOTE;
  }
  return 0;
}

int run_remove(CommandContext& ctx, const Options& o) {
  (void)find_profile(ctx.profiles, o.id);
  update_profiles(ctx, [&](std::vector<Profile>& list) {
    const Profile& gone = find_profile(list, o.id);
    // The index comes from the distance between the element and the start of the list, for example
    // 2 for the third profile. This works only because find_profile returns a reference into
    // `list`. After the erase `gone` no longer refers to the removed profile, so the message uses
    // o.id.
    list.erase(list.begin() + (&gone - list.data()));
  });
  ctx.out << "Profil entfernt: " << o.id
          << " (gespeicherte Zugangsdaten und der Upload-Stand bleiben erhalten)\n";
  return 0;
}

int run_enable(CommandContext& ctx, const Options& o, bool enabled) {
  // Nothing is written if the profile already has the wanted state; the message is the same either
  // way.
  if (find_profile(ctx.profiles, o.id).enabled != enabled) {
    update_profiles(
        ctx, [&](std::vector<Profile>& list) { find_profile(list, o.id).enabled = enabled; });
  }
  ctx.out << (enabled ? "Profil aktiviert: " : "Profil deaktiviert: ") << o.id << '\n';
  return 0;
}

std::string yes_no(bool value) {
  return value ? "ja" : "nein";
}

// Only the profile's own text goes through printable; `none` is a fixed label and is shown as it
// stands.
std::string or_none(const std::string& text, const std::string& none) {
  return text.empty() ? none : printable(text);
}

int run_show(CommandContext& ctx, const Options& o) {
  const Profile& p = find_profile(ctx.profiles, o.id);
  if (o.json) {
    // The profile holds no secret: the password is in the system's store.
    ctx.out << dump_indented(p.to_dict()) << '\n';
    return 0;
  }
  std::string excludes;
  for (const auto& pattern : p.exclude_patterns) {
    excludes += (excludes.empty() ? "" : " ") + printable(pattern);
  }
  // A stream prints 2 as "2" and 1.5 as "1.5", where std::to_string would give "2.000000" and
  // "1.500000".
  std::ostringstream settle;
  settle << p.settle_seconds;
  // A stored host key or certificate pin is shown in every mode. Only the text for a missing one
  // depends on the mode: not yet confirmed (or system trust) where a pin applies, otherwise a note
  // on which modes use it.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Profil-ID", p.id},
      {"Name", printable(p.name)},
      {"Aktiv", yes_no(p.enabled)},
      {"Lokaler Ordner", printable(p.local_root)},
      {"Server", printable(p.host)},
      {"Port", std::to_string(p.port)},
      {"Sicherheit", p.security},
      {"Serverordner", printable(p.remote_root)},
      {"Benutzername", or_none(p.username, "(keiner)")},
      {"Zugangs-ID", or_none(p.credential_id, "(keine)")},
      {"Auf dem Server löschen", yes_no(p.delete_remote)},
      {"Höchstens löschen", std::to_string(p.max_delete)},
      {"Verbindungen", std::to_string(p.parallel_connections)},
      {"Ausschlussmuster", or_none(excludes, "(keine)")},
      {"Wartezeit", settle.str() + " s"},
      {"Zeitlimit", std::to_string(p.timeout_seconds) + " s"},
      {"Zeichenkodierung", printable(p.encoding)},
      {"Dateirechte", p.permissions},
      {"Passiver Modus", yes_no(p.passive)},
      {"Temporärer Name", yes_no(p.atomic_upload)},
      {"Direkt schreiben", yes_no(p.allow_in_place)},
      {"Host-Key", p.security == "sftp" ? or_none(p.host_key_fingerprint, "(nicht bestätigt)")
                                        : or_none(p.host_key_fingerprint, "(nur bei sftp)")},
      {"Schlüsseldatei", or_none(p.ssh_key_file, "(keine)")},
      {"SSH-Agent", yes_no(p.ssh_agent)},
      {"TLS-Zertifikat", p.uses_ftps() ? or_none(p.tls_certificate_fingerprint, "(Systemvertrauen)")
                                       : or_none(p.tls_certificate_fingerprint, "(nur bei ftps)")},
      {"Herkunft", p.source_id.empty() ? printable(p.source)
                                       : printable(p.source) + " (" + printable(p.source_id) + ")"},
  };
  // Widths are counted in code points, since umlauts take more bytes than columns. The longest
  // label, "Auf dem Server löschen", has 22 characters, so "Port" with its 4 gets 22 - 4 + 1 = 19
  // spaces after the colon and the values line up.
  std::size_t width = 0;
  for (const auto& [label, value] : rows) {
    width = std::max(width, to_code_points(label).size());
  }
  for (const auto& [label, value] : rows) {
    ctx.out << label << ':' << std::string(width - to_code_points(label).size() + 1, ' ') << value
            << '\n';
  }
  return 0;
}

}  // namespace

CommandSpec profile_command() {
  return {
      "profile", "Upload-Profile anlegen, ändern, anzeigen, entfernen",
      [](CLI::App& sub) -> Handler {
        // The parser lets a call without a subcommand through, so that the handler below can
        // answer it with its own German message. Two subcommands in one call are refused.
        sub.require_subcommand(0, 1);
        auto o = std::make_shared<Options>();
        std::vector<std::pair<CLI::App*, std::function<int(CommandContext&)>>> actions;
        // `action` captures by reference and is used only during this setup. What it stores in
        // `actions` holds `o` and `run` by value, and so still works after the setup has returned.
        const auto action = [&](const std::string& name, const std::string& help,
                                std::function<int(CommandContext&, const Options&)> run) {
          CLI::App* a = sub.add_subcommand(name, help);
          a->group("Befehle");
          a->set_help_flag("-h,--help", "Diese Hilfe anzeigen und beenden");
          a->add_option("id", o->id, "Profil-ID")->required()->type_name("ID");
          actions.emplace_back(a, [o, run](CommandContext& ctx) { return run(ctx, *o); });
          return a;
        };
        CLI::App* add =
            action("add", "Neues Upload-Profil anlegen (inaktiv, bis aktiviert)", run_add);
        // `add` and `set` bind their options to the same Edits. They don't mix, because only the
        // subcommand that was parsed runs its callbacks.
        declare_members(*add, o->edits, true);
        CLI::App* set = action("set", "Angegebene Einstellungen eines Profils ändern", run_set);
        declare_members(*set, o->edits, false);
        CLI::App* show = action("show", "Alle Einstellungen eines Profils anzeigen", run_show);
        show->add_flag("--json", o->json, "Das Profil als JSON");
        action("enable",
               "Profil aktivieren: watch und der Hintergrundmonitor des Fensters nehmen es mit",
               [](CommandContext& ctx, const Options& opt) { return run_enable(ctx, opt, true); });
        action("disable", "Profil deaktivieren",
               [](CommandContext& ctx, const Options& opt) { return run_enable(ctx, opt, false); });
        action("remove",
               "Profil entfernen; gespeicherte Zugangsdaten und Upload-Stand bleiben erhalten",
               run_remove);
        // The handler owns a copy of `actions` and through it keeps the shared Options alive. The
        // App pointers belong to the parser, which must still exist when the handler asks
        // parsed().
        return [actions](CommandContext& ctx) {
          for (const auto& [app, run] : actions) {
            if (app->parsed()) {
              return run(ctx);
            }
          }
          throw ValueError(
              "Unterbefehl fehlt: add, set, show, enable, disable oder remove (Hilfe: tavrin "
              "profile --help)");
        };
      }};
}

}  // namespace tavrin::cli
