/*
 * Checks the JSON files that hold profiles, file states and project manifests: their exact text,
 * their errors, and how writers avoid losing each other's work. Writes go through a temporary file
 * and a rename, so a failed one leaves the old content. Profile updates read, change and save the
 * list under one lock. States have two readers, a quick one for the form the program writes and a
 * tolerant one for the rest, and both must give the same records.
 */
#include "core/state/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <limits>
#include <thread>
#include <tuple>

#include "core/base/errors.h"
#include "core/state/state_reader.h"
#include "platform/utf8_path.h"
#include "support/held_profile_update.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::list_tree;
using test::read_text;
using test::TempDir;
using test::write_text;
using testing_seam::read_plain_state;

// The smallest profile that passes validation with the default name; an empty name makes it
// invalid on purpose. Fields left alone keep the defaults that the exact-text test below spells
// out.
Profile profile(const std::string& id, const std::string& name = "Name") {
  Profile p;
  p.id = id;
  p.name = name;
  p.local_root = "/srv/ü";
  p.host = "h";
  return p;
}

TEST(AtomicWriteJson, WritesSortedTextAndLeavesNoTemporaryFile) {
  TempDir tmp;
  // The folder "a" doesn't exist yet and is created by the write. The value 2.0 must keep its
  // decimal point, so the number stays a floating-point one when read back.
  atomic_write_json(tmp / "a" / "b.json", Json{{"z", Json::object()}, {"a", 2.0}});
  EXPECT_EQ(read_text(tmp / "a" / "b.json"), "{\n  \"a\": 2.0,\n  \"z\": {}\n}\n");
  EXPECT_EQ(list_tree(tmp.path()), (std::vector<std::string>{"a/", "a/b.json"}));
}

TEST(AtomicWriteJson, FailedRenameKeepsTheOldContentAndNoTemporaryFile) {
  TempDir tmp;
  // A folder in the target's place makes the final rename fail.
  fs::create_directories(tmp / "target.json" / "inner");
  EXPECT_THROW(atomic_write_json(tmp / "target.json", Json{{"a", 1}}), OsError);
  // The folder is untouched and no temporary file lies beside it, so a failed rename cleans up
  // after itself.
  EXPECT_EQ(list_tree(tmp.path()),
            (std::vector<std::string>{"target.json/", "target.json/inner/"}));
}

TEST(ReadJson, DefaultForNothingErrorForEmptyBomSkipped) {
  TempDir tmp;
  EXPECT_EQ(read_json(tmp / "none.json", Json{{"d", 1}}), (Json{{"d", 1}}));
  write_text(tmp / "empty.json", "");
  // An empty file is not the same as a missing one: the default covers only a path where nothing
  // exists, and an empty file is reported as an error.
  EXPECT_THROW((void)read_json(tmp / "empty.json", Json()), ValueError);
  write_text(tmp / "bom.json", "\xEF\xBB\xBF{\"a\": \"ä\"}");
  EXPECT_EQ(read_json(tmp / "bom.json", Json()), (Json{{"a", "ä"}}));
#ifndef _WIN32  // Linux: symbolic links made by an ordinary user
  // A link that points nowhere: nothing exists at the path either.
  std::filesystem::create_symlink(tmp / "gone.json", tmp / "dangling.json");
  EXPECT_EQ(read_json(tmp / "dangling.json", Json{{"d", 1}}), (Json{{"d", 1}}));
  const auto paths = AppPaths::from_root(tmp.path(), tmp.path());
  std::filesystem::create_directories(paths.state_dir);
  std::filesystem::create_symlink(tmp / "gone.json", StateStore(paths).path_for("k"));
  // For a state, a link that leads nowhere means that nothing has been saved yet, not that the
  // state is broken.
  EXPECT_FALSE(StateStore(paths).load("k").has_value());
  // A link to a file reads the file.
  std::filesystem::create_symlink(tmp / "bom.json", tmp / "link.json");
  EXPECT_EQ(read_json(tmp / "link.json", Json()), (Json{{"a", "ä"}}));
#endif
}

