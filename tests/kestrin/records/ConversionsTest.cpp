// The narrow/wide conversions and small formatters the exports share.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridges/NativeRouteManagerAPI.h"
#include "records/TextConversions.h"

namespace {

std::string allBytes() {
    std::string text;
    for (int b = 1; b < 256; ++b) {
        text.push_back(static_cast<char>(b));
    }
    return text;
}

// Every byte value from 1 to 255 sits at index value minus one; zero is left out because it would
// end the text for toString on c_str() and for copyAtoW.
TEST(TextConversionTest, WideningAndNarrowingRoundTripEveryByte) {
    const std::string bytes = allBytes();
    const std::wstring wide = to_wstring(bytes);
    ASSERT_EQ(wide.size(), bytes.size());
    // Bytes above 0x7F widen as signed chars.
    EXPECT_EQ(wide[0xFF - 1], static_cast<wchar_t>(-1));
    // Index 0x7F holds byte 0x80, which as a signed char is -128 and widens to that value.
    EXPECT_EQ(wide[0x80 - 1], static_cast<wchar_t>(-128));
    EXPECT_EQ(wide[0x41 - 1], L'A');
    EXPECT_EQ(to_string(wide), bytes);
    // toString reads up to the terminator, so it sees all 255 characters only because no zero byte
    // is in the text.
    EXPECT_EQ(toString(wide.c_str()), bytes);

    // 512 wide characters hold the 255 bytes plus the terminator.
    wchar_t field[512];
    copyAtoW(field, bytes);
    EXPECT_EQ(std::wstring(field), wide);
    EXPECT_EQ(to_wstring(""), L"");
    EXPECT_EQ(to_string(L""), "");
}

TEST(TextConversionTest, NarrowingKeepsTheLowByte) {
    // Narrowing 0x141 keeps only its low byte, 0x41, which is 'A'.
    EXPECT_EQ(to_string(std::wstring(1, static_cast<wchar_t>(0x141))), "A");
    // The literal is the two characters 0x1E9 and 0x30, which narrow to 0xE9 and '0'; the expected
    // text is split in two so the escape does not take in the digit.
    EXPECT_EQ(toString(L"\x1e9\x30"),
              "\xe9"
              "0");
}

TEST(TextConversionTest, CopyAtoWTerminatesTheText) {
    wchar_t field[512];
    // Filling with 'x' first makes a missing terminator show up as trailing x's.
    std::fill(std::begin(field), std::end(field), L'x');
    copyAtoW(field, "10.0.0.1");
    EXPECT_STREQ(field, L"10.0.0.1");
    // An empty source still writes the terminator.
    copyAtoW(field, "");
    EXPECT_EQ(field[0], L'\0');
}

TEST(SplitTest, CutsAtEveryDelimiter) {
    // Widened as a signed byte it is wchar_t(-1), which a wide stream reads as its end.
    const std::string ff(1, '\xff');
    // A trailing delimiter adds no empty last item, but leading or inner ones do: ",," gives two
    // empty items, not three.
    const struct {
        std::wstring text;
        std::vector<std::wstring> items;
    } cases[] = {
        {L"", {}},
        {L"10.0.0.1", {L"10.0.0.1"}},
        {L"10.0.0.1,", {L"10.0.0.1"}},
        {L"10.0.0.1, 10.0.0.2", {L"10.0.0.1", L" 10.0.0.2"}},
        {L"a,,b", {L"a", L"", L"b"}},
        {L",a", {L"", L"a"}},
        {L",", {L""}},
        {L",,", {L"", L""}},
        {L"a,b,c", {L"a", L"b", L"c"}},
        {to_wstring("8.8.8.8," + ff + "cafe,1.1.1.1"),
         {L"8.8.8.8", to_wstring(ff + "cafe"), L"1.1.1.1"}},
        {to_wstring(ff), {to_wstring(ff)}},
        {to_wstring(ff + "," + ff + ","), {to_wstring(ff), to_wstring(ff)}},
        {to_wstring("," + ff + ",,"), {L"", to_wstring(ff), L""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.text));
        // The 0xFF rows expect that character to stay inside its item, with every item after it
        // still found.
        EXPECT_EQ(split(c.text, L','), c.items);
    }
    // Only the given delimiter cuts, so the comma stays inside the second item.
    EXPECT_EQ(split(L"a;b,c", L';'), (std::vector<std::wstring>{L"a", L"b,c"}));
}

TEST(FormatTest, ResultCodesAreSignedDecimals) {
    EXPECT_EQ(getStringFromNum(-1), "-1");
    EXPECT_EQ(getStringFromNum(0), "0");
    EXPECT_EQ(getStringFromNum(140), "140");
    // These two cases are the largest and smallest 32-bit signed values.
    EXPECT_EQ(getStringFromNum(2147483647L), "2147483647");
    EXPECT_EQ(getStringFromNum(-2147483647L - 1), "-2147483648");
}

TEST(FormatTest, AdapterStatusTexts) {
    const struct {
        int value;
        const char* text;
    } cases[] = {{0, "AVAILABLE"}, {1, "DISCONNECTED"}, {2, "DISABLED"},
                 {-1, "UNKNOWN"},  {3, "UNKNOWN"},      {100, "UNKNOWN"}};
    for (const auto& c : cases) {
        // Any value outside 0 to 2, including -1 and 100, formats as "UNKNOWN".
        EXPECT_EQ(adapterStatusCodeToText(static_cast<AdapterStatus>(c.value)), c.text) << c.value;
    }
}

}  // namespace
