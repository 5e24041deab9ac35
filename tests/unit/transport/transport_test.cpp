/*
 * Checks how remote names are built and refused before a transfer, and that a transport is closed
 * whatever happens. The path tests run tables of input and expected text, and refusals are
 * compared word for word through one helper that turns a ValueError into a string. The temporary
 * name tests go both ways: a name is built with a known token and the token is read back from it.
 * The scope test drives a fake transport that writes its calls into a log owned by the test, so
 * the order can be checked after the transport is gone.
 */
#include "core/transport/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/base/errors.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;

// Returns the text of the ValueError, or a fixed word when nothing was thrown, so an accepted
// input shows up as a plain text difference. Other exceptions pass through and fail the test.
std::string refusal_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(RemotePath, MapsNamesBelowTheRemoteRoot) {
  struct Case {
    const char* root;
    const char* name;
    const char* expected;
  };
  // Backslashes become slashes in root and name, slashes are trimmed where the two meet, and the
  // roots "" and "." add nothing. With an empty name the root comes back untouched, so "htdocs/"
  // keeps its slash.
  const Case cases[] = {
      {"/", "css\\site.css", "/css/site.css"},
      {"", "a.txt", "a.txt"},
      {".", "a.txt", "a.txt"},
      {"/srv/www///", "/a.txt", "/srv/www/a.txt"},
      {"htdocs", "a.txt", "htdocs/a.txt"},
      {"\\srv\\www", "sub/a.txt", "/srv/www/sub/a.txt"},
      // Components are checked but the text is kept as it came.
      {"/", "a//./b.txt", "/a//./b.txt"},
      {"/", "", "/"},
      {"", "", ""},
      {"htdocs/", "", "htdocs/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_remote_path(c.root, c.name, "FTP"), c.expected)
        << "root '" << c.root << "', name '" << c.name << "'";
  }
}

TEST(RemotePath, RefusesControlCharactersInAnyComponent) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero byte: "ok/ba\0d"s has seven characters, while a plain
  // literal would end after "ok/ba" and be accepted.
  for (const std::string& name : {"a\nb.txt"s, "dir\r/x"s, "ok/ba\0d"s}) {
    EXPECT_EQ(refusal_of([&] { (void)map_remote_path("/", name, "FTP"); }),
              "Unzulässiges Steuerzeichen in FTP-Dateiname");
  }
  EXPECT_EQ(refusal_of([] { (void)map_remote_path("/", "x/y\nz", "SFTP"); }),
            "Unzulässiges Steuerzeichen in SFTP-Dateiname");
  // The length 3 is given for the same reason: without it the string would stop at the zero byte.
  EXPECT_EQ(refusal_of([] { check_remote_part(std::string("a\0b", 3), "FTP"); }),
            "Unzulässiges Steuerzeichen in FTP-Dateiname");
  // Everything else passes, tabs and non-ASCII included.
  EXPECT_EQ(map_remote_path("/", "Grüße\t[1].txt", "FTP"), "/Grüße\t[1].txt");
}

TEST(RemotePath, ParentComponentsAreRefusedOnlyWhereAsked) {
  EXPECT_EQ(map_remote_path("/", "a/../b.txt", "FTP"), "/a/../b.txt");
  // The fourth argument turns the refusal on. Without it ".." is passed on as text and not
  // resolved.
  EXPECT_EQ(refusal_of([] { (void)map_remote_path("/", "a/../b.txt", "SFTP", true); }),
            "SFTP-Zielpfad darf nicht '..' enthalten");
}

TEST(RemotePath, SplitsAtTheLastSlash) {
  struct Case {
    const char* path;
    const char* directory;
    const char* filename;
  };
  // The slashes that end the directory are trimmed, but a directory made only of slashes stays
  // "/": "/a//b.txt" gives "/a", and "//a.txt" gives "/".
  const Case cases[] = {
      {"/srv/www/a.txt", "/srv/www", "a.txt"},
      {"a.txt", "", "a.txt"},
      {"/a.txt", "/", "a.txt"},
      {"htdocs/a.txt", "htdocs", "a.txt"},
      {"/a//b.txt", "/a", "b.txt"},
      {"//a.txt", "/", "a.txt"},
      {"/dir/", "/dir", ""},
  };
  for (const auto& c : cases) {
    const auto location = split_remote_path(c.path);
    EXPECT_EQ(location.directory, c.directory) << c.path;
    EXPECT_EQ(location.filename, c.filename) << c.path;
  }
}

TEST(RemotePath, WalkPlanStartsAtRootOrHome) {
  // Empty and "." components are dropped from the plan. ".." stays in it, and check_walk_component
  // is what refuses it.
  const auto absolute = plan_walk("/srv//./www/");
  EXPECT_TRUE(absolute.from_root);
  EXPECT_THAT(absolute.components, ElementsAre("srv", "www"));
  const auto relative = plan_walk("htdocs/a/../b");
  EXPECT_FALSE(relative.from_root);
  EXPECT_THAT(relative.components, ElementsAre("htdocs", "a", "..", "b"));
  EXPECT_TRUE(plan_walk("").components.empty());
  EXPECT_FALSE(plan_walk("").from_root);

  EXPECT_NO_THROW(check_walk_component("www", "FTP"));
  EXPECT_EQ(refusal_of([] { check_walk_component("..", "FTP"); }),
            "FTP-Zielordner darf nicht '..' enthalten");
  EXPECT_EQ(refusal_of([] { check_walk_component("..", "SFTP"); }),
            "SFTP-Zielordner darf nicht '..' enthalten");
  EXPECT_EQ(refusal_of([] { check_walk_component("a\nb", "FTP"); }),
            "Unzulässiges Steuerzeichen in FTP-Dateiname");
}

