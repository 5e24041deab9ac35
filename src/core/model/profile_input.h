#pragma once
// What a person types for a profile's settings, checked and brought into
// the profile's form. The command line and the window both take settings
// typed in; they share these rules so that they refuse the same input with
// the same words.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

// `given` (blanks around it allowed) as a whole number; throws ValueError
// "{what} muss eine ganze Zahl sein: {given}" otherwise.
[[nodiscard]] std::int64_t whole_number_setting(std::string_view what, std::string_view given);

// The key file as it goes into the profile: empty stays empty, "~..." stays
// as typed (the profile then follows the home folder), anything else
// becomes absolute. Throws ValueError for a file that is not there or is a
// folder, so that it is refused now rather than at the first login.
[[nodiscard]] std::string checked_key_file(std::string_view given);

}  // namespace tavrin
