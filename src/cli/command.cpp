#include "cli/command.h"

#include <ostream>

#include "core/errors.h"

namespace tavrin::cli {

std::vector<CommandSpec> command_table() {
  return {
      list_command(),
      validate_command(),
  };
}

const Profile& find_profile(const std::vector<Profile>& profiles, const std::string& id) {
  for (const auto& profile : profiles) {
    if (profile.id == id) {
      return profile;
    }
  }
  throw NotFoundError("Upload-Profil nicht gefunden: " + id);
}

void print_json(std::ostream& out, const OrderedJson& value) {
  out << dump_indented(value) << '\n';
}

int print_result(std::ostream& out, const RunResult& result) {
  print_json(out, result.to_ordered_json());
  return result.ok() ? 0 : 2;
}

}  // namespace tavrin::cli
