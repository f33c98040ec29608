/*
 * Checks the end of a download: the fetched bytes must be the ones the server lists, and the
 * partial file then takes the place of the real one. Most tests skip the transfer. They write the
 * partial file themselves, hand finish_download a made-up result and look at the folder, the base
 * row, the activity note and the requests sent. The server view has to be read first, because the
 * listed hash or size comes from it. The last test finds a local file with the same content and
 * copies that instead.
 */
#include "engine/act/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/sync_fixture.hpp"
#include "support/links.hpp"
#include "support/real_windows.hpp"

namespace zunt::engine {
namespace {

using ::testing::IsEmpty;

// Partial files are written with this time, so one that still carries it afterwards was not
// stamped with the server's.
constexpr int64_t kOld = 1'600'000'000'000;

// Without a listed hash only an equal size passes. Against the row's 10 bytes both 9 and 11 are a
// SizeMismatch, so a cut-off and an overlong download are refused alike.
TEST(DownloadMismatch, TheListedHashOrElseTheListedSizeDecides) {
  struct Case {
    std::optional<std::string> row_hash;
    const char* hash;  // the download's
    uint64_t size;     // the download's; the row's is 10
    std::optional<ProblemReason> problem;
  };
  const Case cases[] = {
      {"h1", "h1", 10, std::nullopt},
      {"h1", "h2", 10, ProblemReason::ChecksumMismatch},
      {"h1", "h1", 11, std::nullopt},  // the hash alone decides where there is one
      {std::nullopt, "h2", 10, std::nullopt},
      {std::nullopt, "h2", 9, ProblemReason::SizeMismatch},
      {std::nullopt, "h2", 11, ProblemReason::SizeMismatch},
  };
  for (const Case& c : cases) {
    model::Entry row{.id = "i", .path = "/p/a", .size = 10, .etag = "e1", .hash = c.row_hash};
    EXPECT_EQ(download_mismatch(row, c.hash, c.size), c.problem) << c.hash << " " << c.size;
  }
}

class DownloadTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    local_ = folder("one");
  }
  // Lists the server folder, so the view holds its items.
  SyncRig& start() {
    SyncRig& rig = start_online({pair("p1", local_)});
    EXPECT_TRUE(block_on(rig.read_view()));
    return rig;
  }
  // Finishes a download of `rel` whose partial file holds `content`, as the comparison `seen` saw
  // the local side.
  ActionOutcome finish(SyncRig& rig, const std::string& rel, const std::string& content, std::string etag,
                       const LocalComparison& seen, bool trash_old = false,
                       std::optional<std::string> copied_from = std::nullopt) {
    // The finishing step looks for the partial file under this name, beside the target:
    // sub/victim.txt has sub/.victim.txt.zunt-part.
    write_file(local_ / localfs::part_rel(rel), content, kOld);
    const std::string id = server_.find("/p1/" + rel)->id;
    // The hash is that of the bytes really written, so a mismatch in a test comes from what the
    // server lists and not from a false result.
    TransferOutcome::Downloaded result{std::move(etag), test::sha256_hex(content), std::move(copied_from)};
    return *block_on(finish_download(rig.sync(), rel, id, seen, trash_old, std::move(result)));
  }
  // A missing file gives an empty comparison, which tells finish_download that nothing was there.
  // Otherwise the size and time noted here are what the file on disk must still have when the
  // download is placed.
  static LocalComparison seeing(const std::filesystem::path& file, const std::string& rel) {
    LocalComparison c;
    if (std::filesystem::exists(file)) {
      const localfs::ItemStat st =
          localfs::stat_item(file.parent_path(), file.filename().string()).value_or(localfs::ItemStat{});
      c.local.push_back(model::LocalEntry{.rel = rel, .size = st.size, .mtime = st.mtime});
      index_comparison(c);
    }
    return c;
  }
  // A Failed outcome gives the empty text too, so an empty result alone does not prove success and
  // the tests check for Done as well.
  static std::string problem_of(const ActionOutcome& o) {
    const ActionOutcome::Problem* p = std::get_if<ActionOutcome::Problem>(&o);
    return p ? p->text() : "";
  }

