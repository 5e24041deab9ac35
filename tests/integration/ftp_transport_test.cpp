// FTPTransport against real servers on loopback: ProFTPD in plain FTP,
// explicit FTPS and implicit FTPS; vsftpd (no MLSD, its own refusal
// wording) and Pure-FTPd in plain FTP and explicit FTPS.

#include "core/transport/ftp/ftp_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/transport/ftp/ftp_client.h"
#include "support/other_ftp_servers.h"
#include "support/proftpd_server.h"
#include "support/random_content.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::ProftpdOptions;
using test::ProftpdServer;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;

using test::random_bytes;

// Everything below the server root, so that leftovers show.
std::vector<std::string> server_tree(const test::FtpTestServer& server) {
  return test::list_tree(server.root());
}

// Gives the index of the first equal line, or -1 if there is none. A comparison with 0 therefore
// tests presence, and comparing two positions tests order, provided the earlier line is known to
// be there.
std::ptrdiff_t position_of(const std::vector<std::string>& lines, const std::string& line) {
  const auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

// The defaults leave the certificate as the options define it and deny no command, so most callers
// name just the TLS mode.
ProftpdOptions server_options(ProftpdOptions::Tls tls, ProftpdOptions::Certificate certificate = {},
                              std::vector<std::string> denied = {}) {
  ProftpdOptions options;
  options.tls = tls;
  options.certificate = certificate;
  options.denied_commands = std::move(denied);
  return options;
}

enum class ServerKind { proftpd, vsftpd, pureftpd };

// ProFTPD with `options`; vsftpd and Pure-FTPd with the TLS mode of
// `options` (none or explicit).
std::unique_ptr<test::FtpTestServer> make_server(ServerKind kind, ProftpdOptions options) {
  if (kind == ServerKind::proftpd) {
    return std::make_unique<ProftpdServer>(std::move(options));
  }
  test::OtherFtpOptions other;
  // The TLS mode is all that carries over. A certificate, denied commands or TLS versions set in
  // `options` have no effect on these two servers, so tests that need them must use ProFTPD.
  other.explicit_tls = options.tls == ProftpdOptions::Tls::explicit_tls;
  if (kind == ServerKind::vsftpd) {
    return std::make_unique<test::VsftpdServer>(other);
  }
  return std::make_unique<test::PureFtpdServer>(other);
}

// Starts a server and builds profiles and transports that fit it. It does not derive from a gtest
// class, so that plain and parameterized fixtures can both take it as a second base.
class FtpServerTest {
 protected:
  explicit FtpServerTest(ProftpdOptions options, std::string security,
                         ServerKind kind = ServerKind::proftpd)
      : server_holder_(make_server(kind, std::move(options))),
        server_(*server_holder_),
        security_(std::move(security)) {}

  [[nodiscard]] Profile profile() const {
    Profile p;
    p.id = "ftp-test";
    p.name = "FTP test";
    p.local_root = local_.path().string();
    // The test certificate names localhost, so TLS needs that name.
    p.host = "localhost";
    p.port = server_.port();
    p.security = security_;
    p.timeout_seconds = 10;
    return p;
  }

  [[nodiscard]] std::unique_ptr<FTPTransport> transport(const Profile& p) const {
    // Each call gives a new transport that is not yet open. Callers put it into a TransportScope
    // or, where opening itself is tested, call open() themselves.
    return std::make_unique<FTPTransport>(p, Credential{server_.user(), server_.password()});
  }
  [[nodiscard]] std::unique_ptr<FTPTransport> transport() const { return transport(profile()); }

  // Writes a file into the local folder and returns its path for an upload. Using a name again
  // replaces the earlier content.
  fs::path local(const std::string& name, const std::string& content) const {
    test::write_text(local_ / name, content);
    return local_ / name;
  }

  // Reads from the server's folder on disk and not over FTP, so an error in the transport's own
  // reading cannot hide an error in its writing.
  [[nodiscard]] std::string on_server(const std::string& relative) const {
    return test::read_text(server_.root() / relative);
  }

  // The ProFTPD of tests that need what only its logs tell.
  [[nodiscard]] ProftpdServer& proftpd() const { return dynamic_cast<ProftpdServer&>(server_); }

  test::TrustTestCa trust_;
  test::TempDir local_;
  // Must stay declared before server_, which is bound to the object it owns. As members are
  // destroyed in reverse order, the server also goes before the local folder and the trusted CA.
  std::unique_ptr<test::FtpTestServer> server_holder_;
  test::FtpTestServer& server_;
  std::string security_;
};

// `security` configures the client's profile and `tls` the server. The two must describe the same
// mode, as nothing derives one from the other.
struct Mode {
  const char* name;
  ServerKind server;
  const char* security;
  ProftpdOptions::Tls tls;
};

// gtest finds this by argument lookup and prints the name for a failing case, not the bytes of the
// struct.
void PrintTo(const Mode& mode, std::ostream* out) {
  *out << mode.name;
}

class FtpTransportModes : public ::testing::TestWithParam<Mode>, public FtpServerTest {
 protected:
  FtpTransportModes()
      : FtpServerTest(server_options(GetParam().tls), GetParam().security, GetParam().server) {}
};

TEST_P(FtpTransportModes, UploadCreatesMissingDirectoriesOuterFirst) {
  TransportScope t(transport());
  // Backslashes count as separators, and the path returned is absolute with forward slashes,
  // whatever form was passed in.
  EXPECT_EQ(t->upload(local("c.txt", "hello"), "a\\b/c.txt"), "/a/b/c.txt");
  EXPECT_EQ(on_server("a/b/c.txt"), "hello");
  EXPECT_THAT(server_tree(server_), ElementsAre("a/", "a/b/", "a/b/c.txt"));
  // Not every server here records the commands it receives. The checks above hold for all of them,
  // those below just where there is a log to read.
  if (!server_.logs_commands()) {
    return;
  }
  const auto commands = server_.commands();
  EXPECT_GE(position_of(commands, "MKD /a"), 0);
  // MKD makes a single level, so /a has to exist before /a/b can be made.
  EXPECT_LT(position_of(commands, "MKD /a"), position_of(commands, "MKD /a/b"));
}

TEST_P(FtpTransportModes, AtomicUploadReplacesExistingFileThroughTemporaryName) {
  server_.put_file("site/index.html", "old content");
  TransportScope t(transport());
  EXPECT_EQ(t->upload(local("index.html", "new content"), "site/index.html"), "/site/index.html");
  EXPECT_EQ(on_server("site/index.html"), "new content");
  // An exact list, so a temporary file left beside the target would fail here.
  EXPECT_THAT(server_tree(server_), ElementsAre("site/", "site/index.html"));
  if (!server_.logs_commands()) {
    return;
  }
  const auto commands = server_.commands();
  // The temporary name starts with a dot, contains the final name and ends in a part that varies,
  // so the log has to tell what it was.
  const auto stor = std::find_if(commands.begin(), commands.end(), [](const std::string& c) {
    return c.starts_with("STOR .index.html.tavrin-");
  });
  ASSERT_NE(stor, commands.end());
  // Drops the five characters of "STOR " and keeps the temporary name for the checks that follow.
  const std::string temporary = stor->substr(5);
  // The size check: SIZE, or where the mode of the file replaced is kept,
  // the MLST of the copy with its facts.
  EXPECT_THAT(commands, AnyOf(Contains("SIZE " + temporary), Contains("MLST " + temporary)));
  EXPECT_THAT(commands, Contains("RNFR " + temporary));
  EXPECT_THAT(commands, Contains("RNTO index.html"));
  // The final name must never be the target of a STOR, or visitors could meet a half-written file
  // and a broken connection would cost the old one.
  EXPECT_THAT(commands, Not(Contains("STOR index.html")));
}

TEST_P(FtpTransportModes, ManySmallFilesInManyFoldersTakeFiveCommandsEach) {
  // 60 files in 12 folders (below two made ones), in groups as the worker
  // pool hands them over: STOR, the EPSV of the next transfer, the size
  // check, RNFR and RNTO per file; the folders on top. Replacing them adds
  // the MLST of the file replaced, for its mode.
  constexpr std::size_t FOLDERS = 12;
  constexpr std::size_t PER_FOLDER = 5;
  std::vector<UploadItem> items;
  std::map<std::string, std::string> contents;
  std::set<std::string> folders;
  // Round 0 uploads into an empty server, round 1 replaces every file with new content.
  for (std::size_t round = 0; round < 2; ++round) {
    items.clear();
    for (std::size_t f = 0; f < FOLDERS; ++f) {
      // Folders 0 to 5 go below css/ and 6 to 11 below js/, which gives the two parents that have
      // to be made as well.
      const std::string folder = std::string(f < FOLDERS / 2 ? "css/" : "js/") + std::to_string(f);
      folders.insert(folder);
      for (std::size_t i = 0; i < PER_FOLDER; ++i) {
        const std::string name = folder + "/f" + std::to_string(i) + ".txt";
        // Empty files too, and sizes around the point where a STOR stops
        // going out before the server's go-ahead.
        const std::size_t size = (f * PER_FOLDER + i) * 1500 % 70'000;
        // For one file the seeds of the two rounds differ by 100, so in round 1 old content is not
        // taken for new. The size repeats after 70,000: file 2 of folder 9 is number 47, and
        // 70,500 leaves 500 bytes.
        contents[name] = random_bytes(size, static_cast<unsigned>(round * 100 + f * 10 + i));
        const std::string local_name = std::to_string(f) + "-" + std::to_string(i);
        UploadOptions options;
        options.may_replace = round > 0;
        items.push_back({local(local_name, contents[name]), name, options});
      }
    }
    TransportScope t(transport());
    // Taken after the connection is open, so that login commands, and in round 1 those of round 0,
    // stay out of the count.
    const std::size_t before = server_.commands().size();
    // Steps through the items in groups of UPLOAD_GROUP_FILES; std::min cuts the last group to
    // what remains.
    for (std::size_t first = 0; first < items.size(); first += FTPTransport::UPLOAD_GROUP_FILES) {
      const std::vector<UploadItem> group(
          items.begin() + static_cast<std::ptrdiff_t>(first),
          items.begin() + static_cast<std::ptrdiff_t>(
                              std::min(items.size(), first + FTPTransport::UPLOAD_GROUP_FILES)));
      for (const auto& result : t->upload_group(group)) {
        ASSERT_TRUE(result.remote);
      }
    }
    for (const auto& [name, content] : contents) {
      ASSERT_EQ(on_server(name), content) << name;
    }
    // 60 files, 12 folders and the two parents css/ and js/ make 74 entries, so no temporary file
    // is left.
    EXPECT_EQ(server_tree(server_).size(), items.size() + folders.size() + 2);
    // Not a return: the second round must still run on servers without a command log.
    if (!server_.logs_commands()) {
      continue;
    }
    const auto all = server_.commands();
    const std::vector<std::string> commands(all.begin() + static_cast<std::ptrdiff_t>(before),
                                            all.end());
    const auto count = [&](std::initializer_list<std::string_view> verbs) {
      return static_cast<std::size_t>(
          std::count_if(commands.begin(), commands.end(), [&](const std::string& c) {
            return std::any_of(verbs.begin(), verbs.end(),
                               [&](std::string_view verb) { return c.starts_with(verb); });
          }));
    };
    const std::size_t files = items.size();
    EXPECT_EQ(count({"STOR "}), files) << round;
    EXPECT_EQ(count({"RNFR "}), files) << round;
    EXPECT_EQ(count({"RNTO "}), files) << round;
    // The one above the number of files is the data connection asked for ahead of a next transfer
    // that does not come.
    EXPECT_LE(count({"EPSV", "PASV"}), files + 1) << round;
    // Every level made once; a folder entered once.
    EXPECT_LE(count({"MKD "}), round == 0 ? folders.size() + 2 : 0) << round;
    // At most 12 folders and their 2 parents, so 14. Files of one folder that follow each other
    // must not cause it to be entered again.
    EXPECT_LE(count({"CWD "}), folders.size() + 2) << round;
    const std::size_t per_file = round == 0 ? 5 : 6;
    // With 60 files and 14 folder levels round 0 may take 5 * 60 + 2 * 14 + 1 = 329 commands, and
    // round 1, with one MLST more for each file, 389.
    EXPECT_LE(commands.size(), per_file * files + 2 * (folders.size() + 2) + 1)
        << round << ": " << commands.size() << " commands for " << files << " files";
    std::cout << "[ measured ] round " << round << ": " << commands.size() << " commands for "
              << files << " files in " << folders.size() << " folders\n";
  }
}

TEST_P(FtpTransportModes, UploadsReportTheRunningTotalOfBytesSent) {
  const std::string content(3 * 1024 * 1024 + 17, 'x');
  TransportScope t(transport());
  std::vector<std::uint64_t> sent;
  t->set_upload_progress([&](std::uint64_t total) { sent.push_back(total); });
  t->upload(local("big.bin", content), "big.bin");
  EXPECT_EQ(on_server("big.bin"), content);
  ASSERT_GE(sent.size(), 2u);
  // Looks for a neighbouring pair whose first total is not below the second. Finding none means
  // that the totals strictly rise: 10, 20, 20 would fail, as a repeated total is no progress.
  EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end(), std::greater_equal<>()), sent.end());
  // The last report has to be the full size, odd 17 bytes included, or a progress display would
  // stop short of the end.
  EXPECT_EQ(sent.back(), content.size());
}

