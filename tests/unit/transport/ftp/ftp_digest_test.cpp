// The forms in which FTP servers announce and answer whole-file digests.

#include "core/transport/ftp/ftp_digest.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// 64 lowercase hex digits, the full length of a SHA-256. The cases below shorten, lengthen or
// upper-case this value to build their replies.
const std::string HEX = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(FtpDigest, FeatLinesTellWhichCommandAndWhetherSha256IsChosen) {
  struct Case {
    const char* line;
    // hash: SHA-256 is in the HASH list. chosen: the asterisk that marks the server's current
    // algorithm stands on SHA-256 itself, so an asterisk on SHA-1 leaves it false.
    bool hash, chosen, xsha256;
  };
  // Names have to match whole, whatever their case: SHA-2560 and XSHA256X begin like the real ones
  // and still set nothing.
  for (const auto& c : std::vector<Case>{
           {" HASH SHA-1*;SHA-256;SHA-512;MD5", true, false, false},
           {" HASH SHA-256*;SHA-1", true, true, false},
           {" hash sha-256*", true, true, false},
           {" HASH SHA-1*;MD5", false, false, false},
           {" HASH SHA-2560", false, false, false},
           {" XSHA256", false, false, true},
           {" XSHA256X", false, false, false},
           {" MLST type*;size*;", false, false, false},
       }) {
    // A fresh offer for each line, so a flag set by one case cannot leak into the next.
    FtpDigestOffer offer;
    offer.take_feature(c.line);
    EXPECT_EQ(offer.hash_sha256, c.hash) << c.line;
    EXPECT_EQ(offer.sha256_chosen, c.chosen) << c.line;
    EXPECT_EQ(offer.xsha256, c.xsha256) << c.line;
  }
}

TEST(FtpDigest, OnlyAWholeFilesSha256InItsExactFormCounts) {
  std::string upper = HEX;
  for (char& c : upper) {
    // toupper is undefined for negative values, hence the detour through unsigned char.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  struct Case {
    bool hash;  // a reply to HASH, else to XSHA256
    // Code and text are given separately, so a row can make them disagree, as the last one does
    // with 250 against "251".
    FtpReply reply;
    bool read;
  };
  // For HASH the range has to start at 0 and name its end. The digest has to be exactly 64 hex
  // digits: substr(2) leaves 62, the added "00" makes 66, and substr(1) with "z" keeps the length
  // but not the alphabet.
  for (const auto& c : std::vector<Case>{
           {true, {213, "213 SHA-256 0-4 " + HEX + " test.txt"}, true},
           {true, {213, "213 sha-256 0-4 " + upper + " a name with blanks"}, true},
           {true, {213, "213-Computing\n213 SHA-256 0-4 " + HEX + " x"}, true},
           {true, {213, "213 SHA-256 0-4 " + HEX}, true},
           {true, {213, "213 SHA-256 1-4 " + HEX + " x"}, false},
           {true, {213, "213 SHA-256 0- " + HEX + " x"}, false},
           {true, {213, "213 SHA-512 0-4 " + HEX + " x"}, false},
           {true, {213, "213 SHA-256 0-4 " + HEX.substr(2) + " x"}, false},
           {true, {213, "213 SHA-256 0-4 " + HEX + "00 x"}, false},
           {true, {213, "213 SHA-256 0-4 " + HEX.substr(1) + "z x"}, false},
           {true, {250, "250 SHA-256 0-4 " + HEX + " x"}, false},
           {true, {213, "213 " + HEX}, false},
           {false, {250, "250 " + HEX}, true},
           {false, {250, "250 " + upper + " test.txt"}, true},
           {false, {213, "213 " + HEX}, true},
           {false, {250, "250 OK " + HEX}, false},
           {false, {350, "350 " + HEX}, false},
           {false, {250, "251 " + HEX}, false},
       }) {
    const auto digest = c.hash ? sha256_of_hash_reply(c.reply) : sha256_of_xsha256_reply(c.reply);
    // The expected value is the lowercase HEX even where the reply carried the uppercase one, so
    // digests come back in one spelling and can be compared as strings.
    EXPECT_EQ(digest, c.read ? std::optional<std::string>(HEX) : std::nullopt) << c.reply.text;
  }
}

}  // namespace
}  // namespace tavrin