TEST(TemporaryName, IsFreshHiddenAndInTheSameDirectory) {
  const std::regex form(R"(\.index\.html\.tavrin-[0-9a-f]{10}\.part)");
  const std::string first = temporary_name("index.html");
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_NE(first, temporary_name("index.html"));
  const std::string hidden = temporary_name(".htaccess");
  EXPECT_TRUE(std::regex_match(hidden, std::regex(R"(\.\.htaccess\.tavrin-[0-9a-f]{10}\.part)")))
      << hidden;

  // A name with no room left for the mark keeps only its front, cut before
  // a whole character, and is still known for a temporary copy.
  struct LongCase {
    std::string filename;
    std::string kept;  // the front the temporary name keeps
  };
  // The mark is ".tavrin-" (8), the token (10) and ".part" (5), 23 bytes, and the leading dot
  // makes 24.
  const std::string room(MAX_REMOTE_NAME_BYTES - 24, 'a');  // 24: the dot and the mark
  const std::vector<LongCase> cases = {
      {room, room},
      {room + "b", room},
      {std::string(255, 'x'), std::string(231, 'x')},
      // "ä" is two bytes: cutting at 231 would split the one that starts at 230.
      {std::string(230, 'a') + "\xc3\xa4" + "b", std::string(230, 'a')},
  };
  for (const auto& c : cases) {
    // With the token given the name is predictable. 255 x's keep 231, as 1 + 231 + 23 = 255; the
    // "ä" case keeps 230 and ends at 254.
    const std::string name = temporary_name(c.filename, "0123456789");
    EXPECT_EQ(name, "." + c.kept + ".tavrin-0123456789.part") << c.filename.size();
    EXPECT_LE(name.size(), MAX_REMOTE_NAME_BYTES);
    EXPECT_EQ(token_of_temporary(name), "0123456789");
  }
  // Only the last component is measured: this path has 259 bytes in all and passes.
  EXPECT_EQ(name_too_long("css/" + std::string(255, 'x')), std::nullopt);
  EXPECT_EQ(name_too_long("css/" + std::string(256, 'x')),
            "Dateiname zu lang für den Server (256 Bytes): css/" + std::string(256, 'x'));

  EXPECT_EQ(sibling_name("css/site.css", ".t.part"), "css/.t.part");
  EXPECT_EQ(sibling_name("css\\deep\\site.css", ".t.part"), "css/deep/.t.part");
  EXPECT_EQ(sibling_name("site.css", ".t.part"), ".t.part");
  EXPECT_EQ(sibling_name("/site.css", ".t.part"), "/.t.part");
}

// A transport that records what happens to it.
class RecordingTransport : public Transport {
 public:
  // The log is held by reference and must outlive the transport, which the scope destroys before
  // the test reads it.
  explicit RecordingTransport(std::vector<std::string>& log, bool fail_open = false)
      : log_(log), fail_open_(fail_open) {}
  void open() override {
    // Logged before the throw, so a failed open leaves its trace too.
    log_.push_back("open");
    if (fail_open_) {
      throw Error("refused");
    }
  }
  void close() noexcept override { log_.push_back("close"); }
  using Transport::upload;
  std::string upload(const std::filesystem::path&, std::string_view,
                     const UploadOptions&) override {
    throw Error("upload failed");
  }
  std::vector<std::string> remove_leftovers(const std::vector<std::string>&) override { return {}; }
  std::string upload_verified(const std::filesystem::path&, std::string_view, std::string_view,
                              std::string_view /*temporary_token*/ = {}) override {
    return {};
  }
  std::optional<std::string> remote_sha256(std::string_view) override { return {}; }
  std::string delete_file(std::string_view) override { return {}; }
  std::string remove_folder(std::string_view) override { return {}; }
  RemoteFiles list_file_sizes() override { return {}; }

 private:
  std::vector<std::string>& log_;
  bool fail_open_;
};

TEST(TransportScope, ClosesOnEveryPath) {
  std::vector<std::string> log;
  {
    TransportScope scope(std::make_unique<RecordingTransport>(log));
    // The exception is caught inside the block, so "close" comes from the scope's destructor at
    // the closing brace.
    EXPECT_THROW(scope->upload("x", "y"), Error);
  }
  EXPECT_THAT(log, ElementsAre("open", "close"));

  log.clear();
  // A constructor that throws gets no destructor call, so here the constructor itself has to close
  // the transport before passing the error on.
  EXPECT_THROW(TransportScope(std::make_unique<RecordingTransport>(log, true)), Error);
  EXPECT_THAT(log, ElementsAre("open", "close"));
}

}  // namespace
}  // namespace tavrin
