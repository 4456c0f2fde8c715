// String lists, hashes, the tokenizer and the growable text buffer.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <tavoplatform/hash.h>

#include <string>
#include <vector>

namespace {

// Copies the strings, so the result outlives later changes to the list and its release.
std::vector<std::string> Items(PTLIBSZLIST l) {
    std::vector<std::string> out;
    for (int i = 0; i < l->nItem; ++i) out.push_back(TLIBCSzListGet(l, i));
    return out;
}

TEST(SzList, GrowsPastItsCapacity) {
    PTLIBSZLIST l = TLIBCSzListAlloc(1);
    ASSERT_NE(nullptr, l);
    // The push takes the address of the pointer because growing may move the list. It answers the
    // index of the new item.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(i, TLIBCSzListPush(&l, std::to_string(i).c_str()));
    EXPECT_EQ(100, l->nItem);
    EXPECT_STREQ("0", TLIBCSzListGet(l, 0));
    EXPECT_STREQ("99", TLIBCSzListGet(l, 99));
    EXPECT_EQ(nullptr, TLIBCSzListGet(l, 100));
    EXPECT_EQ(nullptr, TLIBCSzListGet(l, -1));
    TLIBCSzListFree(l);
}

TEST(SzHash, SetReplaceRemoveKeepInsertionOrder) {
    PTLIBSZHASH h = TLIBCSzHashAlloc(1);
    ASSERT_NE(nullptr, h);
    for (const char *k : {"timezone", "unique", "arch", "major", "minor"})
        ASSERT_EQ(0, TLIBCSzHashSetValue(&h, k, k));
    // Replacing a value keeps the key's place: "unique" is still second in the listing below.
    ASSERT_EQ(0, TLIBCSzHashSetValue(&h, "unique", "replaced"));
    EXPECT_EQ(1, TLIBCSzHashRemoveKey(h, "arch"));
    // The answer is the number of keys removed, so a second removal gives 0 and is no error.
    EXPECT_EQ(0, TLIBCSzHashRemoveKey(h, "arch"));
    EXPECT_EQ(4, h->nItem);
    EXPECT_STREQ("replaced", TLIBCSzHashGetValue(h, "unique"));
    EXPECT_EQ(nullptr, TLIBCSzHashGetValue(h, "arch"));

    PTLIBSZLIST keys = TLIBCSzListAlloc(1);
    // This entry has to be gone afterwards: enumerating replaces what the list held and does not
    // append to it.
    TLIBCSzListPush(&keys, "stale");
    EXPECT_EQ(4, TLIBCSzHashEnumKey(h, &keys));
    EXPECT_EQ((std::vector<std::string>{"timezone", "unique", "major", "minor"}), Items(keys));

    TLIBCHashRemoveAll(h);
    EXPECT_EQ(0, h->nItem);
    EXPECT_EQ(nullptr, TLIBCSzHashGetValue(h, "timezone"));
    EXPECT_EQ(0, TLIBCSzHashEnumKey(h, &keys));
    TLIBCSzListFree(keys);
    TLIBCSzHashFree(h);
}

struct TokCase {
    const char *text;
    const char *seps;
    std::vector<std::string> pieces;
};

void PrintTo(const TokCase &c, std::ostream *os) {
    *os << '"' << c.text << "\" by \"" << c.seps << '"';
}

class StrTok : public testing::TestWithParam<TokCase> {};

TEST_P(StrTok, SplitsAndDropsEmptyPieces) {
    PTLIBSZLIST l = TLIBCSzListAlloc(1);
    // Shows that the tokenizer empties the list first, even for a text that yields no pieces.
    TLIBCSzListPush(&l, "left over");
    EXPECT_EQ(static_cast<int>(GetParam().pieces.size()),
              TLIBCStrTok(GetParam().text, GetParam().seps, &l));
    EXPECT_EQ(GetParam().pieces, Items(l));
    TLIBCSzListFree(l);
}

// Each character of the second string is a separator by itself, and a run of them counts as one:
// "..1--2__" gives "1" and "2".
INSTANTIATE_TEST_SUITE_P(
    Cases, StrTok,
    testing::Values(TokCase{"7.0-1234", ".-_", {"7", "0", "1234"}},
                    TokCase{"2.0-0100_beta", ".-_", {"2", "0", "0100", "beta"}},
                    TokCase{"..1--2__", ".-_", {"1", "2"}}, TokCase{"", ".-_", {}},
                    TokCase{"---", ".-_", {}}, TokCase{"a  b c", " ", {"a", "b", "c"}}));

TEST(StrCat, GrowsFromNothingAndFromASmallBuffer) {
    char *buf = nullptr;
    // A null buffer of size 0 is a valid start. The call allocates and updates both variables, and
    // the caller frees the buffer.
    int size = 0;
    ASSERT_EQ(0, TLIBCStrCat(&buf, &size, "a=1"));
    std::string expect = "a=1";
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(0, TLIBCStrCat(&buf, &size, "&key=value"));
        expect += "&key=value";
    }
    EXPECT_EQ(expect, buf);
    // The size counts the NUL too, so it has to exceed the 2003 characters of text.
    EXPECT_GT(size, static_cast<int>(expect.size()));
    free(buf);

    int small = 4;
    // Zeroed because the call appends to the text already there. The ten digits and their NUL need
    // 11 bytes, so the 4 must grow.
    char *b = static_cast<char *>(calloc(1, small));
    ASSERT_EQ(0, TLIBCStrCat(&b, &small, "1700000000"));
    EXPECT_STREQ("1700000000", b);
    free(b);
}

}  // namespace