TEST(ProfileStore, SaveWritesTheExactFileAndReadsBackByteIdentical) {
  TempDir tmp;
  const auto paths = AppPaths::from_root(tmp.path(), tmp.path());
  ProfileStore store(paths);
  // No file exists yet, which reads as an empty list and not as an error.
  EXPECT_TRUE(store.load().empty());
  store.save({});
  EXPECT_EQ(read_text(paths.profiles_file()),
            "{\n  \"profiles\": [],\n  \"schema_version\": 1\n}\n");

  Profile p = profile("a");
  p.exclude_patterns = {"*.log"};
  store.save({p});
  // The full text pins the key order, the indentation and the default of each field the helper
  // leaves unset. Adding a profile field or changing a default changes this file format and must
  // be reflected here.
  const std::string expected =
      "{\n"
      "  \"profiles\": [\n"
      "    {\n"
      "      \"allow_in_place\": true,\n"
      "      \"atomic_upload\": true,\n"
      "      \"credential_id\": \"\",\n"
      "      \"delete_remote\": false,\n"
      "      \"enabled\": false,\n"
      "      \"encoding\": \"utf-8\",\n"
      "      \"exclude_patterns\": [\n"
      "        \"*.log\"\n"
      "      ],\n"
      "      \"host\": \"h\",\n"
      "      \"host_key_fingerprint\": \"\",\n"
      "      \"id\": \"a\",\n"
      "      \"local_root\": \"/srv/ü\",\n"
      "      \"max_delete\": 50,\n"
      "      \"name\": \"Name\",\n"
      "      \"parallel_connections\": 4,\n"
      "      \"passive\": true,\n"
      "      \"permissions\": \"server\",\n"
      "      \"port\": 21,\n"
      "      \"remote_root\": \"/\",\n"
      "      \"security\": \"ftp\",\n"
      "      \"settle_seconds\": 2.0,\n"
      "      \"source\": \"manual\",\n"
      "      \"source_id\": \"\",\n"
      "      \"ssh_agent\": false,\n"
      "      \"ssh_key_file\": \"\",\n"
      "      \"timeout_seconds\": 30,\n"
      "      \"tls_certificate_fingerprint\": \"\",\n"
      "      \"username\": \"\"\n"
      "    }\n"
      "  ],\n"
      "  \"schema_version\": 1\n"
      "}\n";
  EXPECT_EQ(read_text(paths.profiles_file()), expected);
  // Loading and saving again must not alter a byte, so no field is lost, reordered or reformatted
  // on the way.
  store.save(store.load());
  EXPECT_EQ(read_text(paths.profiles_file()), expected);
}

TEST(ProfileStore, InvalidListIsNeverWritten) {
  TempDir tmp;
  const auto paths = AppPaths::from_root(tmp.path(), tmp.path());
  ProfileStore store(paths);
  store.save({profile("keep")});
  const std::string before = read_text(paths.profiles_file());
  try {
    store.save({profile("a", ""), profile("a", "")});
    FAIL() << "saved";
  } catch (const ValueError& e) {
    // All problems are gathered into one message, in list order: the first profile lacks a name,
    // the second repeats the id and lacks a name as well.
    EXPECT_STREQ(e.what(), "a: Profilname fehlt; Doppelte Profil-ID: a; a: Profilname fehlt");
  }
  EXPECT_EQ(read_text(paths.profiles_file()), before);
}

