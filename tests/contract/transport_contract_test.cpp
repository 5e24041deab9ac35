// The transport contract (core/transport/transport.h) held against every
// transport the engine may get: FTPTransport on ProFTPD (plain FTP,
// explicit and implicit FTPS), vsftpd and Pure-FTPd (plain FTP and explicit
// FTPS), SFTPTransport on OpenSSH, and the FakeTransport the engine's unit tests stand on. Each
// case is one promise of the contract, checked through the contract alone and the server's own view
// of its files; what only one protocol does stays in that protocol's suite.
//
// One server per parameter serves all cases of a test run, each case in a
// folder of its own.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "core/base/cancel.h"
#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/local/source_file.h"
#include "core/transport/ftp/ftp_transport.h"
#include "core/transport/sftp/sftp_transport.h"
#include "core/transport/transport.h"
#include "support/fake_transport.h"
#include "support/ftp_test_server.h"
#include "support/other_ftp_servers.h"
#include "support/proftpd_server.h"
#include "support/random_content.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ProftpdOptions;
using test::random_bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Also the unit of the test files: sizes such as 2 * MiB + 5 leave a short last piece, so that a
// transfer cutting its data into even blocks cannot lose the tail unnoticed.
constexpr std::size_t MiB = 1024 * 1024;

// The expected form of a name, worked out here rather than by the transport, so that mapped() is
// an independent check. "a\b/c.txt" becomes "a/b/c.txt" and "/top.txt" becomes "top.txt". With no
// other character than slashes, find_first_not_of gives npos and the erase leaves an empty string.
std::string without_backslashes(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  name.erase(0, name.find_first_not_of('/'));
  return name;
}

// Judges the last path component alone, by whether the core finds a token in it; a folder with
// such a name does not count. FakeSite::put sorts its files by this answer too.
bool is_temporary(const std::string& name) {
  return !token_of_temporary(split_remote_path(name).filename).empty();
}

// --- The servers ---------------------------------------------------------------

// A server as the cases see it: transports for a profile of the case's
// folder, and the server's own view of the files below that folder.
class Site {
 public:
  // The fixture owns every site through a pointer to this base, so destroying one must reach the
  // derived class and with it the server it holds.
  virtual ~Site() = default;

  // Gives the next case a folder of its own, which does not exist yet.
  virtual void begin_case(const std::string& folder) = 0;
  // A profile whose remote root is the case's folder, or `below` it.
  [[nodiscard]] virtual Profile profile(const std::string& below = {}) const = 0;
  // Default arguments belong to the static type: the overrides repeat none, so leaving out
  // `cancel` works through a Site reference, not through a derived class. That is why the derived
  // classes write profile({}) in full.
  [[nodiscard]] virtual std::unique_ptr<Transport> transport(
      const Profile& profile, const CancelToken* cancel = nullptr) const = 0;
  // One whose login the server refuses.
  [[nodiscard]] virtual std::unique_ptr<Transport> refused_transport() const = 0;
  // The path the transport hands back for a name of the case's folder.
  [[nodiscard]] virtual std::string mapped(const std::string& name) const = 0;

  // Works past the transport under test, so a case can set up its files without relying on the
  // uploads it is about to judge. Names are relative to the case's folder and use "/".
  virtual void put(const std::string& name, const std::string& content) const = 0;
  virtual void make_folder(const std::string& name) const = 0;
  [[nodiscard]] virtual bool has_folder(const std::string& name) const = 0;
  // None means that no plain file of that name is there; an empty file gives an empty string. The
  // cases rely on that difference when they check that a final name was neither lost nor emptied.
  [[nodiscard]] virtual std::optional<std::string> content(const std::string& name) const = 0;
  // Whether there was such a file to remove.
  virtual bool remove(const std::string& name) const = 0;
  // Every file below the case's folder, temporary copies too, sorted.
  [[nodiscard]] virtual std::vector<std::string> files() const = 0;
  // Make a fifo (neither file nor folder) or a link to `target`; false
  // where the server cannot have one.
  virtual bool make_fifo(const std::string& name) const = 0;
  // `target` is stored in the link as given, so a relative one counts from the folder of the link.
  virtual bool make_link(const std::string& name, const std::string& target) const = 0;
  // The permission bits of the server's file (mode & 07777); none when
  // there is no such file.
  [[nodiscard]] virtual std::optional<std::uint32_t> mode(const std::string& name) const = 0;
  // Sets the bits past the transport, so that a case can give a file other bits than an upload
  // would, even where the server refuses to change modes.
  virtual void set_mode(const std::string& name, std::uint32_t mode) const = 0;
  // How big a file must be so that an upload is still on its way a good
  // while after its first progress report.
  [[nodiscard]] virtual std::uintmax_t slow_file_size() const { return 4096 * MiB; }
};

// A real server whose files lie in a folder of this machine.
class DiskSite : public Site {
 public:
  // Must run before any other method, because case_dir() and remote_root() are built from the
  // folder set here. The folder must not be empty: the path would then be that of the server's
  // whole root, and the next step clears it.
  void begin_case(const std::string& folder) override {
    folder_ = folder;
    // Comes after the assignment, since case_dir() reads folder_. The folder is removed and not
    // made again; one that is not there is no error. Cases such as the upload creating missing
    // folders depend on starting without it.
    fs::remove_all(case_dir());
  }
  // In a case folder X, "a\b/c.txt" is expected as "/X/a/b/c.txt" on the FTP servers and as
  // "/data/X/a/b/c.txt" over SFTP.
  [[nodiscard]] std::string mapped(const std::string& name) const override {
    return remote_root() + "/" + without_backslashes(name);
  }
  void make_folder(const std::string& name) const override {
    fs::create_directories(case_dir() / name);
    // The whole case folder is handed over, not just the new one: create_directories may have made
    // the case folder and parents in between, and these belong to the test process until then.
    // Without this the server's user might be unable to remove or fill them.
    hand_over(case_dir());
  }
  [[nodiscard]] bool has_folder(const std::string& name) const override {
    return fs::is_directory(case_dir() / name);
  }
  // The check for a regular file comes first because reading a fifo would wait for a writer, and a
  // folder has no text. Both give none, as does a missing name.
  [[nodiscard]] std::optional<std::string> content(const std::string& name) const override {
    if (!fs::is_regular_file(case_dir() / name)) {
      return std::nullopt;
    }
    return test::read_text(case_dir() / name);
  }
  // False when nothing was there, which is no error. The case that takes a temporary copy away
  // calls this at each progress report until it gets true.
  bool remove(const std::string& name) const override { return fs::remove(case_dir() / name); }
  [[nodiscard]] std::vector<std::string> files() const override {
    std::vector<std::string> out;
    for (auto& entry : test::list_tree(case_dir())) {
      // Entries ending in "/" are folders and are dropped. Nothing is sorted here: the order the
      // cases compare against is that of list_tree.
      if (!entry.ends_with("/")) {
        out.push_back(std::move(entry));
      }
    }
    return out;
  }
  bool make_fifo(const std::string& name) const override {
    fs::create_directories((case_dir() / name).parent_path());
    // The bits are subject to the umask of the test process; no case looks at them, the fifo just
    // has to be there when the server lists the folder.
    EXPECT_EQ(::mkfifo((case_dir() / name).c_str(), 0644), 0);
    hand_over(case_dir());
    return true;
  }

