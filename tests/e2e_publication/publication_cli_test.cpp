// Release publication as the release producer meets it: the built binary's
// approve-release and publish-approved (and the change run of a managed
// profile) against real servers on loopback, ProFTPD and vsftpd over
// explicit FTPS and OpenSSH over SFTP with a pinned host key, with the
// password in the Secret Service of with-keyring.sh. Every case runs against
// all three.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include "core/base/digest.h"
#include "core/publication/publication.h"
#include "core/state/storage.h"
#include "keyring/keyring_support.h"
#include "support/other_ftp_servers.h"
#include "support/process.h"
#include "support/proftpd_server.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Overload resolution on the pointer type picks the options type for each server. ExplicitFtps
// passes a null pointer cast to its own server type, so the parameter serves only as a tag and
// must not be dereferenced.
test::ProftpdOptions explicit_tls(const test::ProftpdServer* /*kind*/) {
  test::ProftpdOptions options;
  options.tls = test::ProftpdOptions::Tls::explicit_tls;
  return options;
}

test::OtherFtpOptions explicit_tls(const test::VsftpdServer* /*kind*/) {
  test::OtherFtpOptions options;
  options.explicit_tls = true;
  return options;
}

// Counts renames onto one file name in a folder while it lives: every
// atomic write of that file is exactly one.
class RenameCounter {
 public:
  // The watch is in place before the constructor returns, so a rename that follows construction is
  // seen even if the thread has not reached poll yet. The folder must already exist, since inotify
  // cannot watch a missing path. The checks are EXPECT because gtest's ASSERT macros return from
  // the function and cannot be used in a constructor.
  RenameCounter(const fs::path& dir, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO), 0);
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: the flag lets the loop end, join waits for it (up to one poll interval),
  // and only then is the descriptor closed, so the thread never polls a number that may already
  // belong to another file.
  ~RenameCounter() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // A copy would close the same descriptor twice, and the thread holds a pointer to this very
  // object.
  RenameCounter(const RenameCounter&) = delete;
  RenameCounter& operator=(const RenameCounter&) = delete;

  // Waits briefly for events still in flight, then returns the count.
  int count() {
    // The pause gives the reader thread time to take up events the kernel has already queued; the
    // 200 ms span several of its 50 ms poll intervals.
    std::this_thread::sleep_for(200ms);
    return count_;
  }

 private:
  void loop() {
    // The kernel writes inotify_event records into these bytes and the loop reads them in place,
    // so the buffer needs that type's alignment.
    alignas(inotify_event) char buffer[8192];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit is what lets the loop notice stop_ when no event arrives. A time-out (0)
      // and an error (-1) both just lead back to that check.
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      // One read may return several events. The result stays signed: on failure n is -1, and the
      // loop below does not run at all.
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t i = 0; i < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + i);
        // The name field exists only when len is above zero, and it is padded with NUL bytes;
        // comparing it as a C string stops at the first of them.
        if (event->len > 0 && name_ == event->name) {
          ++count_;
        }
        // Records vary in size: len counts the name with its padding, so header plus len leads
        // exactly to the next record.
        i += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  std::string name_;
  int fd_ = -1;
  // Both atomics are shared between the test thread and the reader: the test sets stop_ and reads
  // count_, the reader does the reverse.
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

// The two kinds of server a release can go to, behind one face. `base` is
// the server folder of the test site as the client names it.
template <typename FtpServer>
struct ExplicitFtps {
  // Declared before the server, so it is constructed first and destroyed last, and covers the
  // server's whole lifetime.
  test::TrustTestCa trust;
  FtpServer server{explicit_tls(static_cast<const FtpServer*>(nullptr))};
  const std::string base = "/site";
  const std::string method = "ftps-read-sha256";

  void configure(Profile& p) const {
    p.host = "localhost";  // the test certificate names localhost
    p.port = server.port();
    p.security = "ftps_explicit";
  }
  [[nodiscard]] std::string user() const { return server.user(); }
  [[nodiscard]] std::string password() const { return server.password(); }
  [[nodiscard]] fs::path local(const std::string& remote) const {
    // The leading slash has to go: joining a filesystem path with an absolute one discards the
    // left side. With it removed, "/site/shop/a.txt" becomes root/site/shop/a.txt.
    return server.root() / remote.substr(1);
  }
  void put(const std::string& remote, const std::string& content) const {
    server.put_file(remote.substr(1), content);
  }
  [[nodiscard]] bool contacted() const { return !server.commands().empty(); }
  void stop() { server.stop(); }
};
using FtpsServer = ExplicitFtps<test::ProftpdServer>;
// No MLSD, and refusals worded its own way.
using VsftpdFtpsServer = ExplicitFtps<test::VsftpdServer>;

