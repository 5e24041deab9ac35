// libFuzzer target for the quick reader of state files, which builds records
// straight from the text. Whatever it accepts must be exactly what reading
// the whole document and taking its "files" member would give; and it must
// accept every state the program writes, records of any content included.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/errors.h"
#include "core/base/json_text.h"
#include "core/model/models.h"
#include "core/state/state_reader.h"

namespace {

// The records of a document in the plain form, read the slow way; nothing
// when it is not in that form.
std::optional<tavrin::FileRecords> plain_records(std::string_view text) {
  const tavrin::Json document = tavrin::Json::parse(text.begin(), text.end(), nullptr, false);
  if (!document.is_object()) {
    return std::nullopt;
  }
  tavrin::FileRecords records;
  const auto files = document.find("files");
  if (files == document.end()) {
    return records;
  }
  if (!files->is_object()) {
    return std::nullopt;
  }
  const auto integer = [](const tavrin::Json& value) -> std::optional<std::int64_t> {
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
      return value.get<std::int64_t>();
    }
    return std::nullopt;
  };
  for (const auto& [name, value] : files->items()) {
    if (!value.is_object()) {
      return std::nullopt;
    }
    tavrin::FileRecord record;
    for (const auto& [member, field] : value.items()) {
      if (field.is_structured()) {
        return std::nullopt;
      }
      if (member == "size" || member == "mtime_ns") {
        const auto number = integer(field);
        if (!number) {
          return std::nullopt;
        }
        (member == "size" ? record.size : record.mtime_ns) = *number;
      } else if (member == "sha256") {
        if (!field.is_string()) {
          return std::nullopt;
        }
        record.sha256 = field.get<std::string>();
      }
    }
    records.emplace(name, std::move(record));
  }
  return records;
}

std::int64_t take_int(std::string_view& bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8 && !bytes.empty(); ++i) {
    value = value << 8 | static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
  }
  return static_cast<std::int64_t>(value);
}

std::string take_text(std::string_view& bytes) {
  const std::size_t size = bytes.empty() ? 0 : static_cast<unsigned char>(bytes.front()) % 24;
  bytes.remove_prefix(bytes.empty() ? 0 : 1);
  std::string out(bytes.substr(0, size));
  bytes.remove_prefix(std::min(size, bytes.size()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The bytes as a state file's text.
  const std::optional<tavrin::FileRecords> quick = tavrin::testing_seam::read_plain_state(input);
  if (quick) {
    const std::optional<tavrin::FileRecords> slow = plain_records(input);
    if (!slow || *slow != *quick) {
      __builtin_trap();
    }
  }

  // The bytes as records, written as the program writes them; names and
  // digests that are not UTF-8 cannot be written and are left out.
  tavrin::FileRecords records;
  for (std::string_view rest = input; !rest.empty();) {
    tavrin::FileRecord record;
    std::string name = take_text(rest);
    record.size = take_int(rest);
    record.mtime_ns = take_int(rest);
    record.sha256 = take_text(rest);
    if (tavrin::is_valid_utf8(name) && tavrin::is_valid_utf8(record.sha256.text())) {
      records.insert_or_assign(std::move(name), std::move(record));
    }
  }
  tavrin::Json files = tavrin::Json::object();
  for (const auto& [name, record] : records) {
    files[name] = tavrin::Json{
        {"size", record.size}, {"mtime_ns", record.mtime_ns}, {"sha256", record.sha256.text()}};
  }
  const std::string text = tavrin::dump_indented(tavrin::Json{{"files", std::move(files)},
                                                              {"profile_id", "fuzz"},
                                                              {"schema_version", 1},
                                                              {"scope_root", "/home/fuzz/site"}});
  const std::optional<tavrin::FileRecords> back = tavrin::testing_seam::read_plain_state(text);
  if (!back || *back != records) {
    __builtin_trap();
  }
  return 0;
}
