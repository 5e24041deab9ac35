/*
 * Reads from feature lines which SHA-256 commands a server offers, and takes the digest out of the
 * replies to them. Both reply readers split the reply's last line into words, then check one word
 * as a digest and lowercase it, so that results compare equal whatever case the server used. A
 * reply that does not fit yields nullopt.
 */
#include "core/transport/ftp/ftp_digest.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tavrin {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The words of the reply's last line, split at blanks.
std::optional<std::vector<std::string_view>> words_of(const FtpReply& reply) {
  std::string_view text = reply.text;
  if (const std::size_t last = text.rfind('\n'); last != std::string_view::npos) {
    text.remove_prefix(last + 1);
  }
  // The text begins with the code as the server sent it.
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < text.size()) {
    // Without a further blank, find() gives npos and min() makes the end of the text the word's
    // end; a run of blanks adds no empty words.
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) {
      words.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  // The code must stand as a word of its own and is then dropped, so callers count words from what
  // follows it.
  if (words.empty() || words.front() != std::to_string(reply.code)) {
    return std::nullopt;
  }
  words.erase(words.begin());
  return words;
}

std::optional<std::string> sha256_hex(std::string_view word) {
  if (word.size() != 64) {
    return std::nullopt;
  }
  for (const char c : word) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
      return std::nullopt;
    }
  }
  return lower(word);
}

}  // namespace

void FtpDigestOffer::take_feature(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    line.remove_prefix(1);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  const std::string feature = lower(line);
  if (feature == "xsha256") {
    xsha256 = true;
    return;
  }
  if (!feature.starts_with("hash ")) {
    return;
  }
  // A view into `feature`, already lowercase, which has to outlive the loop.
  std::string_view list = std::string_view(feature).substr(5);
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(';'), list.size());
    std::string_view name = list.substr(0, end);
    // The last name has no ';' after it, so the cut is capped at what is left: "sha-1;sha-256*"
    // loses 6 characters, then 8, not 9.
    list.remove_prefix(std::min(end + 1, list.size()));
    const bool chosen = name.ends_with('*');
    if (chosen) {
      name.remove_suffix(1);
    }
    if (name == "sha-256") {
      hash_sha256 = true;
      sha256_chosen = chosen;
    }
  }
}

std::optional<std::string> sha256_of_hash_reply(const FtpReply& reply) {
  const auto words = words_of(reply);
  // The name may hold blanks; what comes before it decides.
  if (reply.code != 213 || !words || words->size() < 3 || lower((*words)[0]) != "sha-256" ||
      !(*words)[1].starts_with("0-")) {
    return std::nullopt;
  }
  // The range has to start at byte 0: "0-1023" leaves "1023", while a bare "0-" leaves nothing and
  // is refused.
  const std::string_view end = (*words)[1].substr(2);
  if (end.empty() || end.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return sha256_hex((*words)[2]);
}

std::optional<std::string> sha256_of_xsha256_reply(const FtpReply& reply) {
  const auto words = words_of(reply);
  if (reply.code / 100 != 2 || !words || words->empty()) {
    return std::nullopt;
  }
  // Here the digest has to come straight after the code.
  return sha256_hex(words->front());
}

}  // namespace tavrin