TEST_P(FtpTransportModes, DirectUploadWritesFinalNameWhenAtomicUploadIsOff) {
  server_.put_file("index.html", "old");
  Profile p = profile();
  p.atomic_upload = false;
  TransportScope t(transport(p));
  t->upload(local("index.html", "direct"), "index.html");
  EXPECT_EQ(on_server("index.html"), "direct");
  if (!server_.logs_commands()) {
    return;
  }
  const auto commands = server_.commands();
  EXPECT_THAT(commands, Contains("STOR index.html"));
  // Without a temporary name there is nothing to rename, so not even an attempt may appear.
  EXPECT_THAT(commands, Not(Contains(StartsWith("RNFR"))));
}

TEST_P(FtpTransportModes, VerifiedUploadRenamesOnlyConfirmedContent) {
  server_.put_file("pub/app.js", "previous");
  const auto file = local("app.js", "release 2");
  {
    TransportScope t(transport());
    // The inner handler checks the wording and throws again, so that EXPECT_THROW still sees the
    // exception. The message says FTPS in plain FTP mode too.
    EXPECT_THROW(
        {
          try {
            t->upload_verified(file, "pub/app.js", sha256_hex("something else"));
          } catch (const Error& e) {
            EXPECT_STREQ(e.what(),
                         "Temporary FTPS content failed SHA-256 verification; original retained");
            throw;
          }
        },
        Error);
  }
  // The digest is compared while the new content still has its temporary name. A mismatch
  // therefore leaves the old file untouched, and the next line shows that the rejected copy was
  // removed.
  EXPECT_EQ(on_server("pub/app.js"), "previous");
  EXPECT_THAT(server_tree(server_), ElementsAre("pub/", "pub/app.js"));

  TransportScope t(transport());
  EXPECT_EQ(t->upload_verified(file, "pub/app.js", sha256_hex("release 2")), "/pub/app.js");
  EXPECT_EQ(on_server("pub/app.js"), "release 2");
  EXPECT_THAT(server_tree(server_), ElementsAre("pub/", "pub/app.js"));
}

