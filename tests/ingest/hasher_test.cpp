// The content hasher against sha256sum, over reads of every awkward size.
#include "ingest/hasher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <numeric>

#include <fmt/format.h>
#include "support/block_on.h"
#include "support/media/media_fixtures.h"

namespace vex::ingest {
namespace {

// Hands out the content in the given piece sizes, then the end (or a failure, once).
struct PieceReader {
  std::string content;
  // Sizes offered by successive reads; once they run out, the next read offers all that is left.
  std::vector<std::size_t> pieces;
  bool fail_first = false;
  // The first counts content bytes handed out, the second the entries of the size table already
  // used.
  std::size_t at = 0, piece = 0;
  boost::asio::awaitable<Result<std::size_t, IoError>> read_some(std::span<std::byte> buf) {
    if (fail_first) {
      fail_first = false;
      co_return Err(IoError::other("flaky"));
    }
    // The end depends on the content alone, so sizes still left in the table are ignored.
    if (at == content.size()) co_return std::size_t{0};
    std::size_t want = piece < pieces.size() ? pieces[piece++] : content.size() - at;
    // A piece is cut to the buffer and to the remaining content. With 1000 bytes and the table
    // {1}, the reads give 1, then 999, then 0.
    std::size_t n = std::min({want, buf.size(), content.size() - at});
    std::memcpy(buf.data(), content.data() + at, n);
    at += n;
    co_return n;
  }
};

std::string sha256sum(const std::string& content) {
  test_media::TempFolder dir("vexilo-hasher-test");
  auto file = dir.path() / "in";
  // The unnamed stream is destroyed at the end of this statement, which flushes the file before
  // sha256sum opens it.
  std::ofstream(file, std::ios::binary) << content;
  auto r = test_media::shell("sha256sum " + test_media::quote(file.string()));
  // The output starts with 64 hex digits, followed by the file name.
  return r.out.substr(0, 64);
}

std::string hex(const std::array<std::uint8_t, 32>& d) {
  std::string out;
  for (auto b : d) out += fmt::format("{:02x}", b);
  return out;
}

HasherState::Finished read_all(PieceReader reader) {
  Hasher<PieceReader> h(std::move(reader));
  // This state is shared with the hasher, so what is read through h below is what finalize()
  // reports on.
  auto state = h.shared_state();
  testing::block_on([&]() -> boost::asio::awaitable<void> {
    std::array<std::byte, 8192> buf;
    for (;;) {
      auto n = co_await h.read_some(buf);
      if (!n.has_value()) continue;  // a failure delivers nothing; read on
      if (n.value() == 0) break;
    }
  }());
  return state->finalize();
}

TEST(HasherTest, MatchesSha256sumForPiecesOfEverySize) {
  std::string content(1000, '\0');
  // The bytes repeat every 253 positions, which is no multiple of the 64-byte block, so blocks
  // hashed twice or in the wrong order change the digest.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 253);
  // SHA-256 works on 64-byte blocks and its padding takes at least 9 bytes: 55 still fits one
  // block (55 + 9 = 64), while 56 spills into a second. 63, 64 and 65 lie around the block edge
  // itself.
  const std::vector<std::vector<std::size_t>> tables = {
      {1}, {55}, {56}, {63}, {64}, {65}, {1, 55, 56, 63, 64, 65, 7}, {64, 64, 1, 63}, {}};
  for (const auto& pieces : tables) {
    std::size_t total = std::accumulate(pieces.begin(), pieces.end(), std::size_t{0});
    // The empty table means one read of everything; its sum of 0 would test only empty content.
    if (pieces.empty()) total = content.size();
    // Each table both as the whole content and as exactly the sum of its pieces.
    for (std::size_t len : {total, content.size()}) {
      std::string part = content.substr(0, len);
      auto got = read_all(PieceReader{part, pieces});
      EXPECT_EQ(hex(got.digest), sha256sum(part)) << "pieces " << ::testing::PrintToString(pieces)
                                                  << " len " << len;
      EXPECT_EQ(got.size, len);
    }
  }
}

TEST(HasherTest, NothingReadIsTheEmptyDigestAndAFailedReadChangesNothing) {
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // The first read fails and the second reports the end, so neither may leave a trace in digest or
  // size.
  auto got = read_all(PieceReader{"", {}, /*fail_first=*/true});
  EXPECT_EQ(hex(got.digest), empty);
  EXPECT_EQ(got.size, 0u);
}

TEST(HasherTest, FinalizingTwiceGivesTheEmptyDigestWithTheSameSize) {
  Hasher<PieceReader> h(PieceReader{"abc", {}});
  auto state = h.shared_state();
  testing::block_on([&]() -> boost::asio::awaitable<void> {
    std::array<std::byte, 16> buf;
    while ((co_await h.read_some(buf)).value() != 0) {
    }
  }());
  auto first = state->finalize();
  EXPECT_EQ(hex(first.digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The first call takes the digest and leaves a fresh one behind, but the byte count stays at 3.
  auto second = state->finalize();
  EXPECT_EQ(hex(second.digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(second.size, 3u);
}

}  // namespace
}  // namespace vex::ingest
