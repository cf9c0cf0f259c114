// The Win32 edition's text type against what code shared with the Qt edition expects of it: each
// case is what QString gives (checked against QString itself where the suite is built with Qt).

#include "platform/core/win32/string.h"

#include <gtest/gtest.h>

#ifdef PROJECT1_COMPARE_WITH_QT
#include <QString>
#include <QStringList>
#endif

using core::String;
using core::StringList;

namespace {

// Results are compared as UTF-8 bytes, so a failed check prints both sides as ordinary strings.
std::string Utf8(const String& s) {
    return s.toStdString();
}

#ifdef PROJECT1_COMPARE_WITH_QT
QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}
#endif

// Position and count go in UTF-16 units, not bytes: in the Japanese row unit 1 is the second
// character, although it starts at byte 3 of the literal.
struct SliceCase {
    const char* text;
    std::ptrdiff_t position;
    std::ptrdiff_t n;
    const char* mid;
};

// Qt's rules at the edges: negative positions count the units before the start as taken, a
// position past the end gives nothing, a negative count means "to the end".
const SliceCase kMidCases[] = {
    {"abcdef", 0, -1, "abcdef"},   {"abcdef", 2, -1, "cdef"}, {"abcdef", 2, 2, "cd"},
    {"abcdef", 2, 100, "cdef"},    {"abcdef", 6, -1, ""},     {"abcdef", 7, 1, ""},
    {"abcdef", -2, 4, "ab"},       {"abcdef", -2, 2, ""},     {"abcdef", -2, -1, "abcdef"},
    {"abcdef", -1, 100, "abcdef"}, {"", 0, -1, ""},           {"日本語", 1, 1, "本"},
};

TEST(StringSlices, MidFollowsQtAtTheEdges) {
    for (const SliceCase& c : kMidCases) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.position) + " " +
                     std::to_string(c.n));
        // With position -2 and n 4, two of the four units lie before the start, which leaves "ab";
        // with n 2 both are used up there and nothing is left.
        EXPECT_EQ(Utf8(String(c.text).mid(c.position, c.n)), c.mid);
#ifdef PROJECT1_COMPARE_WITH_QT
        EXPECT_EQ(Q(c.text).mid(c.position, c.n).toStdString(), c.mid);
#endif
    }
}

TEST(StringSlices, LeftRightChoppedTakeTheWholeTextOutsideTheirRange) {
    const String s("abc");
    // -1 and 4 stand just outside the valid counts 0 to 3; both must give the whole text, not an
    // empty one.
    for (std::ptrdiff_t n : {-1, 0, 1, 3, 4}) {
        SCOPED_TRACE(n);
        const std::string left = n < 0 || n >= 3 ? "abc" : std::string("abc").substr(0, n);
        // The range check has to come before substr: for n = 4, 3 - n is -1, which as a size_t
        // lies far past the end and would make substr throw std::out_of_range. Within the range, n
        // = 1 gives substr(2), "c".
        const std::string right = n < 0 || n >= 3 ? "abc" : std::string("abc").substr(3 - n);
        EXPECT_EQ(Utf8(s.left(n)), left);
        EXPECT_EQ(Utf8(s.right(n)), right);
#ifdef PROJECT1_COMPARE_WITH_QT
        EXPECT_EQ(QString("abc").left(n).toStdString(), left);
        EXPECT_EQ(QString("abc").right(n).toStdString(), right);
#endif
    }
    // Here the count is what is dropped from the end, so 3 empties the text and 0 keeps it. Only
    // counts from 0 to the length are tried.
    EXPECT_EQ(Utf8(s.chopped(1)), "ab");
    EXPECT_EQ(Utf8(s.chopped(3)), "");
    EXPECT_EQ(Utf8(s.chopped(0)), "abc");
}

struct SearchCase {
    const char* text;
    const char* needle;
    // A negative start counts from the end: for "abcabc", -3 is unit 3, so the forward search
    // finds "bc" at 4 and the backward one at 1.
    std::ptrdiff_t from;
    std::ptrdiff_t index;     // indexOf(needle, from)
    // The last match that begins at or before the start, even if it runs on past it. From 3 in
    // "abcabc" the "bc" at 4 begins too late, so 1 is the result; from 4 it counts.
    std::ptrdiff_t lastIndex; // lastIndexOf(needle, from)
};