// Offers the same members as ExplicitFtps (base, method, configure, user, password, local, put,
// contacted, stop). The fixture uses them by name through its template parameter, so a member
// added for one server is needed in the other as well.
struct SftpServer {
  test::SshdServer server;
  const std::string base = "/data/site";
  const std::string method = "sftp-read-sha256";

  void configure(Profile& p) const {
    p.host = "127.0.0.1";
    p.port = server.port();
    p.security = "sftp";
    p.host_key_fingerprint = server.fingerprint();
  }
  [[nodiscard]] std::string user() const { return test::SshdServer::user(); }
  [[nodiscard]] std::string password() const { return test::SshdServer::password(); }
  [[nodiscard]] fs::path local(const std::string& remote) const {
    return server.root() / remote.substr(1);
  }
  void put(const std::string& remote, const std::string& content) const {
    server.put_file(remote.substr(1), content);
  }
  [[nodiscard]] bool contacted() const {
    // The SSH server keeps no command list to look at, so contact is read from the connection line
    // in its log.
    return server.log().find("Connection from ") != std::string::npos;
  }
  void stop() { server.stop(); }
};

// Members initialise in declaration order, and later ones use earlier ones: the folders need tmp,
// paths needs home, and base needs srv. Moving one above its source would read an object that does
// not exist yet. Each test gets a new fixture, thus its own server, home and release folder.
template <typename Server>
class PublicationCli : public test::KeyringTest {
 protected:
  Server srv;
  test::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path site = tmp / "site";
  fs::path release = tmp / "release";
  AppPaths paths = AppPaths::from_root(home, home);
  std::string base = srv.base;

  void SetUp() override {
    KeyringTest::SetUp();
    paths.ensure();
    fs::create_directories(site);
    fs::create_directories(release);
    // The root of "all" contains the roots of the other two, which is what lets it collect their
    // releases.
    ProfileStore(paths).save(
        {profile("shop", base + "/shop"), profile("blog", base + "/blog"), profile("all", base)});
    // This profile is never saved; it only supplies the host and port that configure() sets for
    // the current server, so that the routes match the saved profiles.
    const Profile p = profile("x", "/");
    // Each route gives one folder on the server to one owner. "all" owns no route and is listed
    // only as a collector, so it has no approvals of its own to publish.
    policy(
        Json{{"routes",
              {{{"host", p.host}, {"port", p.port}, {"root", base + "/shop"}, {"owner", "shop"}},
               {{"host", p.host}, {"port", p.port}, {"root", base + "/blog"}, {"owner", "blog"}}}},
             {"collectors", {"all"}}});
    // All three profiles log in as the same user: one endpoint, one set of
    // approvals and receipts files.
    const auto r = tavrin({"set-credentials", "--profile", "shop", "--username", srv.user()},
                          srv.password() + "\n");
    // The credentials are stored once, through "shop". The other profiles carry the same
    // credential_id and log in with them too.
    ASSERT_EQ(r.status, 0) << r.err;
  }

  Profile profile(const std::string& id, const std::string& remote_root) const {
    Profile p;
    p.id = id;
    p.name = id;
    p.local_root = site.string();
    p.remote_root = remote_root;
    p.credential_id = "release-site";
    p.timeout_seconds = 10;
    srv.configure(p);
    return p;
  }

  void policy(const Json& json) const {
    write_text(paths.config_dir / "publication-policy.json", json.dump());
  }

