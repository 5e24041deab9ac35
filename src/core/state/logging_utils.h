#pragma once
// The application log ("logs/tavrin.log", for people) and the transfer log
// ("logs/transfers.jsonl", one JSON object per event, for tools).

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>

#include "core/base/json_text.h"
#include "core/state/paths.h"

namespace tavrin {

using Logger = std::shared_ptr<spdlog::logger>;

inline constexpr const char* LOGGER_NAME = "tavrin";

// The process-wide logger "tavrin" writing "{time} | {level} | {message}"
// lines to the application log, INFO and above, DEBUG too when `verbose`.
// The first call opens the file; later calls only set the threshold anew.
Logger configure_logging(const AppPaths& paths, bool verbose = false);

// Writes `message` at ERROR, followed by lines with the error's type, text
// and where it arose.
void log_error(const Logger& logger, const std::string& message, const std::exception_ptr& error);

// The error details as log_error writes them, one line each.
[[nodiscard]] std::string describe_error(const std::exception_ptr& error);

class TransferLogger {
 public:
  explicit TransferLogger(std::filesystem::path path) : path_(std::move(path)) {}

  // Appends one record {action, profile_id, timestamp, ...further} as a
  // single line. Throws OsError when the line cannot be written.
  void write(const std::string& action, const std::string& profile_id,
             const Json& further = Json::object());

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;  // guards appends from the threads of one process
};

// For the tests: every line of the transfer log carries this time.
namespace testing_seam {

// Local time now as "YYYY-MM-DDTHH:MM:SS+HH:MM".
[[nodiscard]] std::string local_timestamp();

}  // namespace testing_seam

}  // namespace tavrin
