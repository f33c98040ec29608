/*
 * Publishes pass and transfer progress through the functions under test and reads it back, to pin
 * down which pair's numbers a watcher sees. A pass value belongs to one pair at a time: a side
 * pair may push the current pair's value into a saved slot, and updates for a pair that is not
 * shown are dropped. The bytes of running transfers live in the same pass value and are taken back
 * when a transfer ends. Each test works on a fresh Channels, whose io_context is never run, so
 * each value is read straight from the sender or receiver after the call.
 */
#include "engine/report/progress.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <vector>

namespace zunt::engine {
namespace {

// The io_context comes first because members are destroyed in reverse order, so it outlives the
// channels made on its executor. The receivers are optional because make_latest returns both ends
// together, and they can only be filled in the constructor body.
struct Channels {
  boost::asio::io_context io;
  std::optional<rt::LatestReceiver<std::optional<PassProgress>>> pass_rx;
  PassProgressTx pass;
  TransferProgressTx transfer;
  std::optional<rt::LatestReceiver<std::optional<TransferProgress>>> transfer_rx;

  Channels() {
    auto [ptx, prx] = rt::make_latest<std::optional<PassProgress>>(io.get_executor(), std::nullopt);
    pass = std::make_shared<PassChannel>(std::move(ptx));
    pass_rx.emplace(std::move(prx));
    auto [ttx, trx] = rt::make_latest<std::optional<TransferProgress>>(io.get_executor(), std::nullopt);
    transfer = std::make_shared<TransferChannel>(std::move(ttx));
    transfer_rx.emplace(std::move(trx));
  }
};

PassProgress stage(std::string pair, uint64_t total) {
  return PassProgress{.pair = std::move(pair), .total = total, .stage = ProgressStage::Transfers};
}

// Gives "pair/total", so one string comparison tells both whose progress is shown and which of its
// values.
std::string shown(const PassChannel& tx) {
  auto v = tx.get();
  return v ? v->pair + "/" + std::to_string(v->total) : "none";
}

TEST(ProgressTest, SidePairRule) {
  Channels ch;
  MainProgress main;
  const std::optional<std::string> none;
  const std::optional<std::string> side = "side";

  // No side pair is named, so this counts as the current pair's own progress and goes straight to
  // the channel.
  publish_pass_progress(*ch.pass, main, none, stage("main", 9));
  EXPECT_EQ("main/9", shown(*ch.pass));

  // A small side stage never hides the current pair's progress; nothing given changes nothing.
  publish_pass_progress(*ch.pass, main, side, stage("side", 4));
  publish_pass_progress(*ch.pass, main, side, std::nullopt);
  EXPECT_EQ("main/9", shown(*ch.pass));
  EXPECT_FALSE(main.saved.has_value());

  // A larger one replaces it; the current pair's value is saved once, on the first replacement.
  publish_pass_progress(*ch.pass, main, side, stage("side", 5));
  // Against main/9 a side total of 4 was kept back and 5 is shown, which puts the switch between
  // them, around half of 9.
  EXPECT_EQ("side/5", shown(*ch.pass));
  publish_pass_progress(*ch.pass, main, side, stage("side", 2));  // the channel already shows the side pair
  EXPECT_EQ("side/2", shown(*ch.pass));
  // The slot is an optional of an optional: the outer one says that something was saved, the inner
  // one is the saved value, which may itself be empty.
  ASSERT_TRUE(main.saved.has_value());
  EXPECT_EQ("main", (*main.saved)->pair);
  // While the side pair holds the channel, the current pair's progress is found in the slot; once
  // the slot is empty, as at the end of this test, it is read from the channel.
  EXPECT_EQ("main", main_pair_progress(*ch.pass, main)->pair);

  // When the side pair ends, the saved progress comes back and the slot is empty again.
  auto saved = take_main_progress(main);
  ASSERT_TRUE(saved.has_value());
  publish_pass_progress(*ch.pass, main, none, *saved);
  EXPECT_EQ("main/9", shown(*ch.pass));
  EXPECT_FALSE(main.saved.has_value());
  EXPECT_EQ("main", main_pair_progress(*ch.pass, main)->pair);
}

TEST(ProgressTest, OtherPairsChangeNothingAndWakeNobody) {
  Channels ch;
  // The send is itself a change, so the receiver reads it once before the calls below; otherwise
  // has_changed would be true whatever they did.
  ch.pass->send(stage("p1", 10));
  (void)ch.pass_rx->get();

  progress_add_totals(*ch.pass, "p2", 1, 100);
  progress_sub_bytes_if_current(*ch.pass, "p2", 5);
  EXPECT_FALSE(ch.pass_rx->has_changed());

  // The same call for the pair shown adds to its counts: done goes from 0 to 2 and done_bytes from
  // 0 to 100.
  progress_add_totals(*ch.pass, "p1", 2, 100);
  EXPECT_TRUE(ch.pass_rx->has_changed());
  auto v = ch.pass_rx->get();
  EXPECT_EQ(2u, v->done);
  EXPECT_EQ(100u, v->done_bytes);
}

TEST(ProgressTest, PartialBytesNeverGoBelowZero) {
  using Step = std::function<void(PassChannel&)>;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint64_t want;
  };
  const Case kCases[] = {
      {"subtract more than there is", {[](PassChannel& tx) { progress_sub_bytes(tx, 50); }}, 0},
      {"subtract for the pair shown",
       {[](PassChannel& tx) { progress_sub_bytes_if_current(tx, "p1", 7); }},
       3},
      {"adjust down past zero", {[](PassChannel& tx) { progress_adjust_partial(tx, 2, 40); }}, 0},
      {"adjust up then down",
       {[](PassChannel& tx) { progress_adjust_partial(tx, 30, 0); },
        [](PassChannel& tx) { progress_adjust_partial(tx, 35, 30); }},
       45},
  };
  // Each row starts from 10 partial bytes. Subtracting 50 stops at 0 instead of wrapping the
  // unsigned value, and 10 - 7 leaves 3. An adjustment adds its first number and takes off its
  // second: 10 + 2 - 40 stops at 0, while 10 + 30 - 0 = 40 and then 40 + 35 - 30 = 45.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Channels ch;
    PassProgress start = stage("p1", 1);
    start.partial_bytes = 10;
    ch.pass->send(start);
    for (const Step& step : c.steps) step(*ch.pass);
    EXPECT_EQ(c.want, ch.pass->get()->partial_bytes);
  }
}