  std::filesystem::path local_;
};

TEST_F(DownloadTest, PlacesTheFileOnlyWhileTheLocalSideIsAsCompared) {
  enum class Meanwhile { Nothing, Changed, Created, Deleted };
  struct Case {
    const char* name;
    bool local_before;
    Meanwhile meanwhile;
    bool trash_old;
    std::string problem;  // empty: placed
    const char* note;
  };
  const Case cases[] = {
      {"new file", false, Meanwhile::Nothing, false, "", "Downloaded"},
      {"replaced in place", true, Meanwhile::Nothing, false, "", "Downloaded changes"},
      {"old file to the trash first", true, Meanwhile::Nothing, true, "", "Downloaded changes"},
      {"trash asked, nothing there", false, Meanwhile::Nothing, true, "", "Downloaded"},
      {"changed meanwhile", true, Meanwhile::Changed, false, "changed here while downloading", ""},
      {"created meanwhile", false, Meanwhile::Created, true, "created here while downloading", ""},
      {"deleted meanwhile", true, Meanwhile::Deleted, false, "deleted here while downloading", ""},
  };
  server_.put_file("/p1/f.txt", "server", 1'700'000'000'000);
  SyncRig& rig = start();
  const std::filesystem::path target = local_ / "f.txt";
  const std::filesystem::path part = local_ / localfs::part_rel("f.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trash and the target of the case before must go, or the checks on what exists would
    // speak of that case. The partial file needs no clearing, since finish() writes it anew.
    std::filesystem::remove_all(dir_ / "trash");
    std::filesystem::remove(target);
    if (c.local_before) write_file(target, "mine", kOld);
    // Taken before the step below changes the disk. Taken after it, the comparison would already
    // include the change and nothing would be refused.
    LocalComparison seen = seeing(target, "f.txt");
    // The time stays the same and only the size differs, 12 bytes against 4, so the size alone has
    // to give the change away.
    if (c.meanwhile == Meanwhile::Changed) write_file(target, "mine, longer", kOld);
    if (c.meanwhile == Meanwhile::Created) write_file(target, "new here", kOld);
    if (c.meanwhile == Meanwhile::Deleted) std::filesystem::remove(target);
    const std::string before = read_file(target);
    rig.activity.clear();

    ActionOutcome out = finish(rig, "f.txt", "server", "", seen, c.trash_old);

    EXPECT_EQ(problem_of(out), c.problem);
    if (c.problem.empty()) {
      ASSERT_TRUE(std::holds_alternative<ActionOutcome::Done>(out));
      EXPECT_EQ(read_file(target), "server");
      EXPECT_FALSE(std::filesystem::exists(part));
      ASSERT_FALSE(rig.activity.empty());
      EXPECT_EQ(rig.activity[0].text, c.note);
      Result<std::optional<model::BaseRow>> row = state::base_row(rig.db, "p1", "f.txt");
      ASSERT_TRUE(row && *row);
      EXPECT_EQ((*row)->hash, test::sha256_hex("server"));
      // This is the server's time and not the kOld the partial file was written with.
      EXPECT_EQ((*row)->mtime, 1'700'000'000'000);
      EXPECT_EQ(std::filesystem::exists(dir_ / "trash" / "f.txt"), c.trash_old && c.local_before);
      if (c.trash_old && c.local_before) {
        EXPECT_EQ(read_file(dir_ / "trash" / "f.txt"), "mine");
      }
    } else {
      EXPECT_EQ(read_file(target), before);
      EXPECT_TRUE(std::filesystem::exists(part));  // kept for the next attempt
      // The local side is checked before anything is moved to the trash: the case with a file
      // created meanwhile asks for the trash, and still no trash folder appears.
      EXPECT_FALSE(std::filesystem::exists(dir_ / "trash"));
    }
  }
  // Four of the seven cases place the file, and the three refused ones are not counted.
  EXPECT_EQ(rig.downloads, 4u);
}