TEST_P(FtpTransportModes, RemoteDigestReadsLargeFilesAndReportsAbsence) {
  // Over three blocks, so the reads span several of them.
  const std::string content = random_bytes(3 * 1024 * 1024 + 5, 7);
  server_.put_file("data/big.bin", content);
  server_.put_file("data/empty", "");
  TransportScope t(transport());
  EXPECT_EQ(t->remote_sha256("data/big.bin"), sha256_hex(content));
  // An empty file has a digest, that of no bytes. Only a missing one gives nullopt, and callers
  // must not confuse the two.
  EXPECT_EQ(t->remote_sha256("data/empty"), sha256_hex(""));
  EXPECT_EQ(t->remote_sha256("data/missing.bin"), std::nullopt);
  // A missing parent folder counts as absence just like a missing file.
  EXPECT_EQ(t->remote_sha256("nowhere/missing.bin"), std::nullopt);
  // The connection stays usable after those refusals.
  EXPECT_EQ(t->remote_sha256("/data/big.bin"), sha256_hex(content));
}

TEST_P(FtpTransportModes, LargeUploadArrivesIntact) {
  // The three bytes over 5 MiB make sure that the last block is a partial one, whatever power of
  // two the block size is.
  const std::string content = random_bytes(5 * 1024 * 1024 + 3, 11);
  TransportScope t(transport());
  t->upload(local("big.bin", content), "big.bin");
  EXPECT_EQ(on_server("big.bin"), content);
}