// The two Japanese rows tell units from bytes: seven characters stand before the first dot, so it
// is at 7, and ".tar" puts the second at 11. In UTF-8 bytes the first would be at 21.
const SearchCase kSearchCases[] = {
    {"a\\b\\c", "\\", 0, 1, -1},
    {"a\\b\\c", "\\", -1, -1, 3},
    {"a\\b\\c", "\\", 2, 3, 1},
    {"a\\b\\c", "\\", 3, 3, 3},
    {"a\\b\\c", "\\", -2, 3, 3},
    {"a\\b\\c", "x", 0, -1, -1},
    {"abcabc", "bc", 0, 1, -1},
    {"abcabc", "bc", -1, -1, 4},
    {"abcabc", "bc", -3, 4, 1},
    {"abcabc", "bc", 4, 4, 4},
    {"abcabc", "bc", 3, 4, 1},
    {"abcabc", "abcabcd", -1, -1, -1},
    {"abc", "", 0, 0, 0},
    {"abc", "c", 3, -1, 2},
    {"abc", "a", 4, -1, 0},
    {"の解凍フォルダ.zip", ".", 0, 7, -1},
    {"の解凍フォルダ.tar.zip", ".", -1, -1, 11},
};

TEST(StringSearch, IndexOfAndLastIndexOfFromEveryKindOfStart) {
    for (const SearchCase& c : kSearchCases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.needle + " from " + std::to_string(c.from));
        EXPECT_EQ(String(c.text).indexOf(String(c.needle), c.from), c.index);
        EXPECT_EQ(String(c.text).lastIndexOf(String(c.needle), c.from), c.lastIndex);
#ifdef PROJECT1_COMPARE_WITH_QT
        EXPECT_EQ(Q(c.text).indexOf(Q(c.needle), c.from), c.index);
        EXPECT_EQ(Q(c.text).lastIndexOf(Q(c.needle), c.from), c.lastIndex);
#endif
    }
    EXPECT_EQ(String("a\\b\\c").lastIndexOf(u'\\'), 3);
    // Start 0 still tests unit 0 itself; a backward search that began below its start would miss
    // this match.
    EXPECT_EQ(String("abc").lastIndexOf(u'a', 0), 0);
    EXPECT_EQ(String("abc").indexOf(u'c'), 2);
    EXPECT_TRUE(String("TestA.ZIP").endsWith(String(".ZIP")));
    EXPECT_TRUE(String("TestA.ZIP").startsWith(u'T'));
    // An empty text has no last unit to look at, so the answer must be false without reading one.
    EXPECT_FALSE(String("").endsWith(u'\\'));
    EXPECT_TRUE(String("x").contains(String("")));
}

// The result is the pattern after a single arg(a). In "%3 %2 %3" the lowest number is 2, so both
// %3 stay; in "%10 %9" the two digits are read as ten, which makes %9 the lowest. The L of "%L1"
// goes away with its marker.
struct ArgCase {
    const char* pattern;
    const char* a;
    const char* result;
};

// One argument: the lowest-numbered marker, at each of its occurrences; the others stay.
const ArgCase kArgCases[] = {
    {"%1", "x", "x"},
    {"%2 %1", "x", "%2 x"},
    {"%1 %1", "x", "x x"},
    {"%3 %2 %3", "x", "%3 x %3"},
    {"%10 %9", "x", "%10 x"},
    {"%9 %10", "x", "x %10"},
    {"100%", "x", "100%"},
    {"no marker", "x", "no marker"},
    {"%L1!", "x", "x!"},
    {"%%1", "x", "%x"},
    {"%1", "%1", "%1"},
    {"ファイル \"%1\" を作成できません。", "C:\\TEMP\\TestA.ZIP",
     "ファイル \"C:\\TEMP\\TestA.ZIP\" を作成できません。"},
};

TEST(StringArg, OneArgumentReplacesTheLowestMarker) {
    for (const ArgCase& c : kArgCases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(Utf8(String(c.pattern).arg(String(c.a))), c.result);
#ifdef PROJECT1_COMPARE_WITH_QT
        EXPECT_EQ(Q(c.pattern).arg(Q(c.a)).toStdString(), c.result);
#endif
    }
}

