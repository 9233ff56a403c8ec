#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>
#include <sys/stat.h>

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
{
};

TEST_P(RealFormat, MatchesPythonRepr)
{
    std::string out;
    append_real(out, GetParam().value);
    EXPECT_EQ(out, GetParam().python_repr);
}

// Expected texts are what CPython's repr() prints for the same doubles.
INSTANTIATE_TEST_SUITE_P(
    Reals, RealFormat,
    ::testing::Values(RealCase{30.0, "30.0"}, RealCase{0.1, "0.1"}, RealCase{1e-05, "1e-05"},
                      RealCase{0.0001, "0.0001"}, RealCase{1e16, "1e+16"},
                      RealCase{1e15, "1000000000000000.0"}, RealCase{1.5e16, "1.5e+16"},
                      RealCase{0.0, "0.0"}, RealCase{-0.0, "-0.0"}, RealCase{-2.5, "-2.5"},
                      RealCase{1.0 / 3.0, "0.3333333333333333"}, RealCase{123456.789, "123456.789"},
                      RealCase{2.5e-07, "2.5e-07"},
                      RealCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                      RealCase{5e-324, "5e-324"},
                      RealCase{1234567890123456.7, "1234567890123456.8"},
                      RealCase{29.97002997002997, "29.97002997002997"}));

TEST(JsonFormat, DocumentBytesEqualPythonJsonDumps)
{
    test::TempDir dir;
    Json doc = Json::object();
    doc["name"] = "Caf\xc3\xa9 \xe2\x80\x94 Stra\xc3\x9f"
                  "e \xf0\x9f\x98\x80 \xe4\xb8\xad";
    doc["controls"] = std::string("tab\tnew\nline\r\"quote\" back\\slash \x01\x1f\x7f /slash");
    doc["reals"] = Json::array({0.1, 1e-05, 1e16, 30.0, -0.0, 2.5e-07});
    doc["ints"] =
        Json::array({0, -1, 9007199254740993LL, std::numeric_limits<std::int64_t>::min()});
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

// Texts that are not UTF-8 (a file name from a FAT drive) come back byte for byte, in one escape
// form; every other text is written as it always was.
struct RawText
{
    const char *label;
    std::string text;
    const char *written; // the JSON text dump_json writes for it
};

class RawTextForm : public ::testing::TestWithParam<RawText>
{
};

TEST_P(RawTextForm, WrittenInOneFormAndReadBackExactly)
{
    const RawText &c = GetParam();
    EXPECT_EQ(dump_json(Json(c.text)), c.written);
    EXPECT_EQ(dump_json(Json(c.text), -1), c.written);
    // As a value and as a key, in the indented and the compact form.
    const Json doc = {{"name", c.text}, {"list", Json::array({c.text})}};
    Json keyed = Json::object();
    keyed[c.text] = 1;
    for (const int indent : {2, -1}) {
        EXPECT_EQ(parse_json(dump_json(doc, indent))["name"].get<std::string>(), c.text);
        EXPECT_EQ(parse_json(dump_json(doc, indent))["list"][0].get<std::string>(), c.text);
        EXPECT_EQ(parse_json(dump_json(keyed, indent)).begin().key(), c.text);
    }
    EXPECT_EQ(unescape_raw_text(escape_raw_text(c.text)), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RawTextForm,
    ::testing::Values(
        RawText{"latin1_name",
                "caf\xe9 entr\xe9"
                "e.mp4",
                "\"\\u0000caf%E9 entr%E9e.mp4\""},
        RawText{"cut_sequence", "bad\xff\xc3", "\"\\u0000bad%FF%C3\""},
        RawText{"percent_beside_a_bad_byte", "50%\xa0off", "\"\\u000050%25%A0off\""},
        RawText{"accent_beside_a_bad_byte", "\xc3\xa9\xe9", "\"\\u0000\\u00e9%E9\""},
        RawText{"starts_with_the_marker", std::string("\0x", 2), "\"\\u0000\\u0000x\""},
        RawText{"plain_utf8_is_untouched", "Caf\xc3\xa9 100%", "\"Caf\\u00e9 100%\""},
        RawText{"nul_inside_is_not_a_marker", std::string("a\0b", 3), "\"a\\u0000b\""}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(JsonFormat, HostileInputsThrowReadableErrors)
{
    EXPECT_THROW(parse_json(""), JsonError);
    EXPECT_THROW(parse_json("{\"a\": "), JsonError);
    EXPECT_THROW(parse_json("{\"a\": 1,}"), JsonError);
    EXPECT_THROW(parse_json(std::string(100000, '[')), JsonError);
    // Brackets inside strings do not count as nesting.
    EXPECT_NO_THROW(parse_json("\"" + std::string(5000, '[') + "\""));
    const std::string ok_deep = std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']');
    EXPECT_NO_THROW(parse_json(ok_deep));
    // A limit below the reader's own is kept too (values stored inside a case).
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    EXPECT_NO_THROW(parse_json(deep));
    EXPECT_THROW(parse_json(deep, 32), JsonError);
    EXPECT_EQ(json_depth(parse_json(deep)), 40);
    EXPECT_EQ(json_depth(Json(3)), 0);
    try {
        parse_json("{\"a\" 1}");
        FAIL();
    } catch (const JsonError &e) {
        EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos);
    }
}

// Files from outside: only regular files, never blocking on a FIFO, never more than the bound.
TEST(JsonFormat, ReaderTakesOnlyRegularFilesOfBoundedSize)
{
    test::TempDir dir;
    const auto good = dir / "good.json";
    test::write_file(good, "{\"a\": [1, 2]}");
    EXPECT_EQ(read_json_file(good.string())["a"][1], 2);

    const auto fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto link_to_device = dir / "null.json";
    std::filesystem::create_symlink("/dev/null", link_to_device);
    const auto folder = dir / "folder.json";
    std::filesystem::create_directory(folder);
    for (const auto &path : {fifo, link_to_device, folder, std::filesystem::path("/dev/zero")}) {
        try {
            read_json_file(path.string()); // returns at once: nothing is opened blocking
            ADD_FAILURE() << path << " was read";
        } catch (const JsonError &e) {
            EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos)
                << e.what();
        }
    }

    test::write_file(dir / "big.json", "[" + std::string(2000, ' ') + "]");
    EXPECT_THROW(read_json_file((dir / "big.json").string(), 1000), JsonError);
    EXPECT_NO_THROW(read_json_file((dir / "big.json").string(), 4000));
    // Too deep for the caller's own bound, though within the reader's.
    test::write_file(dir / "deep.json", std::string(70, '[') + std::string(70, ']'));
    EXPECT_THROW(read_json_file((dir / "deep.json").string(), MAX_FILE_BYTES, MAX_VALUE_DEPTH),
                 JsonError);
}
