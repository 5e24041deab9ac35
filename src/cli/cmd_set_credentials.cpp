#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <ostream>

#include "cli/command.h"
#include "core/base/errors.h"
#include "core/setup/fling.h"
#include "core/state/credentials.h"
#include "core/state/storage.h"
#include "core/transport/sftp/sftp_host_key.h"
#include "platform/console.h"
#include "platform/credential_texts.h"

namespace tavrin::cli {
namespace {

struct Options {
  std::string profile;
  std::string username;
};

// A password that wipes itself, whichever way the command ends.
struct Secret {
  std::string text;
  ~Secret() { wipe(text); }
};

// A key profile's passphrase, asked only when its key file has one.
void store_passphrase(CommandContext& ctx, const Profile& profile, const CredentialStore& store) {
  if (!profile.logs_in_with_key() || profile.ssh_key_file.empty() ||
      !ssh_key_file_encrypted(profile.ssh_key_file)) {
    return;
  }
  Secret passphrase;
  auto answer = platform::read_console_line(
      ctx.in, ctx.out, "Passphrase der Schlüsseldatei " + profile.ssh_key_file + ": ", ctx.cancel,
      /*echo=*/false);
  if (!answer) {
    throw ValueError("Eingabe beendet, bevor eine Passphrase gelesen wurde");
  }
  passphrase.text.swap(*answer);
  wipe(*answer);
  store.set_passphrase(profile.credential_id, passphrase.text);
}

int run_set_credentials(CommandContext& ctx, const Options& options,
                        const CredentialStoreFactory& make_store,
                        const TerminalQuery& at_terminal) {
  const Profile& profile = find_profile(ctx.profiles, options.profile);

  std::string username = options.username;
  // A script pipes the password alone once the name is known: asking for
  // the name would take the password's line as the name.
  if (username.empty() && !profile.username.empty() && !at_terminal(ctx.in)) {
    username = profile.username;
  }
  if (username.empty()) {
    const auto answer = platform::read_console_line(
        ctx.in, ctx.out, "Benutzername [" + profile.username + "]: ", ctx.cancel);
    if (!answer) {
      throw ValueError("Eingabe beendet, bevor ein Benutzername gelesen wurde");
    }
    username = strip_whitespace(*answer);
    if (username.empty()) {
      username = profile.username;
    }
  }

  // A key profile may go without a password: an empty answer stores none.
  const bool by_key = profile.logs_in_with_key();
  Secret password;
  {
    auto answer = platform::read_console_line(
        ctx.in, ctx.out,
        by_key ? "Kennwort (leer: nur mit Schlüssel anmelden): " : "Kennwort: ", ctx.cancel,
        /*echo=*/false);
    if (!answer) {
      throw ValueError("Eingabe beendet, bevor ein Kennwort gelesen wurde");
    }
    password.text.swap(*answer);
  }

  const CredentialStore store = make_store();
  if (!by_key || !password.text.empty()) {
    store.set(profile.credential_id, username, password.text);
  }
  store_passphrase(ctx, profile, store);

  if (username != profile.username) {
    const std::string id = profile.id;
    update_profiles(
        ctx, [&](std::vector<Profile>& list) { find_profile(list, id).username = username; });
  }
  ctx.out << platform::CREDENTIAL_STORE_TEXTS.saved << '\n';
  return 0;
}

}  // namespace

bool typed_at_terminal(const std::istream& in) {
  return &in == &std::cin && platform::stdin_is_terminal();
}

CommandSpec set_credentials_command(CredentialStoreFactory make_store, TerminalQuery at_terminal) {
  return {"set-credentials", platform::CREDENTIAL_STORE_TEXTS.command_help,
          [make_store = std::move(make_store),
           at_terminal = std::move(at_terminal)](CLI::App& sub) -> Handler {
            auto options = std::make_shared<Options>();
            sub.add_option("--profile", options->profile, "Profil-ID")->required();
            sub.add_option("--username", options->username,
                           "Benutzername; sonst Rückfrage am Terminal, über eine Pipe der "
                           "Benutzername des Profils (dann ist die erste Zeile das Kennwort)");
            return [options, make_store, at_terminal](CommandContext& ctx) {
              return run_set_credentials(ctx, *options, make_store, at_terminal);
            };
          }};
}

}  // namespace tavrin::cli