  // Makes no parent folder, so the case must have put a file there first. The target is not looked
  // at and need not exist.
  bool make_link(const std::string& name, const std::string& target) const override {
    fs::create_symlink(target, case_dir() / name);
    return true;
  }
  // lstat does not follow links, so a link gives none even when it points to a plain file. The
  // mask cuts off the file type: 0100644 & 07777 is 0644.
  [[nodiscard]] std::optional<std::uint32_t> mode(const std::string& name) const override {
    struct stat info {};
    if (::lstat((case_dir() / name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(info.st_mode) & 07777U;
  }
  // Changes the file on disk directly, so it works for the servers that refuse SITE CHMOD as well.
  void set_mode(const std::string& name, std::uint32_t mode) const override {
    EXPECT_EQ(::chmod((case_dir() / name).c_str(), mode), 0) << name;
  }

 protected:
  // The case's folder on this machine and as the server's user names it.
  [[nodiscard]] virtual fs::path case_dir() const = 0;
  // Starts with "/" and ends without one; profile() and mapped() append "/" and a name to it.
  [[nodiscard]] virtual std::string remote_root() const = 0;
  // Called after this process has made something in the case's folder, so that the server's user
  // owns it and may change it through the transport.
  virtual void hand_over(const fs::path& path) const = 0;

  // Set by begin_case and part of every path built here, on disk and as the server names it.
  std::string folder_;
};

class FtpSite final : public DiskSite {
 public:
  // Takes over the server, which then lives as long as the site. The three FTP servers share this
  // one class: they differ in the object passed here and in the security setting that goes into
  // the profile.
  FtpSite(std::unique_ptr<test::FtpTestServer> server, std::string security)
      : server_(std::move(server)), security_(std::move(security)) {}

  [[nodiscard]] Profile profile(const std::string& below) const override {
    Profile p;
    p.id = "contract";
    p.name = "Contract";
    p.local_root = "/nonexistent";
    // The test certificate names localhost, so TLS needs that name.
    p.host = "localhost";
    // Read from the running server and not fixed, so that several servers can stand side by side
    // in one test run.
    p.port = server_->port();
    p.security = security_;
    p.timeout_seconds = 10;
    // Without `below` the root is the case's folder, "/X"; with "none/deeper" it is
    // "/X/none/deeper". The leading "/" is added here, so callers pass a relative path.
    p.remote_root = remote_root() + (below.empty() ? "" : "/" + below);
    return p;
  }
  [[nodiscard]] std::unique_ptr<Transport> transport(const Profile& p,
                                                     const CancelToken* cancel) const override {
    return std::make_unique<FTPTransport>(p, Credential{server_->user(), server_->password()},
                                          cancel);
  }
  [[nodiscard]] std::unique_ptr<Transport> refused_transport() const override {
    // The user is right and the password wrong, so the server is reached and the failure comes
    // from the login, not from a missing server.
    return std::make_unique<FTPTransport>(profile({}), Credential{server_->user(), "wrong"});
  }
  // The path counts from the server's root, so the case's folder has to be put in front.
  void put(const std::string& name, const std::string& content) const override {
    server_->put_file(folder_ + "/" + name, content);
  }

 private:
  // This and remote_root() are two names for one folder: what lies at root()/X on disk is "/X" to
  // the FTP user. Changing one without the other would let the cases look at files the transport
  // never touched.
  [[nodiscard]] fs::path case_dir() const override { return server_->root() / folder_; }
  [[nodiscard]] std::string remote_root() const override { return "/" + folder_; }
  void hand_over(const fs::path& path) const override { server_->give_to_server(path); }

  std::unique_ptr<test::FtpTestServer> server_;
  std::string security_;
};

class SftpSite final : public DiskSite {
 public:
  [[nodiscard]] Profile profile(const std::string& below) const override {
    Profile p;
    p.id = "contract";
    p.name = "Contract";
    p.local_root = "/nonexistent";
    p.host = "127.0.0.1";
    p.port = server_.port();
    p.security = "sftp";
    p.timeout_seconds = 10;
    // The profile carries the fingerprint of this very server's key. The host can therefore be a
    // plain address here, while the FTPS profiles need the name in the certificate.
    p.host_key_fingerprint = server_.fingerprint();
    p.remote_root = remote_root() + (below.empty() ? "" : "/" + below);
    return p;
  }
  [[nodiscard]] std::unique_ptr<Transport> transport(const Profile& p,
                                                     const CancelToken* cancel) const override {
    return std::make_unique<SFTPTransport>(
        p, Credential{test::SshdServer::user(), test::SshdServer::password()}, cancel);
  }
  [[nodiscard]] std::unique_ptr<Transport> refused_transport() const override {
    return std::make_unique<SFTPTransport>(profile({}),
                                           Credential{test::SshdServer::user(), "wrong"});
  }
  // put_file counts from a folder above the data folder, hence the "data/" in front. It must lead
  // to the same place as case_dir() and remote_root().
  void put(const std::string& name, const std::string& content) const override {
    server_.put_file("data/" + folder_ + "/" + name, content);
  }

 private:
  // The user may write below /data only.
  [[nodiscard]] fs::path case_dir() const override { return server_.data_dir() / folder_; }
  [[nodiscard]] std::string remote_root() const override { return "/data/" + folder_; }
  // Takes the owner from the data folder itself, so that user and group ids need not be known
  // here. When stat fails, the assertion returns from this method and nothing is given to an owner
  // that was never read.
  void hand_over(const fs::path& path) const override {
    struct stat owner {};
    ASSERT_EQ(::stat(server_.data_dir().c_str(), &owner), 0);
    test::chown_tree(path, owner.st_uid, owner.st_gid);
  }

  // Held by value, so the server lives exactly as long as the site.
  test::SshdServer server_;
};

// The fake's "server" is its memory, fresh for every case; it maps every
// profile onto its root, so that its paths are "/" + name.
class FakeSite final : public Site {
 public:
  explicit FakeSite(std::size_t group_limit) : group_limit_(group_limit) {}

  // A new server object empties the memory, so the folder name is not needed. The group limit
  // lives in that object and has to be set again each time.
  void begin_case(const std::string&) override {
    server_ = std::make_shared<test::FakeServer>();
    server_->group_limit = group_limit_;
  }
  [[nodiscard]] Profile profile(const std::string& below) const override {
    Profile p;
    p.id = "contract";
    // An empty `below` gives "/", and "none/deeper" gives "/none/deeper".
    p.remote_root = "/" + below;
    return p;
  }
  [[nodiscard]] std::unique_ptr<Transport> transport(const Profile& p,
                                                     const CancelToken* cancel) const override {
    // fake_factory gives back a factory for transports on this server; it is called at once. All
    // transports of a case get the same server and so see each other's files.
    return test::fake_factory(server_)(p, Credential{"tester", "secret"}, cancel);
  }
  [[nodiscard]] std::unique_ptr<Transport> refused_transport() const override {
    // A server of its own, so that the failing "open" does not touch the one holding the case's
    // files. The hook answers with a message for "open" and with an empty string for all other
    // calls.
    auto refusing = std::make_shared<test::FakeServer>();
    refusing->fail = [](const std::string& call) {
      return call == "open" ? std::string("530 Login incorrect.") : std::string();
    };
    return test::fake_factory(refusing)(profile({}), Credential{"tester", "wrong"}, nullptr);
  }
  [[nodiscard]] std::string mapped(const std::string& name) const override {
    return "/" + without_backslashes(name);
  }
  void put(const std::string& name, const std::string& content) const override {
    std::lock_guard guard(server_->mutex);
    // The fake keeps temporary copies apart from files and by name alone: the content given for
    // one is dropped, and content() gives none for it. files() brings both together again.
    if (is_temporary(name)) {
      server_->temporaries.insert(name);
    } else {
      server_->files[name] = content;
    }
  }
  void make_folder(const std::string& name) const override {
    std::lock_guard guard(server_->mutex);
    // Notes each parent as well as the folder itself. For "gone/inner" the first search starts at
    // 1 and finds the slash at 4, which adds "gone"; the second finds none, so substr(0, npos)
    // adds "gone/inner" and the loop ends.
    for (std::size_t slash = 0; slash != std::string::npos;) {
      slash = name.find('/', slash + 1);
      server_->folders.insert(name.substr(0, slash));
    }
  }
  [[nodiscard]] bool has_folder(const std::string& name) const override {
    std::lock_guard guard(server_->mutex);
    // put() notes no folders, so a folder also exists when a file lies below it. The files are
    // ordered by name: the first one not before "gone/" begins with "gone/" if there is any such
    // file. The slash keeps a file "gone2" from counting as part of "gone".
    const auto file_below = server_->files.lower_bound(name + "/");
    return server_->folders.contains(name) ||
           (file_below != server_->files.end() && file_below->first.starts_with(name + "/"));
  }
  [[nodiscard]] std::optional<std::string> content(const std::string& name) const override {
    std::lock_guard guard(server_->mutex);
    const auto it = server_->files.find(name);
    // Hands out a copy made under the lock, so the caller may keep it while the transport goes on
    // changing the server.
    return it == server_->files.end() ? std::nullopt : std::optional(it->second);
  }
  bool remove(const std::string& name) const override {
    std::lock_guard guard(server_->mutex);
    // Added, not joined with ||, so that both erasures run; each gives 0 or 1.
    return server_->files.erase(name) + server_->temporaries.erase(name) > 0;
  }
  [[nodiscard]] std::vector<std::string> files() const override {
    // Also called from inside progress reports by watch_server, and takes the lock itself, so a
    // caller must not hold it already.
    std::lock_guard guard(server_->mutex);
    std::vector<std::string> out(server_->temporaries.begin(), server_->temporaries.end());
    for (const auto& [name, content] : server_->files) {
      out.push_back(name);
    }
    // The temporaries and the files are each in order, but the two lists stand one after the
    // other; the cases compare with one sorted list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // False here and in make_link tells the case to expect no such entry in the listing; it is not a
  // failure.
  bool make_fifo(const std::string&) const override { return false; }
  bool make_link(const std::string&, const std::string&) const override { return false; }
  [[nodiscard]] std::optional<std::uint32_t> mode(const std::string& name) const override {
    std::lock_guard guard(server_->mutex);
    // Modes are kept apart from the files, and put() notes none. A file whose mode neither a case
    // nor the transport has set gives none, even though the file is there.
    const auto it = server_->modes.find(name);
    return it == server_->modes.end() ? std::nullopt : std::optional(it->second);
  }
  void set_mode(const std::string& name, std::uint32_t mode) const override {
    std::lock_guard guard(server_->mutex);
    server_->modes[name] = mode;
  }
  // The fake reads the whole file at once, and sees a cancellation between
  // its two "blocks".
  [[nodiscard]] std::uintmax_t slow_file_size() const override { return 3 * MiB; }

 private:
  std::size_t group_limit_;
  std::shared_ptr<test::FakeServer> server_;
};

enum class ServerKind { proftpd, vsftpd, pureftpd, sshd, fake };

// Part of the list at the end of this file fills this in by position, so a new field belongs last
// and the order must stay. For vsftpd, {..., none, 1, false, false} means group limit 1, control
// names not hidden, replaced modes not kept.
struct Kind {
  // The key under which the fixture keeps the running server, and the ending of the test's name.
  // It must be unique, and GoogleTest takes only letters, digits and underscores in it.
  const char* name;
  ServerKind server;
  // Goes into the profiles of the FTP servers. The SFTP site writes its own value and the fake
  // uses none, so there it has no effect.
  const char* security;
  // What the server is started with, while `security` is what the client asks for. The two have to
  // fit each other in every entry.
  ProftpdOptions::Tls tls = ProftpdOptions::Tls::none;
  // The fake: how many files its upload_group takes at once.
  std::size_t group_limit = 1;
  // Pure-FTPd: names with control characters never appear in a listing.
  bool hides_control_names = false;
  // Whether a replacement keeps the mode of the file it replaces when the
  // upload asks for none: not where the server tells no modes (vsftpd has
  // no MLST).
  bool keeps_replaced_mode = true;
  // The FTP servers: SITE CHMOD refused (ProFTPD by <Limit>, vsftpd's
  // chmod_enable=NO, Pure-FTPd's -R).
  bool refuses_chmod = false;
};

// GoogleTest finds this by argument-dependent lookup and uses it in its messages; otherwise it
// would print the raw bytes of the struct.
void PrintTo(const Kind& kind, std::ostream* out) {
  *out << kind.name;
}

// Starts the server a kind asks for and wraps it in the matching site. The caller owns the result,
// and the server lives until the site is destroyed.
std::unique_ptr<Site> start_site(const Kind& kind) {
  switch (kind.server) {
    case ServerKind::proftpd: {
      ProftpdOptions options;
      options.tls = kind.tls;
      if (kind.refuses_chmod) {
        options.denied_commands = {"SITE_CHMOD"};
      }
      return std::make_unique<FtpSite>(std::make_unique<test::ProftpdServer>(options),
                                       kind.security);
    }
    case ServerKind::vsftpd:
    case ServerKind::pureftpd: {
      test::OtherFtpOptions options;
      // These servers have a switch for explicit TLS alone, so any other setting starts them with
      // plain FTP. The kinds for implicit TLS therefore name ProFTPD.
      options.explicit_tls = kind.tls == ProftpdOptions::Tls::explicit_tls;
      options.refuse_chmod = kind.refuses_chmod;
      std::unique_ptr<test::FtpTestServer> server;
      if (kind.server == ServerKind::vsftpd) {
        server = std::make_unique<test::VsftpdServer>(options);
      } else {
        server = std::make_unique<test::PureFtpdServer>(options);
      }
      return std::make_unique<FtpSite>(std::move(server), kind.security);
    }
    case ServerKind::sshd:
      return std::make_unique<SftpSite>();
    case ServerKind::fake:
      break;
  }
  // The fake leaves the switch by its break, so that each path ends in a return. A ServerKind
  // without a case of its own would also arrive here and run against the fake.
  return std::make_unique<FakeSite>(kind.group_limit);
}

// Passes everything on and notes the calls of opening and closing, for the
// promises of TransportScope.
class Watched final : public Transport {
 public:
  // Takes over the transport but borrows the list of calls. The list must outlive this object,
  // because the last "close" may be noted while a scope is ending.
  Watched(std::unique_ptr<Transport> inner, std::vector<std::string>& calls)
      : inner_(std::move(inner)), calls_(calls) {}
  void open() override {
    // Noted before the call is passed on, so that an opening that throws still leaves its "open"
    // in the list.
    calls_.emplace_back("open");
    inner_->open();
  }
  void close() noexcept override {
    calls_.emplace_back("close");
    inner_->close();
  }
  using Transport::upload;
  // Overriding one upload hides the base's shorter forms, which the using-declaration brings back;
  // they run in the base and end up here. Methods of Transport that this class does not override
  // act on the wrapper and not on the inner transport.
  std::string upload(const fs::path& local, std::string_view name,
                     const UploadOptions& options) override {
    return inner_->upload(local, name, options);
  }
  std::string upload_verified(const fs::path& local, std::string_view name,
                              std::string_view expected, std::string_view token = {}) override {
    return inner_->upload_verified(local, name, expected, token);
  }
  std::optional<std::string> remote_sha256(std::string_view name) override {
    return inner_->remote_sha256(name);
  }
  std::string delete_file(std::string_view name) override { return inner_->delete_file(name); }
  std::string remove_folder(std::string_view name) override { return inner_->remove_folder(name); }
  std::vector<std::string> remove_leftovers(const std::vector<std::string>& names) override {
    return inner_->remove_leftovers(names);
  }
  RemoteFiles list_file_sizes() override { return inner_->list_file_sizes(); }

 private:
  std::unique_ptr<Transport> inner_;
  std::vector<std::string>& calls_;
};

// --- The fixture -----------------------------------------------------------------

class TransportContract : public ::testing::TestWithParam<Kind> {
 public:
  // Runs once after the last case of a suite, when no fixture uses a site any more. Sites go first
  // and the trusted test CA last, the reverse of SetUp. WithoutSiteChmod inherits this and begins
  // with an empty map again.
  static void TearDownTestSuite() {
    sites().clear();
    trust().reset();
  }

 protected:
  void SetUp() override {
    // In place before the first server starts and before any transport connects, and kept for the
    // rest of the suite.
    if (!trust()) {
      trust() = std::make_unique<test::TrustTestCa>();
    }
    // A reference into the map, so that the new site is stored in its place. The first case of a
    // kind starts the server and later ones find it. If the start throws, the slot stays empty and
    // the next case tries again.
    auto& slot = sites()[GetParam().name];
    if (!slot) {
      slot = start_site(GetParam());
    }
    site_ = slot.get();
    // The case's name, without the parameter, names its folder.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The name arrives as "SomeCase/proftpd_ftp" and is cut at the slash to "SomeCase". Without a
    // slash, find gives npos and the whole name is kept.
    site_->begin_case(name.substr(0, name.find('/')));
  }

  [[nodiscard]] Site& site() const { return *site_; }
  [[nodiscard]] Profile profile(const std::string& below = {}) const {
    return site_->profile(below);
  }
  // Uses the plain profile of the case's folder. A case that needs other settings changes a copy
  // of profile() and passes it to site().transport().
  [[nodiscard]] std::unique_ptr<Transport> transport(const CancelToken* cancel = nullptr) const {
    return site_->transport(profile(), cancel);
  }

  // Returns the path of a file in this case's temporary folder. A second call with the same name
  // overwrites the first file, so items that must exist together need names of their own.
  fs::path local(const std::string& name, const std::string& content) const {
    test::write_text(local_ / name, content);
    return local_ / name;
  }
  fs::path local(const std::string& name, const std::string& content, std::uint32_t mode) const {
    fs::path file = local(name, content);
    // chmod sets the bits exactly, whatever the umask of the test process made of them when the
    // file was written.
    EXPECT_EQ(::chmod(file.c_str(), mode), 0);
    return file;
  }

  // `removal` of `name`, which is not there, fails with RemoteFileMissing
  // naming its server path; over a connection of its own.
  void expect_missing(const std::string& name,
                      const std::function<std::string(Transport&, const std::string&)>& removal) {
    // Declared before the try block, so a failure to open does not pass as the expected error. An
    // exception of any other type is not caught here and fails the case through GoogleTest.
    TransportScope t(transport());
    try {
      (void)removal(*t, name);
      ADD_FAILURE() << "removing the missing " << name << " must fail";
    } catch (const RemoteFileMissing& e) {
      EXPECT_EQ(e.remote_path(), site().mapped(name));
    }
  }

  // What the server showed at each progress report: all its files, and
  // what stood under one name.
  struct Meanwhile {
    // One entry per progress report, in step with `content`: files[i] and content[i] were read at
    // the same report.
    std::vector<std::vector<std::string>> files;
    std::vector<std::optional<std::string>> content;
  };
  // The returned reference is to a member that fills while later uploads run, so the case can take
  // it before the upload and read it after. It is never cleared, so a second watch in the same
  // case would add to the first.
  const Meanwhile& watch_server(Transport& t, const std::string& name) {
    // The name is captured by value because callers pass a temporary string that is gone before
    // the first report. The fixture is captured by pointer and outlives the transport, which is
    // local to the case.
    t.set_upload_progress([this, name](std::uint64_t) {
      seen_.files.push_back(site().files());
      seen_.content.push_back(site().content(name));
    });
    return seen_;
  }
  // While the bytes went out, a copy that `is_copy` knew stood on the
  // server at some point, and the final name held `previous` throughout.
  static void expect_copy_beside_the_unchanged_file(
      const Meanwhile& seen, const std::string& previous,
      const std::function<bool(const std::string&)>& is_copy) {
    // Without any report the loop below would have nothing to compare and would pass unseen. The
    // assertion leaves this helper alone; the calling case goes on with its remaining checks.
    ASSERT_FALSE(seen.files.empty());
    // One report that shows the copy is enough, since the first may come before it stands there
    // and the last after it is gone. The final name, in contrast, is compared at each report.
    EXPECT_TRUE(std::any_of(seen.files.begin(), seen.files.end(), [&](const auto& files) {
      return std::any_of(files.begin(), files.end(), is_copy);
    })) << "no temporary copy while the bytes went out";
    for (const auto& content : seen.content) {
      // A name missing for a moment reads as none, which differs from any `previous`, so deleting
      // the old file before the rename is caught as well.
      EXPECT_EQ(content, previous) << "the final name changed before the rename";
    }
  }

  // GoogleTest makes a new fixture object for each case, so each gets an empty local folder.
  test::TempDir local_;

 private:
  // A static inside a function is made at its first use, so it does not depend on the order in
  // which other globals are set up. The derived suite shares the same map.
  static std::map<std::string, std::unique_ptr<Site>>& sites() {
    static std::map<std::string, std::unique_ptr<Site>> running;
    return running;
  }
  static std::unique_ptr<test::TrustTestCa>& trust() {
    static std::unique_ptr<test::TrustTestCa> trusted;
    return trusted;
  }

  // Borrowed from the map; SetUp sets it before the body of the case runs.
  Site* site_ = nullptr;
  Meanwhile seen_;
};

// --- Opening and closing -----------------------------------------------------------

TEST_P(TransportContract, ClosingDoesNothingWhenNotOpenAndNeverThrows) {
  auto t = transport();
  EXPECT_NO_THROW(t->close());
  t->open();
  // Shows that the close before opening did no harm: the transport still opens and works. The
  // case's folder does not exist yet, hence the empty listing.
  EXPECT_THAT(t->list_files(), IsEmpty());
  EXPECT_NO_THROW(t->close());
  EXPECT_NO_THROW(t->close());
}

TEST_P(TransportContract, AFailedOpeningIsAnErrorAndTheScopeStillClosesTheTransport) {
  std::vector<std::string> calls;
  // An object whose constructor throws gets no destructor call. The "close" expected below must
  // therefore come from the scope's constructor itself, before it lets the error out.
  EXPECT_THROW({ TransportScope t(std::make_unique<Watched>(site().refused_transport(), calls)); },
               Error);
  EXPECT_THAT(calls, ElementsAre("open", "close"));
}

TEST_P(TransportContract, TheScopeOpensOnConstructionAndClosesWhenItEnds) {
  std::vector<std::string> calls;
  {
    TransportScope t(std::make_unique<Watched>(transport(), calls));
    EXPECT_THAT(calls, ElementsAre("open"));
    t->upload(local("a.txt", "a"), "a.txt");
  }
  EXPECT_THAT(calls, ElementsAre("open", "close"));
  // Released, closing is the taker's.
  calls.clear();
  std::unique_ptr<Transport> taken;
  {
    TransportScope t(std::make_unique<Watched>(transport(), calls));
    taken = t.release();
  }
  EXPECT_THAT(calls, ElementsAre("open"));
  // The file comes from the first scope, read by a transport whose own scope is gone: release()
  // must hand it over still open.
  EXPECT_EQ(taken->remote_sha256("a.txt"), sha256_hex("a"));
  taken->close();
  EXPECT_THAT(calls, ElementsAre("open", "close"));
}

TEST_P(TransportContract, SeveralTransportsMayBeOpenAtOnceEachWithItsOwnConnection) {
  TransportScope first(transport());
  TransportScope second(transport());
  first->upload(local("1.txt", "eins"), "one/1.txt");
  second->upload(local("2.txt", "zwei"), "two/2.txt");
  // Each transport reads what the other one wrote while both are open, so neither may have closed
  // or replaced the other's connection.
  EXPECT_EQ(second->remote_sha256("one/1.txt"), sha256_hex("eins"));
  EXPECT_EQ(first->remote_sha256("two/2.txt"), sha256_hex("zwei"));
  EXPECT_EQ(site().files(), (std::vector<std::string>{"one/1.txt", "two/2.txt"}));
}

// --- Uploads -------------------------------------------------------------------------

TEST_P(TransportContract, UploadCreatesMissingFoldersAndReturnsTheMappedServerPath) {
  TransportScope t(transport());
  // A backslash separates as "/" does; a leading "/" goes.
  EXPECT_EQ(t->upload(local("c.txt", "tief"), "a\\b/c.txt"), site().mapped("a/b/c.txt"));
  EXPECT_EQ(t->upload(local("top.txt", "oben"), "/top.txt"), site().mapped("top.txt"));
  // Goes into a folder that the first upload has made, so the step that creates folders must
  // accept one that is already there.
  EXPECT_EQ(t->upload(local("d.txt", "daneben"), "a/b/d.txt"), site().mapped("a/b/d.txt"));
  EXPECT_EQ(site().content("a/b/c.txt"), "tief");
  EXPECT_EQ(site().content("a/b/d.txt"), "daneben");
  EXPECT_EQ(site().content("top.txt"), "oben");
  EXPECT_EQ(site().files(), (std::vector<std::string>{"a/b/c.txt", "a/b/d.txt", "top.txt"}));
}

TEST_P(TransportContract, AtomicUploadWritesATemporaryCopyBesideTheFileAndRenamesItIntoPlace) {
  site().put("site/index.html", "alt");
  const std::string content = random_bytes(2 * MiB + 5, 1);
  TransportScope t(transport());
  const auto& seen = watch_server(*t, "site/index.html");
  UploadOptions options;
  // A fixed token makes the name of the copy predictable, so the check below can ask for exactly
  // this name beside the file.
  options.temporary_token = "0123456789";
  EXPECT_EQ(t->upload(local("index.html", content), "site/index.html", options),
            site().mapped("site/index.html"));
  expect_copy_beside_the_unchanged_file(seen, "alt", [](const std::string& file) {
    return file == "site/" + temporary_name("index.html", "0123456789");
  });
  EXPECT_EQ(site().content("site/index.html"), content);
  EXPECT_EQ(site().files(), std::vector<std::string>{"site/index.html"});
}

TEST_P(TransportContract, WithoutAtomicUploadTheFinalNameIsWrittenDirectly) {
  // The old file is there from the start, so the listing must be exactly this one name at every
  // report, even at one that comes before the new bytes are written.
  site().put("index.html", "alt");
  Profile p = profile();
  p.atomic_upload = false;
  TransportScope t(site().transport(p));
  const auto& seen = watch_server(*t, "index.html");
  const std::string content = random_bytes(2 * MiB + 5, 2);
  EXPECT_EQ(t->upload(local("index.html", content), "index.html"), site().mapped("index.html"));
  ASSERT_FALSE(seen.files.empty());
  for (const auto& files : seen.files) {
    EXPECT_EQ(files, std::vector<std::string>{"index.html"}) << "a temporary copy appeared";
  }
  EXPECT_EQ(site().content("index.html"), content);
}

TEST_P(TransportContract, UploadsTellTheRunningTotalOfEachFileCountingFromZeroAgain) {
  const std::string big = random_bytes(3 * MiB + 17, 3);
  const std::string small = random_bytes(1000, 4);
  TransportScope t(transport());
  // Starts with one empty list for the first file. Each check of expect_rising_to closes the
  // current list by adding a fresh one, so the reports of different files never mix.
  std::vector<std::vector<std::uint64_t>> told(1);
  t->set_upload_progress([&](std::uint64_t sent) { told.back().push_back(sent); });
  const auto expect_rising_to = [&](std::uint64_t size) {
    const auto& sent = told.back();
    ASSERT_FALSE(sent.empty()) << size;
    // Looks for a neighbour pair where the first is not smaller than the second; finding none
    // means strictly rising. 1, 2, 3 passes, while 1, 2, 2 fails, as would a count that started
    // over within a file.
    EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end(), std::greater_equal<>()), sent.end());
    EXPECT_EQ(sent.back(), size);
    told.emplace_back();
  };
  t->upload(local("big.bin", big), "big.bin");
  expect_rising_to(big.size());
  t->upload(local("small.bin", small), "small.bin");
  expect_rising_to(small.size());
  // The total must end at the size of the file here too: bytes read back for the check may not be
  // counted as sent.
  t->upload_verified(local("small.bin", small), "verified.bin", sha256_hex(small));
  expect_rising_to(small.size());
  // The bytes arrive as they were, an empty file too.
  t->upload(local(".htaccess", ""), ".htaccess");
  EXPECT_EQ(site().content("big.bin"), big);
  EXPECT_EQ(site().content("small.bin"), small);
  EXPECT_EQ(site().content("verified.bin"), small);
  EXPECT_EQ(site().content(".htaccess"), "");
}

TEST_P(TransportContract, BytesThatAreNotTheRecordedFileFailWithSourceChangedBeforeTheRename) {
  site().put("page.html", "alt");
  UploadOptions options;
  // The digest of other content, as if the file had changed after its state was recorded. The
  // upload can notice this only from the bytes it really reads.
  options.expected_sha256 = sha256_hex("what the state recorded");
  TransportScope t(transport());
  EXPECT_THROW(t->upload(local("page.html", "what is there now"), "page.html", options),
               SourceChangedError);
  EXPECT_EQ(site().content("page.html"), "alt");
}

TEST_P(TransportContract, AFileChangingWhileItIsReadFailsWithSourceChangedBeforeTheRename) {
  site().put("page.html", "alt");
  const fs::path file = local("page.html", random_bytes(2 * MiB + 5, 5));
  TransportScope t(transport());
  bool changed = false;
  t->set_upload_progress([&](std::uint64_t) {
    // Writes once, at the first report. By then the upload has begun with the long content, and
    // the file shrinks from 2 MiB + 5 to 25 bytes beneath it.
    if (!changed) {
      test::write_text(file, "a generator wrote it anew");
      changed = true;
    }
  });
  EXPECT_THROW(t->upload(file, "page.html"), SourceChangedError);
  EXPECT_EQ(site().content("page.html"), "alt");
}

TEST_P(TransportContract, ATemporaryCopyThatVanishesFailsTheUploadAndNothingWritesTheFinalName) {
  site().put("page.html", "alt");
  const std::string temporary = temporary_name("page.html", "abcdef0123");
  TransportScope t(transport());
  bool removed = false;
  t->set_upload_progress([&](std::uint64_t) {
    // Tries at each report until the copy stands there; after that the short circuit keeps it from
    // removing anything again.
    removed = removed || site().remove(temporary);  // somebody tidies the folder
  });
  UploadOptions options;
  options.temporary_token = "abcdef0123";
  const fs::path file = local("page.html", random_bytes(2 * MiB + 5, 6));
  EXPECT_THROW(t->upload(file, "page.html", options), Error);
  // Without this the case could pass on an upload that failed for some other reason before it ever
  // made a copy.
  EXPECT_TRUE(removed) << "no " << temporary << " to take away while the bytes went out";
  EXPECT_EQ(site().content("page.html"), "alt");
  EXPECT_EQ(site().files(), std::vector<std::string>{"page.html"});
}

TEST_P(TransportContract, NamesWithControlCharactersOrParentFoldersAreRefusedBeforeAnythingIsSent) {
  const fs::path file = local("f.txt", "x");
  // The third name needs its length, 7, because a plain literal would end at the NUL. The last
  // climbs out: "a" goes down one folder and two ".." lead back to the root and one above it.
  const std::vector<std::string> names = {"neu\r/f.txt", "neu/a\nb.txt", std::string("neu/a\0b", 7),
                                          "a/../../f.txt"};
  const std::vector<std::pair<const char*, std::function<void(Transport&, const std::string&)>>>
      operations = {
          {"upload", [&](Transport& t, const std::string& name) { t.upload(file, name); }},
          {"upload_verified",
           [&](Transport& t, const std::string& name) {
             t.upload_verified(file, name, sha256_hex("x"));
           }},
          {"remote_sha256",
           [](Transport& t, const std::string& name) { (void)t.remote_sha256(name); }},
          {"delete_file", [](Transport& t, const std::string& name) { t.delete_file(name); }},
      };
  for (const auto& name : names) {
    for (const auto& [operation, call] : operations) {
      // A refusal is a failed operation: every try gets a transport of its own.
      TransportScope t(transport());
      EXPECT_THROW(call(*t, name), ValueError)
          << operation << " " << ::testing::PrintToString(name);
    }
  }
  // Checks that the refusal came before the transfer, and the next line looks one level above the
  // case's folder, where "a/../../f.txt" would have landed.
  EXPECT_THAT(site().files(), IsEmpty());
  EXPECT_EQ(site().content("../f.txt"), std::nullopt);
}

// --- Verified uploads ---------------------------------------------------------------

TEST_P(TransportContract, AVerifiedUploadOfOtherBytesKeepsThePreviousFileAndRemovesItsCopy) {
  site().put("pub/app.js", "alt");
  TransportScope t(transport());
  EXPECT_THROW(
      t->upload_verified(local("app.js", "release 2"), "pub/app.js", sha256_hex("release 1")),
      Error);
  EXPECT_EQ(site().content("pub/app.js"), "alt");
  EXPECT_EQ(site().files(), std::vector<std::string>{"pub/app.js"});
}

TEST_P(TransportContract, AVerifiedUploadGoesThroughATemporaryCopyEvenWithoutAtomicUpload) {
  site().put("pub/app.js", "alt");
  Profile p = profile();
  p.atomic_upload = false;
  TransportScope t(site().transport(p));
  const auto& seen = watch_server(*t, "pub/app.js");
  const std::string content = random_bytes(2 * MiB + 5, 7);
  const fs::path file = local("app.js", content);
  EXPECT_EQ(t->upload_verified(file, "pub/app.js", sha256_hex(content)),
            site().mapped("pub/app.js"));
  // No token is given, so the transport picks its own and the exact name is unknown. Any temporary
  // name inside "pub/" counts, which also shows that the copy lies beside the file.
  expect_copy_beside_the_unchanged_file(seen, "alt", [](const std::string& file) {
    return file.starts_with("pub/") && is_temporary(file);
  });
  // Folders are made as for any upload.
  EXPECT_EQ(t->upload_verified(file, "new/deep/app.js", sha256_hex(content)),
            site().mapped("new/deep/app.js"));
  EXPECT_EQ(site().content("pub/app.js"), content);
  EXPECT_EQ(site().content("new/deep/app.js"), content);
  EXPECT_EQ(site().files(), (std::vector<std::string>{"new/deep/app.js", "pub/app.js"}));
}

// --- Digests ----------------------------------------------------------------------------

TEST_P(TransportContract, TheRemoteDigestIsTheLowerCaseHexSha256OfTheServerFile) {
  // Over three blocks, so that the reads span several of them.
  const std::string content = random_bytes(3 * MiB + 5, 8);
  site().put("data/big.bin", content);
  site().put("data/empty", "");
  TransportScope t(transport());
  const auto digest = t->remote_sha256("data/big.bin");
  // An assertion and not an expectation, since the next line dereferences the result.
  ASSERT_TRUE(digest);
  // The pattern has to match the whole string, so a longer digest or capital letters fail.
  EXPECT_THAT(*digest, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(digest, sha256_hex(content));
  EXPECT_EQ(t->remote_sha256("data\\empty"), sha256_hex(""));
}

TEST_P(TransportContract, TheRemoteDigestOfAFileOrFolderThatIsNotThereIsNone) {
  site().put("data/here.txt", "da");
  TransportScope t(transport());
  // Three kinds of absence, which servers may answer differently: a missing file in a folder that
  // exists, one in a folder that does not, and one directly in the root.
  EXPECT_EQ(t->remote_sha256("data/missing.txt"), std::nullopt);
  EXPECT_EQ(t->remote_sha256("nowhere/missing.txt"), std::nullopt);
  EXPECT_EQ(t->remote_sha256("missing.txt"), std::nullopt);
  // Absence is no failure: the transport goes on.
  EXPECT_EQ(t->remote_sha256("data/here.txt"), sha256_hex("da"));
}

TEST_P(TransportContract, TheRemoteDigestOfAFolderIsAnErrorNotAbsence) {
  // Putting a file inside creates the folder "data/sub" whose digest is asked for.
  site().put("data/sub/x.txt", "x");
  TransportScope t(transport());
  EXPECT_THROW((void)t->remote_sha256("data/sub"), Error);
}

TEST_P(TransportContract, ManyDigestsGiveOneResultPerNameAndAFailureIsThatFilesOwn) {
  const std::string big = random_bytes(3 * MiB + 5, 9);
  const std::string medium = random_bytes(200000, 10);
  site().put("data/a/big.bin", big);
  site().put("data/a/medium.bin", medium);
  site().put("data/a/one.txt", "1");
  site().put("data/empty", "");
  site().put("data/b/c/deep.txt", "tief");
  site().put("data/sub/x.txt", "x");
  site().put("top.txt", "oben");
  TransportScope t(transport());
  // Mixes sizes, folders and missing names, and keeps files of one folder apart from each other,
  // so a transport that reorders its work must still put each result at the index of its name.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"data/a/one.txt", sha256_hex("1")},       {"top.txt", sha256_hex("oben")},
      {"data/a/missing.txt", std::nullopt},      {"data/a/big.bin", sha256_hex(big)},
      {"data\\empty", sha256_hex("")},           {"nowhere/missing.txt", std::nullopt},
      {"data/b/c/deep.txt", sha256_hex("tief")}, {"data/a/medium.bin", sha256_hex(medium)},
  };
  std::vector<std::string> names;
  for (const auto& [name, digest] : cases) {
    names.push_back(name);
  }
  names.emplace_back("data/sub");  // a folder: last, as the default stops there
  const auto results = t->remote_sha256_many(names, /*server_digests=*/true);
  ASSERT_EQ(results.size(), names.size());
  // Runs over `cases`, one shorter than `results`; the folder at the end is checked on its own. A
  // missing file counts as done without a digest, while a failure is not done and carries its
  // error.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(results[i].done) << names[i];
    EXPECT_FALSE(results[i].error) << names[i];
    EXPECT_EQ(results[i].sha256, cases[i].second) << names[i];
  }
  EXPECT_FALSE(results.back().done);
  EXPECT_TRUE(results.back().error);
}

// --- Deleting ------------------------------------------------------------------------------

TEST_P(TransportContract, DeleteRemovesTheFileAndReturnsItsMappedServerPath) {
  site().put("old/gone.txt", "weg");
  site().put("old/stays.txt", "bleibt");
  TransportScope t(transport());
  EXPECT_EQ(t->delete_file("old\\gone.txt"), site().mapped("old/gone.txt"));
  EXPECT_EQ(site().files(), std::vector<std::string>{"old/stays.txt"});
  EXPECT_EQ(t->remote_sha256("old/gone.txt"), std::nullopt);
}

TEST_P(TransportContract, DeletingAMissingFileIsAnErrorThatNamesItsServerPath) {
  // The other file makes the folder "old" exist, so that just the file itself is missing.
  site().put("old/other.txt", "x");
  // Every server here confirms the absence (its reply, or the listing of
  // the folder), so it is RemoteFileMissing throughout.
  expect_missing("old/gone.txt",
                 [](Transport& t, const std::string& name) { return t.delete_file(name); });
  // In a folder that is not there either, it is an error of some kind.
  TransportScope t(transport());
  EXPECT_THROW(t->delete_file("nowhere/gone.txt"), Error);
  EXPECT_EQ(site().files(), std::vector<std::string>{"old/other.txt"});
}

TEST_P(TransportContract, RemovingAFolderTakesAnEmptyOneOnlyAndReturnsItsMappedServerPath) {
  site().put("keep/x.txt", "bleibt");
  site().make_folder("gone/inner");
  {
    TransportScope t(transport());
    // The inner folder goes first, because its parent is not empty until then.
    EXPECT_EQ(t->remove_folder("gone\\inner"), site().mapped("gone/inner"));
    EXPECT_FALSE(site().has_folder("gone/inner"));
    EXPECT_EQ(t->remove_folder("gone"), site().mapped("gone"));
    EXPECT_FALSE(site().has_folder("gone"));
    // The connection goes on where the folders were.
    t->upload(local("neu.txt", "neu"), "gone/neu.txt");
    EXPECT_EQ(site().content("gone/neu.txt"), "neu");
  }
  {
    // A folder that still holds a file stays, whatever the server says.
    TransportScope t(transport());
    EXPECT_THROW(t->remove_folder("keep"), Error);
  }
  EXPECT_EQ(site().content("keep/x.txt"), "bleibt");
  expect_missing("nothere",
                 [](Transport& t, const std::string& name) { return t.remove_folder(name); });
  TransportScope t(transport());
  EXPECT_THROW(t->remove_folder("nowhere/deeper"), Error);
}

// --- Leftover temporary copies ----------------------------------------------------------

TEST_P(TransportContract, RemovingLeftoversRemovesTheCopiesThatAreThereAndCreatesNothing) {
  // Four situations: a copy in the root, one in a subfolder, one missing from a folder that
  // exists, and one in a folder that does not. Only the first two may come back as removed.
  const std::string top = temporary_name("a.txt", "0123456789");
  const std::string below = "sub/" + temporary_name("b.txt", "abcdef0123");
  const std::string absent = "sub/" + temporary_name("c.txt", "fedcba9876");
  const std::string nowhere = "gone/" + temporary_name("d.txt", "5555555555");
  site().put(top, "halb");
  site().put(below, "halb");
  site().put("sub/b.txt", "ganz");
  TransportScope t(transport());
  auto removed = t->remove_leftovers({top, absent, below, nowhere});
  // The contract's order is not tested, so the result is sorted before it is compared.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{top, below}));
  EXPECT_EQ(site().files(), std::vector<std::string>{"sub/b.txt"});
  // Nothing is created: no folder for the absent one.
  EXPECT_EQ(t->list_files(), std::set<std::string>{"sub/b.txt"});
  // The copy is already gone, so a second run reports nothing and does not fail.
  EXPECT_THAT(t->remove_leftovers({top}), IsEmpty());
}

// --- Listings ---------------------------------------------------------------------------------

TEST_P(TransportContract, AListingGivesEveryFileBelowTheRootWithItsSizeAndNoFolders) {
  site().put("a.txt", "1");
  site().put("sub/b.txt", std::string(22, 'b'));
  site().put("sub/deeper/c d.txt", "");
  site().put(".hidden", "hh");
  site().make_folder("empty/inner");
  TransportScope t(transport());
  // A size of 0 is a known size and differs from an entry without one, which the case about links
  // expects.
  const RemoteFiles expected = {
      {".hidden", 2}, {"a.txt", 1}, {"sub/b.txt", 22}, {"sub/deeper/c d.txt", 0}};
  EXPECT_EQ(t->list_file_sizes(), expected);
  EXPECT_EQ(t->list_files(),
            (std::set<std::string>{".hidden", "a.txt", "sub/b.txt", "sub/deeper/c d.txt"}));
  EXPECT_THAT(t->listing_doubts(), IsEmpty());
  // The folders it went through come apart, the empty ones too.
  EXPECT_EQ(t->listed_folders(),
            (std::set<std::string>{"empty", "empty/inner", "sub", "sub/deeper"}));
}

TEST_P(TransportContract, AListingOfARootThatDoesNotExistYetHasNoFiles) {
  // The fake maps every root onto its memory, which is empty here.
  TransportScope t(site().transport(profile("none/deeper")));
  EXPECT_THAT(t->list_file_sizes(), IsEmpty());
  EXPECT_THAT(t->listing_doubts(), IsEmpty());
  EXPECT_THAT(t->listed_folders(), IsEmpty());
}

TEST_P(TransportContract, AListedNameWithABackslashIsANameOfItsOwn) {
  // On the server's disk a backslash is an ordinary character of a file name. A listing must keep
  // it, although an upload or a digest takes it as a separator; otherwise this file would appear
  // as "slash.txt" in a folder "back".
  site().put("back\\slash.txt", "b");
  TransportScope t(transport());
  EXPECT_EQ(t->list_files(), std::set<std::string>{"back\\slash.txt"});
}

TEST_P(TransportContract, ALinkIsListedAsANameWithoutASize) {
  site().put("index.html", "12345");
  RemoteFiles expected = {{"index.html", 5}};
  // The fake's memory has plain files only.
  if (site().make_link("link.html", "index.html")) {
    expected.emplace("link.html", std::nullopt);
  }
  TransportScope t(transport());
  EXPECT_EQ(t->list_file_sizes(), expected);
}

TEST_P(TransportContract, ANameTheListingCannotTakeSafelyIsADoubtAndNeverAName) {
  site().put("ok.txt", "o");
  site().put("bad\rname.txt", "b");
  TransportScope t(transport());
  EXPECT_EQ(t->list_files(), std::set<std::string>{"ok.txt"});
  if (GetParam().hides_control_names) {
    // The server leaves the name out of its listings: nothing to doubt.
    EXPECT_THAT(t->listing_doubts(), IsEmpty());
  } else {
    // The carriage return is shown as "?" in the doubt, so the message itself carries no control
    // character. The rest of its wording is left open.
    EXPECT_THAT(t->listing_doubts(), ElementsAre(::testing::HasSubstr("bad?name.txt")));
  }
}

TEST_P(TransportContract, WhatIsUploadedIsListedDigestedAndDeletedThroughTheContractAlone) {
  const std::string content = random_bytes(MiB + 3, 9);
  TransportScope t(transport());
  t->upload(local("one.bin", content), "x/one.bin");
  t->upload(local("two.txt", "zwei"), "x/y/two.txt");
  // The size is compared with the bytes that were sent, without a look at the server through the
  // site.
  EXPECT_EQ(t->list_file_sizes(), (RemoteFiles{{"x/one.bin", content.size()}, {"x/y/two.txt", 4}}));
  EXPECT_EQ(t->remote_sha256("x/one.bin"), sha256_hex(content));
  EXPECT_EQ(t->delete_file("x/one.bin"), site().mapped("x/one.bin"));
  EXPECT_EQ(t->list_files(), std::set<std::string>{"x/y/two.txt"});
  EXPECT_EQ(t->remote_sha256("x/one.bin"), std::nullopt);
}

TEST_P(TransportContract, SparesAreOpenTransportsAndAListingKeepsNoneUnlessAsked) {
  // Twenty-four branches of two folders each give a listing enough to share among the four
  // connections allowed below.
  for (int i = 0; i < 24; ++i) {
    site().put("d" + std::to_string(i) + "/s/f.txt", "x");
  }
  Profile p = profile();
  p.parallel_connections = 4;
  TransportScope t(site().transport(p));
  EXPECT_EQ(t->list_files().size(), 24U);
  // Without keep_spares a listing must leave nothing behind, even if it has used further
  // connections.
  EXPECT_EQ(t->take_spare(), nullptr);
  // Whether a listing opens further connections at all is the transport's
  // (FTP lists over several; SFTP and the fake over their one): any that
  // are kept serve the work that follows, and are the taker's to close.
  t->keep_spares(true);
  EXPECT_EQ(t->list_files().size(), 24U);
  // Ends at the first null, so it does not run at all for a transport that keeps no spares. Each
  // spare is closed here because take_spare hands over its ownership.
  while (auto spare = t->take_spare()) {
    EXPECT_EQ(spare->remote_sha256("d7/s/f.txt"), sha256_hex("x"));
    spare->close();
  }
  EXPECT_EQ(t->remote_sha256("d0/s/f.txt"), sha256_hex("x"));
}

// --- Groups -----------------------------------------------------------------------------------

TEST_P(TransportContract, AGroupGivesOneResultPerFileInOrderAndCountsTheBytesOfTheWholeGroup) {
  site().put("sub/deeper/c.txt", "alt");
  // The group holds a small file, a big one, a replacement with a backslash in its name and an
  // empty file. Four items also fill the group limit of the pipelining fake exactly.
  std::vector<UploadItem> items = {
      {local("a", std::string(300, 'a')), "a.txt"},
      {local("b", std::string(2 * MiB, 'b')), "sub/b.txt"},
      {local("c", "neu"), "sub\\deeper/c.txt"},
      {local("d", ""), "d.txt"},
  };
  items[0].options.may_replace = false;  // new since the state
  items[1].options.expected_sha256 = sha256_hex(std::string(2 * MiB, 'b'));
  TransportScope t(transport());
  // More than the limit is no error: a transport that gains nothing takes
  // them one after the other.
  EXPECT_GE(t->upload_group_limit(), 1U);
  std::vector<std::uint64_t> sent;
  t->set_upload_progress([&](std::uint64_t total) { sent.push_back(total); });
  const auto results = t->upload_group(items);
  ASSERT_EQ(results.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_FALSE(results[i].error) << items[i].name;
    // mapped() turns backslashes round, so the third item is expected under "sub/deeper/c.txt".
    EXPECT_EQ(results[i].remote, site().mapped(items[i].name)) << items[i].name;
  }
  EXPECT_EQ(site().files(),
            (std::vector<std::string>{"a.txt", "d.txt", "sub/b.txt", "sub/deeper/c.txt"}));
  EXPECT_EQ(site().content("sub/deeper/c.txt"), "neu");
  EXPECT_EQ(site().content("sub/b.txt"), std::string(2 * MiB, 'b'));
  ASSERT_FALSE(sent.empty());
  // Equal neighbours are allowed here, unlike for a single upload: the total may be told again
  // without new bytes, for example at the empty file.
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
  // 300 + 2097152 + 3 + 0 = 2097455: the total runs on over all four files and does not start
  // again for each.
  EXPECT_EQ(sent.back(), 300 + 2 * MiB + 3);
}

TEST_P(TransportContract, AFileFailingInAGroupIsItsOwnResultAndTheFilesAfterItLandOrAreUntried) {
  const std::vector<UploadItem> items = {
      {local("a", "a"), "a.txt"},
      {local_ / "not-there", "missing.txt"},
      {local("b", "b"), "b.txt"},
  };
  TransportScope t(transport());
  const auto results = t->upload_group(items);
  ASSERT_EQ(results.size(), items.size());
  EXPECT_EQ(results[0].remote, site().mapped("a.txt"));
  EXPECT_FALSE(results[0].error);
  EXPECT_FALSE(results[1].remote);
  // Must be an assertion: rethrow_exception on a null pointer is undefined behaviour.
  ASSERT_TRUE(results[1].error);
  EXPECT_THROW(std::rethrow_exception(results[1].error), Error);
  // A transport that goes on after a failure (SFTP, the pipelining fake)
  // lands the rest; one that stops (FTP, the default) leaves it untried,
  // with neither a path nor an error.
  EXPECT_FALSE(results[2].error);
  if (results[2].remote) {
    EXPECT_EQ(results[2].remote, site().mapped("b.txt"));
    EXPECT_EQ(site().files(), (std::vector<std::string>{"a.txt", "b.txt"}));
  } else {
    EXPECT_EQ(site().files(), std::vector<std::string>{"a.txt"});
  }
}

// --- Modes ------------------------------------------------------------------------------------

TEST_P(TransportContract, AModeAskedForIsTheServerFilesNewOrReplacedAtomicInPlaceOrInAGroup) {
  // The replaced files stand with other bits first, so that keeping them
  // cannot pass for setting them.
  struct File {
    std::string name;
    std::uint32_t mode;
    std::optional<std::uint32_t> before;
  };
  // Two new files and two that replace one, with bits both narrower and wider than before: 0644
  // becomes 0600 and 0600 becomes 0755.
  const std::vector<File> files = {
      {"config.php", 0600, std::nullopt},
      {"run.cgi", 0755, std::nullopt},
      {"old.php", 0600, 0644},
      {"old.cgi", 0755, 0600},
  };
  // Each way works in a folder of its own on the server and puts its name before the local names,
  // so no round finds or overwrites the files of another.
  for (const std::string way : {"atomic", "in_place", "group"}) {
    SCOPED_TRACE(way);
    for (const auto& file : files) {
      if (file.before) {
        site().put(way + "/" + file.name, "alt");
        site().set_mode(way + "/" + file.name, *file.before);
      }
    }
    Profile p = profile();
    p.atomic_upload = way != "in_place";
    TransportScope t(site().transport(p));
    std::vector<UploadItem> items;
    for (const auto& file : files) {
      UploadOptions options;
      options.mode = file.mode;
      // The local file gets the same bits as the option asks for. That they come from the option
      // and not from the file is the subject of the next case.
      items.push_back(
          {local(way + file.name, "neu " + file.name, file.mode), way + "/" + file.name, options});
    }
    if (way == "group") {
      for (const auto& result : t->upload_group(items)) {
        EXPECT_TRUE(result.remote && !result.error);
      }
    } else {
      for (const auto& item : items) {
        EXPECT_EQ(t->upload(item.local, item.name, item.options), site().mapped(item.name));
      }
    }
    for (const auto& file : files) {
      // The content is compared as well, so that a mode set on the old file without a successful
      // replacement does not pass.
      EXPECT_EQ(site().content(way + "/" + file.name), "neu " + file.name) << file.name;
      EXPECT_EQ(site().mode(way + "/" + file.name), file.mode) << file.name;
    }
  }
  for (const auto& file : site().files()) {
    EXPECT_FALSE(is_temporary(file)) << file;
  }
}

TEST_P(TransportContract, WithoutAModeANewFileGetsTheServersDefaultAndAReplacementKeepsItsOwn) {
  site().put("kept.php", "alt");
  // 0600 differs both from the default for new files and from the local 0755, so the final check
  // can tell which of the three was applied.
  site().set_mode("kept.php", 0600);
  TransportScope t(transport());
  UploadOptions fresh;
  fresh.may_replace = false;
  (void)t->upload(local("new.php", "neu", 0600), "new.php", fresh);
  (void)t->upload(local("kept.php", "neu", 0755), "kept.php");
  // The test servers' umask is 022; the local bits never travel.
  EXPECT_EQ(site().mode("new.php"), 0644U);
  // A server that tells no modes gives the transport nothing to restore, so the replacement ends
  // like a new file: 0666 without the umask bits 022 is 0644.
  EXPECT_EQ(site().mode("kept.php"), GetParam().keeps_replaced_mode ? 0600U : 0644U);
}

// --- Notes ------------------------------------------------------------------------------------

TEST_P(TransportContract, NotesAreToldOnTheUsingThreadAndFailNothing) {
  const bool fifo = site().make_fifo("rohr");
  site().put("ok.txt", "o");
  TransportScope t(transport());
  std::vector<std::pair<std::thread::id, std::string>> notes;
  // Only collects; the comparison happens later on the thread of the case, so a note from another
  // thread shows up by its recorded id.
  t->set_note_sink(
      [&](const std::string& note) { notes.emplace_back(std::this_thread::get_id(), note); });
  // A name beyond ASCII (FTP notes it where the server did not announce
  // UTF-8) and a fifo in the listing (the fake can have none).
  EXPECT_EQ(t->upload(local("gruss", "hallo"), "Grüße/ä.txt"), site().mapped("Grüße/ä.txt"));
  const auto listed = t->list_files();
  EXPECT_EQ(site().content("Grüße/ä.txt"), "hallo");
  for (const auto& [thread, note] : notes) {
    EXPECT_EQ(thread, std::this_thread::get_id()) << note;
    EXPECT_FALSE(note.empty());
  }
  std::set<std::string> expected = {"Grüße/ä.txt", "ok.txt"};
  // The fifo has two accepted outcomes, chosen by what the listing really gave. Either way the
  // full set is compared below, so no further name can slip in.
  if (fifo && listed.contains("rohr")) {
    // The server called it a file, and the transport can only believe it:
    // ProFTPD's and Pure-FTPd's MLSD say "type=file" of a fifo.
    expected.insert("rohr");
  } else if (fifo) {
    // A server that tells what it is: neither file nor folder, so left out,
    // with a note.
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                            [](const auto& note) { return note.second.ends_with("rohr"); }));
  }
  EXPECT_EQ(listed, expected);
}