// Only content the server lists goes in place, whatever the answer's headers said: its hash (or,
// where the server lists none, its size) must be the row's, the row read again once from the server
// when the answer named another version or the content does not match; anything else is a failed
// download that leaves nothing behind.
TEST_F(DownloadTest, OnlyTheListedContentIsPlacedWhateverTheHeadersSay) {
  struct Case {
    const char* name;
    const char* content;     // downloaded
    const char* etag;        // the answer's: "row" for the row's, "" for none, "v2" for the second version's
    const char* server_now;  // the server's content by the time it is asked again; null: still "v1"
    bool hashes;             // the server lists content hashes
    std::string_view problem;  // empty: placed
    size_t refreshes;
  };
  // Where the server moved on again, the view lists v1, the bytes are v2 and the second reading
  // gives v3. That is a mismatch, and there is no third reading. With no hash listed, "v9" passes
  // for "v1" because both have two bytes, while "v1 and more" has eleven and is refused.
  const Case cases[] = {
      {"the row's version", "v1", "row", nullptr, true, "", 0},
      {"the row's version, other bytes", "garbled", "row", nullptr, true,
       problem_text(ProblemReason::ChecksumMismatch), 1},
      {"no etag, the listed bytes", "v1", "", nullptr, true, "", 0},
      {"no etag, other bytes", "garbled", "", nullptr, true, problem_text(ProblemReason::ChecksumMismatch),
       1},
      {"no etag, the server moved on to these bytes", "v2", "", "v2", true, "", 1},
      {"another version, which the server now lists", "v2", "v2", "v2", true, "", 1},
      {"another version, the server moved on again", "v2", "v2", "v3", true,
       problem_text(ProblemReason::ChecksumMismatch), 1},
      {"no hash listed, the listed size", "v9", "", nullptr, false, "", 0},
      {"no hash listed, another size", "v1 and more", "", nullptr, false,
       problem_text(ProblemReason::SizeMismatch), 1},
  };
  SyncRig& rig = start();
  const std::filesystem::path target = local_ / "f.txt";
  const std::filesystem::path part = local_ / localfs::part_rel("f.txt");
  // Read by the route's handler, which may run on another thread than the loop that sets it.
  std::atomic<bool> hashes = true;
  // Items as the server describes them, with or without their hash.
  server_.route(
      "GET", "/api/v1/items/{}",
      [&hashes](test::FakeServer& s, const test::RecordedRequest&, const std::vector<std::string>& id) {
        std::optional<test::Node> node = s.find_id(id[0]);
        if (!node) return test::Reply::error(404, "not_found", "no such item");
        nlohmann::json entry = nlohmann::json::parse(s.entry_json(*node));
        // Left out here as well as in the view. A second reading that brought the hash back would
        // turn the size cases into hash cases.
        if (!hashes) entry.erase("hash");
        return test::Reply::json(200, nlohmann::json{{"item", entry}}.dump());
      });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hashes = c.hashes;
    std::filesystem::remove(target);
    // A row left by a case that placed its file would break the check that a refused download
    // records nothing.
    ASSERT_TRUE(state::forget_base_subtree(rig.db, "p1", "f.txt"));
    const test::Node v1 = server_.put_file("/p1/f.txt", "v1");
    // The view is read between the two versions. It lists v1 from here on, and is out of date
    // exactly in the cases that put newer content below.
    ASSERT_TRUE(block_on(rig.read_view()));
    if (!c.hashes) {
      model::Entry listed = **state::remote_by_path(rig.db, "/p1/f.txt");
      listed.hash.reset();
      ASSERT_TRUE(state::put_remote(rig.db, listed));
    }
    // Both "" and "v2" start out empty here, since the second version's etag is known only once
    // that version has been put.
    std::string etag = std::string(c.etag) == "row" ? v1.etag : "";
    if (c.server_now != nullptr) {
      const test::Node v2 = server_.put_file("/p1/f.txt", "v2");
      if (std::string(c.etag) == "v2") etag = v2.etag;
      // With a third content the answer's etag names a version that is neither the one in the view
      // nor the one the server lists now.
      if (std::string(c.server_now) != "v2") server_.put_file("/p1/f.txt", c.server_now);
    }
    // Leaves only the requests of the finishing step itself in the count of refreshes.
    server_.clear_journal();

    ActionOutcome out = finish(rig, "f.txt", c.content, etag, {});

    EXPECT_EQ(problem_of(out), c.problem);
    EXPECT_EQ(server_.requests("GET", "/api/v1/items/" + v1.id).size(), c.refreshes);
    Result<std::optional<model::BaseRow>> row = state::base_row(rig.db, "p1", "f.txt");
    ASSERT_TRUE(row);
    // Gone either way: moved into place, or removed because its bytes are wrong. A change on the
    // local side is different, as the partial file is then still good and is kept.
    EXPECT_FALSE(std::filesystem::exists(part));
    if (c.problem.empty()) {
      ASSERT_TRUE(std::holds_alternative<ActionOutcome::Done>(out));
      EXPECT_EQ(read_file(target), c.content);
      ASSERT_TRUE(*row);
      EXPECT_EQ((*row)->hash, test::sha256_hex(c.content));
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
      EXPECT_FALSE(*row);
    }
  }
}