TEST(ProgressTest, ResumedSessionUpload) {
  Channels ch;
  ch.pass->send(stage("p1", 3));
  // Parts of 4 bytes of a 10-byte file; the server holds parts 0 and 2 (the short last one) and
  // names a part far past the end, which counts nothing.
  api::UploadSession session{
      .id = "u", .part_size = 4, .part_count = 3, .received_parts = {0, 2, 1ull << 62}};
  auto upload = publish_upload_progress("p1", "a/f", session, 10, ch.pass, ch.transfer);
  // Part 0 brings 4 bytes and part 2 the remaining 10 - 8 = 2, so 6 are already there. For part
  // 2^62 a plain multiplication by 4 would wrap to offset 0 and look like a valid part.
  EXPECT_EQ(6u, upload->sent.load());
  EXPECT_EQ((TransferProgress{.pair = "p1", .rel = "a/f", .done = 6, .total = 10, .upload = true}),
            ch.transfer->get());

  // The file goes from 6 to 10 bytes, but the pass gains only the 4 sent now; the 6 resumed bytes
  // are not among its partial bytes.
  EXPECT_EQ(4u, advance_upload_progress(*upload, 4));
  EXPECT_EQ(10u, ch.transfer->get()->done);
  EXPECT_EQ(4u, ch.pass->get()->partial_bytes);
  EXPECT_EQ(4u, upload->counted.load());

  // While another pair's progress is shown the bytes still count for the file, not for the pass.
  ch.pass->send(stage("p2", 3));
  EXPECT_EQ(0u, advance_upload_progress(*upload, 1));
  EXPECT_EQ(0u, ch.pass->get()->partial_bytes);
  // This count holds what the upload really added to the pass, so it must stay at 4 when the pass
  // refused the byte.
  EXPECT_EQ(4u, upload->counted.load());

  // Clearing leaves another file's progress alone.
  ch.transfer->send(TransferProgress{.pair = "p1", .rel = "other", .total = 1});
  progress_clear_item(*ch.transfer, *upload);
  EXPECT_TRUE(ch.transfer->get().has_value());
  ch.transfer->send(TransferProgress{.pair = "p1", .rel = "a/f", .total = 1});
  progress_clear_item(*ch.transfer, *upload);
  EXPECT_FALSE(ch.transfer->get().has_value());
}

TEST(ProgressTest, InlineDownload) {
  Channels ch;
  ch.pass->send(stage("p1", 1));
  auto state = start_download_progress("p1", "big", 100, ch.pass, ch.transfer);
  EXPECT_EQ((TransferProgress{.pair = "p1", .rel = "big", .done = 0, .total = 100, .upload = false}),
            ch.transfer->get());
  // The argument is the number of bytes so far, not a step: 30 and then 70 gives 70, not 100.
  publish_progress(*state, 30);
  publish_progress(*state, 70);
  EXPECT_EQ(70u, ch.transfer->get()->done);
  EXPECT_EQ(70u, ch.pass->get()->partial_bytes);
  // Ending the download takes its 70 partial bytes off the pass again and empties the transfer
  // channel.
  end_download_progress(*state);
  EXPECT_FALSE(ch.transfer->get().has_value());
  EXPECT_EQ(0u, ch.pass->get()->partial_bytes);
}

}  // namespace
}  // namespace zunt::engine
