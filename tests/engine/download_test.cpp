/*
 * Tests how a finished transfer becomes a local file: whether its hash is accepted for the item's
 * row, whether the local side still lets the partial file take its place, and what the base row,
 * trash, notes and counters then show. The fixture starts an engine over pair p1 and reads the
 * change feed first, so that finish_download finds the item's row in the view. No transfer runs
 * here: the tests put the partial file in place themselves and hand finish_download a made-up
 * result, together with a comparison that stands for the local side as it was before the download.
 */
#include "engine/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "engine/remote_view.hpp"
#include "engine/view_fixture.hpp"

namespace zunt::engine {
namespace {

using ::testing::IsEmpty;

// Milliseconds since the epoch, used for local and partial files. It differs from the server time
// 1'700'000'000'000 below, so a base row shows which of the two was recorded.
constexpr int64_t kOld = 1'600'000'000'000;

// A refusal needs three things at once: the row has a hash, the etags are equal and the hashes
// differ. Each accepted case breaks one of them.
TEST(DownloadAccepted, RejectsOnlyAnotherHashForTheVersionDownloaded) {
  struct Case {
    std::optional<std::string> row_hash;
    const char* etag;  // the download's; the row's is "e1"
    const char* hash;  // the download's
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, "e1", "h2", true},  // nothing to check against
      {"h1", "e1", "h1", true},          // the version and content expected
      {"h1", "e1", "h2", false},         // the version the row describes, other content
      {"h1", "e2", "h2", true},          // another version than the row's
  };
  for (const Case& c : cases) {
    model::Entry row{.id = "i", .path = "/p/a", .etag = "e1", .hash = c.row_hash};
    EXPECT_EQ(download_accepted(row, c.etag, c.hash), c.accepted) << c.etag << " " << c.hash;
  }
}

class DownloadTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    local_ = folder("one");
  }
  // Lists the server folder, so the view holds its items.
  Engine& start() {
    Engine& engine = start_online({pair("p1", local_)});
    EXPECT_TRUE(block_on(read_change_feed(engine)));
    return engine;
  }
  // Finishes a download of `rel` whose partial file holds `content`, as the comparison `seen` saw
  // the local side.
  ActionOutcome finish(Engine& engine, const std::string& rel, const std::string& content, std::string etag,
                       const LocalComparison& seen, bool trash_old = false,
                       std::optional<std::string> copied_from = std::nullopt) {
    // The hash in the result is computed from the same content, so the partial file and the result
    // agree with each other. A checksum refusal can therefore only come from the item's row.
    write_file(local_ / localfs::part_rel(rel), content, kOld);
    const std::string id = server_.find("/p1/" + rel)->id;
    TransferOutcome::Downloaded result{std::move(etag), test::sha256_hex(content), std::move(copied_from)};
    return *block_on(
        finish_download(engine, engine.pairs[0].config, rel, id, seen, trash_old, std::move(result)));
  }
  // Records the file as it is on disk at this moment, so call it before making the change that
  // finish_download should notice. With no file, the list and the index both stay empty, which
  // stands for "nothing was there".
  static LocalComparison seeing(const std::filesystem::path& file, const std::string& rel) {
    LocalComparison c;
    if (std::filesystem::exists(file)) {
      struct stat st {};
      ::stat(file.c_str(), &st);
      // The time is in whole milliseconds: 1'600'000'000 s and 0 ns give 1'600'000'000'000, which
      // is kOld.
      c.local.push_back(
          model::LocalEntry{.rel = rel,
                            .size = static_cast<uint64_t>(st.st_size),
                            .mtime = st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000});
      c.local_index[rel] = 0;
    }
    return c;
  }
  // An empty text only means that the outcome is not a Problem. Tests that expect success check
  // for Done as well.
  static std::string problem_of(const ActionOutcome& o) {
    const ActionOutcome::Problem* p = std::get_if<ActionOutcome::Problem>(&o);
    return p ? p->text : "";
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
  Engine& engine = start();
  const std::filesystem::path target = local_ / "f.txt";
  const std::filesystem::path part = local_ / localfs::part_rel("f.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One engine and one folder serve the whole table, so what the case before left behind has to
    // go, or the checks on the trash would see it.
    std::filesystem::remove_all(dir_ / "trash");
    std::filesystem::remove(target);
    if (c.local_before) write_file(target, "mine", kOld);
    // Taken between the first write and the change below. That order is what makes the change
    // happen "meanwhile".
    LocalComparison seen = seeing(target, "f.txt");
    // The time stays kOld, so only the size tells the two apart: 4 bytes before, 12 after.
    if (c.meanwhile == Meanwhile::Changed) write_file(target, "mine, longer", kOld);
    if (c.meanwhile == Meanwhile::Created) write_file(target, "new here", kOld);
    if (c.meanwhile == Meanwhile::Deleted) std::filesystem::remove(target);
    // Read after the change, because a refused download must leave the changed file alone, not the
    // one that was compared.
    const std::string before = read_file(target);
    engine.activity.clear();

    // The bytes are the server's own, so the checksum has nothing to object to and the local side
    // alone decides.
    ActionOutcome out = finish(engine, "f.txt", "server", "", seen, c.trash_old);

    EXPECT_EQ(problem_of(out), c.problem);
    if (c.problem.empty()) {
      ASSERT_TRUE(std::holds_alternative<ActionOutcome::Done>(out));
      EXPECT_EQ(read_file(target), "server");
      EXPECT_FALSE(std::filesystem::exists(part));
      ASSERT_FALSE(engine.activity.empty());
      EXPECT_EQ(engine.activity[0].text, c.note);
      Result<std::optional<model::BaseRow>> row = state::base_row(engine.db, "p1", "f.txt");
      ASSERT_TRUE(row && *row);
      EXPECT_EQ((*row)->hash, test::sha256_hex("server"));
      // The server's time, although the partial file was written with kOld.
      EXPECT_EQ((*row)->mtime, 1'700'000'000'000);
      // A trash entry needs both the request and an old file. The case with nothing there asks for
      // the trash and still leaves none.
      EXPECT_EQ(std::filesystem::exists(dir_ / "trash" / "f.txt"), c.trash_old && c.local_before);
      if (c.trash_old && c.local_before) {
        EXPECT_EQ(read_file(dir_ / "trash" / "f.txt"), "mine");
      }
    } else {
      EXPECT_EQ(read_file(target), before);
      EXPECT_TRUE(std::filesystem::exists(part));  // kept for the next attempt
      // The "created meanwhile" case asks for the trash and has a file to move, so this shows that
      // the refusal comes before the move.
      EXPECT_FALSE(std::filesystem::exists(dir_ / "trash"));
    }
  }
  // The counter runs across the table: four cases were placed, and the three refused ones don't
  // count.
  EXPECT_EQ(engine.downloads, 4u);
}