TEST_P(FtpTransportModes, DeleteRemovesFileAndRefusesMissingOne) {
  server_.put_file("old/gone.txt", "x");
  TransportScope t(transport());
  EXPECT_EQ(t->delete_file("old/gone.txt"), "/old/gone.txt");
  EXPECT_FALSE(fs::exists(server_.root() / "old/gone.txt"));
  try {
    t->delete_file("old/gone.txt");
    ADD_FAILURE() << "deleting a missing file must fail";
  } catch (const RemoteFileMissing& e) {
    // The exception carries the full remote path, while its text begins with the server's reply
    // code.
    EXPECT_EQ(e.remote_path(), "/old/gone.txt");
    EXPECT_THAT(e.what(), StartsWith("550 "));
  }
}

TEST_P(FtpTransportModes, ListFilesNamesFilesBelowTheRoot) {
  server_.put_file("a.txt", "1");
  server_.put_file("sub/b.txt", "2");
  server_.put_file("sub/deeper/c d.txt", "3");
  fs::create_directories(server_.root() / "empty/inner");
  // Folders made directly on disk belong to the user running the tests, so they are handed to the
  // server's user before it has to read them.
  server_.give_to_server(server_.root() / "empty");
  {
    TransportScope t(transport());
    EXPECT_EQ(t->list_files(), (std::set<std::string>{"a.txt", "sub/b.txt", "sub/deeper/c d.txt"}));
  }
  Profile p = profile();
  p.remote_root = "/sub/";
  TransportScope t(transport(p));
  // The names are relative to remote_root, and the slash at its end must not cut or shift them.
  // Empty folders add nothing to either result.
  EXPECT_EQ(t->list_files(), (std::set<std::string>{"b.txt", "deeper/c d.txt"}));
}

TEST_P(FtpTransportModes, ATreeListedOverSeveralConnectionsNamesEveryFile) {
  // Wide and deep enough that every connection gets folders; some empty.
  std::set<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    const std::string top = "d" + std::to_string(i);
    for (int j = 0; j < 3; ++j) {
      const std::string folder = top + "/s" + std::to_string(j) + (j == 2 ? "/deep er" : "");
      for (int k = 0; k < i % 3; ++k) {
        // i % 3 gives 0, 1 or 2 files for each of a top folder's three subfolders, so four of the
        // twelve top folders hold no file and the whole tree has 36.
        const std::string name = folder + "/f" + std::to_string(k) + ".txt";
        test::write_text(server_.root() / name, "x");  // creates the folders too
        expected.insert(name);
      }
      // Needed where the inner loop ran zero times, as then no file has created the folder.
      fs::create_directories(server_.root() / folder);
    }
  }
  fs::create_directories(server_.root() / "empty/inner");
  server_.give_to_server(server_.root());
  for (const std::int64_t connections : {1, 4, 16}) {
    Profile p = profile();
    p.parallel_connections = connections;
    TransportScope t(transport(p));
    EXPECT_EQ(t->list_files(), expected) << connections;
    // The connection still serves the operations after a listing.
    t->upload(local("after.txt", "a"), "d1/s0/after.txt");
    EXPECT_EQ(t->remote_sha256("d1/s0/after.txt"), sha256_hex("a"));
    // Removes the extra file again, or the next round would find a name that is not in `expected`.
    t->delete_file("d1/s0/after.txt");
  }
  // A folder no connection may open fails the listing as a whole.
  // (Made after the tree was given to the server: this one stays root's.)
  test::write_text(server_.root() / "d7/s1/locked/inner.txt", "x");
  // Open to its owner alone. A listing that left this folder out silently would make its files
  // look deleted, so the whole call has to fail.
  fs::permissions(server_.root() / "d7/s1/locked", fs::perms::owner_all);
  TransportScope t(transport());
  try {
    (void)t->list_files();
    ADD_FAILURE() << "a listing without d7/s1/locked must fail";
  } catch (const FtpReplyError& e) {
    EXPECT_EQ(e.code(), 550) << e.what();
  }
}