TEST(ProfileStore, BrokenFilesFailLoadWithTheFileNamed) {
  TempDir tmp;
  const auto paths = AppPaths::from_root(tmp.path(), tmp.path());
  // Each case gets one step further than the one before: not JSON, not an object, no list of
  // profiles, a missing required field, and last a field of the wrong type. A port given as the
  // text "21" is refused, not converted.
  const std::pair<const char*, const char*> cases[] = {
      {"{nope", "Ungültiges JSON in"},
      {"[]", "JSON-Objekt erwartet"},
      {"{\"profiles\": {}}", "'profiles' muss eine Liste sein"},
      {"{\"profiles\": [{\"id\": \"a\"}]}", "Profil 1: Profil ohne Pflichtfeld 'name'"},
      {"{\"profiles\": [{\"id\": \"a\", \"name\": \"n\", \"local_root\": \"l\", \"host\": \"h\", "
       "\"port\": \"21\"}]}",
       "Feld 'port' muss eine Ganzzahl sein"},
  };
  for (const auto& [content, message] : cases) {
    write_text(paths.profiles_file(), content);
    try {
      (void)ProfileStore(paths).load();
      ADD_FAILURE() << "loaded " << content;
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(message));
      EXPECT_THAT(e.what(), ::testing::HasSubstr(paths.profiles_file().string()));
    }
    // A load that fails leaves the broken file as it was, so its content can still be repaired by
    // hand.
    EXPECT_EQ(read_text(paths.profiles_file()), content);
  }
  // A missing "profiles" member counts as an empty list, unlike the member of the wrong type
  // above.
  write_text(paths.profiles_file(), "{\"schema_version\": 1}");
  EXPECT_TRUE(ProfileStore(paths).load().empty());
}

TEST(ProfileStore, UpdateChangesTheFileAsItIsNowAndWritesNothingOnFailure) {
  TempDir tmp;
  const auto paths = AppPaths::from_root(tmp.path(), tmp.path());
  ProfileStore store(paths);
  store.save({profile("a"), profile("b")});
  const auto saved = store.update([](std::vector<Profile>& list) {
    // A failing ASSERT returns from the lambda only, which still keeps the line below from
    // indexing past the end.
    ASSERT_EQ(list.size(), 2U);
    list[1].host = "neu";
  });
  EXPECT_EQ(saved, store.load());
  EXPECT_EQ(saved[1].host, "neu");
  const std::string before = read_text(paths.profiles_file());
  {
    ProfileStore other(paths);
    other.save(store.load());  // the canonical form: a plain save writes the same bytes
  }
  EXPECT_EQ(read_text(paths.profiles_file()), before);

  // Runs an update that must fail and checks that the file kept its bytes. It catches the common
  // base Error, because one case throws NotFoundError from the callback and the other fails
  // validation after the callback has run.
  const auto refused = [&](const std::function<void(std::vector<Profile>&)>& change,
                           const std::string& message) {
    try {
      (void)store.update(change);
      ADD_FAILURE() << "saved: " << message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(read_text(paths.profiles_file()), before) << message;
  };
  refused([](std::vector<Profile>&) { throw NotFoundError("weg"); }, "weg");
  refused([](std::vector<Profile>& list) { list[0].name.clear(); }, "a: Profilname fehlt");
  // The lock went with each failure.
  (void)store.update([](std::vector<Profile>& list) { list.pop_back(); });
  // One profile is left of two. This last update could not have run if a failed one before it had
  // kept the lock.
  EXPECT_EQ(store.load().size(), 1U);
}

// Two writers at once, as the window and a command: the second waits for
// the first and changes the list the first saved, so neither change is lost;
// without patience it gives up with a clear message.
TEST(ProfileStore, ConcurrentUpdatesWaitForEachOtherAndKeepBothChanges) {
  TempDir tmp;
  const auto paths = AppPaths::from_root(tmp.path(), tmp.path());
  ProfileStore(paths).save({profile("a"), profile("b")});
  // Stands in for the first writer: it holds the profile lock with its change pending until
  // release is called below.
  test::HeldProfileUpdate first(paths,
                                [](std::vector<Profile>& list) { list[0].name = "vom Fenster"; });
  // With a patience of zero the update gives up at once while the lock is held. Its callback must
  // not run, since it would be working on a list that is about to change.
  try {
    (void)ProfileStore(paths).update([](std::vector<Profile>&) { ADD_FAILURE() << "ran"; },
                                     std::chrono::milliseconds(0));
    ADD_FAILURE() << "no wait for the lock";
  } catch (const LockBusyError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Die Profildatei wird gerade von einem anderen Vorgang geändert; bitte gleich noch "
              "einmal versuchen: " +
                  paths.profiles_file().string());
  }
  // This update uses the default patience and so waits for the lock. Whether the thread gets there
  // before or after the release, the outcome is the same.
  std::thread second([&] {
    (void)ProfileStore(paths).update([](std::vector<Profile>& list) {
      // Seeing the first writer's new name shows that the list was read after the lock was
      // obtained. A list read earlier would still hold the old name and, once saved, would undo
      // the first change.
      EXPECT_EQ(list[0].name, "vom Fenster");
      list[1].host = "von der Kommandozeile";
    });
  });
  first.release();
  // Joined before the file is loaded again, so the second change is certain to be written.
  second.join();
  const auto now = ProfileStore(paths).load();
  EXPECT_EQ(now[0].name, "vom Fenster");
  EXPECT_EQ(now[1].host, "von der Kommandozeile");
}