// Between the download and its placing, another process swaps a folder on the way for a link to a
// folder outside the pair (at the exact moment the server is asked about the item again): the
// partial file seen through the link is neither stamped nor placed, and nothing outside changes.
TEST_F(DownloadTest, AFolderSwappedForALinkBeforeThePlacingIsNeverWrittenThrough) {
  ZUNT_REAL_WINDOWS_ONLY("Wine does not make Windows links");
  server_.put_file("/p1/sub/victim.txt", "v1");
  SyncRig& rig = start();
  const test::Node v2 = server_.put_file("/p1/sub/victim.txt", "v2");  // not read into the view yet
  const std::filesystem::path outside = dir_ / "outside";
  write_file(local_ / "sub/.victim.txt.zunt-part", "v2", kOld);
  // The same partial file waits on the far side of the link, so code that followed the link would
  // find just what it expects there, and stamp or place it.
  write_file(outside / "sub/.victim.txt.zunt-part", "v2", kOld);
  // The swap happens while the request is being handled, so whatever was found out about the
  // folder before the request no longer holds after it.
  server_.watch([&](test::FakeServer&, const test::RecordedRequest& r) {
    if (r.method != "GET" || !r.path.starts_with("/api/v1/items/")) return;
    std::filesystem::rename(local_ / "sub", dir_ / "moved-away");
    test_support::create_link(outside / "sub", local_ / "sub");
  });
  // The view still lists v1, so the etag of v2 makes finish_download ask for the item again, and
  // that request sets off the swap.
  TransferOutcome::Downloaded result{v2.etag, test::sha256_hex("v2"), std::nullopt};
  ActionOutcome out =
      *block_on(finish_download(rig.sync(), "sub/victim.txt", v2.id, {}, false, std::move(result)));
  server_.watch(nullptr);

  // Shows that the swap took place. Without this request the folder would never have been replaced
  // and the checks below would prove nothing.
  EXPECT_EQ(server_.requests("GET", "/api/v1/items/" + v2.id).size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ActionOutcome::Failed>(out)) << problem_of(out);
  EXPECT_EQ(localfs::stat_item(outside, "sub/.victim.txt.zunt-part").value_or(localfs::ItemStat{}).mtime,
            kOld)
      << "stamped through the link";
  EXPECT_FALSE(std::filesystem::exists(outside / "sub/victim.txt"));
  EXPECT_EQ(read_file(dir_ / "moved-away/.victim.txt.zunt-part"), "v2");
}

