#include "rc_net/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

namespace text = rc_net::text;

struct SequenceCase {
    const char* name;
    std::string bytes;
    std::size_t length;  // of the sequence at 0; 0: none
};

class TextSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(TextSequence, length_and_decode_agree) {
    const auto& c = GetParam();
    EXPECT_EQ(text::sequence_length(c.bytes, 0), c.length);
    std::size_t i = 0;
    char32_t cp = 0;
    EXPECT_EQ(text::next_code_point(c.bytes, i, cp), c.length != 0);
    EXPECT_EQ(i, c.length);  // unchanged on a refusal
    EXPECT_EQ(text::valid_utf8(c.bytes), c.length == c.bytes.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, TextSequence,
    testing::Values(SequenceCase{"ascii", "a", 1}, SequenceCase{"two", "\xC3\xA9", 2},
                    SequenceCase{"three", "\xE2\x82\xAC", 3}, SequenceCase{"four", "\xF0\x9F\x98\x80", 4},
                    SequenceCase{"last_code_point", "\xF4\x8F\xBF\xBF", 4},
                    SequenceCase{"overlong_two", "\xC0\x80", 0}, SequenceCase{"overlong_c1", "\xC1\xBF", 0},
                    SequenceCase{"overlong_three", "\xE0\x9F\xBF", 0},
                    SequenceCase{"overlong_four", "\xF0\x8F\xBF\xBF", 0},
                    SequenceCase{"surrogate", "\xED\xA0\x80", 0}, SequenceCase{"past_max", "\xF4\x90\x80\x80", 0},
                    SequenceCase{"lead_f5", "\xF5\x80\x80\x80", 0}, SequenceCase{"lead_f8", "\xF8\x88\x80\x80", 0},
                    SequenceCase{"stray_continuation", "\x80", 0}, SequenceCase{"truncated", "\xE2\x82", 0},
                    SequenceCase{"broken_continuation", "\xE2\x28\xA1", 0}),
    [](const auto& info) { return info.param.name; });

TEST(TextDecode, code_points_and_trailing_junk) {
    const std::string s = "a\xE2\x82\xAC\xFF";
    std::size_t i = 0;
    char32_t cp = 0;
    ASSERT_TRUE(text::next_code_point(s, i, cp));
    EXPECT_EQ(cp, U'a');
    ASSERT_TRUE(text::next_code_point(s, i, cp));
    EXPECT_EQ(cp, U'\u20AC');
    EXPECT_EQ(i, 4u);
    EXPECT_FALSE(text::next_code_point(s, i, cp));
    EXPECT_FALSE(text::valid_utf8(s));
    EXPECT_TRUE(text::valid_utf8(""));
}

TEST(TextBoundary, never_inside_a_character) {
    const std::string s = "ab\xE2\x82\xAC" "c";
    EXPECT_EQ(text::char_boundary(s, 1), 1u);
    EXPECT_EQ(text::char_boundary(s, 2), 2u);
    EXPECT_EQ(text::char_boundary(s, 3), 2u);
    EXPECT_EQ(text::char_boundary(s, 4), 2u);
    EXPECT_EQ(text::char_boundary(s, 5), 5u);
}

struct TrimCase {
    const char* name;
    std::string in;
    std::string ascii;    // trim()
    std::string unicode;  // trim_unicode()
};

class TextTrim : public testing::TestWithParam<TrimCase> {};

TEST_P(TextTrim, both_ends) {
    const auto& c = GetParam();
    EXPECT_EQ(text::trim(c.in), c.ascii);
    EXPECT_EQ(text::trim_unicode(c.in), c.unicode);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TextTrim,
    testing::Values(
        TrimCase{"none", "ab c", "ab c", "ab c"}, TrimCase{"empty", "", "", ""},
        TrimCase{"all_space", " \t\r\n\v\f", "", ""},
        TrimCase{"ascii", "\t 12 34\r\n", "12 34", "12 34"},
        // No-break space and the ideographic space are white space, but not ASCII.
        TrimCase{"unicode", "\xC2\xA0" "x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "x"},
        TrimCase{"inner_kept", " a\xC2\xA0" "b ", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
        // A stray lead byte before a space is kept; the space goes.
        TrimCase{"invalid_kept", "\xC2 ", "\xC2", "\xC2"},
        TrimCase{"invalid_only", "\xFF\x80", "\xFF\x80", "\xFF\x80"},
        // The tail of a longer sequence is no space of its own.
        TrimCase{"not_a_suffix", "a\xE2\x80\x80\x80", "a\xE2\x80\x80\x80", "a\xE2\x80\x80\x80"}),
    [](const auto& info) { return info.param.name; });

TEST(TextTrim, own_set) {
    EXPECT_EQ(text::trim("\v v=0\r\n", " \t\r\n"), "\v v=0");
}

}  // namespace
