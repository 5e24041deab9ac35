/*
 * Connects the quick parser with the state it fills and tells whether a loaded state equals what a
 * save would write.
 */
#include "core/state/state_reader.h"

#include "core/state/plain_state_parser.h"

namespace tavrin {

bool StoredState::holds(const std::string& stored_profile_id, const std::string& stored_scope_root,
                        const FileRecords& records) const {
  // The few members are compared first, so a difference there spares the walk through the records.
  return same_members(stored_profile_id, stored_scope_root) && files == records;
}

bool StoredState::same_members(const std::string& stored_profile_id,
                               const std::string& stored_scope_root) const {
  // An absent member is unequal to any value, so a file that lacks one counts as different.
  return schema_version == 1 && profile_id == stored_profile_id && scope_root == stored_scope_root;
}

std::optional<StoredState> read_plain_state_file(std::string_view text) {
  StoredState state;
  PlainStateParser parser(text);
  // A refused text may have left the state half filled, so nothing of it is handed out.
  if (!parser.parse(state)) {
    return std::nullopt;
  }
  return state;
}

namespace testing_seam {

std::optional<FileRecords> read_plain_state(std::string_view text) {
  std::optional<StoredState> state = read_plain_state_file(text);
  if (!state) {
    return std::nullopt;
  }
  return state->files.to_map();
}

}  // namespace testing_seam

}  // namespace tavrin
