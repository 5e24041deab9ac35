#include "core/state/logging_utils.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "core/base/errors.h"
#include "platform/files.h"

namespace tavrin {

using testing_seam::local_timestamp;

namespace fs = std::filesystem;

namespace {

// spdlog names its levels "warning"/"error" in lower case; the log's readers
// expect the upper-case names.
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm& /*tm_time*/,
              spdlog::memory_buf_t& dest) override {
    const char* name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO";
        break;
      case spdlog::level::warn:
        name = "WARNING";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      case spdlog::level::critical:
        name = "CRITICAL";
        break;
      default:
        break;
    }
    dest.append(name, name + std::char_traits<char>::length(name));
  }
  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelName>();
  }
};

std::mutex& setup_mutex() {
  static std::mutex m;
  return m;
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string short_source(const char* file) {
  const std::string_view path(file);
  const auto pos = path.rfind("/src/");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

}  // namespace

Logger configure_logging(const AppPaths& paths, bool verbose) {
  paths.ensure();
  std::lock_guard guard(setup_mutex());
  Logger logger = spdlog::get(LOGGER_NAME);
  if (!logger) {
    // spdlog's own name type: wide on Windows (SPDLOG_WCHAR_FILENAMES),
    // where a narrow name would be read in the ANSI code page.
    const spdlog::filename_t file = paths.app_log().native();
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, /*truncate=*/false);
    logger = std::make_shared<spdlog::logger>(LOGGER_NAME, std::move(sink));
    // One line end throughout: an error's record carries lines of its own,
    // ended by "\n", which spdlog's "\r\n" on Windows would mix with.
    auto formatter =
        std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
    formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e | %* | %v");
    logger->set_formatter(std::move(formatter));
    // Entries must survive a crash of the process that wrote them.
    logger->flush_on(spdlog::level::trace);
    // A failed log write must never reach the user's console or the caller.
    logger->set_error_handler([](const std::string&) {});
    spdlog::register_logger(logger);
  }
  logger->set_level(verbose ? spdlog::level::debug : spdlog::level::info);
  return logger;
}

std::string describe_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    const auto& where = e.where();
    return demangle(typeid(e).name()) + ": " + e.what() + "\n  bei " +
           short_source(where.file_name()) + ":" + std::to_string(where.line()) + " in " +
           where.function_name();
  } catch (const std::exception& e) {
    return demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "unbekannter Fehler";
  }
}

void log_error(const Logger& logger, const std::string& message, const std::exception_ptr& error) {
  if (logger) {
    logger->error("{}\n{}", message, describe_error(error));
  }
}

namespace testing_seam {

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  // The offset from the local time's own fields: not every C library's
  // strftime gives %z as digits.
  using namespace std::chrono;
  const sys_days day{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
  const auto as_utc = day + hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec};
  const auto offset =
      duration_cast<minutes>(as_utc - time_point_cast<seconds>(system_clock::from_time_t(now)));
  const auto magnitude = offset < minutes{0} ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", buf, offset < minutes{0} ? '-' : '+',
                     magnitude.count() / 60, magnitude.count() % 60);
}

}  // namespace testing_seam

void TransferLogger::write(const std::string& action, const std::string& profile_id,
                           const Json& further) {
  Json record = further.is_object() ? further : Json::object();
  record["timestamp"] = local_timestamp();
  record["action"] = action;
  record["profile_id"] = profile_id;
  std::string line = dump_line(record);
  line += '\n';
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  std::lock_guard guard(mutex_);
  // One append of the whole line, so processes sharing the log never
  // interleave within a record.
  platform::append_file(path_, line);
}

}  // namespace tavrin
