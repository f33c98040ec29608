/*
 * Checks what is done with a local file and a server item at the same path once their contents
 * have been compared, using a fake server. Equal content is only recorded in the base. Other
 * content goes up in an upload session that is left open and reported as a conflict. The tests
 * build the comparison by hand, run the step, then read the result from the server's uploads and
 * conflicts and from the base row.
 */
#include "engine/act/compare.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "engine/act/record.hpp"
#include "engine/transfer_fixture.hpp"

namespace zunt::engine {
namespace {

using test::FakeServer;
using test::RecordedRequest;

class CompareTest : public TransferFixture {
 protected:
  // A comparison that saw the local file `rel` (with its hash when `hashed`) and, when `base_etag`
  // is given, a base row with that etag.
  LocalComparison comparison(const std::string& rel, bool hashed, std::optional<std::string> base_etag) {
    LocalComparison c;
    model::LocalEntry entry{.rel = rel};
    // Left unset, the hash stands for a comparison that did not read the content, so the code
    // under test has to hash the file before it can tell whether the sides match.
    if (hashed) entry.hash = hash(rel);
    c.local.push_back(entry);
    if (base_etag) {
      c.base.push_back(model::BaseRow{.rel = rel, .item_id = "old", .etag = *base_etag});
    }
    index_comparison(c);
    return c;
  }
  ActionOutcome settle(const std::string& rel, const test::Node& node, const LocalComparison& c) {
    model::Entry entry{.id = node.id,
                       .name = node.name,
                       .path = node.path,
                       .size = node.size(),
                       .mtime = node.mtime,
                       .etag = node.etag,
                       .hash = node.hash};
    return *block_on(settle_comparison(rig().sync(), rel, node.id, entry, node.hash, c));
  }
};

TEST_F(CompareTest, SameContentIsRecordedAndOtherContentGoesUpAsAConflictCopy) {
  struct Case {
    std::string rel;
    bool same, hashed;
    std::optional<std::string> base_etag;
    std::string if_match;  // of the session left open; empty when nothing was sent
  };
  // The session's If-Match is the base etag where there is a non-empty one: "e1" gives "e1". With
  // no base row, or with a row whose etag is empty, it is the fixed text zunt-sync-conflict
  // instead.
  const Case cases[] = {
      {"same_hashed", true, true, "e1", ""},
      {"same_unhashed", true, false, std::nullopt, ""},
      {"differs", false, true, "e1", "e1"},
      {"differs_no_base", false, false, std::nullopt, "zunt-sync-conflict"},
      {"differs_empty_etag", false, true, "", "zunt-sync-conflict"},
  };
  for (const Case& c : cases) {
    const std::string content = write(c.rel, 1500);
    const test::Node node = server_.put_file("/p/" + c.rel, c.same ? content : "their version");
    // Cleared in each round, or the uploads of an earlier case would be counted for this one.
    server_.clear_journal();
    ActionOutcome outcome = settle(c.rel, node, comparison(c.rel, c.hashed, c.base_etag));
    ASSERT_TRUE(std::holds_alternative<ActionOutcome::Done>(outcome)) << c.rel;
    Result<std::optional<model::BaseRow>> base = state::base_row(rig().db, "p", c.rel);
    ASSERT_TRUE(base && *base) << c.rel;
    if (c.same) {
      EXPECT_EQ(0u, count("POST", "/api/v1/uploads")) << c.rel;
      EXPECT_EQ(node.hash, (*base)->hash.value_or("")) << c.rel;
      EXPECT_FALSE((*base)->conflict_id) << c.rel;
      continue;
    }
    // The session stays open, named by the conflict, and never completed.
    EXPECT_EQ(0u, count("POST", "/api/v1/uploads/up")) << c.rel;  // no completion
    // Sessions of earlier conflict cases are still open on the same server, so this one is picked
    // out by its name.
    std::optional<test::UploadState> open;
    for (const test::UploadState& u : server_.uploads()) {
      if (u.name == c.rel) open = u;
    }
    ASSERT_TRUE(open) << c.rel;
    EXPECT_EQ(c.if_match, open->if_match.value_or("")) << c.rel;
    EXPECT_TRUE((*base)->conflict_id) << c.rel;
    bool reported = false;
    for (const test::ConflictState& k : server_.conflicts()) reported |= k.upload_id == open->id;
    EXPECT_TRUE(reported) << c.rel;
  }
}

TEST_F(CompareTest, ConflictCopyChangedWhileUploadingReportsNothing) {
  write("doc", 3000);
  const test::Node node = server_.put_file("/p/doc", "theirs");
  const std::filesystem::path path = local_ / "doc";
  // The file grows while its first part is being received, which is after the comparison took its
  // hash and before the upload can end.
  server_.watch([path](FakeServer&, const RecordedRequest& r) {
    if (r.method == "PUT" && r.path.ends_with("/parts/0")) std::ofstream(path, std::ios::app) << "more";
  });
  ActionOutcome outcome =
      *block_on(upload_conflict_copy(rig().sync(), "doc", node.id, comparison("doc", true, "e1")));
  server_.watch(nullptr);
  ASSERT_TRUE(std::holds_alternative<ActionOutcome::Problem>(outcome));
  EXPECT_EQ("changed while uploading", std::get<ActionOutcome::Problem>(outcome).text());
  // A conflict reported now would name an upload that no longer holds what the local file holds.
  EXPECT_TRUE(server_.conflicts().empty());
}

}  // namespace
}  // namespace zunt::engine
