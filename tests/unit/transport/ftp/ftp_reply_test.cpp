/*
 * Pins down how FTP server output is cut into replies and what is read out of them. ReplyParser
 * takes bytes through feed() and gives out whole replies through next(), which yields nullopt
 * while a reply is unfinished and throws Error once the stream cannot be FTP or grows too long.
 * The parsers for single lines work without such state and answer nullopt for whatever does not
 * fit their form exactly. The last test covers which error replies count as final for a retry.
 */
#include "core/transport/ftp/ftp_reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/errors.h"
#include "core/transport/ftp/ftp_control.h"

namespace tavrin::ftp {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Drains the parser: next() is called until it has no whole reply left. An Error thrown by next()
// passes through to the caller, and the replies gathered so far are lost with it.
std::vector<RawReply> parse_all(ReplyParser& parser) {
  std::vector<RawReply> out;
  while (auto reply = parser.next()) {
    out.push_back(std::move(*reply));
  }
  return out;
}

TEST(ReplyParser, CutsStreamIntoRepliesHoweverItArrives) {
  const std::string stream =
      "220-Welcome\r\n"
      "220-second line\r\n"
      " 220 indented, not the end\r\n"
      "211 other code, not the end\r\n"
      "220 done\r\n"
      "331 Password required\n"  // a bare LF ends a line too
      "150\r\n"                  // a code alone is a whole reply
      "226 Transfer complete\r\n";
  ReplyParser whole;
  whole.feed(stream);
  const auto replies = parse_all(whole);
  // Eight lines give four replies. After "220-" only a line starting with "220 " ends the reply,
  // so the indented 220 and the 211 line stay inside the first one.
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].code, 220);
  EXPECT_THAT(replies[0].lines,
              ElementsAre("220-Welcome", "220-second line", " 220 indented, not the end",
                          "211 other code, not the end", "220 done"));
  EXPECT_EQ(replies[1].code, 331);
  EXPECT_THAT(replies[1].lines, ElementsAre("331 Password required"));
  EXPECT_EQ(replies[2].code, 150);
  EXPECT_EQ(replies[3].code, 226);
  EXPECT_FALSE(whole.has_partial());

  // The same stream byte by byte, which splits every code and every CR LF across calls. Draining
  // after each byte also shows that no reply is given out early or twice.
  ReplyParser bytewise;
  std::vector<RawReply> pieces;
  for (char c : stream) {
    // The view points at the loop variable, so the parser has to keep its own copy of the byte
    // beyond this call.
    bytewise.feed(std::string_view(&c, 1));
    for (auto& reply : parse_all(bytewise)) {
      pieces.push_back(std::move(reply));
    }
  }
  // Has to stop the test on a mismatch, since the loop below indexes both vectors with the same i.
  ASSERT_EQ(pieces.size(), replies.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].code, replies[i].code);
    EXPECT_EQ(pieces[i].lines, replies[i].lines);
  }
}

TEST(ReplyParser, WaitsForTheRestOfAReply) {
  ReplyParser parser;
  // The second "230" has no line end yet, so it could still become "230 ", "230-" or a bare code.
  // The parser must hold it back and not take it for the end.
  parser.feed("230-Hello\r\n230");
  EXPECT_EQ(parser.next(), std::nullopt);
  EXPECT_TRUE(parser.has_partial());
  parser.feed(" Logged in\r\n");
  const auto reply = parser.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 230);
  EXPECT_EQ(reply->lines.size(), 2u);
}

