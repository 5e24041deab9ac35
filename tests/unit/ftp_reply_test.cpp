#include "core/ftp_reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"

namespace tavrin::ftp {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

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

  ReplyParser bytewise;
  std::vector<RawReply> pieces;
  for (char c : stream) {
    bytewise.feed(std::string_view(&c, 1));
    for (auto& reply : parse_all(bytewise)) {
      pieces.push_back(std::move(reply));
    }
  }
  ASSERT_EQ(pieces.size(), replies.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].code, replies[i].code);
    EXPECT_EQ(pieces[i].lines, replies[i].lines);
  }
}

TEST(ReplyParser, WaitsForTheRestOfAReply) {
  ReplyParser parser;
  parser.feed("230-Hello\r\n230");
  EXPECT_EQ(parser.next(), std::nullopt);
  EXPECT_TRUE(parser.has_partial());
  parser.feed(" Logged in\r\n");
  const auto reply = parser.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 230);
  EXPECT_EQ(reply->lines.size(), 2u);
}

TEST(ReplyParser, RefusesWhatIsNotFtp) {
  struct Case {
    std::string input;
    std::string message;
  };
  const std::string too_long = "Antwortzeile des FTP-Servers ist zu lang (über 8192 Bytes)";
  std::string flood = "220-start\r\n";
  while (flood.size() < MAX_REPLY_BYTES + 100) {
    flood += "220-more of the same\r\n";
  }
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
  parser.feed("220 " + std::string(MAX_REPLY_LINE - 4, 'x') + "\r\n");
  const auto reply = parser.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->lines[0].size(), MAX_REPLY_LINE);
}

TEST(ReplyText, PrintableLineHidesControlsAndBrokenBytes) {
  EXPECT_EQ(printable_line("550 Grüße\tnicht da"), "550 Grüße\tnicht da");
  EXPECT_EQ(printable_line("550 \x1b[31mred\x7f"), "550 ?[31mred?");
  EXPECT_EQ(printable_line("550 \xff\xc3(\xe2\x82"),
            "550 ?"
            "?(?"
            "?");
  EXPECT_EQ(printable_line(std::string(300, 'a'), 10), std::string(10, 'a') + "…");
  EXPECT_EQ(printable_line("ääääää", 3), "ää…");
}

TEST(ReplyText, PassiveAddresses) {
  EXPECT_EQ(parse_epsv_port("229 Entering Extended Passive Mode (|||6446|)"), 6446);
  EXPECT_EQ(parse_epsv_port("229 ok (!!!1!)"), 1);
  EXPECT_EQ(parse_epsv_port("229 (|||65535|)"), 65535);
  for (const char* bad :
       {"229 (|||65536|)", "229 (|||0|)", "229 (|||x|)", "229 (||6446|)", "229 (|||6446|",
        "229 (1112|)", "229 no address", "229 (|||1234567|)", "229 (|"}) {
    EXPECT_EQ(parse_epsv_port(bad), std::nullopt) << bad;
  }

  const auto address = parse_pasv_address("227 Entering Passive Mode (10,9,8,7,195,80).");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->ip, "10.9.8.7");
  EXPECT_EQ(address->port, 195 * 256 + 80);
  const auto bare = parse_pasv_address("227 =127,0,0,1,4,1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port, 1025);
  for (const char* bad : {"227 (10,9,8,7,195)", "227 (10,9,8,256,1,1)", "227 (1,2,3,4,0,0)",
                          "227 (1,2,3,4,5,6000)", "227 nothing", "227 (1,2,3,4,5,)"}) {
    EXPECT_EQ(parse_pasv_address(bad), std::nullopt) << bad;
  }
}

TEST(ReplyText, DirectoryOf257AndSizeOf213) {
  EXPECT_EQ(parse_257_path("257 \"/home/user\" is the current directory"), "/home/user");
  EXPECT_EQ(parse_257_path("257 \"/a \"\"b\"\"\""), "/a \"b\"");
  EXPECT_EQ(parse_257_path("257 \"/\""), "/");
  for (const char* bad :
       {"257 /home/user", "257 \"\" empty", "257 \"/unclosed", "250 \"/x\"", "257"}) {
    EXPECT_EQ(parse_257_path(bad), std::nullopt) << bad;
  }

  EXPECT_EQ(parse_213_size("213 1234"), 1234);
  EXPECT_EQ(parse_213_size("213  0 "), 0);
  EXPECT_EQ(parse_213_size("213 9223372036854775807"), INT64_MAX);
  for (const char* bad : {"213", "213 ", "213 -5", "213 +5", "213 12x", "213 99999999999999999999",
                          "250 12", "213 1 2"}) {
    EXPECT_EQ(parse_213_size(bad), std::nullopt) << bad;
  }
}

TEST(ReplyText, MlsdLines) {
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

  const auto link = parse_mlsd_line("type=OS.unix=slink:/x; link");
  ASSERT_TRUE(link);
  EXPECT_EQ(mlsd_type(*link), "os.unix=slink:/x");

  for (const char* bad : {"type=file;size=1;", "", "type=file; ", "=file; x", "type;size=1; x"}) {
    EXPECT_EQ(parse_mlsd_line(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tavrin::ftp