TEST(StateStore, AbsentEmptyAndRecords) {
  TempDir tmp;
  const auto paths = AppPaths::from_root(tmp.path(), tmp.path());
  StateStore states(paths);
  EXPECT_EQ(states.path_for("a b"), paths.state_dir / "a-b.json");
  // A key with no characters usable in a file name still gets one: 16 characters plus the 5 of
  // ".json".
  EXPECT_EQ(states.path_for("äöü").filename().string().size(), 16u + 5u);
  EXPECT_FALSE(states.load("k").has_value());

  states.save("k", "p", tmp / "scope", {});
  // The scope path is expected through the JSON writer because a Windows path contains
  // backslashes, which are escaped in the file.
  EXPECT_EQ(read_text(states.path_for("k")),
            "{\n  \"files\": {},\n  \"profile_id\": \"p\",\n  \"schema_version\": 1,\n"
            "  \"scope_root\": " +
                Json(platform::utf8_from_path(tmp / "scope")).dump() + "\n}\n");
  // A saved state without files is present but empty, which differs from the absent state before
  // the first save.
  ASSERT_TRUE(states.load("k").has_value());
  EXPECT_TRUE(states.load("k")->empty());

  // The values stand in the order size, modification time, digest. The second record tries the
  // edges: size zero, a time before 1970 and no digest.
  const FileRecords records{{"b/ü.txt", {3, 1700000000123456789, std::string(64, 'a')}},
                            {"a.txt", {0, -5, ""}}};
  states.save("k", "p", tmp / "scope", records);
  EXPECT_EQ(states.load("k"), records);
  EXPECT_THAT(
      read_text(states.path_for("k")),
      ::testing::HasSubstr("\"a.txt\": {\n      \"mtime_ns\": -5,\n      \"sha256\": \"\",\n"
                           "      \"size\": 0\n    },\n    \"b/ü.txt\""));
}

// A kill during a save leaves the save's temporary file; the next save of
// that key takes it away, and leaves other keys' files alone.
TEST(StateStore, ASaveRemovesTheTemporaryFileAKilledSaveLeft) {
  TempDir tmp;
  const auto paths = AppPaths::from_root(tmp.path(), tmp.path());
  // The leftovers below are written into the state folder, which this call creates together with
  // its locks subfolder.
  paths.ensure();
  StateStore states(paths);
  // The name is a dot, the target's file name, 32 hexadecimal digits and ".tmp". The target's name
  // in it is what lets a save tell its own leftovers from those of another key.
  write_text(paths.state_dir / ".k.json.0123456789abcdef0123456789abcdef.tmp", "{\"fi");
  write_text(paths.state_dir / ".other.json.0123456789abcdef0123456789abcdef.tmp", "{");
  states.save("k", "p", tmp / "scope", {});
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(paths.state_dir)) {
    // Skips the locks folder, which also lies in here.
    if (entry.is_regular_file()) {
      names.push_back(entry.path().filename().string());
    }
  }
  // Directory listings come in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names,
              ::testing::ElementsAre(".other.json.0123456789abcdef0123456789abcdef.tmp", "k.json"));
}