// Each input has to end in an Error with exactly this message, whose quoted part has gone through
// the replacement of unprintable bytes.
TEST(ReplyParser, RefusesWhatIsNotFtp) {
  struct Case {
    std::string input;
    std::string message;
  };
  const std::string too_long = "Antwortzeile des FTP-Servers ist zu lang (über 8192 Bytes)";
  // Every line here is short and none closes the reply, so only the limit on the whole reply can
  // stop it, not the one on a line.
  std::string flood = "220-start\r\n";
  while (flood.size() < MAX_REPLY_BYTES + 100) {
    flood += "220-more of the same\r\n";
  }
  // The five binary bytes need an explicit length because the last one is NUL and would end a C
  // string. A code needs three digits followed by a blank, a hyphen or the line end, so "2200" and
  // "22" fail, and 600 is out of range. The 9000-byte lines are refused with or without a line
  // end, so an endless line cannot pile up in the buffer. In the "220 ok" case a good reply comes
  // before the bad line.
  const Case cases[] = {
      {"SSH-2.0-OpenSSH_9.2p1\r\n", "Ungültige Antwort des FTP-Servers: SSH-2.0-OpenSSH_9.2p1"},
      // Recognised before any line end arrives.
      {"HTTP/1.1 400 Bad Request", "Ungültige Antwort des FTP-Servers: HTTP/1.1 400 Bad Request"},
      {std::string("\x16\x03\x01\x02\x00", 5), "Ungültige Antwort des FTP-Servers: ?????"},
      {"2200 x\r\n", "Ungültige Antwort des FTP-Servers: 2200 x"},
      {"600 x\r\n", "Ungültige Antwort des FTP-Servers: 600 x"},
      {"22\r\n", "Ungültige Antwort des FTP-Servers: 22"},
      {"220-" + std::string(9000, 'x') + "\r\n", too_long},
      {"220-" + std::string(9000, 'x'), too_long},
      {"220 ok\r\n331-" + std::string(9000, 'y'), too_long},
      {flood, "Antwort des FTP-Servers ist zu lang (über 262144 Bytes)"},
  };
  for (const auto& c : cases) {
    ReplyParser parser;
    // Outside the try block on purpose of the contract: feed() only takes bytes in, and the error
    // has to come from next().
    parser.feed(c.input);
    try {
      parse_all(parser);
      ADD_FAILURE() << "accepted: " << printable_line(c.input);
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(ReplyParser, TakesLinesUpToTheLimit) {
  ReplyParser parser;
  // "220 " takes four bytes, so the line is exactly MAX_REPLY_LINE long. The CR LF does not count
  // towards the limit.
  parser.feed("220 " + std::string(MAX_REPLY_LINE - 4, 'x') + "\r\n");
  const auto reply = parser.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->lines[0].size(), MAX_REPLY_LINE);
}

TEST(ReplyText, PrintableLineHidesControlsAndBrokenBytes) {
  EXPECT_EQ(printable_line("550 Grüße\tnicht da"), "550 Grüße\tnicht da");
  // ESC and DEL become question marks, while the tab and the valid UTF-8 above stay as they are.
  EXPECT_EQ(printable_line("550 \x1b[31mred\x7f"), "550 ?[31mred?");
  EXPECT_EQ(printable_line("550 \xff\xc3(\xe2\x82"),
            "550 ?"
            "?(?"
            "?");
  EXPECT_EQ(printable_line(std::string(300, 'a'), 10), std::string(10, 'a') + "…");
  // The limit counts bytes but never splits a character: 3 falls inside the second two-byte "ä",
  // which is kept whole, so four bytes come before the ellipsis.
  EXPECT_EQ(printable_line("ääääää", 3), "ää…");
}

TEST(ReplyText, PassiveAddresses) {
  EXPECT_EQ(parse_epsv_port("229 Entering Extended Passive Mode (|||6446|)"), 6446);
  // The delimiter need not be "|", as long as the same mark is used throughout.
  EXPECT_EQ(parse_epsv_port("229 ok (!!!1!)"), 1);
  EXPECT_EQ(parse_epsv_port("229 (|||65535|)"), 65535);
  // Ports outside 1 to 65535, a missing delimiter or parenthesis, and text without an address are
  // all refused. In "(1112|)" the closing mark differs from the opening ones.
  for (const char* bad :
       {"229 (|||65536|)", "229 (|||0|)", "229 (|||x|)", "229 (||6446|)", "229 (|||6446|",
        "229 (1112|)", "229 no address", "229 (|||1234567|)", "229 (|"}) {
    EXPECT_EQ(parse_epsv_port(bad), std::nullopt) << bad;
  }

  const auto address = parse_pasv_address("227 Entering Passive Mode (10,9,8,7,195,80).");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->ip, "10.9.8.7");
  // The last two numbers are the high and low byte of the port: 195 * 256 + 80 = 50000.
  EXPECT_EQ(address->port, 195 * 256 + 80);
  // Parentheses are optional, so the six numbers are found after "=" too; 4 * 256 + 1 = 1025.
  const auto bare = parse_pasv_address("227 =127,0,0,1,4,1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port, 1025);
  // Six numbers are needed, each at most 255, and port 0 is refused.
  for (const char* bad : {"227 (10,9,8,7,195)", "227 (10,9,8,256,1,1)", "227 (1,2,3,4,0,0)",
                          "227 (1,2,3,4,5,6000)", "227 nothing", "227 (1,2,3,4,5,)"}) {
    EXPECT_EQ(parse_pasv_address(bad), std::nullopt) << bad;
  }
}

TEST(ReplyText, DirectoryOf257AndSizeOf213) {
  EXPECT_EQ(parse_257_path("257 \"/home/user\" is the current directory"), "/home/user");
  // A doubled quote inside the path stands for one quote. Of the three at the end, the first two
  // give a quote and the third closes the path.
  EXPECT_EQ(parse_257_path("257 \"/a \"\"b\"\"\""), "/a \"b\"");
  EXPECT_EQ(parse_257_path("257 \"/\""), "/");
  // An empty path is refused like a missing one, and a quoted path counts only under code 257.
  for (const char* bad :
       {"257 /home/user", "257 \"\" empty", "257 \"/unclosed", "250 \"/x\"", "257"}) {
    EXPECT_EQ(parse_257_path(bad), std::nullopt) << bad;
  }

  EXPECT_EQ(parse_213_size("213 1234"), 1234);
  EXPECT_EQ(parse_213_size("213  0 "), 0);
  EXPECT_EQ(parse_213_size("213 9223372036854775807"), INT64_MAX);
  // Only plain digits with blanks around them count. The twenty nines exceed INT64_MAX and must
  // give nullopt, not a wrapped or clamped size.
  for (const char* bad : {"213", "213 ", "213 -5", "213 +5", "213 12x", "213 99999999999999999999",
                          "250 12", "213 1 2"}) {
    EXPECT_EQ(parse_213_size(bad), std::nullopt) << bad;
  }
}

TEST(ReplyText, MlsdLines) {
  // The first blank ends the facts, so later blanks and semicolons belong to the name. Fact names
  // are lowercased, mlsd_type gives its value in lowercase, and the trailing CR is dropped.
  const auto file = parse_mlsd_line("Type=File;Size=12;UNIQUE=fd01g2; my file;name.txt\r");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, "my file;name.txt");
  EXPECT_EQ(mlsd_type(*file), "file");
  EXPECT_EQ(file->facts.at("size"), "12");
  EXPECT_EQ(file->facts.at("unique"), "fd01g2");

  const auto no_facts = parse_mlsd_line(" plain");
  ASSERT_TRUE(no_facts);
  EXPECT_EQ(no_facts->name, "plain");
  EXPECT_EQ(mlsd_type(*no_facts), "");

  // Only the first "=" separates a fact's name from its value; the second one stays in the value.
  const auto link = parse_mlsd_line("type=OS.unix=slink:/x; link");
  ASSERT_TRUE(link);
  EXPECT_EQ(mlsd_type(*link), "os.unix=slink:/x");

  // Refused are a missing or empty name, a fact with an empty name and a fact without "=".
  for (const char* bad : {"type=file;size=1;", "", "type=file; ", "=file; x", "type;size=1; x"}) {
    EXPECT_EQ(parse_mlsd_line(bad), std::nullopt) << bad;
  }
}

TEST(ReplyText, ListLineForms) {
  // Every accepted form with the kind and name it gives, and lines that
  // must not give a name at all: no guessing, the whole line has to fit.
  struct Case {
    std::string line;
    std::optional<char> kind;  // nullopt: refused
    std::string name;
  };
  // As long as a whole line may be, so any columns put in front of it push the line over the
  // limit.
  const std::string long_name(MAX_LIST_LINE, 'x');
  // Exactly one blank separates the time from a Unix name, so further blanks belong to the name.
  // The columns before "Dec" allow a missing group or a size run into it, but the latter only from
  // eight digits on: group12345678 passes, group1234567 does not. The line built with substr(32)
  // is exactly MAX_LIST_LINE long, because its columns take 32 bytes.
  const std::vector<Case> cases = {
      // Unix "ls -l" as vsftpd, ProFTPD and Pure-FTPd send it.
      {"drwxr-xr-x    2 1000     1000         4096 Dec 15 16:59 sub", 'd', "sub"},
      {"-rw-r--r--    1 65534    nogroup         5 Mar  3  2021 a b.txt\r", '-', "a b.txt"},
      {"-rw-r--r-- 1 o g 1 Dec 15 16:59  vorn  und  hinten ", '-', " vorn  und  hinten "},
      {"lrwxrwxrwx 1 o g 7 Dec 15 16:59 aktuell -> release", 'l', "aktuell"},
      {"lrwxrwxrwx 1 o g 7 Dec 15 16:59 a b -> ../c d", 'l', "a b"},
      // Marks for ACLs and extended attributes after the mode.
      {"-rw-r--r--+ 1 o g 1 Dec 15 16:59 acl.txt", '-', "acl.txt"},
      {"-rw-r--r--@ 1 o g 1 Dec 15 16:59 xattr.txt", '-', "xattr.txt"},
      {"-rw-r--r--. 1 o g 1 Dec 15 16:59 selinux.txt", '-', "selinux.txt"},
      // Devices with "major, minor" in place of the size; sockets, fifos.
      {"crw-rw-rw- 1 root root 1, 3 Dec 15 16:59 null", 'c', "null"},
      {"brw-rw---- 1 root disk 8,   0 Dec 15 16:59 sda", 'b', "sda"},
      {"crw-rw-rw- 1 root root 1,3 Dec 15 16:59 zero", 'c', "zero"},
      {"srwxrwxrwx 1 o g 0 Dec 15 16:59 php.sock", 's', "php.sock"},
      {"prw-r--r-- 1 o g 0 Dec 15 16:59 fifo", 'p', "fifo"},
      // A size of eight digits or more run into the group; no group.
      {"-rw-r--r-- 1 owner group12345678 Dec 15 16:59 big.bin", '-', "big.bin"},
      {"-rw-r--r-- 1 owner www-data123456789 Dec 15 16:59 bigger.bin", '-', "bigger.bin"},
      {"-rw-r--r-- 1 owner 1234 Dec 15 16:59 name", '-', "name"},
      // DOS/IIS, two- and four-digit years, AM/PM or 24 hours; the blanks
      // after "<DIR>" pad the column, those inside a name are kept.
      {"12-16-26  10:15AM       <DIR>          name", 'd', "name"},
      {"12-16-26  10:15AM                 1234 name", '-', "name"},
      {"12-16-2026  10:15PM       <DIR>          zwei  Wörter", 'd', "zwei  Wörter"},
      {"01-02-2026 22:15 1234  vorn.txt\r", '-', " vorn.txt"},
      {"12-16-26 12:00am <DIR> x", 'd', "x"},
      // A line up to the longest a server path allows.
      {"-rw-r--r-- 1 o g 1 Dec 15 16:59 " + long_name.substr(32), '-', long_name.substr(32)},

      // Ambiguous link: where the name ends cannot be told.
      {"lrwxrwxrwx 1 u g 7 Dec 15 16:59 a -> b -> c", std::nullopt, ""},
      {"lrwxrwxrwx 1 u g 7 Dec 15 16:59 no-target", std::nullopt, ""},
      // Over-long: refused as a line, never cut to a name.
      {"-rw-r--r-- 1 o g 1 Dec 15 16:59 " + long_name, std::nullopt, ""},
      {"12-16-26  10:15AM  1 " + long_name, std::nullopt, ""},
      // Columns that fit no form.
      {"-rw-r--r-- 1 owner group Dec 15 16:59 no-size", std::nullopt, ""},
      {"-rw-r--r-- 1 owner group1234567 Dec 15 16:59 seven-digits", std::nullopt, ""},
      {"-rw-r--r-- 1 o g 1, 3 Dec 15 16:59 comma-for-a-file", std::nullopt, ""},
      {"-rw-r--r-- 1 a b c 5 Dec 15 16:59 four-columns", std::nullopt, ""},
      {"-rw-r--r-- 1 o g 5 Dez 15 16:59 german-month", std::nullopt, ""},
      {"-rw-r--r-- 1 o g 5 Dec 32 16:59 day", std::nullopt, ""},
      {"-rw-r--r-- 1 o g 5 Dec 15 24:00 hour", std::nullopt, ""},
      {"-rw-r--r-- 1 o g 5 Dec 15 16:59", std::nullopt, ""},
      {"-rw-r--r-- 1 o g 5 Dec 15 16:59 ", std::nullopt, ""},
      {"Drw-r--r-- 1 o g 5 Dec 15 16:59 mode", std::nullopt, ""},
      {"-rw-r--r--* 1 o g 5 Dec 15 16:59 mark", std::nullopt, ""},
      {"drwxr-xr-x 1 a b 4096 . ", std::nullopt, ""},
      {"12-16-26  10:15AM       <FILE>         name", std::nullopt, ""},
      {"13-16-26  10:15AM       <DIR>          month", std::nullopt, ""},
      {"12-16-26  13:15PM       <DIR>          hour", std::nullopt, ""},
      {"12-16-26  10:15AM       12a4 size", std::nullopt, ""},
      {"12-16-26  10:15AM       <DIR>", std::nullopt, ""},
      {"12/16/26  10:15AM       <DIR>          slashes", std::nullopt, ""},
      {"total 8", std::nullopt, ""},
      {"hello", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable_line(c.line, 120));
    const auto entry = parse_list_line(c.line);
    // Also guards the dereference of c.kind below: past this point, an entry means the case has a
    // kind.
    ASSERT_EQ(entry.has_value(), c.kind.has_value());
    if (entry) {
      EXPECT_EQ(entry->kind, *c.kind);
      EXPECT_EQ(entry->name, c.name);
    }
  }
  // MLSD lines are held to a length limit as well, so an over-long name is refused here too and
  // not shortened.
  EXPECT_EQ(parse_mlsd_line("type=file; " + long_name), std::nullopt);
}

TEST(ReplyText, ListedSizes) {
  // A plain file's size where its column stands alone; none for folders,
  // links, or digits run into the group (whose own digits may end it).
  struct Case {
    std::string line;
    std::optional<std::uint64_t> size;
  };
  // For group12345678 nobody can tell where the group ends and the size begins, so no size is
  // given. Twenty nines do not fit into 64 bits and give none either.
  const std::vector<Case> cases = {
      {"-rw-r--r--    1 65534    nogroup         5 Mar  3  2021 a b.txt\r", 5},
      {"-rw-r--r-- 1 owner 1234 Dec 15 16:59 name", 1234},
      {"-rw-r--r-- 1 o g 0 Dec 15 16:59 empty", 0},
      {"12-16-26  10:15AM                 1234 name", 1234},
      {"-rw-r--r-- 1 owner group12345678 Dec 15 16:59 big.bin", std::nullopt},
      {"-rw-r--r-- 1 o g 99999999999999999999 Dec 15 16:59 huge", std::nullopt},
      {"drwxr-xr-x    2 1000     1000         4096 Dec 15 16:59 sub", std::nullopt},
      {"lrwxrwxrwx 1 o g 7 Dec 15 16:59 aktuell -> release", std::nullopt},
      {"12-16-26  10:15AM       <DIR>          name", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto entry = parse_list_line(c.line);
    // An unknown size does not spoil the entry: every line here still has to parse.
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size, c.size);
  }
  EXPECT_EQ(mlsd_size(*parse_mlsd_line("type=file;size=12; x")), 12u);
  // A malformed size fact leaves the line itself valid, so only the size is missing.
  EXPECT_EQ(mlsd_size(*parse_mlsd_line("type=file;size=1x; x")), std::nullopt);
  EXPECT_EQ(mlsd_size(*parse_mlsd_line("type=file; x")), std::nullopt);
}

// Which replies a retry may cure: the 4xx ones say "not now", every 5xx
// says the same request fails again.
TEST(FtpReplyError, OnlyPermanentNegativeRepliesAreFinal) {
  for (const int code : {421, 425, 426, 450, 451, 452}) {
    EXPECT_FALSE(permanent_failure(FtpReplyError(FtpReply{code, "x"}))) << code;
  }
  // With "x" as text the code alone decides, and 530 is final here. The case below has the same
  // code, but its text about too many clients makes it worth another try.
  for (const int code : {500, 501, 502, 504, 530, 550, 552, 553}) {
    EXPECT_TRUE(permanent_failure(FtpReplyError(FtpReply{code, "x"}))) << code;
  }
  // ProFTPD's MaxClients refuses the login while it counts a dropped connection.
  EXPECT_FALSE(permanent_failure(FtpReplyError(FtpReply{
      530, "530 Sorry, the maximum number of clients (2) from your host are already connected."})));
}

}  // namespace
}  // namespace tavrin::ftp
