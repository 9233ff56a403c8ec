/*
 * Holds the JSON writer to Python's output byte for byte and the parser to clear failures. Single
 * reals go through append_real and are compared with fixed texts. A whole document goes through
 * dump_json into a file, which must be written before python_redump is given its path, and is then
 * parsed back. The other tests cover values with no JSON form, broken UTF-8 and malformed or
 * deeply nested input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json_format.h"
#include "support/python_json.h"
#include "support/test_support.h"

using namespace casemire;

struct RealCase
{
    double value;
    const char *python_repr;
};

class RealFormat : public ::testing::TestWithParam<RealCase>
{};

TEST_P(RealFormat, MatchesPythonRepr)
{
    std::string out;
    append_real(out, GetParam().value);
    EXPECT_EQ(out, GetParam().python_repr);
}

// Expected texts are what CPython's repr() prints for the same doubles.
INSTANTIATE_TEST_SUITE_P(Reals, RealFormat,
                         ::testing::Values(RealCase{30.0, "30.0"}, RealCase{0.1, "0.1"},
                                           RealCase{1e-05, "1e-05"}, RealCase{0.0001, "0.0001"},
                                           RealCase{1e16, "1e+16"}, RealCase{1e15, "1000000000000000.0"},
                                           RealCase{1.5e16, "1.5e+16"}, RealCase{0.0, "0.0"},
                                           RealCase{-0.0, "-0.0"}, RealCase{-2.5, "-2.5"},
                                           RealCase{1.0 / 3.0, "0.3333333333333333"},
                                           RealCase{123456.789, "123456.789"},
                                           RealCase{2.5e-07, "2.5e-07"},
                                           RealCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                                           RealCase{5e-324, "5e-324"},
                                           RealCase{1234567890123456.7, "1234567890123456.8"},
                                           RealCase{29.97002997002997, "29.97002997002997"}));

TEST(JsonFormat, DocumentBytesEqualPythonJsonDumps)
{
    test::TempDir dir;
    Json doc = Json::object();
    // The literal is split before "e" because a hex escape takes in every hex digit that follows.
    // The emoji lies above U+FFFF, so its ASCII form needs a surrogate pair.
    doc["name"] = "Caf\xc3\xa9 \xe2\x80\x94 Stra\xc3\x9f" "e \xf0\x9f\x98\x80 \xe4\xb8\xad";
    doc["controls"] = std::string("tab\tnew\nline\r\"quote\" back\\slash \x01\x1f\x7f /slash");
    doc["reals"] = Json::array({0.1, 1e-05, 1e16, 30.0, -0.0, 2.5e-07});
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through a real would
    // change it.
    doc["ints"] = Json::array({0, -1, 9007199254740993LL, std::numeric_limits<std::int64_t>::min()});
    doc["empty_list"] = Json::array();
    doc["empty_map"] = Json::object();
    doc["nested"] = {{"a", Json::array({Json::object(), Json::array({true, false, nullptr})})}};
    const auto path = dir / "doc.json";
    const std::string ours = dump_json(doc);
    test::write_file(path, ours);
    EXPECT_EQ(ours, test::python_redump(path));
    // Pure ASCII output.
    for (unsigned char c : ours)
        ASSERT_LT(c, 0x80);
    // And it reads back to the same values.
    EXPECT_EQ(parse_json(ours), doc);
}

TEST(JsonFormat, NonFiniteRealsAreWrittenAsNullSoTheFileStaysReadable)
{
    Json doc = {{"a", std::numeric_limits<double>::infinity()}, {"b", std::nan("")}};
    const std::string text = dump_json(doc);
    // The exact text also fixes the layout: two spaces of indent and no newline at the end.
    EXPECT_EQ(text, "{\n  \"a\": null,\n  \"b\": null\n}");
    EXPECT_NO_THROW(parse_json(text));
}

TEST(JsonFormat, InvalidUtf8BecomesReplacementCharacter)
{
    // 0xff can never occur in UTF-8, and 0xc3 opens a two-byte sequence that the string's end cuts
    // off. Each gives one replacement character.
    Json doc = std::string("bad\xff\xc3");
    EXPECT_EQ(dump_json(doc), "\"bad\\ufffd\\ufffd\"");
}

TEST(JsonFormat, HostileInputsThrowReadableErrors)
{
    EXPECT_THROW(parse_json(""), JsonError);
    EXPECT_THROW(parse_json("{\"a\": "), JsonError);
    EXPECT_THROW(parse_json("{\"a\": 1,}"), JsonError);
    // Nesting this deep must end in a JsonError, not in an exhausted stack.
    EXPECT_THROW(parse_json(std::string(100000, '[')), JsonError);
    // Brackets inside strings do not count as nesting.
    EXPECT_NO_THROW(parse_json("\"" + std::string(5000, '[') + "\""));
    // The limit is inclusive: exactly MAX_JSON_DEPTH levels still parse.
    const std::string ok_deep = std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']');
    EXPECT_NO_THROW(parse_json(ok_deep));
    try {
        parse_json("{\"a\" 1}");
        // Reached only if the missing colon was accepted.
        FAIL();
    } catch (const JsonError &e) {
        EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos);
    }
}