TEST_P(FtpTransportModes, AListingKeepsItsExtraConnectionsForLaterWorkOnlyWhenAsked) {
  // Enough folders that the extra logins finish well before the listing.
  for (int i = 0; i < 150; ++i) {
    test::write_text(server_.root() / ("d" + std::to_string(i)) / "s" / "f.txt", "x");
  }
  server_.give_to_server(server_.root());
  Profile p = profile();
  p.parallel_connections = 4;
  TransportScope t(transport(p));
  // Has to be set before the listing, whose extra connections are otherwise not kept.
  t->keep_spares(true);
  EXPECT_EQ(t->list_files().size(), 150U);
  // Every server here shows dot names ("." at least) in its listing.
  EXPECT_FALSE(t->listing_may_hide_dot_files());
  std::vector<std::unique_ptr<Transport>> spares;
  // take_spare() hands over one connection at a time and gives null when none is left.
  while (auto spare = t->take_spare()) {
    spares.push_back(std::move(spare));
  }
  // Four connections are allowed and the transport itself uses one, so at most three can be spare.
  // How many logins finish in time varies, hence a lower bound of just one.
  EXPECT_THAT(spares.size(), AllOf(::testing::Ge(1U), ::testing::Le(3U)));
  for (auto& spare : spares) {
    EXPECT_EQ(spare->remote_sha256("d7/s/f.txt"), sha256_hex("x"));
    EXPECT_EQ(spare->remote_sha256("d149/s/f.txt"), sha256_hex("x"));
    // A spare belongs to whoever took it, so it is closed here and not by the transport it came
    // from.
    spare->close();
  }
  // The main connection must still be in step after its spares were taken and closed.
  EXPECT_EQ(t->remote_sha256("d0/s/gone.txt"), std::nullopt);
  t->keep_spares(false);
  EXPECT_EQ(t->list_files().size(), 150U);
  EXPECT_EQ(t->take_spare(), nullptr);
}

TEST_P(FtpTransportModes, ListingsOfAwkwardNamesAgreeWhicheverWayTheServerIsAsked) {
  // Names a STAT listing could get wrong: dot files, blanks anywhere, a
  // folder named like an option, patterns that match other folders, a name
  // that looks like the end of a reply, a wide folder (more than one round
  // of requests) and a deep one.
  std::set<std::string> expected;
  // Creates the file and notes its name in one step, so that tree and expectation cannot drift
  // apart.
  const auto add = [&](const std::string& name) {
    test::write_text(server_.root() / name, "x");
    expected.insert(name);
  };
  // The patterns have their matches beside them: taken as a pattern, site/[ab] would list site/a
  // and site/b, and site/{c,d} would list site/c. Such a mistake gives wrong names and not an
  // error, so the full set is compared.
  for (const std::string folder :
       {"site", "site/-la", "site/sp ace", "site/ lead", "site/trail ", "site/two  blanks",
        "site/Ümläut ß", "site/[ab]", "site/a", "site/b", "site/st*ar", "site/q?x", "site/{c,d}",
        "site/c", "site/back\\slash", "site/~tilde", "site/212 End of status", "site/.hidden"}) {
    add(folder + "/.htaccess");
    // The arrow is how a long listing shows a symbolic link, so a careless parser would cut this
    // name down to "f".
    add(folder + "/f -> g.txt");
  }
  for (int i = 0; i < 40; ++i) {
    add("wide/w" + std::to_string(i) + "/x.txt");
  }
  std::string deep = "deep";
  for (int i = 0; i < 30; ++i) {
    deep += "/" + std::to_string(i);
  }
  add(deep + "/bottom.txt");
  fs::create_directories(server_.root() / "site/empty");
  server_.give_to_server(server_.root());
  for (const std::int64_t connections : {1, 4}) {
    Profile p = profile();
    p.parallel_connections = connections;
    TransportScope t(transport(p));
    EXPECT_EQ(t->list_files(), expected) << connections;
    // A second listing on the same transport knows how to ask.
    EXPECT_EQ(t->list_files(), expected) << connections;
  }
  Profile p = profile();
  p.remote_root = "/site/-la";
  TransportScope t(transport(p));
  // The root itself looks like an option here. If the server took it for one, it would list some
  // other folder.
  EXPECT_EQ(t->list_files(), (std::set<std::string>{".htaccess", "f -> g.txt"}));
  if (!server_.logs_commands()) {
    return;
  }
  // ProFTPD lists through STAT, all but the folders that look like patterns;
  // vsftpd answers STAT in a form of its own and keeps its usual listing.
  const auto commands = server_.commands();
  const auto count = [&](std::string_view prefix) {
    return std::count_if(commands.begin(), commands.end(),
                         [&](const std::string& c) { return c.starts_with(prefix); });
  };
  if (GetParam().server == ServerKind::proftpd) {
    EXPECT_GE(position_of(commands, "STAT /wide/w39"), 0);
    EXPECT_GE(position_of(commands, "MLSD /site/[ab]"), 0);
    EXPECT_EQ(position_of(commands, "STAT /site/[ab]"), -1);
    // The folders below wide/ alone number 40, so a transport that used MLSD for everything would
    // exceed this at the first listing.
    EXPECT_LT(count("MLSD"), 30);
  } else {
    // Two transports come from the loop and one from the /site/-la listing. Each listed twice in
    // the loop, so a higher count would mean that the second listing asked again.
    EXPECT_EQ(count("STAT"), 3);  // one question per transport
  }
}

