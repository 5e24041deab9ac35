#pragma once
// Local paths as the user writes them, made absolute and compared. They
// sit this low because a profile resolves its own folder with them.

#include <filesystem>
#include <string>

namespace tavrin {

// "~" or "~/..." becomes the user's home folder; anything else is unchanged.
[[nodiscard]] std::filesystem::path expand_user(const std::string& path);

// Absolute, with links resolved as far as the path exists.
[[nodiscard]] std::filesystem::path resolve_path(const std::filesystem::path& path);

// True when `child` lies inside `parent` or is `parent`, both taken absolute
// with links resolved. Never throws.
[[nodiscard]] bool inside(const std::filesystem::path& child, const std::filesystem::path& parent);

}  // namespace tavrin
