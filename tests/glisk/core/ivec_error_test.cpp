// IVec forms, order and subslices; error texts and the copy rule; the formatter.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/error.h"
#include "core/fmt.h"
#include "core/ivec.h"

using namespace glisk;

namespace {
// Checks that an IVec's storage form does not affect its value, that subslices share their
// source's bytes, and that the key helpers, error texts and formatter give exact results. The
// helpers here build values through `from_slice`, so length alone decides between the inline and
// remote forms. Death tests match their messages as regular expressions, which is why parentheses
// are escaped.
IVec iv(std::initializer_list<std::uint8_t> b) { return IVec::from_slice(std::vector<std::uint8_t>(b)); }
IVec of_len(std::size_t n, std::uint8_t fill = 'x') { return IVec::from_slice(std::vector<std::uint8_t>(n, fill)); }
}  // namespace

TEST(IVec, FormsAreInvisibleToValue) {
  IVec e;
  EXPECT_TRUE(e.is_inline());
  EXPECT_EQ(e, IVec::from_slice(nullptr, 0));
  EXPECT_LT(e, iv({0}));

  IVec i22 = of_len(22), r23 = of_len(23);
  EXPECT_TRUE(i22.is_inline());
  EXPECT_TRUE(r23.is_remote());
  // Same bytes through the subslice form compare and hash alike.
  IVec long_one = of_len(40);
  // Bytes 18 to 39 are the last 22. They would fit inline, but a subslice of a remote value keeps
  // its own form, which gives equal bytes in two forms to compare.
  IVec sub = long_one.subslice(18, 22);
  EXPECT_TRUE(sub.is_subslice());
  EXPECT_EQ(sub, i22);
  EXPECT_EQ(sub.hash(), i22.hash());
  EXPECT_EQ(long_one.subslice(0, 23), r23);
  EXPECT_EQ(long_one.subslice(0, 23).hash(), r23.hash());
}

TEST(IVec, OrderIsUnsignedWithPrefixFirst) {
  EXPECT_LT(iv({0x61, 0x62}), iv({0x61, 0x62, 0x63}));
  EXPECT_LT(iv({0x61, 0x62, 0x63}), iv({0x61, 0x62, 0x64}));
  // As signed bytes 0xFF would be -1 and sort first.
  EXPECT_LT(iv({0x00}), iv({0xFF}));
  EXPECT_EQ(to_debug(iv({97, 98})), "[97, 98]");
}

TEST(IVec, SubslicesShareAndOutliveTheirSource) {
  IVec sub2;
  {
    IVec src = IVec::from_string("0123456789abcdefghijklmnopqrstuvwxyz");
    IVec sub1 = src.subslice(4, 30);
    sub2 = sub1.subslice(2, 5);
    // Offsets add up, 4 + 2 = 6, and the address shows that no bytes were copied.
    EXPECT_EQ(sub2.data(), src.data() + 6);
    // An offset equal to the length is allowed when nothing is taken.
    EXPECT_EQ(src.subslice(src.size(), 0), IVec());
  }
  // `src` and `sub1` are gone by now, so `sub2` itself must keep the shared bytes alive.
  EXPECT_EQ(sub2.view(), "6789a");
  IVec small = IVec::from_string("abc");
  EXPECT_TRUE(small.subslice(1, 2).is_inline());
  // Offset 4 is past the three bytes, so the checked subtraction has no result. In the next case
  // offset 1 leaves 2 bytes, fewer than the 3 asked for.
  EXPECT_DEATH(small.subslice(4, 0), "called `Option::unwrap\\(\\)` on a `None` value");
  EXPECT_DEATH(small.subslice(1, 3), "assertion failed: self.len\\(\\).checked_sub\\(slice_offset\\).unwrap\\(\\) >= len");
}

