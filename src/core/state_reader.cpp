#include "core/state_reader.h"

#include <cstdint>
#include <limits>
#include <string>

#include "core/json_text.h"

namespace tavrin {
namespace {

// Follows the parser's events through the three levels of a state file
// (document, "files", record) and gives up, by returning false, at the first
// thing outside the plain form.
class PlainStateHandler final : public nlohmann::json_sax<Json> {
 public:
  explicit PlainStateHandler(FileRecords& records) : records_(records) {}

  [[nodiscard]] bool complete() const { return done_; }

  bool null() override { return other_scalar(); }
  bool boolean(bool /*value*/) override { return other_scalar(); }
  bool number_integer(number_integer_t value) override { return integer(value); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return level_ != Level::record || member_ == Member::other ? other_scalar() : false;
    }
    return integer(static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override {
    return other_scalar();
  }
  bool string(string_t& value) override {
    if (skip_ == 0 && level_ == Level::record && member_ == Member::sha256) {
      record_.sha256 = std::move(value);
      return true;
    }
    return other_scalar();
  }
  bool binary(binary_t& /*value*/) override { return false; }

  bool start_object(std::size_t /*elements*/) override {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (level_) {
      case Level::none:
        level_ = Level::document;
        return !done_;
      case Level::document:
        if (files_key_) {
          // A repeated "files" replaces the earlier one, as in the document.
          records_.clear();
          level_ = Level::files;
        } else {
          skip_ = 1;
        }
        return true;
      case Level::files:
        record_ = FileRecord{};
        level_ = Level::record;
        return true;
      case Level::record:
        return false;
    }
    return false;
  }

  bool key(string_t& value) override {
    if (skip_ > 0) {
      return true;
    }
    switch (level_) {
      case Level::document:
        files_key_ = value == "files";
        return true;
      case Level::files:
        name_ = std::move(value);
        return true;
      case Level::record:
        member_ = value == "size"       ? Member::size
                  : value == "mtime_ns" ? Member::mtime_ns
                  : value == "sha256"   ? Member::sha256
                                        : Member::other;
        return true;
      case Level::none:
        return false;
    }
    return false;
  }

  bool end_object() override {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    switch (level_) {
      case Level::record:
        records_.insert_or_assign(records_.end(), std::move(name_), std::move(record_));
        level_ = Level::files;
        return true;
      case Level::files:
        level_ = Level::document;
        return true;
      case Level::document:
        level_ = Level::none;
        done_ = true;
        return true;
      case Level::none:
        return false;
    }
    return false;
  }

  bool start_array(std::size_t /*elements*/) override {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (level_ == Level::document && !files_key_) {
      skip_ = 1;
      return true;
    }
    return false;
  }

  bool end_array() override {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    return false;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return false;
  }

 private:
  enum class Level { none, document, files, record };
  enum class Member { size, mtime_ns, sha256, other };

  // A scalar where the plain form allows any: beside "files" in the
  // document, inside something passed over, or as a record member that is
  // not one of the three.
  [[nodiscard]] bool other_scalar() const {
    return skip_ > 0 || (level_ == Level::document && !files_key_) ||
           (level_ == Level::record && member_ == Member::other);
  }

  bool integer(std::int64_t value) {
    if (skip_ == 0 && level_ == Level::record) {
      if (member_ == Member::size) {
        record_.size = value;
        return true;
      }
      if (member_ == Member::mtime_ns) {
        record_.mtime_ns = value;
        return true;
      }
    }
    return other_scalar();
  }

  FileRecords& records_;
  Level level_ = Level::none;
  std::size_t skip_ = 0;  // depth inside a container passed over
  bool files_key_ = false;
  bool done_ = false;
  std::string name_;
  Member member_ = Member::other;
  FileRecord record_;
};

}  // namespace

std::optional<FileRecords> read_plain_state(std::string_view text) {
  FileRecords records;
  PlainStateHandler handler(records);
  if (!Json::sax_parse(text.begin(), text.end(), &handler) || !handler.complete()) {
    return std::nullopt;
  }
  return records;
}

}  // namespace tavrin