// A large state takes another way into memory than a small one; with a
// byte-order mark and records out of order it must still read the same.
TEST(StateStore, LargeStateReadsAsWritten) {
  TempDir tmp;
  const auto paths = AppPaths::from_root(tmp.path(), tmp.path());
  StateStore states(paths);
  FileRecords records;
  std::string text = "\xEF\xBB\xBF{\"files\": {";
  // Counting down puts the members out of alphabetical order. The first one, 20000, is named
  // "folder-18/page-20000", since 20000 % 97 is 18.
  for (int i = 20'000; i > 0; --i) {
    const std::string name = "folder-" + std::to_string(i % 97) + "/page-" + std::to_string(i);
    // Each third record has no digest; the others repeat one letter from "a" to "f". For 20000
    // that is 20000 % 6 = 2, so "c". The times are negative, which tries the sign on many values.
    const FileRecord record{i, -i, i % 3 == 0 ? std::string() : std::string(64, 'a' + i % 6)};
    records.emplace(name, record);
    text += (i == 20'000 ? "" : ", ") + ("\"" + name + "\": ") + record.to_dict().dump();
  }
  text += "}, \"profile_id\": \"p\", \"schema_version\": 1, \"scope_root\": \"/s\"}";
  // Guards the test's purpose: the text must exceed 2 MiB (2097152 bytes), so that it stays large
  // if names or records are ever shortened.
  ASSERT_GT(text.size(), std::size_t{2} << 20);
  write_text(states.path_for("k"), text);
  const std::optional<StoredState> stored = states.load_stored("k");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->files, records);
  // Beyond equal records, holds also compares the profile and the scope, which stand after the
  // long list in the text.
  EXPECT_TRUE(stored->holds("p", "/s", records));
}

TEST(StateStore, BrokenStateNamesTheFile) {
  TempDir tmp;
  const auto paths = AppPaths::from_root(tmp.path(), tmp.path());
  StateStore states(paths);
  // The damage goes from the outside in: no text, no object, files as a list, a size that isn't a
  // number, and a record that isn't an object. Each error must name the state file, as the reader
  // of the message otherwise can't tell which one is broken.
  for (const char* content :
       {"", "[1]", "{\"files\": []}", "{\"files\": {\"a\": {\"size\": \"x\"}}}",
        "{\"files\": {\"a\": 5}}"}) {
    write_text(states.path_for("k"), content);
    try {
      (void)states.load("k");
      ADD_FAILURE() << "loaded " << content;
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(states.path_for("k").string())) << content;
    }
  }
}

