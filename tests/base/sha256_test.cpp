#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zunt::base {
namespace {

// The standard's test messages, each also fed in pieces that straddle the 64-byte blocks, so a
// fault in carrying bytes from one update to the next shows as a wrong digest.
TEST(Sha256Test, KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string in, want;
  };
  const Case kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  const size_t kPieces[] = {1, 63, 64, 65, 1000};
  for (const Case& c : kCases) {
    Result<std::string> whole = sha256_hex(c.in);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(*whole, c.want) << c.in.size() << " bytes";
    for (size_t piece : kPieces) {
      Sha256 digest;
      for (size_t at = 0; at < c.in.size(); at += piece)
        digest.update(std::string_view(c.in).substr(at, piece));
      Result<std::string> fed = digest.finish();
      ASSERT_TRUE(fed) << fed.error().message();
      EXPECT_EQ(*fed, c.want) << c.in.size() << " bytes in pieces of " << piece;
    }
  }
}

// A finished digest, or one whose state moved away, gives an error rather than the digest of
// whatever bytes came after.
TEST(Sha256Test, UsedUpDigestFails) {
  Sha256 digest;
  digest.update("abc");
  ASSERT_TRUE(digest.finish());
  digest.update("more");
  EXPECT_FALSE(digest.finish());

  Sha256 moved;
  Sha256 taker(std::move(moved));
  moved.update("abc");  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_FALSE(moved.finish());
  Result<std::string> kept = taker.finish();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace zunt::base