TEST(StringArg, SeveralArgumentsGoToTheMarkersInTheirOrderAndAreNotSearchedAgain) {
    const String pattern("ファイル \"%1\" を作成できません。%2");
    // A path that holds a marker of its own stays as it is.
    EXPECT_EQ(Utf8(pattern.arg(String("C:\\%2"), String("理由"))),
              "ファイル \"C:\\%2\" を作成できません。理由");
    // Arguments are matched to the marker numbers in rising order, not to their places in the
    // text: 1 takes "a" and 3 takes "b", hence "b-a".
    EXPECT_EQ(Utf8(String("%3-%1").arg(String("a"), String("b"))), "b-a");
    // An argument with no marker left for it is dropped and leaves the text as it is.
    EXPECT_EQ(Utf8(String("%1%2").arg(String("a"), String("b"), String("c"))), "ab");
    // Gaps in the numbering do not matter: the distinct numbers are 1 and 5, so both %1 take "a"
    // and %5 takes "b".
    EXPECT_EQ(Utf8(String("%1 %5 %1").arg(String("a"), String("b"))), "a b a");
#ifdef PROJECT1_COMPARE_WITH_QT
    EXPECT_EQ(Q("ファイル \"%1\" を作成できません。%2").arg(Q("C:\\%2"), Q("理由")).toStdString(),
              "ファイル \"C:\\%2\" を作成できません。理由");
    EXPECT_EQ(Q("%3-%1").arg(Q("a"), Q("b")).toStdString(), "b-a");
    EXPECT_EQ(Q("%1 %5 %1").arg(Q("a"), Q("b")).toStdString(), "a b a");
#endif
    // Chained, the second call sees what the first put in.
    EXPECT_EQ(Utf8(String("%1 %2").arg(String("%2")).arg(String("y"))), "y y");
}

TEST(StringArg, IntegersFieldWidthAndNumbers) {
    EXPECT_EQ(Utf8(String("%1 件").arg(42)), "42 件");
    EXPECT_EQ(Utf8(String("%1").arg(-7)), "-7");
    // After the value come the field width and the base: width 0 means no padding, and base 16
    // gives lower-case digits.
    EXPECT_EQ(Utf8(String("%1").arg(255, 0, 16)), "ff");
    EXPECT_EQ(Utf8(String("[%1]").arg(5, 3)), "[  5]");
    // A negative width puts the text on the left and the fill after it: "ab" in a field of 4 gets
    // two dots. The positive width above pads in front.
    EXPECT_EQ(Utf8(String("[%1]").arg(String("ab"), -4, u'.')), "[ab..]");
    // The value needs more than 32 bits; cut down to an int it would print as 0.
    EXPECT_EQ(Utf8(String("%1").arg(std::int64_t(1) << 40)), "1099511627776");
    // The magnitude of this value does not fit in a long long, so a conversion that first negates
    // the number would overflow.
    EXPECT_EQ(Utf8(String::number(std::numeric_limits<long long>::min())), "-9223372036854775808");
    EXPECT_EQ(Utf8(String::number(0u)), "0");
    EXPECT_EQ(Utf8(String::number(2.5, 'f', 1)), "2.5");
#ifdef PROJECT1_COMPARE_WITH_QT
    EXPECT_EQ(QString("[%1]").arg(5, 3).toStdString(), "[  5]");
    EXPECT_EQ(QString("[%1]").arg(QString("ab"), -4, u'.').toStdString(), "[ab..]");
    EXPECT_EQ(QString::number(2.5, 'f', 1).toStdString(), "2.5");
#endif
}