TEST_F(DownloadTest, ALocalCopyIsFoundByRecordedSizeAndTimeAndCheckedWhenPlaced) {
  // A local copy is looked for from 65,536 bytes on. This content is exactly that long, and
  // small.bin, one byte shorter, falls just below.
  const std::string big(65'536, 'x');
  write_file(local_ / "src.bin", big, kOld);
  server_.put_file("/p1/dst.bin", big);
  server_.put_file("/p1/small.bin", big.substr(1));
  SyncRig& rig = start();
  model::BaseRow source{.rel = "src.bin",
                        .item_id = "other",
                        .etag = "e",
                        .hash = test::sha256_hex(big),
                        .size = big.size(),
                        .mtime = kOld};
  ASSERT_TRUE(state::put_base(rig.db, "p1", source));
  model::BaseRow small = source;
  small.rel = "small-src.bin";
  small.item_id = "other2";
  small.hash = test::sha256_hex(big.substr(1));
  small.size = big.size() - 1;
  // This file agrees with its row in size, time and hash, so its size is the one reason left for
  // finding no copy.
  write_file(local_ / "small-src.bin", big.substr(1), kOld);
  ASSERT_TRUE(state::put_base(rig.db, "p1", small));
  // Unwraps both the Result and the optional, so the path has to be in the view already, which
  // start() sees to.
  auto row = [&](const char* path) { return **state::remote_by_path(rig.db, path); };

  EXPECT_EQ(find_local_copy(rig.sync(), "small.bin", row("/p1/small.bin")),
            std::nullopt);  // 65,535 bytes
  std::optional<LocalCopy> copy = find_local_copy(rig.sync(), "dst.bin", row("/p1/dst.bin"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->source_root, local_);
  EXPECT_EQ(copy->source, "src.bin");
  EXPECT_EQ(copy->label, "src.bin");

  // The source changed behind its recorded size and time: the placed copy is refused.
  write_file(local_ / "src.bin", std::string(65'536, 'y'), kOld);
  EXPECT_EQ(localfs::place_verified_file(local_, localfs::part_rel("dst.bin"), copy->source_root,
                                         copy->source, copy->hash),
            std::nullopt);
  // With the first bytes and time restored, the LocalCopy found earlier is valid again and can be
  // used a second time.
  write_file(local_ / "src.bin", big, kOld);
  std::optional<std::string> placed = localfs::place_verified_file(
      local_, localfs::part_rel("dst.bin"), copy->source_root, copy->source, copy->hash);
  ASSERT_EQ(placed, copy->hash);
  // The label in the result makes finish_download write the "Copied from" note and count a copy
  // instead of a download. The empty etag does no harm, since the hash is the listed one.
  TransferOutcome::Downloaded result{"", *placed, copy->label};
  const std::string id = server_.find("/p1/dst.bin")->id;
  ActionOutcome out = *block_on(finish_download(rig.sync(), "dst.bin", id, {}, false, result));
  ASSERT_TRUE(std::holds_alternative<ActionOutcome::Done>(out)) << problem_of(out);
  EXPECT_EQ(rig.activity[0].text, "Copied from src.bin on this computer");
  EXPECT_EQ(rig.copies, 1u);
  EXPECT_EQ(rig.downloads, 0u);

  // A recorded time that no longer matches: no copy.
  write_file(local_ / "src.bin", big, kOld + 1000);
  EXPECT_EQ(find_local_copy(rig.sync(), "dst.bin", row("/p1/dst.bin")), std::nullopt);
}

}  // namespace
}  // namespace zunt::engine