// States as people and other tools may have written them read the same
// whether they take the quick path or the tolerant one.
TEST(StateStore, HandWrittenStatesReadAsTheyWereMeant) {
  TempDir tmp;
  const auto paths = AppPaths::from_root(tmp.path(), tmp.path());
  StateStore states(paths);
  const std::string sha(64, 'c');
  const FileRecord plain{12, -7, sha};
  const std::string plain_member = R"({"mtime_ns": -7, "sha256": ")" + sha + R"(", "size": 12})";
  // The expected values set the rules for both readers. A name given twice takes its last value,
  // and so does a repeated "files" member. Missing fields become zero or empty, unknown members
  // are skipped, and a "files" inside another member doesn't count. Loose types are converted:
  // 12.9 becomes 12, "5" becomes 5, the number 7 becomes the text "7" and true becomes 1. Both
  // ends of the signed 64-bit range are still accepted.
  const std::vector<std::pair<std::string, FileRecords>> cases = {
      {"\xEF\xBB\xBF{\"files\": {\"a\": " + plain_member + "}}", {{"a", plain}}},
      {R"({"files": {"b": {}, "a": {"size": 1}}})", {{"a", {1, 0, ""}}, {"b", {}}}},
      {R"({"files": {"a": {"size": 1}, "a": {"size": 2}}})", {{"a", {2, 0, ""}}}},
      {R"({"files": {"a": {"size": 1}}, "files": {"b": {}}})", {{"b", {}}}},
      {R"({"x": [1, {"files": {"z": {}}}], "files": {"a": {"size": 1, "note": null}},
          "y": {"a": [[]]}, "schema_version": 1.5})",
       {{"a", {1, 0, ""}}}},
      {R"({"files": {"a": {"size": 12.9, "mtime_ns": "5", "sha256": 7}}})", {{"a", {12, 5, "7"}}}},
      {R"({"files": {"a": {"size": true, "extra": {"deep": []}}}})", {{"a", {1, 0, ""}}}},
      {R"({"files": {"a": {"mtime_ns": 9223372036854775807, "size": -9223372036854775808}}})",
       {{"a",
         {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
          ""}}}},
      {R"({"profile_id": "p"})", {}},
  };
  for (const auto& [content, expected] : cases) {
    write_text(states.path_for("k"), content);
    EXPECT_EQ(states.load("k"), expected) << content;
  }
  // Beyond 64 bits is no count of bytes or nanoseconds, on either path.
  for (const char* content : {R"({"files": {"a": {"size": 9223372036854775808}}})",
                              R"({"files": {"a": {"size": 1E400}}})"}) {
    write_text(states.path_for("k"), content);
    // The first number is one more than the largest signed 64-bit value, 9223372036854775807; it
    // must fail instead of wrapping round to a negative size.
    EXPECT_THROW((void)states.load("k"), ValueError) << content;
  }
}

TEST(PlainState, TakesThePlainFormAndLeavesEverythingElse) {
  EXPECT_EQ(read_plain_state(R"({"files": {"a": {"mtime_ns": 2, "sha256": "x", "size": 1}},
                                 "profile_id": "p", "schema_version": 1})"),
            (FileRecords{{"a", {1, 2, "x"}}}));
  EXPECT_EQ(read_plain_state("{}"), FileRecords{});
  // An empty result here is no error: it means that the quick reader leaves the text to the
  // tolerant one. A size of 1.5 is therefore declined, not cut to 1, so the conversion rules live
  // in one place.
  for (const char* odd :
       {R"({"files": {"a": {"size": 1.5}}})", R"({"files": {"a": {"size": "1"}}})",
        R"({"files": {"a": {"size": null}}})", R"({"files": {"a": {"sha256": 1}}})",
        R"({"files": {"a": {"x": {}}}})", R"({"files": {"a": 1}})", R"({"files": []})", "[]",
        "null", "{", "{} x", ""}) {
    EXPECT_EQ(read_plain_state(odd), std::nullopt) << odd;
  }
}