  // Runs the built binary with --home ahead of the subcommand, so that profiles, state and logs
  // stay in this test's temporary folder. The input goes to standard input, which is how
  // set-credentials receives the password. A hanging run ends after 120 seconds.
  test::ProcessResult tavrin(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), {test::tavrin_exe(), "--home", home.string()});
    test::ProcessOptions options;
    options.input = input;
    options.cwd = tmp.path();
    options.timeout = 120s;
    return test::run_process(args, options);
  }

  // Writes the files below release/{name} and a manifest of them; returns
  // the manifest's path.
  fs::path manifest(const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& files) const {
    Json entries = Json::array();
    for (const auto& [target, content] : files) {
      const fs::path source = release / name / target;
      fs::create_directories(source.parent_path());
      write_text(source, content);
      // The hash is taken from the string, not from the written file, so the manifest states what
      // the test meant to approve.
      entries.push_back({{"target", target},
                         {"source", source.string()},
                         {"sha256", sha256_hex(content)},
                         {"classification", "public"}});
    }
    const fs::path file = release / (name + ".json");
    write_text(
        file,
        Json{{"schema_version", 1}, {"check_evidence", {{"tests", "passed"}}}, {"files", entries}}
            .dump());
    return file;
  }

  // A failed ASSERT leaves only this helper, not the calling test; the test is marked as failed
  // but runs on.
  void approve(const std::string& profile_id, const fs::path& manifest_file) const {
    const auto r =
        tavrin({"approve-release", "--profile", profile_id, "--manifest", manifest_file.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The name of the endpoint's files in the publication folder starts with this value. It is
  // computed from "shop" with the root "/", yet the tests find the receipts of "blog" and "all"
  // under it as well, because the three share server and user.
  [[nodiscard]] std::string identity() const {
    return PublicationCoordinator::endpoint(profile("shop", "/"), srv.user());
  }
  [[nodiscard]] fs::path publication_dir() const { return paths.state_dir / "publication"; }
  [[nodiscard]] fs::path receipts_file() const {
    return publication_dir() / (identity() + "-receipts.json");
  }
  [[nodiscard]] Json receipts() const { return read_json(receipts_file(), Json::object()); }
  // The content of a file as the client names it on the server.
  [[nodiscard]] std::string on_server(const std::string& remote) const {
    return read_text(srv.local(remote));
  }

  // The transfer log holds one JSON object per line, in the order of the runs. A log that does not
  // exist yet counts as empty, which the dry-run test relies on.
  [[nodiscard]] std::vector<Json> transfer_records() const {
    std::vector<Json> out;
    if (!fs::exists(paths.transfer_log())) {
      return out;
    }
    std::istringstream in(read_text(paths.transfer_log()));
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line);
      // The time differs from run to run and would spoil comparisons.
      j.erase("timestamp");
      out.push_back(j);
    }
    return out;
  }
};

using Servers = ::testing::Types<FtpsServer, VsftpdFtpsServer, SftpServer>;

class ServerNames {
 public:
  // gtest calls this once for each type in the list to name the suite. Whatever is not one of the
  // two FTPS types is called "SFTP", so a fourth server type needs its own branch.
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, FtpsServer>         ? "FTPS"
           : std::is_same_v<T, VsftpdFtpsServer> ? "VsftpdFTPS"
                                                 : "SFTP";
  }
};
TYPED_TEST_SUITE(PublicationCli, Servers, ServerNames);

// Builds the exact standard output expected of a run, using the program's own result type and
// serialisation, so that tests can compare whole strings. Fields not passed here keep their
// defaults, which means an unexpected value in one of them fails the comparison too.
std::string result_json(const std::string& profile_id, int scanned, int uploaded, int failed,
                        bool dry_run, const std::vector<std::string>& messages) {
  RunResult r;
  r.profile_id = profile_id;
  r.scanned = scanned;
  r.uploaded = uploaded;
  r.failed = failed;
  r.dry_run = dry_run;
  r.messages = messages;
  return dump_indented(r.to_ordered_json()) + "\n";
}

