/*
 * Holds what the transports have in common: plain one-by-one versions of the group operations, a
 * scope that opens and closes a transport, and helpers for remote names and messages. The group
 * versions call the single-file operations in order and stop at the first failure, leaving the
 * remaining results untouched. The path helpers turn backslashes into slashes before they check or
 * split a name, so both spellings meet the same rules. Temporary names are built and recognised
 * here as well, and the two sides must agree on marker, token length and suffix.
 */
#include "core/transport/transport.h"

#include <algorithm>
#include <system_error>

#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/base/text.h"
#include "platform/utf8_path.h"

namespace tavrin {

// If the second of three names fails, the first result is done, the second carries the error and
// the third has neither, which shows that it was not tried. A name for which remote_sha256 returns
// no digest still counts as done.
std::vector<RemoteDigest> Transport::remote_sha256_many(const std::vector<std::string>& names,
                                                        bool /*server_digests*/) {
  std::vector<RemoteDigest> results(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    try {
      results[i].sha256 = remote_sha256(names[i]);
      // Set after the digest, so a throwing call leaves it false.
      results[i].done = true;
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception&) {
      results[i].error = std::current_exception();
      break;
    }
  }
  return results;
}

std::vector<UploadItemResult> Transport::upload_group(const std::vector<UploadItem>& items) {
  std::vector<UploadItemResult> results(items.size());
  // The group's progress counts on over its files; each upload counts its
  // own file from 0.
  const UploadProgress told = upload_progress_;
  std::uint64_t done = 0;
  std::uint64_t current = 0;
  if (told) {
    // With files of 100 and 50 bytes, 20 bytes sent of the second are reported as 120. The lambda
    // refers to locals of this call, so the former callback has to be put back on every way out.
    upload_progress_ = [&](std::uint64_t sent) {
      current = sent;
      told(done + sent);
    };
  }
  try {
    for (std::size_t i = 0; i < items.size(); ++i) {
      try {
        // Reset for each file, so that an upload reporting no progress does not add the previous
        // file's bytes again.
        current = 0;
        results[i].remote = upload(items[i].local, items[i].name, items[i].options);
        done += current;
      } catch (const Interrupted&) {
        // An interruption ends the whole group by exception instead of becoming the result of one
        // file.
        throw;
      } catch (const std::exception&) {
        results[i].error = std::current_exception();
        break;
      }
    }
  } catch (...) {
    upload_progress_ = told;
    throw;
  }
  upload_progress_ = told;
  return results;
}

std::set<std::string> Transport::list_files() {
  std::set<std::string> names;
  for (auto& [name, size] : list_file_sizes()) {
    // The hint saves the search when names arrive in ascending order; in any other order the set
    // is still right.
    names.emplace_hint(names.end(), name);
  }
  return names;
}

// The transport must not be null. The destructor does not run when a constructor throws, so a
// failed open is closed here before the error goes on.
TransportScope::TransportScope(std::unique_ptr<Transport> transport)
    : transport_(std::move(transport)) {
  try {
    transport_->open();
  } catch (...) {
    transport_->close();
    throw;
  }
}

TransportScope::~TransportScope() {
  if (transport_) {
    transport_->close();
  }
}

void check_remote_part(std::string_view part, std::string_view protocol) {
  // The length 3 is given because the NUL would otherwise end the literal and not be searched for.
  // CR and LF would end a command in line-based protocols such as FTP.
  if (part.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw ValueError("Unzulässiges Steuerzeichen in " + std::string(protocol) + "-Dateiname");
  }
}

namespace {

std::string with_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Components of a "/"-separated path without empty ones and ".".
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The last part ends at the path's size, which moves start past it and ends the loop. "a//./b/"
  // gives a and b; ".." is kept for the callers to judge.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      out.emplace_back(part);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

// Leading slashes of the name are dropped, so it always lands below the root: "/var/www/" with
// "\img\a.png" gives "/var/www/img/a.png". An empty root or "." leaves the path relative.
std::string map_remote_path(std::string_view remote_root, std::string_view name,
                            std::string_view protocol, bool refuse_parent) {
  std::string relative = with_slashes(name);
  relative.erase(0, relative.find_first_not_of('/'));
  // Only the check works on components; the path returned keeps inner double slashes and "." as
  // given.
  for (const auto& part : components_of(relative)) {
    check_remote_part(part, protocol);
    if (refuse_parent && part == "..") {
      throw ValueError(std::string(protocol) + "-Zielpfad darf nicht '..' enthalten");
    }
  }
  std::string root = with_slashes(remote_root);
  if (root.empty() || root == ".") {
    return relative;
  }
  if (root == "/") {
    return "/" + relative;
  }
  // A root of slashes only, such as "//", becomes empty here, and the slash added below makes it
  // "/" again.
  root.erase(root.find_last_not_of('/') + 1);
  return root + "/" + relative;
}

// "a/b//c.txt" splits into "a/b" and "c.txt", a bare name has an empty directory, and "a/" has an
// empty file name.
RemoteLocation split_remote_path(std::string_view remote_path) {
  const auto slash = remote_path.rfind('/');
  if (slash == std::string_view::npos) {
    return {"", std::string(remote_path)};
  }
  std::string directory(remote_path.substr(0, slash));
  const auto last = directory.find_last_not_of('/');
  directory.erase(last == std::string::npos ? 0 : last + 1);
  // For "/c.txt" nothing is left before the slash; without this the file would seem to lie in the
  // current directory instead of the root.
  if (directory.empty() && remote_path.front() == '/') {
    directory = "/";
  }
  return {directory, std::string(remote_path.substr(slash + 1))};
}

// "/var//www" gives an absolute plan with var and www; an empty directory gives a relative plan
// with nothing to walk.
WalkPlan plan_walk(std::string_view directory) {
  return {!directory.empty() && directory.front() == '/', components_of(directory)};
}

void check_walk_component(std::string_view component, std::string_view protocol) {
  check_remote_part(component, protocol);
  if (component == "..") {
    throw ValueError(std::string(protocol) + "-Zielordner darf nicht '..' enthalten");
  }
}

std::string temporary_token() {
  return random_uuid_hex().substr(0, TEMPORARY_TOKEN_DIGITS);
}

std::string in_place_note(const std::string& refusal, std::size_t files) {
  const std::string count =
      files == 1 ? "1 Datei wurde" : std::to_string(files) + " Dateien wurden";
  return "Der Server verweigert das Umbenennen (" + refusal + "); " + count +
         " direkt unter ihrem Namen geschrieben – Besucher können dabei halb geschriebene "
         "Dateien sehen.";
}

std::string replaced_missing_message(const std::string& remote, const std::string& refusal,
                                     const std::string& second) {
  return "Der Server ersetzt keine bestehende Datei durch Umbenennen (" + refusal +
         "); die alte Datei " + remote +
         " wurde gelöscht, aber die neue ließ sich danach nicht an ihren Platz umbenennen (" +
         second + "). Die Datei fehlt auf dem Server, bis die Übertragung wiederholt wird.";
}

std::string in_place_forbidden_message(const std::string& refusal, const std::string& remote) {
  return "Der Server verweigert das Umbenennen (" + refusal + "); " + remote +
         " wurde nicht hochgeladen, weil das Profil das direkte Schreiben unter dem Namen "
         "verbietet (allow_in_place: false). Die Datei auf dem Server bleibt unverändert.";
}

// An empty token is replaced by a fresh one. A token given by the caller is found again by
// token_of_temporary only if it has the fixed length and lowercase hex digits.
std::string temporary_name(std::string_view filename, std::string_view token) {
  const std::string mark =
      ".tavrin-" + (token.empty() ? temporary_token() : std::string(token)) + ".part";
  // A long name keeps only as much of itself as the server's limit leaves,
  // cut before a whole character; the mark at its end still says whose it is.
  const std::size_t room = MAX_REMOTE_NAME_BYTES - mark.size() - 1;
  std::size_t keep = filename.size();
  if (keep > room) {
    keep = room;
    // The byte at keep is the first one dropped; if it continues a UTF-8 character, the cut would
    // split that character. With room for 4 bytes, "abcäd" has the second byte of "ä" there, so
    // keep falls to 3 and "abc" remains.
    while (keep > 1 && (static_cast<unsigned char>(filename[keep]) & 0xC0U) == 0x80U) {
      --keep;
    }
  }
  return "." + std::string(filename.substr(0, keep)) + mark;
}

// The limit holds for each component in bytes, not for the whole path, so a long folder name is
// reported too.
std::optional<std::string> name_too_long(std::string_view name) {
  std::size_t longest = 0;
  for (const std::string& part : components_of(with_slashes(name))) {
    longest = std::max(longest, part.size());
  }
  if (longest <= MAX_REMOTE_NAME_BYTES) {
    return std::nullopt;
  }
  return "Dateiname zu lang für den Server (" + std::to_string(longest) +
         " Bytes): " + printable(name);
}

// The result is a view into filename and lives only as long as it does; empty means that this is
// no temporary name.
std::string_view token_of_temporary(std::string_view filename) {
  constexpr std::string_view marker = ".tavrin-";
  constexpr std::string_view suffix = ".part";
  const std::size_t tail = marker.size() + TEMPORARY_TOKEN_DIGITS + suffix.size();
  // Something must stand before the marker, as temporary_name puts at least a dot there; a name
  // that is nothing but the tail is refused.
  if (filename.size() <= tail || !filename.ends_with(suffix)) {
    return {};
  }
  const std::string_view end = filename.substr(filename.size() - tail);
  if (!end.starts_with(marker)) {
    return {};
  }
  const std::string_view token = end.substr(marker.size(), TEMPORARY_TOKEN_DIGITS);
  const bool hex = std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  return hex ? token : std::string_view{};
}

// "img\a.png" with "b.png" gives "img/b.png"; a name without a folder gives just "b.png".
std::string sibling_name(std::string_view name, std::string_view filename) {
  const std::string relative = with_slashes(name);
  const auto slash = relative.rfind('/');
  if (slash == std::string::npos) {
    return std::string(filename);
  }
  return relative.substr(0, slash + 1) + std::string(filename);
}

std::uintmax_t local_file_size(const std::filesystem::path& file) {
  std::error_code ec;
  // The overload with an error code does not throw for a missing file, so the failure can be
  // raised as OsError with the path in the message.
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) {
    throw OsError(
        "Lokale Datei nicht lesbar: " + platform::utf8_from_path(file) + ": " + ec.message(), ec);
  }
  return size;
}

}  // namespace tavrin