TEST(PlainState, ReadsEveryNameTheProgramCanWriteAndTheMembersBeside) {
  // Names with every kind of character the writer escapes or keeps.
  FileRecords records;
  for (const std::string& name :
       {std::string("plain.html"), std::string("quote\"back\\slash/tab\tnl\n"),
        std::string("ctl\x01\x1f\x7f"), std::string("umlaut/\xC3\xBC\xE2\x82\xAC"),
        std::string("astral \xF0\x9F\x98\x80"), std::string("nul\0in", 6)}) {
    // The name also serves as the digest, so its special characters are tried as a value and not
    // just as a key. The smallest 64-bit time is written as a subtraction because its positive
    // counterpart doesn't fit the signed type.
    records.emplace(
        name, FileRecord{static_cast<std::int64_t>(name.size()), -9223372036854775807 - 1, name});
  }
  Json files = Json::object();
  for (const auto& [name, record] : records) {
    files[name] = record.to_dict();
  }
  // The text comes from the program's own writer, so a change in how that writer escapes or lays
  // out its output is checked against the quick reader here.
  const std::string text = dump_indented(
      Json{{"files", files}, {"profile_id", "p"}, {"schema_version", 1}, {"scope_root", "/s"}});
  const std::optional<StoredState> state = read_plain_state_file(text);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->files, records);
  EXPECT_EQ(state->profile_id, "p");
  EXPECT_EQ(state->scope_root, "/s");
  EXPECT_EQ(state->schema_version, 1);
  EXPECT_TRUE(state->holds("p", "/s", records));
  // From here one argument at a time is wrong, so each of the three parts has to be compared for
  // these to fail.
  EXPECT_FALSE(state->holds("q", "/s", records));
  EXPECT_FALSE(state->holds("p", "/t", records));
  EXPECT_FALSE(state->holds("p", "/s", {}));

  // Escapes as other writers use them; what the document parser refuses is
  // left to it.
  EXPECT_EQ(read_plain_state(R"({"files": {"\u00fc\ud83d\ude00\/": {"size": -0}}})"),
            (FileRecords{{"\xC3\xBC\xF0\x9F\x98\x80/", {0, 0, ""}}}));
  // These cover half surrogate pairs, an unknown escape, broken UTF-8, a raw tab inside a name,
  // malformed numbers and words, a repeated "files" member, a nested value in an unknown member,
  // and a size above the signed 64-bit range.
  for (const char* odd :
       {R"({"files": {"\ud83d": {}}})", R"({"files": {"\ude00": {}}})", R"({"files": {"\x": {}}})",
        "{\"files\": {\"\xC3\": {}}}", "{\"files\": {\"a\tb\": {}}}", R"({"x": 1E400})",
        R"({"x": 01})", R"({"x": -})", R"({"x": 1.})", R"({"x": tru})",
        R"({"files": {}, "files": {}})", R"({"x": [1]})",
        R"({"files": {"a": {"size": 18446744073709551615}}})"}) {
    EXPECT_EQ(read_plain_state(odd), std::nullopt) << odd;
  }
  const auto other = read_plain_state_file(R"({"profile_id": 3, "schema_version": "1",
                                               "scope_root": null, "x": 1.5e3})");
  ASSERT_TRUE(other);
  // A side member of the wrong type is left unset and doesn't spoil the reading. Such a state then
  // can't pass for one that holds a given profile and scope.
  EXPECT_EQ(other->profile_id, std::nullopt);
  EXPECT_EQ(other->schema_version, std::nullopt);
  EXPECT_EQ(other->scope_root, std::nullopt);
}