TYPED_TEST(PublicationCli, ApprovePublishRepeatAndReconcileAfterAChangeBehindOurBack) {
  // The fixture's base class depends on the template parameter, so its members are found only
  // through this-> in typed tests.
  const std::string index = this->base + "/shop/index.html";
  const auto approved =
      this->tavrin({"approve-release", "--profile", "shop", "--manifest",
                    this->manifest("r1", {{"index.html", "<h1>Hallo</h1>"},
                                          {"css/site.css", "body { color: red }"}})
                        .string()});
  ASSERT_EQ(approved.status, 0) << approved.err;
  EXPECT_EQ(approved.out,
            "{\n  \"approved\": 2,\n  \"uploaded\": 0,\n  \"profile_id\": \"shop\"\n}\n");
  EXPECT_FALSE(this->srv.contacted()) << "an approval never contacts the server";

  const auto first = this->tavrin({"publish-approved", "--profile", "shop"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, result_json("shop", 2, 2, 0, false, {}));
  EXPECT_EQ(this->on_server(index), "<h1>Hallo</h1>");
  EXPECT_EQ(this->on_server(this->base + "/shop/css/site.css"), "body { color: red }");
  EXPECT_THAT(test::list_tree(this->srv.local(this->base)),
              ElementsAre("shop/", "shop/css/", "shop/css/site.css", "shop/index.html"))
      << "no temporary copy may stay behind";
  const Json r = this->receipts();
  ASSERT_EQ(r.size(), 2U);
  EXPECT_EQ(r[index]["sha256"], sha256_hex("<h1>Hallo</h1>"));
  EXPECT_EQ(r[index]["method"], this->srv.method);
  // Kept as text so that the repeated run can be held to leaving the receipts unchanged byte for
  // byte, not merely equal in meaning.
  const std::string receipts_text = read_text(this->receipts_file());

  const auto again = this->tavrin({"publish-approved", "--profile", "shop"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, result_json("shop", 2, 0, 0, false, {}));
  EXPECT_EQ(read_text(this->receipts_file()), receipts_text);

  // Somebody changes a published file on the server.
  this->srv.put(index, "<h1>defaced</h1>");
  // A dry run trusts the receipts; reconcile reads the server and learns.
  EXPECT_EQ(this->tavrin({"publish-approved", "--profile", "shop", "--dry-run"}).out,
            result_json("shop", 2, 0, 0, true, {}));
  const auto reconcile = this->tavrin({"publish-approved", "--profile", "shop", "--reconcile"});
  EXPECT_EQ(reconcile.status, 0) << reconcile.err;
  // Reconcile only corrects the records: it drops the receipt of the differing file and names the
  // file, but uploads nothing, so the changed page is still online afterwards.
  EXPECT_EQ(reconcile.out, result_json("shop", 2, 0, 0, false, {"Different or absent: " + index}));
  EXPECT_EQ(this->on_server(index), "<h1>defaced</h1>");
  EXPECT_FALSE(this->receipts().contains(index));
  // With the receipt gone, the same dry run that planned nothing before now plans this one file,
  // and the next real run repairs it.
  EXPECT_EQ(this->tavrin({"publish-approved", "--profile", "shop", "--dry-run"}).out,
            result_json("shop", 2, 1, 0, true, {index}));

  const auto repair = this->tavrin({"publish-approved", "--profile", "shop"});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(repair.out, result_json("shop", 2, 1, 0, false, {}));
  EXPECT_EQ(this->on_server(index), "<h1>Hallo</h1>");
  EXPECT_TRUE(this->receipts().contains(index));

  std::vector<std::string> actions;
  for (const auto& record : this->transfer_records()) {
    actions.push_back(record["action"].template get<std::string>() + " " +
                      std::to_string(record["uploaded"].template get<int>()));
  }
  // Six publishing runs leave four records: first (2), repeat (0), reconcile (0) and repair (1).
  // The two dry runs and the approval leave none.
  EXPECT_THAT(actions, ElementsAre("publication 2", "publication 0", "publication-reconcile 0",
                                   "publication 1"));
}

TYPED_TEST(PublicationCli, DryRunNeedsNoServer) {
  this->approve("shop", this->manifest("r1", {{"a.txt", "A"}, {"b/b.txt", "B"}}));
  // With the server down, any attempt to connect would fail the run, so status 0 shows that the
  // plan comes from approvals and receipts alone.
  this->srv.stop();
  const auto r = this->tavrin({"publish-approved", "--profile", "shop", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, result_json("shop", 2, 2, 0, true,
                               {this->base + "/shop/a.txt", this->base + "/shop/b/b.txt"}));
  EXPECT_FALSE(fs::exists(this->receipts_file()));
  EXPECT_THAT(this->transfer_records(), IsEmpty());
}

TYPED_TEST(PublicationCli, CollectorPublishesTheApprovalsOfEveryOwner) {
  this->approve("shop", this->manifest("shop", {{"s.txt", "S"}, {"sub/t.txt", "T"}}));
  this->approve("blog", this->manifest("blog", {{"b.txt", "B"}}));

  const auto own = this->tavrin({"publish-approved", "--profile", "all"});
  // Without --all-approved a collector is treated like any other profile and looks for approvals
  // in its own name, of which there are none.
  EXPECT_EQ(own.status, 2);
  EXPECT_EQ(own.err, "Fehler: No checked release approved for this scope; no upload performed\n");
  const auto not_collector =
      this->tavrin({"publish-approved", "--profile", "shop", "--all-approved"});
  EXPECT_EQ(not_collector.status, 2);
  EXPECT_EQ(not_collector.err, "Fehler: This profile is not an authorized release collector\n");
  // Checked before the successful run below, because a server's log or command list keeps the
  // contact once it has happened.
  EXPECT_FALSE(this->srv.contacted());

  const auto all = this->tavrin({"publish-approved", "--profile", "all", "--all-approved"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, result_json("all", 3, 3, 0, false, {}));
  EXPECT_EQ(this->on_server(this->base + "/blog/b.txt"), "B");
  EXPECT_EQ(this->on_server(this->base + "/shop/sub/t.txt"), "T");
  EXPECT_EQ(this->receipts().size(), 3U);
  // The owners find their files already published.
  EXPECT_EQ(this->tavrin({"publish-approved", "--profile", "blog"}).out,
            result_json("blog", 1, 0, 0, false, {}));
}

TYPED_TEST(PublicationCli, ProfilesSharingAnEndpointKeepEachOthersReceipts) {
  const std::string blog_file = this->base + "/blog/b.txt";
  this->approve("shop", this->manifest("shop1", {{"s.txt", "S"}}));
  this->approve("blog", this->manifest("blog", {{"b.txt", "B"}}));
  ASSERT_EQ(this->tavrin({"publish-approved", "--profile", "shop"}).status, 0);
  ASSERT_EQ(this->tavrin({"publish-approved", "--profile", "blog"}).status, 0);
  // The whole receipt is kept, so the later comparison covers each of its fields and not just the
  // hash.
  const Json blog_receipt = this->receipts()[blog_file];
  // A new shop release replaces the shop's approvals and merges new receipts.
  this->approve("shop", this->manifest("shop2", {{"s.txt", "S2"}, {"t.txt", "T"}}));
  const auto r = this->tavrin({"publish-approved", "--profile", "shop"});
  // Both files go up: s.txt because its approved content changed from "S" to "S2", t.txt because
  // it is new.
  EXPECT_EQ(r.out, result_json("shop", 2, 2, 0, false, {}));
  const Json after = this->receipts();
  EXPECT_EQ(after[blog_file], blog_receipt);
  EXPECT_EQ(after[this->base + "/shop/s.txt"]["sha256"], sha256_hex("S2"));
  EXPECT_TRUE(after.contains(this->base + "/shop/t.txt"));
}

TYPED_TEST(PublicationCli, TwoHundredFiftyReceiptsAreMergedInThreeWrites) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 250; ++i) {
    const std::string name = "p/" + std::to_string(1000 + i) + ".txt";
    files.emplace_back(name, "file " + name);
    // Already on the server: the run only reads back and records receipts.
    this->srv.put(this->base + "/shop/" + name, "file " + name);
  }
  this->approve("shop", this->manifest("many", files));
  // Created after the approval, which has written into this folder, so the folder exists to be
  // watched. Only renames onto the receipts file count; other files written there are ignored.
  RenameCounter writes(this->publication_dir(), this->identity() + "-receipts.json");
  const auto r = this->tavrin({"publish-approved", "--profile", "shop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, result_json("shop", 250, 0, 0, false, {}));
  // 250 changes give a write at 100 and at 200, and the last 50 are saved when the run ends.
  EXPECT_EQ(writes.count(), 3) << "after the 100th and 200th change and once at the end";
  EXPECT_EQ(this->receipts().size(), 250U);
}

TYPED_TEST(PublicationCli, DamagedBlobFailsTheRunBeforeAnyConnection) {
  this->approve("shop", this->manifest("r1", {{"a.txt", "A"}, {"b.txt", "B"}}));
  // A blob is stored under the hash of its content, so the file for b.txt can be found from "B"
  // alone.
  const fs::path blob = this->publication_dir() / "blobs" / sha256_hex("B");
  // Overwriting needs write permission for the owner, whatever mode the blob was stored with.
  fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
  write_text(blob, "not B");
  const auto r = this->tavrin({"publish-approved", "--profile", "shop"});
  EXPECT_EQ(r.status, 2);
  // No result is printed at all: damaged content stops the run as an error, unlike a path that
  // fails during publication, which is reported inside the result. The intact a.txt is not sent
  // either.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Fehler: Approved content missing or corrupted: " + this->base + "/shop/b.txt\n");
  EXPECT_FALSE(this->srv.contacted());
  EXPECT_FALSE(fs::exists(this->receipts_file()));
}

TYPED_TEST(PublicationCli, AFailedPathIsReportedInTheResultWithStatusTwo) {
  // One connection: the paths go one after another, and c.txt is never
  // begun. (With several, the first failure lets what is in flight end.)
  Profile shop = this->profile("shop", this->base + "/shop");
  shop.parallel_connections = 1;
  ProfileStore(this->paths).save({shop});
  this->approve("shop", this->manifest("r1", {{"a.txt", "A"}, {"b.txt", "B"}, {"c.txt", "C"}}));
  // A folder where the file should be: it can neither be read nor replaced.
  this->srv.put(this->base + "/shop/b.txt/inside", "");
  const auto r = this->tavrin({"publish-approved", "--profile", "shop"});
  EXPECT_EQ(r.status, 2) << r.err;
  const Json out = Json::parse(r.out);
  // One uploaded and one failed leave one of the three uncounted: c.txt, which was not begun and
  // so is neither a success nor a failure.
  EXPECT_EQ(out["uploaded"], 1);
  EXPECT_EQ(out["failed"], 1);
  ASSERT_EQ(out["messages"].size(), 1U);
  EXPECT_THAT(out["messages"][0].template get<std::string>(),
              ::testing::StartsWith(this->base + "/shop/b.txt: "));
  EXPECT_TRUE(this->receipts().contains(this->base + "/shop/a.txt"));
  EXPECT_FALSE(this->receipts().contains(this->base + "/shop/c.txt"));
  EXPECT_FALSE(fs::exists(this->srv.local(this->base + "/shop/c.txt")));
  EXPECT_EQ(this->transfer_records().back()["failed"], 1);
}

// Four connections over many files: each is read back, replaced where it
// differs and read back again, and gets its receipt. Then a path that fails
// in the middle stops the run: whatever got a receipt is on the server as
// approved, and the files far behind the failure are never begun.
TYPED_TEST(PublicationCli, FourConnectionsPublishManyFilesAndStopAtAFailure) {
  Profile shop = this->profile("shop", this->base + "/shop");
  shop.parallel_connections = 4;
  ProfileStore(this->paths).save({shop});
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "p/" + std::to_string(100 + i) + ".txt";
    files.emplace_back(name, "file " + name);
    // The remainder splits the 60 files into three groups of 20: already as approved, outdated,
    // and absent. Only the last two need an upload, hence the 40 in the result below, while all 60
    // get a receipt.
    if (i % 3 == 0) {
      this->srv.put(this->base + "/shop/" + name, "file " + name);
    } else if (i % 3 == 1) {
      this->srv.put(this->base + "/shop/" + name, "outdated");
    }
  }
  this->approve("shop", this->manifest("many", files));
  const auto r = this->tavrin({"publish-approved", "--profile", "shop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, result_json("shop", 60, 40, 0, false, {}));
  const Json receipts = this->receipts();
  ASSERT_EQ(receipts.size(), 60U);
  for (const auto& [name, content] : files) {
    const std::string path = this->base + "/shop/" + name;
    EXPECT_EQ(this->on_server(path), content) << path;
    EXPECT_EQ(receipts[path]["sha256"], sha256_hex(content)) << path;
    EXPECT_EQ(receipts[path]["method"], this->srv.method) << path;
  }
  EXPECT_THAT(test::list_tree(this->srv.local(this->base + "/shop/p")), ::testing::SizeIs(60))
      << "no temporary copy may stay behind";
  // The number of connections really used depends on timing, so two to four are accepted; one
  // would mean that nothing ran in parallel.
  EXPECT_THAT(
      read_text(this->home / "logs" / "tavrin.log"),
      ::testing::ContainsRegex("Veröffentlichung: 60 Dateien über [2-4] von 4 Verbindungen"));

  // Every file outdated again, receipts forgotten, and p/130.txt a folder.
  for (const auto& [name, content] : files) {
    this->srv.put(this->base + "/shop/" + name, "outdated");
  }
  // Without receipts the run has to examine each file on the server again.
  fs::remove(this->receipts_file());
  const std::string broken = this->base + "/shop/p/130.txt";
  // The earlier run left a regular file here, and a folder of the same name can only be made once
  // it is gone.
  fs::remove(this->srv.local(broken));
  this->srv.put(broken + "/inside", "");
  const auto failed = this->tavrin({"publish-approved", "--profile", "shop"});
  EXPECT_EQ(failed.status, 2) << failed.err;
  const Json out = Json::parse(failed.out);
  EXPECT_EQ(out["failed"], 1);
  ASSERT_EQ(out["messages"].size(), 1U);
  EXPECT_THAT(out["messages"][0].template get<std::string>(), ::testing::StartsWith(broken + ": "));
  const Json after = this->receipts();
  // No file matched its approved content beforehand, so a receipt can only come from an upload and
  // the two counts must agree.
  EXPECT_EQ(after.size(), out["uploaded"].template get<std::size_t>());
  EXPECT_FALSE(after.contains(broken));
  // p/130.txt is the 31st file: the 30 before it were begun and end. How
  // many after it the other three connections finish while it fails is up
  // to the scheduler, but once it has failed none is begun, so the run
  // cannot get through all of them.
  int published_after = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [name, content] = files[i];
    const std::string path = this->base + "/shop/" + name;
    if (path == broken) {
      continue;
    }
    const bool on_server = this->on_server(path) == content;
    // Checks both directions: no receipt without the approved content on the server, and no
    // approved content there without its receipt.
    EXPECT_EQ(after.contains(path), on_server) << path;
    if (i < 30) {
      EXPECT_TRUE(on_server) << path;
    } else {
      published_after += on_server ? 1 : 0;
    }
  }
  // Of 60 files, 30 come before the broken one and 29 after it. Fewer than 29 published means that
  // at least one was left out because of the failure.
  EXPECT_LT(published_after, 29);
  EXPECT_EQ(this->transfer_records().back()["failed"], 1);
}

TYPED_TEST(PublicationCli, TheReadBackFindsOneChangedByteAmongManyFiles) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "d" + std::to_string(i % 5) + "/" + std::to_string(i) + ".txt";
    files.emplace_back(name, std::string(static_cast<std::size_t>(50 + i * 311), 'a' + i % 26));
  }
  this->approve("shop", this->manifest("many", files));
  ASSERT_EQ(this->tavrin({"publish-approved", "--profile", "shop"}).out,
            result_json("shop", 40, 40, 0, false, {}));
  // The same size, one byte else.
  const std::string changed = this->base + "/shop/" + files[23].first;
  std::string content = files[23].second;
  content[content.size() / 2] ^= 1;
  this->srv.put(changed, content);
  const auto reconcile = this->tavrin({"publish-approved", "--profile", "shop", "--reconcile"});
  EXPECT_EQ(reconcile.status, 0) << reconcile.err;
  EXPECT_EQ(reconcile.out,
            result_json("shop", 40, 0, 0, false, {"Different or absent: " + changed}));
  const auto repair = this->tavrin({"publish-approved", "--profile", "shop"});
  EXPECT_EQ(repair.out, result_json("shop", 40, 1, 0, false, {}));
  EXPECT_EQ(this->on_server(changed), files[23].second);
}

TYPED_TEST(PublicationCli, ChangeRunOfAManagedProfilePublishesAndExplicitUploadsAreRefused) {
  // This lies in the profile's local folder, where an ordinary change run would pick it up. A
  // managed profile must ignore it, both here and after the approval below.
  write_text(this->site / "local-only.txt", "never approved");
  const auto none = this->tavrin({"upload", "--profile", "shop"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "Fehler: No checked release approved for this scope; no upload performed\n");

  const std::string a = this->base + "/shop/a.txt";
  this->approve("shop", this->manifest("r1", {{"a.txt", "A"}}));
  EXPECT_EQ(this->tavrin({"upload", "--profile", "shop", "--dry-run"}).out,
            result_json("shop", 1, 1, 0, true, {a}));
  const auto run = this->tavrin({"upload", "--profile", "shop"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, result_json("shop", 1, 1, 0, false, {}));
  EXPECT_EQ(this->on_server(a), "A");
  EXPECT_FALSE(fs::exists(this->srv.local(this->base + "/shop/local-only.txt")));
  EXPECT_FALSE(fs::exists(this->paths.state_dir / "shop.json"))
      << "no baseline for a managed profile";

  // The path does not exist, yet the answer is about the managed scope: the refusal comes before
  // the path is looked at, and a dry run is no exception.
  const auto explicit_upload =
      this->tavrin({"upload", "--profile", "shop", "--path", "does-not-exist", "--dry-run"});
  EXPECT_EQ(explicit_upload.status, 2);
  EXPECT_EQ(explicit_upload.err,
            "Fehler: Managed publication scope: use approve-release and publish-approved; "
            "explicit paths cannot bypass approval\n");
}

TYPED_TEST(PublicationCli, BadManifestsChangeNothing) {
  this->approve("shop", this->manifest("r1", {{"a.txt", "A"}}));
  const fs::path approvals_file = this->publication_dir() / (this->identity() + "-approvals.json");
  const std::string approvals = read_text(approvals_file);
  const fs::path& release = this->release;
  // Cut off after 21 characters, so the parser meets the end of the input at column 22, the
  // position the expected message names.
  write_text(release / "broken.json", "{\"schema_version\": 1,");
  write_text(release / "number-target.json",
             R"({"schema_version": 1, "check_evidence": "ok", "files": [{"target": 5, )"
             R"("source": "x", "sha256": "y"}]})");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A missing manifest gets the same message as one without evidence. Entries are counted from 1
  // in messages. The last case pairs an unknown profile with a broken manifest to show that the
  // profile is looked up first.
  const std::vector<Case> cases = {
      {{"--profile", "shop", "--manifest", (release / "missing.json").string()},
       "Fehler: Checked release manifest and check_evidence required\n"},
      {{"--profile", "shop", "--manifest", (release / "broken.json").string()},
       "Fehler: Ungültiges JSON in " + (release / "broken.json").string() +
           " (Zeile 1, Spalte 22)\n"},
      {{"--profile", "shop", "--manifest", (release / "number-target.json").string()},
       "Fehler: Release manifest entry 1: 'target' must be text, found a number\n"},
      {{"--profile", "nobody", "--manifest", (release / "broken.json").string()},
       "Fehler: Upload-Profil nicht gefunden: nobody\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"approve-release"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = this->tavrin(args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The earlier approval must survive all four refusals byte for byte; a rejected manifest may not
  // replace or thin out what was approved before.
  EXPECT_EQ(read_text(approvals_file), approvals);
  EXPECT_FALSE(this->srv.contacted());
}

// A publication killed while its copies grow leaves them in the web root;
// the next run of the profile, of whatever kind, removes them.
using SftpPublication = PublicationCli<SftpServer>;
TEST_F(SftpPublication, AKilledPublicationLeavesNoCopyBehindForTheNextRunOfAnyKind) {
  ASSERT_EQ(tavrin({"baseline", "--profile", "shop"}).status, 0);  // verify needs one
  const fs::path shop = srv.local(base + "/shop");
  const auto copies = [&] {
    std::vector<std::string> out;
    for (const auto& name : test::list_tree(shop)) {
      if (name.find(".tavrin-") != std::string::npos) {
        out.push_back(name);
      }
    }
    return out;
  };
  const std::vector<std::vector<std::string>> next_runs = {
      {"verify", "--profile", "shop"},
      {"upload", "--profile", "shop"},
      {"publish-approved", "--profile", "shop"}};
  char letter = 'a';
  for (const auto& next : next_runs) {
    SCOPED_TRACE(next[0]);
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 4; ++i) {
      files.emplace_back("gross" + std::to_string(i) + ".bin", std::string(8'000'000, letter));
    }
    approve("shop", manifest(std::string("r-") + letter, files));
    ++letter;
    test::ProcessOptions options;
    options.cwd = tmp.path();
    test::Child run(
        {test::tavrin_exe(), "--home", home.string(), "publish-approved", "--profile", "shop"},
        options);
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (copies().empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no copy was ever made";
      std::this_thread::sleep_for(1ms);
    }
    run.signal(SIGKILL);
    (void)run.wait(10s);
    ASSERT_THAT(copies(), Not(IsEmpty()));
    const auto r = tavrin(next);
    EXPECT_NE(r.status, 2) << r.out << r.err;
    EXPECT_THAT(copies(), IsEmpty());
  }
}

}  // namespace
}  // namespace tavrin