TEST_P(FtpTransportModes, ActiveModeMovesDataToo) {
  Profile p = profile();
  // The server now opens the data connections to the client. Upload, download and listing are each
  // tried, as all three need one.
  p.passive = false;
  const std::string content = random_bytes(1024 * 1024 + 1, 3);
  TransportScope t(transport(p));
  t->upload(local("x.bin", content), "act/x.bin");
  EXPECT_EQ(on_server("act/x.bin"), content);
  EXPECT_EQ(t->remote_sha256("act/x.bin"), sha256_hex(content));
  EXPECT_EQ(t->list_files(), std::set<std::string>{"act/x.bin"});
}

TEST_P(FtpTransportModes, AFolderOrFileTheServerWillNotOpenIsAnErrorNotAbsent) {
  // Refused with the same 550 as a missing name; only the listing shows
  // that these are there.
  server_.put_file("pub/ok.txt", "ok");
  fs::create_directories(server_.root() / "pub/locked");
  test::write_text(server_.root() / "pub/locked/inner.txt", "x");
  // write_text does not hand its files to the server's user, so this folder stays closed to it.
  fs::permissions(server_.root() / "pub/locked", fs::perms::owner_all);
  test::write_text(server_.root() / "pub/secret.txt", "x");
  fs::permissions(server_.root() / "pub/secret.txt", fs::perms::none);
  TransportScope t(transport());
  // The second name does not exist, but the server cannot show that from a folder it may not open.
  // Reporting it as absent would be a guess, so it is an error like the other two.
  for (const char* name : {"pub/locked/inner.txt", "pub/locked/missing.txt", "pub/secret.txt"}) {
    try {
      (void)t->remote_sha256(name);
      ADD_FAILURE() << name << " must be an error";
    } catch (const FtpReplyError& e) {
      EXPECT_EQ(e.code(), 550) << name;
    }
  }
  // The counterpart: pub itself can be listed and does not hold the name, so the same 550 now
  // means absence.
  EXPECT_EQ(t->remote_sha256("pub/missing.txt"), std::nullopt);
  EXPECT_EQ(t->remote_sha256("pub/ok.txt"), sha256_hex("ok"));
}

// Implicit TLS runs on ProFTPD alone, as make_server() gives the other two just plain FTP or
// explicit TLS. The names become part of the test names, where gtest allows letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Servers, FtpTransportModes,
    ::testing::Values(Mode{"proftpd_ftp", ServerKind::proftpd, "ftp", ProftpdOptions::Tls::none},
                      Mode{"proftpd_ftps_explicit", ServerKind::proftpd, "ftps_explicit",
                           ProftpdOptions::Tls::explicit_tls},
                      Mode{"proftpd_ftps_implicit", ServerKind::proftpd, "ftps_implicit",
                           ProftpdOptions::Tls::implicit_tls},
                      Mode{"vsftpd_ftp", ServerKind::vsftpd, "ftp", ProftpdOptions::Tls::none},
                      Mode{"vsftpd_ftps_explicit", ServerKind::vsftpd, "ftps_explicit",
                           ProftpdOptions::Tls::explicit_tls},
                      Mode{"pureftpd_ftp", ServerKind::pureftpd, "ftp", ProftpdOptions::Tls::none},
                      Mode{"pureftpd_ftps_explicit", ServerKind::pureftpd, "ftps_explicit",
                           ProftpdOptions::Tls::explicit_tls}),
    [](const auto& info) { return std::string(info.param.name); });

// Servers refuse data connections that do not resume the control
// connection's TLS session; both TLS versions resume differently.
class FtpsSessionReuse : public ::testing::TestWithParam<const char*>, public FtpServerTest {
 protected:
  FtpsSessionReuse() : FtpServerTest(tls_version(GetParam()), "ftps_explicit") {}

  // Static because the constructor calls it to build the argument for the base class, before the
  // fixture itself exists.
  static ProftpdOptions tls_version(const char* protocol) {
    ProftpdOptions options = server_options(ProftpdOptions::Tls::explicit_tls);
    options.tls_protocols = protocol;
    return options;
  }
};

