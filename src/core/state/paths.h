#pragma once
// The home folder and the fixed set of folders and files below it.

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/path_resolution.h"
#include "platform/system.h"

namespace tavrin {

inline constexpr const char* APP_NAME = "Tavrin";
inline constexpr const char* APP_ID = "Tavrin";
inline constexpr const char* APP_VERSION = "0.2.5";
inline constexpr const char* HOME_ENV = "TAVRIN_HOME";
inline constexpr const char* HOME_MARKER = "tavrin-home.txt";

struct AppPaths {
  std::filesystem::path root;
  std::filesystem::path config_dir;
  std::filesystem::path state_dir;
  std::filesystem::path logs_dir;
  std::filesystem::path assets_dir;
  std::filesystem::path lock_dir;

  [[nodiscard]] std::filesystem::path profiles_file() const { return config_dir / "profiles.json"; }
  [[nodiscard]] std::filesystem::path app_log() const { return logs_dir / "tavrin.log"; }
  [[nodiscard]] std::filesystem::path transfer_log() const { return logs_dir / "transfers.jsonl"; }
  [[nodiscard]] std::filesystem::path local_website() const {
    return root / "website" / "index.html";
  }

  // The folder set of this process: TAVRIN_HOME when set and not empty; for an
  // installed binary the marker file beside it, else the per-user data
  // folder; for a development start the source tree. Creates nothing.
  [[nodiscard]] static AppPaths discover();

  // The same decision over given facts, so it can be tested in isolation.
  [[nodiscard]] static AppPaths discover(const std::optional<std::string>& home_env,
                                         const platform::LaunchLocation& launch);

  // The folder set for a known home folder and support-file folder.
  [[nodiscard]] static AppPaths from_root(const std::filesystem::path& root,
                                          const std::filesystem::path& support_dir);

  // Creates config, state, logs and state/locks; existing folders stay as they are.
  void ensure() const;
};

}  // namespace tavrin