TEST(IVec, KeyHelpers) {
  EXPECT_EQ(concat_key(bytes_of("ab"), bytes_of("cd")), IVec::from_string("abcd"));
  // The skip counts across both parts: three bytes off "abcdef" use up "ab" and the "c". Skipping
  // more than the total gives an empty key, not a failure.
  EXPECT_EQ(concat_key_skip(bytes_of("ab"), IVec::from_string("cdef"), 3), IVec::from_string("def"));
  EXPECT_EQ(concat_key_skip(bytes_of("ab"), IVec::from_string("cd"), 5), IVec());
  EXPECT_EQ(concat_key_skip(bytes_of("ab"), IVec::from_string("cd"), 1), IVec::from_string("bcd"));

  std::vector<IVec> keys{IVec::from_string("b"), IVec::from_string("d")};
  struct Case { const char* probe; std::optional<std::size_t> want; };
  // The result is the index of the last key not above the probe: "c" falls back to "b" at 0, while
  // "a" has none.
  for (const Case& c : {Case{"a", std::nullopt}, Case{"b", 0}, Case{"c", 0}, Case{"d", 1}, Case{"z", 1}}) {
    EXPECT_EQ(greatest_lower_bound_search(keys, bytes_of(c.probe)), c.want) << c.probe;
  }
  EXPECT_EQ(greatest_lower_bound_search({}, bytes_of("b")), std::nullopt);
  // Against a linear scan on a larger run.
  std::vector<IVec> many;
  // Keys run from "100" to "198", all three digits long, so text order matches number order among
  // them. Probes "90" to "99" sort after "198" and expect the last index, 49.
  for (int i = 0; i < 50; ++i) many.push_back(IVec::from_string(std::to_string(100 + 2 * i)));
  for (int p = 90; p < 210; ++p) {
    std::string probe = std::to_string(p);
    std::optional<std::size_t> want;
    for (std::size_t i = 0; i < many.size(); ++i)
      if (many[i] <= IVec::from_string(probe)) want = i;
    EXPECT_EQ(greatest_lower_bound_search(many, bytes_of(probe)), want) << p;
  }
}

TEST(Error, DisplayAndDebugTexts) {
  EXPECT_EQ(Error::collection_not_found(IVec::from_string("ab")).display(), "Collection [97, 98] does not exist");
  EXPECT_EQ(Error::unsupported("x \"y\"").display(), "Unsupported: x \"y\"");
  EXPECT_EQ(Error::unsupported("").display(), "Unsupported: ");
  EXPECT_EQ(Error::reportable_bug("").display(), "Unexpected bug has happened: . PLEASE REPORT THIS BUG!");
  // The offset in digits, or that none is known; found damage says where itself.
  EXPECT_EQ(Error::corruption().display(), "Read corrupted data at an unknown file offset backtrace ()");
  EXPECT_EQ(Error::corruption(DiskPointer::blob(3, 4)).display(),
            "Read corrupted data at file offset 3 (blob 4) backtrace ()");
  EXPECT_EQ(Error::corruption(DiskPointer::inline_at(4096)).display(), "Read corrupted data at file offset 4096 backtrace ()");
  // The message already says where the damage is, so the pointer is not added to the text.
  EXPECT_EQ(Error::corruption_found("db at file offset 20: expected x", DiskPointer::inline_at(20)).display(),
            "Read corrupted data: db at file offset 20: expected x");
  EXPECT_EQ(Error::corruption().debug(), "Corruption { at: None, bt: () }");
  EXPECT_EQ(Error::unsupported("m").debug(), "Unsupported(\"m\")");
  EXPECT_EQ(Error::io(IoError(IoKind::Other, "disk gone")).display(), "IO error: disk gone");
}

TEST(Error, CopiedIoKeepsKindAndTextButNotErrno) {
  Error original = Error::io(IoError::from_errno(ENOENT));
  EXPECT_EQ(original.io_error().raw_os_error(), ENOENT);
  // A copy keeps the kind and text but reports errno 0; the move further down carries the errno
  // along.
  Error copy = original;
  EXPECT_EQ(copy.display(), original.display());
  EXPECT_EQ(copy.io_error().kind(), IoKind::NotFound);
  EXPECT_EQ(copy.io_error().raw_os_error(), 0);
  Error moved = std::move(original);
  EXPECT_EQ(moved.io_error().raw_os_error(), ENOENT);
}

TEST(Format, PlaceholdersAndBuiltIns) {
  EXPECT_EQ(format("{} and {:?}", 5, std::string("s")), "5 and \"s\"");
  EXPECT_EQ(format("{{}} {}", -3), "{} -3");
  EXPECT_EQ(format("{:?} {:?}", std::optional<int>(), std::optional<int>(2)), "None Some(2)");
  EXPECT_EQ(format("{:?}", std::vector<int>{1, 2}), "[1, 2]");
  // This product needs more than 64 bits, so it fails if the formatter narrows the value.
  EXPECT_EQ(format("{} {}", true, static_cast<unsigned __int128>(UINT64_MAX) * 16), "true 295147905179352825840");
  // Surplus arguments are dropped, and a placeholder without an argument stays in the text as
  // written.
  EXPECT_EQ(format("left {}", 1, 2), "left 1");
  EXPECT_EQ(format("{} {}", 1), "1 {}");
}