TEST_P(FtpsSessionReuse, EveryDataConnectionResumesTheControlSession) {
  // Each of the three operations below needs one data connection of its own, which gives the count
  // expected at the end.
  const std::string content = random_bytes(200'000, 5);
  {
    TransportScope t(transport());
    t->upload(local("a.bin", content), "a.bin");
    EXPECT_EQ(t->remote_sha256("a.bin"), sha256_hex(content));
    EXPECT_EQ(t->list_files(), std::set<std::string>{"a.bin"});
  }
  // Read after the scope has closed the transport, so the log covers the whole connection.
  const std::string log = proftpd().tls_log();
  EXPECT_THAT(log, HasSubstr(std::string(GetParam()) + " connection accepted"));
  std::size_t resumed = 0;
  const std::string reused = "client reused TLS session for data connection";
  // Counts each occurrence by searching on from one character after the last hit.
  for (auto pos = log.find(reused); pos != std::string::npos; pos = log.find(reused, pos + 1)) {
    ++resumed;
  }
  // STOR, RETR and MLSD.
  EXPECT_EQ(resumed, 3u) << log;
}

INSTANTIATE_TEST_SUITE_P(Versions, FtpsSessionReuse, ::testing::Values("TLSv1.2", "TLSv1.3"),
                         [](const auto& info) {
                           // Takes the dot out, as gtest does not accept it in a test name:
                           // "TLSv1.2" becomes "TLSv12".
                           std::string name = info.param;
                           name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
                           return name;
                         });

// --- Restrictive servers -----------------------------------------------------

class FtpWithoutSize : public ::testing::Test, public FtpServerTest {
 protected:
  FtpWithoutSize()
      : FtpServerTest(server_options(ProftpdOptions::Tls::none, {}, {"SIZE"}), "ftp") {}
};

TEST_F(FtpWithoutSize, UploadSkipsSizeCheckButVerifiedUploadFails) {
  server_.put_file("f.txt", "old");
  const auto file = local("f.txt", "new");
  {
    TransportScope t(transport());
    // A plain upload treats SIZE as an extra check and goes on when the server refuses it.
    t->upload(file, "f.txt");
  }
  EXPECT_EQ(on_server("f.txt"), "new");
  EXPECT_THAT(server_tree(server_), ElementsAre("f.txt"));

  TransportScope t(transport());
  try {
    // A verified upload promises confirmed content, so a check that cannot be made counts as
    // failed. The file keeps "new" from the first upload, and the temporary copy is gone.
    t->upload_verified(local("f.txt", "newer"), "f.txt", sha256_hex("newer"));
    ADD_FAILURE() << "a verified upload needs SIZE";
  } catch (const FtpReplyError& e) {
    EXPECT_THAT(e.what(), StartsWith("550 "));
  }
  EXPECT_EQ(on_server("f.txt"), "new");
  EXPECT_THAT(server_tree(server_), ElementsAre("f.txt"));
}

// Refuses both halves of a rename, so a finished temporary file can never take its final name.
class FtpWithoutRename : public ::testing::Test, public FtpServerTest {
 protected:
  FtpWithoutRename()
      : FtpServerTest(server_options(ProftpdOptions::Tls::none, {}, {"RNFR", "RNTO"}), "ftp") {}
};

TEST_F(FtpWithoutRename, UploadWritesDirectlyButVerifiedUploadKeepsOriginal) {
  server_.put_file("d/f.txt", "old");
  {
    TransportScope t(transport());
    t->upload(local("f.txt", "new"), "d/f.txt");
  }
  EXPECT_EQ(on_server("d/f.txt"), "new");
  EXPECT_THAT(server_tree(server_), ElementsAre("d/", "d/f.txt"));
  // The fallback: after the refused rename the content is sent again, this time straight to the
  // final name.
  EXPECT_THAT(server_.commands(), Contains("STOR f.txt"));

  TransportScope t(transport());
  // No fallback here: writing to the final name would expose content before it is verified, so the
  // error is passed on and the old file stays.
  EXPECT_THROW(t->upload_verified(local("f.txt", "newer"), "d/f.txt", sha256_hex("newer")),
               FtpReplyError);
  EXPECT_EQ(on_server("d/f.txt"), "new");
  EXPECT_THAT(server_tree(server_), ElementsAre("d/", "d/f.txt"));
}

// --- Opening failures ----------------------------------------------------------

struct CertificateCase {
  const char* name;
  const char* security;
  ProftpdOptions::Tls tls;
  ProftpdOptions::Certificate certificate;
  // A part of the error text that tells a wrong host name from an unknown issuer, so a case cannot
  // pass for the wrong reason.
  const char* reason;
};

void PrintTo(const CertificateCase& c, std::ostream* out) {
  *out << c.name;
}

class FtpsCertificateRefused : public ::testing::TestWithParam<CertificateCase>,
                               public FtpServerTest {
 protected:
  FtpsCertificateRefused()
      : FtpServerTest(server_options(GetParam().tls, GetParam().certificate), GetParam().security) {
  }
};

TEST_P(FtpsCertificateRefused, OpeningFailsBeforeAnyLogin) {
  auto t = transport();
  try {
    t->open();
    ADD_FAILURE() << "the certificate must be refused";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), AllOf(StartsWith("TLS-Handshake mit localhost fehlgeschlagen: "
                                           "Zertifikat abgelehnt: "),
                                HasSubstr(GetParam().reason)));
  }
  // A failed open() has to leave the transport closed, and close() must still be allowed on it.
  EXPECT_FALSE(t->is_open());
  t->close();
  // The user name and password must not reach a server whose certificate was refused.
  for (const auto& command : server_.commands()) {
    EXPECT_THAT(command, AllOf(Not(StartsWith("USER")), Not(StartsWith("PASS"))));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtpsCertificateRefused,
    ::testing::Values(
        CertificateCase{"ExplicitOtherHost", "ftps_explicit", ProftpdOptions::Tls::explicit_tls,
                        ProftpdOptions::Certificate::other_host, "hostname mismatch"},
        CertificateCase{"ImplicitOtherHost", "ftps_implicit", ProftpdOptions::Tls::implicit_tls,
                        ProftpdOptions::Certificate::other_host, "hostname mismatch"},
        CertificateCase{"ExplicitUntrusted", "ftps_explicit", ProftpdOptions::Tls::explicit_tls,
                        ProftpdOptions::Certificate::untrusted, "local issuer"},
        CertificateCase{"ImplicitUntrusted", "ftps_implicit", ProftpdOptions::Tls::implicit_tls,
                        ProftpdOptions::Certificate::untrusted, "local issuer"}),
    [](const auto& info) { return std::string(info.param.name); });

class PlainFtpServer : public ::testing::Test, public FtpServerTest {
 protected:
  PlainFtpServer() : FtpServerTest({}, "ftp") {}
};