// --- Cancellation -------------------------------------------------------------------------

TEST_P(TransportContract, AStopRequestedBeforeOpeningEndsTheOpeningWithInterrupted) {
  CancelToken cancel;
  cancel.request();
  auto t = transport(&cancel);
  EXPECT_THROW(t->open(), Interrupted);
  // An opening that was interrupted may leave things half set up; closing must cope with that and
  // not throw.
  EXPECT_NO_THROW(t->close());
}

TEST_P(TransportContract, ACancelledUploadEndsWithInterruptedAndRemovesItsTemporaryCopy) {
  site().put("big.bin", "alt");
  const fs::path big = local("big.bin", "");
  fs::resize_file(big, site().slow_file_size());  // sparse: read fast, sent for a while
  // Declared before the transport, which receives its address, so that it is destroyed after it.
  CancelToken cancel;
  TransportScope t(transport(&cancel));
  // Cancels from within the first report, when bytes are on their way and the temporary copy may
  // already stand on the server.
  t->set_upload_progress([&](std::uint64_t) { cancel.request(); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(t->upload(big, "big.bin"), Interrupted);
  // The limit is 1.5 seconds to notice the request plus the time granted for the cleanup. Sending
  // the whole file is no way out: the size is chosen so that this takes longer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms + INTERRUPTED_CLEANUP_TIME);
  EXPECT_EQ(site().content("big.bin"), "alt");
  EXPECT_EQ(site().files(), std::vector<std::string>{"big.bin"});
}

TEST_P(TransportContract, ACancelledGroupThrowsInterruptedAndLeavesNoTemporaryCopy) {
  const fs::path big = local("big.bin", "");
  fs::resize_file(big, site().slow_file_size());
  const std::vector<UploadItem> items = {
      {local("a", "klein"), "k/a.txt"},
      {big, "k/big.bin"},
      {local("b", "klein"), "k/b.txt"},
  };
  CancelToken cancel;
  TransportScope t(transport(&cancel));
  t->set_upload_progress([&](std::uint64_t sent) {
    // "klein" has 5 bytes and the group's total runs on across files, so a total above 5 cannot
    // come from the first small file alone.
    if (sent > 5) {  // on the way with the big one
      cancel.request();
    }
  });
  EXPECT_THROW((void)t->upload_group(items), Interrupted);
  // Which small files landed before the stop is left open. Those that are there must be whole, and
  // neither the big file nor a copy may remain.
  for (const auto& file : site().files()) {
    EXPECT_FALSE(is_temporary(file)) << file;
    EXPECT_NE(file, "k/big.bin");
    EXPECT_EQ(site().content(file), "klein") << file;
  }
}

// The FTP servers that refuse SITE CHMOD, for what `permissions: local`
// does there.
class WithoutSiteChmod : public TransportContract {
 protected:
  // The message of the upload's failure; fails the case when it succeeds.
  static std::string failure_of(Transport& t, const fs::path& file, const std::string& name,
                                const UploadOptions& options) {
    // Catches the project's Error alone; other exceptions pass through and fail the case. After an
    // unexpected success the empty string makes the caller's comparison fail too.
    try {
      (void)t.upload(file, name, options);
    } catch (const Error& e) {
      return e.what();
    }
    ADD_FAILURE() << name << " uploaded";
    return {};
  }
};

TEST_P(WithoutSiteChmod, AFileOthersMayReadLandsWithTheServersDefaultAndOneNoteForAllFiles) {
  TransportScope t(transport());
  std::vector<std::string> notes;
  t->set_note_sink([&](const std::string& note) { notes.push_back(note); });
  UploadOptions options;
  // Others may read a file with 0755, so the server's default of 0644 reveals nothing more, and
  // the upload may go on without the bits asked for.
  options.mode = 0755;
  EXPECT_EQ(t->upload(local("a.cgi", "a", 0755), "a.cgi", options), site().mapped("a.cgi"));
  EXPECT_EQ(t->upload(local("b.cgi", "b", 0755), "b.cgi", options), site().mapped("b.cgi"));
  EXPECT_EQ(site().content("a.cgi"), "a");
  EXPECT_EQ(site().mode("a.cgi"), 0644U);
  EXPECT_EQ(site().mode("b.cgi"), 0644U);
  // Asked once per connection, told once.
  EXPECT_THAT(notes, ElementsAre(FTPTransport::SITE_CHMOD_REFUSED_NOTE));
  EXPECT_EQ(site().files(), (std::vector<std::string>{"a.cgi", "b.cgi"}));
}

TEST_P(WithoutSiteChmod, APrivateFileFailsBeforeItsRenameAndNeverStandsThereWithOtherBits) {
  site().put("config.php", "alt");
  // The old file is private as well, so the checks below can show that neither its content nor its
  // bits changed when the new one was refused.
  site().set_mode("config.php", 0600);
  UploadOptions options;
  options.mode = 0600;
  const fs::path file = local("config.php", "geheim", 0600);
  // First as the first file of a connection, then after the server's
  // refusal is known.
  for (const bool refusal_known : {false, true}) {
    SCOPED_TRACE(refusal_known);
    TransportScope t(transport());
    // This upload asks for a mode first and runs into the refusal. The private file that follows
    // on the same connection must fail all the same, though the transport already knows the
    // answer.
    if (refusal_known) {
      UploadOptions open_to_all;
      open_to_all.mode = 0644;
      (void)t->upload(local("index.html", "i", 0644), "index.html", open_to_all);
    }
    // The whole message is compared: it is what the user reads, and it has to name the path as the
    // server knows it.
    EXPECT_EQ(failure_of(*t, file, "config.php", options),
              "Der Server erlaubt kein SITE CHMOD; " + site().mapped("config.php") +
                  " ist lokal für andere nicht lesbar und wird nicht mit den Standardrechten des "
                  "Servers veröffentlicht (permissions: local).");
    EXPECT_EQ(site().content("config.php"), "alt");
    EXPECT_EQ(site().mode("config.php"), 0600U);
    for (const auto& name : site().files()) {
      EXPECT_FALSE(is_temporary(name)) << name;
    }
  }
  // Written in place, the bytes are there before the refusal comes: the
  // upload fails all the same, and says where the file stands.
  Profile in_place = profile();
  // Without a temporary copy there is no rename to hold back, so a different message is expected,
  // one that admits that the file is already there.
  in_place.atomic_upload = false;
  TransportScope t(site().transport(in_place));
  EXPECT_EQ(failure_of(*t, local("neu.php", "geheim", 0600), "neu.php", options),
            "Der Server erlaubt kein SITE CHMOD; " + site().mapped("neu.php") +
                " ist lokal für andere nicht lesbar, steht aber ohne atomic_upload schon mit den "
                "Rechten des Servers dort (permissions: local).");
}

// Written with field names, because refuses_chmod is the last field and the ones before it keep
// their defaults. These kinds run the cases of WithoutSiteChmod alone; the cases of the base
// fixture are not repeated for them.
INSTANTIATE_TEST_SUITE_P(Servers, WithoutSiteChmod,
                         ::testing::Values(Kind{.name = "proftpd_no_chmod",
                                                .server = ServerKind::proftpd,
                                                .security = "ftp",
                                                .refuses_chmod = true},
                                           Kind{.name = "vsftpd_no_chmod",
                                                .server = ServerKind::vsftpd,
                                                .security = "ftp",
                                                .refuses_chmod = true},
                                           Kind{.name = "pureftpd_no_chmod",
                                                .server = ServerKind::pureftpd,
                                                .security = "ftp",
                                                .hides_control_names = true,
                                                .refuses_chmod = true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The TLS setting appears twice in an entry, as the client's word and as the server's option.
// "fake" takes one file at a time in a group and "fake_pipelining" four, so both ways of handling
// a group are run without a real server.
INSTANTIATE_TEST_SUITE_P(
    Servers, TransportContract,
    ::testing::Values(
        Kind{"proftpd_ftp", ServerKind::proftpd, "ftp"},
        Kind{"proftpd_ftps_explicit", ServerKind::proftpd, "ftps_explicit",
             ProftpdOptions::Tls::explicit_tls},
        Kind{"proftpd_ftps_implicit", ServerKind::proftpd, "ftps_implicit",
             ProftpdOptions::Tls::implicit_tls},
        Kind{"vsftpd_ftp", ServerKind::vsftpd, "ftp", ProftpdOptions::Tls::none, 1, false, false},
        Kind{"vsftpd_ftps_explicit", ServerKind::vsftpd, "ftps_explicit",
             ProftpdOptions::Tls::explicit_tls, 1, false, false},
        Kind{"pureftpd_ftp", ServerKind::pureftpd, "ftp", ProftpdOptions::Tls::none, 1, true},
        Kind{"pureftpd_ftps_explicit", ServerKind::pureftpd, "ftps_explicit",
             ProftpdOptions::Tls::explicit_tls, 1, true},
        Kind{"openssh_sftp", ServerKind::sshd, "sftp"}, Kind{"fake", ServerKind::fake, ""},
        Kind{"fake_pipelining", ServerKind::fake, "", ProftpdOptions::Tls::none, 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