TEST_F(DownloadTest, ChecksumAndRefreshDecideWhichVersionWasDownloaded) {
  server_.put_file("/p1/f.txt", "v1");
  Engine& engine = start();
  // Held by value, so the first etag is still at hand after the item gets new content.
  const test::Node v1 = *server_.find("/p1/f.txt");
  const std::filesystem::path part = local_ / localfs::part_rel("f.txt");

  // The row's own version with other bytes: rejected and the partial file dropped.
  EXPECT_EQ(problem_of(finish(engine, "f.txt", "garbled", v1.etag, {})),
            "the download didn't match the server's checksum");
  // A wrong checksum drops the partial file, while a refusal because of the local side keeps it:
  // these bytes are no use to another attempt.
  EXPECT_FALSE(std::filesystem::exists(part));

  // Another version: the item is read again once; a third version is accepted as what it is.
  server_.put_file("/p1/f.txt", "v2");
  const test::Node v2 = *server_.find("/p1/f.txt");
  // The server is now at v3, the view still at v1 and the download is v2, so even a fresh read of
  // the item can't match the download.
  server_.put_file("/p1/f.txt", "v3");
  server_.clear_journal();
  ActionOutcome out = finish(engine, "f.txt", "v2", v2.etag, {});
  ASSERT_TRUE(std::holds_alternative<ActionOutcome::Done>(out)) << problem_of(out);
  // One read and no more. Repeating it until the versions agree would not end here, since the
  // server stays at v3.
  EXPECT_EQ(server_.requests("GET", "/api/v1/items/" + v1.id).size(), 1u);
  Result<std::optional<model::BaseRow>> row = state::base_row(engine.db, "p1", "f.txt");
  ASSERT_TRUE(row && *row);
  // The base row describes the bytes on disk, v2, and not the v3 that the second read found.
  EXPECT_EQ((*row)->etag, v2.etag);
  EXPECT_EQ((*row)->hash, test::sha256_hex("v2"));
}