TEST(StateStore, SavesOnlyWhatDiffersFromTheStoredState) {
  TempDir tmp;
  const auto paths = AppPaths::from_root(tmp.path(), tmp.path());
  StateStore states(paths);
  const FileRecords records{{"a.txt", {1, 2, std::string(64, 'c')}}};
  // The null pointer says that no stored state is known, so the file is written in any case.
  EXPECT_TRUE(states.save_if_changed("k", "p", tmp / "scope", records, nullptr));
  // The file's identity and modification time.
  const auto stamp = [&] {
#ifdef _WIN32
    const HANDLE file = CreateFileW(states.path_for("k").c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(file, &info));
    CloseHandle(file);
    const auto join = [](DWORD high, DWORD low) {
      // Windows hands out the file number and the time as two 32-bit halves; the high half is
      // widened before the shift, which would otherwise lose it.
      return (static_cast<std::uint64_t>(high) << 32) | low;
    };
    return std::pair(join(info.nFileIndexHigh, info.nFileIndexLow),
                     join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
#else
    struct stat info {};
    EXPECT_EQ(::stat(states.path_for("k").c_str(), &info), 0);
    // Whole seconds and the nanosecond part are joined into one number, so a rewrite within the
    // same second is noticed too.
    return std::pair(info.st_ino, info.st_mtim.tv_sec * 1'000'000'000L + info.st_mtim.tv_nsec);
#endif
  };
  const auto before = stamp();
  const std::string text = read_text(states.path_for("k"));

  std::optional<StoredState> stored = states.load_stored("k");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(states.save_if_changed("k", "p", tmp / "scope", records, &*stored));
  // Equal identity and time show that the file was not touched, which the return value alone would
  // not prove.
  EXPECT_EQ(stamp(), before);

  // Each difference writes the whole file anew, by the atomic path.
  const FileRecords other{{"a.txt", {1, 3, std::string(64, 'c')}}};
  for (const auto& [profile_id, scope, files] :
       std::vector<std::tuple<std::string, fs::path, FileRecords>>{{"p", tmp / "scope", other},
                                                                   {"q", tmp / "scope", records},
                                                                   {"p", tmp / "s2", records}}) {
    stored = states.load_stored("k");
    EXPECT_TRUE(states.save_if_changed("k", profile_id, scope, files, &*stored));
    // Only the identity is compared: a save puts a new file in the old one's place, whereas
    // writing into the existing file would keep its identity.
    EXPECT_NE(stamp().first, before.first);
    // Puts the first state back, so that each round differs from the stored state in just one of
    // records, profile and scope.
    states.save("k", "p", tmp / "scope", records);
  }
  EXPECT_EQ(read_text(states.path_for("k")), text);

  // A file not in the plain form is written in it again.
  write_text(states.path_for("k"), R"({"files": {"a.txt": {"size": 1.0, "mtime_ns": 2,
      "sha256": ")" + std::string(64, 'c') +
                                       "\"}}, \"profile_id\": \"p\", \"schema_version\": 1, "
                                       "\"scope_root\": " +
                                       Json(platform::utf8_from_path(tmp / "scope")).dump() + "}");
  stored = states.load_stored("k");
  ASSERT_TRUE(stored);
  // The size 1.0 and the line break in the text don't change the meaning: the records equal those
  // the program would write.
  EXPECT_EQ(stored->files, records);
  // Equal content is not enough to skip the save when the file isn't in the plain form. Writing it
  // once in that form lets later loads take the quick way.
  EXPECT_TRUE(states.save_if_changed("k", "p", tmp / "scope", records, &*stored));
  EXPECT_EQ(read_text(states.path_for("k")), text);
}

TEST(Manifest, MissingFileAndRoundTrip) {
  TempDir tmp;
  try {
    (void)load_manifest(tmp.path());
    FAIL() << "loaded";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Projektanbindung fehlt: " + (tmp / "tavrin.json").string());
  }
  // The order is project name, profile id, scope, state key, the enabled flag and the schema
  // version, as the text below shows. The flag is false here, so a reader that ignored it and
  // assumed true would fail the round trip.
  ProjectManifest m{"Site", "p", "/src", "project-0123456789abcdef", false, 1};
  EXPECT_EQ(save_manifest(tmp.path(), m), tmp / "tavrin.json");
  EXPECT_EQ(read_text(tmp / "tavrin.json"),
            "{\n  \"enabled\": false,\n  \"profile_id\": \"p\",\n  \"project_name\": \"Site\",\n"
            "  \"schema_version\": 1,\n  \"scope_root\": \"/src\",\n"
            "  \"state_key\": \"project-0123456789abcdef\"\n}\n");
  EXPECT_EQ(load_manifest(tmp.path()), m);
}

}  // namespace
}  // namespace tavrin