TEST(StringEncoding, Utf8RoundTripsAndBrokenBytesBecomeReplacementCharacters) {
    const String japanese("選択ファイルZIP圧縮");
    // Two, four, three and two units for the four runs of characters, all inside the BMP, make 11.
    EXPECT_EQ(japanese.size(), 11);
    EXPECT_EQ(japanese.at(0), u'選');
    EXPECT_EQ(Utf8(japanese), "選択ファイルZIP圧縮");
    // The std::string is built from a bare pointer, so the bytes must end in a NUL. The temporary
    // that toUtf8 returns lives until the end of the full expression, long enough for the copy.
    EXPECT_EQ(std::string(japanese.toUtf8().constData()), "選択ファイルZIP圧縮");

    // A character beyond the BMP takes two units and comes back whole.
    const String emoji = String::fromUtf8("a\xF0\x9F\x98\x80");
    // Fatal on failure, because the next checks index units 1 and 2.
    ASSERT_EQ(emoji.size(), 3);
    // The character is U+1F600. Less 0x10000 that is 0xF600: the upper ten bits, 0x3D, are added
    // to 0xD800 and the lower ten, 0x200, to 0xDC00.
    EXPECT_EQ(emoji[1], char16_t(0xd83d));
    EXPECT_EQ(emoji[2], char16_t(0xde00));
    EXPECT_EQ(emoji.toStdString(), "a\xF0\x9F\x98\x80");

    // A stray continuation byte and a truncated sequence: one U+FFFD each.
    const String broken = String::fromUtf8(std::string_view("a\x80"
                                                            "b\xE3\x81",
                                                            5));
    // Five bytes become five units: a and b stay, and the bytes 80, E3 and 81 turn into a U+FFFD
    // apiece. The literal is split after \x80 because the hex escape would otherwise take in the
    // b.
    EXPECT_EQ(broken.toStdU16String(), std::u16string(u"a\uFFFDb\uFFFD\uFFFD"));
    // An embedded NUL counts when a length is given.
    EXPECT_EQ(String::fromUtf8("a\0b", 3).size(), 3);
    // An unpaired surrogate cannot be UTF-8: U+FFFD.
    EXPECT_EQ(String(std::u16string(1, char16_t(0xd800))).toStdString(), "\xEF\xBF\xBD");
#ifdef PROJECT1_COMPARE_WITH_QT
    EXPECT_EQ(QString::fromUtf8("選択ファイルZIP圧縮").size(), 11);
    EXPECT_EQ(QString::fromUtf8("a\xF0\x9F\x98\x80").size(), 3);
#endif
}

TEST(StringCase, LowerAndUpperLeaveCharactersWithoutCase) {
    EXPECT_EQ(Utf8(String("ZIPTOOL").toLower()), "ziptool");
    // Ä and the fullwidth Ａ have case outside ASCII, so a conversion of A to Z alone would fail
    // here; the kanji pass through unchanged.
    EXPECT_EQ(Utf8(String("Zip解凍ÄＡ").toLower()), "zip解凍äａ");
    EXPECT_EQ(Utf8(String("zip解凍äａ").toUpper()), "ZIP解凍ÄＡ");
    // × (U+00D7) and ÷ (U+00F7) stand 0x20 apart among the Latin-1 letters, so a rule that just
    // adds 0x20 in that range would turn one into the other.
    EXPECT_EQ(Utf8(String("×÷").toLower()), "×÷");
}

TEST(StringOperators, ComparisonConcatenationAndLists) {
    const String a("a");
    EXPECT_TRUE(a == "a");
    EXPECT_TRUE(a != String("b"));
    EXPECT_TRUE(a < String("b"));
    EXPECT_TRUE(String("") == String());
    // The first operand has to be a String, since two literals cannot be added; after that both a
    // literal and a single char16_t can be joined on.
    String path = String("C:\\") + "TEMP" + u'\\';
    path += String("TestA.ZIP");
    EXPECT_EQ(Utf8(path), "C:\\TEMP\\TestA.ZIP");
    EXPECT_EQ(Utf8("x" + a), "xa");

    StringList list{String("1"), String("2")};
    list << String("3");
    list.append(String("4"));
    EXPECT_EQ(list.size(), 4);
    // The separator goes between items only, never after the last; joining an empty list therefore
    // gives an empty text.
    EXPECT_EQ(Utf8(list.join(String(", "))), "1, 2, 3, 4");
    EXPECT_EQ(Utf8(list.at(2)), "3");
    EXPECT_FALSE(list.isEmpty());
    EXPECT_TRUE(StringList().isEmpty());
    EXPECT_EQ(Utf8(StringList().join(String(","))), "");
    std::string joined;
    for (const String& s : list)
        joined += Utf8(s);
    EXPECT_EQ(joined, "1234");
}

} // namespace