TEST_F(PlainFtpServer, ExplicitTlsAgainstServerWithoutTlsNeverFallsBack) {
  Profile p = profile();
  p.security = "ftps_explicit";
  auto t = transport(p);
  try {
    t->open();
    ADD_FAILURE() << "AUTH TLS must fail";
  } catch (const FtpReplyError& e) {
    // The refusal of AUTH comes back as the server worded it. A client that went on without TLS
    // would send the password in the clear, so the log must show neither USER nor PASS.
    EXPECT_THAT(e.what(), StartsWith("500 AUTH"));
  }
  EXPECT_FALSE(t->is_open());
  EXPECT_THAT(server_.commands(), AllOf(Contains("AUTH TLS"), Not(Contains(StartsWith("USER"))),
                                        Not(Contains(StartsWith("PASS")))));
}

TEST_F(PlainFtpServer, WrongPasswordFailsOpeningWithServerReply) {
  // Built by hand, because transport() fills in the password that works.
  auto t = std::make_unique<FTPTransport>(profile(), Credential{server_.user(), "wrong"});
  try {
    t->open();
    ADD_FAILURE() << "the login must fail";
  } catch (const FtpReplyError& e) {
    EXPECT_THAT(e.what(), StartsWith("530 "));
  }
  EXPECT_FALSE(t->is_open());
}

TEST_F(PlainFtpServer, ClosingAfterServerWentAwayReportsNothing) {
  auto t = transport();
  t->open();
  EXPECT_EQ(t->home(), "/");
  // Stopped while the connection is open, so the goodbye in close() finds no partner. The
  // transport must end up closed all the same, and closing it again must do nothing.
  server_.stop();
  EXPECT_NO_THROW(t->close());
  EXPECT_FALSE(t->is_open());
  EXPECT_NO_THROW(t->close());
}

TEST_F(PlainFtpServer, ListingRefusesNamesWithControlCharacters) {
  // Such a name is never taken; it costs only itself, as a doubt.
  server_.put_file("ok.txt", "1");
  server_.put_file("bad\rname.txt", "2");
  TransportScope t(transport());
  EXPECT_EQ(t->list_files(), (std::set<std::string>{"ok.txt"}));
  // The carriage return is shown as "?", so that the name cannot upset a terminal or a log line.
  EXPECT_THAT(t->listing_doubts(),
              ElementsAre("Unzulässiger Name in der FTP-Auflistung, übergangen: bad?name.txt "
                          "(im Zielordner)"));
}

TEST_F(PlainFtpServer, ALineBreakInANameNeverPassesAsTheEndOfAListing) {
  // In a listing on the control connection the rest of such a name would
  // otherwise end the reply early and answer the next request (here the
  // last folder listed, so that only a later request would read it).
  server_.put_file("sub/ok.txt", "1");
  server_.put_file("sub/deeper/ok.txt", "1");
  // 212 is the code that ends a STAT reply for a folder. A bare line feed and a full CR LF are
  // both tried, as the second looks exactly like the end of a line on the control connection.
  for (const std::string name : {"x\n212 End of status", "x\r\n212 End of status"}) {
    server_.put_file("sub/deeper/" + name, "2");
    TransportScope t(transport());
    EXPECT_THROW((void)t->list_files(), Error) << name;
    // Removed so that the next round meets just its own name.
    fs::remove(server_.root() / "sub/deeper" / name);
  }
  // Where the reply stays in step, the part after the break is a line of
  // no known form: a doubt, while the rest of the tree is listed.
  server_.put_file("sub/deeper/bad\nname.txt", "2");
  {
    TransportScope t(transport());
    // A superset, as it stays open what becomes of "bad", the part before the break.
    EXPECT_THAT(t->list_files(), IsSupersetOf({"sub/ok.txt", "sub/deeper/ok.txt"}));
    EXPECT_THAT(t->listing_doubts(), Contains(HasSubstr("übergangen: name.txt")));
  }
  fs::remove(server_.root() / "sub/deeper/bad\nname.txt");
  TransportScope t(transport());
  // The same tree without that file lists exactly and raises no doubt, so the doubt came from the
  // name alone.
  EXPECT_EQ(t->list_files(), (std::set<std::string>{"sub/ok.txt", "sub/deeper/ok.txt"}));
  EXPECT_THAT(t->listing_doubts(), IsEmpty());
}

TEST_F(PlainFtpServer, IpAddressAsHostWorks) {
  Profile p = profile();
  // The address takes the place of the name localhost, which the other tests use.
  p.host = "127.0.0.1";
  TransportScope t(transport(p));
  EXPECT_EQ(t->upload(local("a.txt", "a"), "a.txt"), "/a.txt");
  EXPECT_EQ(on_server("a.txt"), "a");
}

class ImplicitFtpsServer : public ::testing::Test, public FtpServerTest {
 protected:
  ImplicitFtpsServer()
      : FtpServerTest(server_options(ProftpdOptions::Tls::implicit_tls), "ftps_implicit") {}
};

TEST_F(ImplicitFtpsServer, IpAddressIsCheckedAgainstCertificateAddresses) {
  // No SNI for an address, but the certificate's IP entry must still match.
  Profile p = profile();
  p.host = "127.0.0.1";
  TransportScope t(transport(p));
  EXPECT_EQ(t->upload(local("a.txt", "a"), "a.txt"), "/a.txt");
  EXPECT_EQ(on_server("a.txt"), "a");
}

}  // namespace
}  // namespace tavrin