TEST_F(DownloadTest, ALocalCopyIsFoundByRecordedSizeAndTimeAndCheckedWhenPlaced) {
  const std::string big(65'536, 'x');
  write_file(local_ / "src.bin", big, kOld);
  server_.put_file("/p1/dst.bin", big);
  server_.put_file("/p1/small.bin", big.substr(1));
  Engine& engine = start();
  // The path and item id differ from dst.bin's. Only hash and size tie the two together, and size
  // and time tie the row to the file on disk.
  model::BaseRow source{.rel = "src.bin",
                        .item_id = "other",
                        .etag = "e",
                        .hash = test::sha256_hex(big),
                        .size = big.size(),
                        .mtime = kOld};
  ASSERT_TRUE(state::put_base(engine.db, "p1", source));
  model::BaseRow small = source;
  small.rel = "small-src.bin";
  small.item_id = "other2";
  small.hash = test::sha256_hex(big.substr(1));
  small.size = big.size() - 1;
  // This source matches its row in hash, size and time, so the missing copy below is down to the
  // size alone: one byte under 65,536.
  write_file(local_ / "small-src.bin", big.substr(1), kOld);
  ASSERT_TRUE(state::put_base(engine.db, "p1", small));
  auto row = [&](const char* path) { return **state::remote_by_path(engine.db, path); };

  EXPECT_EQ(find_local_copy(engine, "p1", "small.bin", row("/p1/small.bin")), std::nullopt);  // 65,535 bytes
  std::optional<LocalCopy> copy = find_local_copy(engine, "p1", "dst.bin", row("/p1/dst.bin"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->source, local_ / "src.bin");
  EXPECT_EQ(copy->label, "src.bin");

  // The source changed behind its recorded size and time: the placed copy is refused.
  write_file(local_ / "src.bin", std::string(65'536, 'y'), kOld);
  // Same size and time, so the lookup could not have noticed. Hashing the content while placing it
  // is what catches the change.
  EXPECT_EQ(localfs::place_verified_file(local_, localfs::part_rel("dst.bin"), copy->source, copy->hash),
            std::nullopt);
  write_file(local_ / "src.bin", big, kOld);
  std::optional<std::string> placed =
      localfs::place_verified_file(local_, localfs::part_rel("dst.bin"), copy->source, copy->hash);
  ASSERT_EQ(placed, copy->hash);
  // The label in the third field makes this a copy: the note names the source, and the copies
  // counter goes up instead of downloads.
  TransferOutcome::Downloaded result{"", *placed, copy->label};
  const std::string id = server_.find("/p1/dst.bin")->id;
  ActionOutcome out =
      *block_on(finish_download(engine, engine.pairs[0].config, "dst.bin", id, {}, false, result));
  ASSERT_TRUE(std::holds_alternative<ActionOutcome::Done>(out)) << problem_of(out);
  EXPECT_EQ(engine.activity[0].text, "Copied from src.bin on this computer");
  EXPECT_EQ(engine.copies, 1u);
  EXPECT_EQ(engine.downloads, 0u);

  // A recorded time that no longer matches: no copy.
  write_file(local_ / "src.bin", big, kOld + 1000);
  EXPECT_EQ(find_local_copy(engine, "p1", "dst.bin", row("/p1/dst.bin")), std::nullopt);
}

}  // namespace
}  // namespace zunt::engine
