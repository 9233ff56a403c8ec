/*
 * Feeds good and damaged device answers to the XML and JSON parsers and checks what comes out.
 * Accepted documents are compared by element, namespace and value. Refused ones run through two
 * parameterised suites, which expect a ParseError whose text contains the label given as second
 * argument, so a failure tells which answer was being read.
 */
#include <string>

#include <gtest/gtest.h>

#include "vtcore/error.h"
#include "vtcore/http/json_answer.h"
#include "vtcore/xml/xml.h"

namespace {

TEST(XmlAnswer, ReadsElementsWithTheirNamespaces)
{
    const auto root = vtcore::xml::parse(
        R"(<?xml version="1.0" encoding="UTF-8"?>
<DeviceInfo xmlns="http://www.hikvision.com/ver20/XMLSchema" version="2.0">
  <deviceName> NVR-1 </deviceName>
  <x:extra xmlns:x="urn:other" x:kind="a">one<![CDATA[ & two]]></x:extra>
  <channel id="1"/><channel id="2"/>
</DeviceInfo>)",
        "the device information");
    EXPECT_EQ(root.name, "DeviceInfo");
    EXPECT_EQ(root.ns, "http://www.hikvision.com/ver20/XMLSchema");
    EXPECT_EQ(root.attribute("version"), "2.0");
    // The document has blanks around NVR-1, so child_text() trims them, while the CDATA part
    // further down keeps its leading blank: "one" and " & two" join to "one & two".
    EXPECT_EQ(root.child_text("deviceName"), "NVR-1");
    const auto *extra = root.child("extra", "urn:other");
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->text, "one & two");
    EXPECT_EQ(extra->attribute("kind"), "a");
    // The x: prefix puts this element in urn:other, so the same local name looked up in the
    // default namespace must not match.
    EXPECT_EQ(root.child("extra", "http://www.hikvision.com/ver20/XMLSchema"), nullptr);
    ASSERT_EQ(root.children_named("channel").size(), 2u);
    EXPECT_EQ(root.children_named("channel")[1]->attribute("id"), "2");
    EXPECT_EQ(root.child_text("missing", "fallback"), "fallback");
}

// The UTF-16 text contains zero bytes, so its length is passed: a 2-byte mark and four 2-byte
// characters make 10. Without it std::string would stop after three bytes.
TEST(XmlAnswer, ByteOrderMarksAreAccepted)
{
    EXPECT_EQ(vtcore::xml::parse("\xEF\xBB\xBF<a><b>1</b></a>", "x").child_text("b"), "1");
    // UTF-16 with its mark is well-formed XML too.
    EXPECT_EQ(vtcore::xml::parse(std::string("\xFF\xFE<\0a\0/\0>\0", 10), "x").name, "a");
}

struct BadXml
{
    // Becomes the suffix of the test's name, so it has to be unique in the list.
    const char *name;
    std::string document;
};

class BadXmlAnswers : public ::testing::TestWithParam<BadXml>
{
};

TEST_P(BadXmlAnswers, GiveAParseError)
{
    try {
        vtcore::xml::parse(GetParam().document, "the channel list");
        FAIL() << "accepted";
    } catch (const vtcore::ParseError &e) {
        EXPECT_NE(std::string(e.what()).find("the channel list"), std::string::npos);
    }
}

// The bom_then_html document is well-formed XML, so syntax alone cannot refuse it. The
// entity_expansion document would grow to just 10 * 10 * 8 * 4 = 3200 characters, so the refusal
// must not depend on a large size.
INSTANTIATE_TEST_SUITE_P(
    Answers, BadXmlAnswers,
    ::testing::Values(
        BadXml{"empty", ""}, BadXml{"blank", "  \r\n"},
        BadXml{"truncated", "<ChannelList><Channel><id>1</id></Chan"},
        BadXml{"html", "<html><body><h1>500 Internal Server Error</h1><br></body></html>"},
        BadXml{"not_xml", "{\"json\": true}"},
        BadXml{"bom_then_html", "\xEF\xBB\xBF<html><body>Error</body></html>"},
        BadXml{"external_entity",
               "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
               "<r>&x;</r>"},
        BadXml{"entity_expansion", "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">"
                                   "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
                                   "\"&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
                                   "<r>&c;&c;&c;&c;</r>"},
        BadXml{"network_dtd",
               "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"http://127.0.0.1:1/x.dtd\"><r/>"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(JsonAnswer, ParsesAndSkipsAUtf8ByteOrderMark)
{
    EXPECT_EQ(vtcore::http::parse_json_answer(R"({"a": [1, 2]})", "x")["a"][1], 2);
    EXPECT_EQ(vtcore::http::parse_json_answer("\xEF\xBB\xBF[3]", "x")[0], 3);
}

class BadJsonAnswers : public ::testing::TestWithParam<std::string>
{
};

TEST_P(BadJsonAnswers, GiveAParseErrorNamingWhatWasRead)
{
    try {
        vtcore::http::parse_json_answer(GetParam(), "the camera list");
        FAIL() << "accepted";
    } catch (const vtcore::ParseError &e) {
        EXPECT_NE(std::string(e.what()).find("the camera list"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BadJsonAnswers,
    ::testing::Values("", "[{\"id\": \"a\"}, {\"id\":", "<html><body>Login</body></html>",
                      "{} trailing", std::string("\xFF\xFE[\0]\0", 6),
                      // Nested beyond any device's answer.
                      std::string(60000, '[') + std::string(60000, ']'),
                      "{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}"));

TEST(JsonAnswer, TakesTheNestingOfRealAnswers)
{
    // With the refused 200-deep case above, this brackets the nesting limit: 100 levels must pass.
    const std::string nested = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(vtcore::http::parse_json_answer(nested, "x").is_array());
}

} // namespace
