#include "base/json.h"

#include <gtest/gtest.h>

#include "base/strfmt.h"

using namespace veltra;

TEST(Yaml, ScalarsAreTypedAsAYaml11LoaderTypesThem) {
  struct Case {
    const char* yaml;
    Json expected;
  } cases[] = {
      {"v: 51820", 51820},         {"v: -3", -3},
      {"v: 1.5", 1.5},             {"v: true", true},
      {"v: False", false},         {"v: yes", true},
      {"v: off", false},           {"v: ~", nullptr},
      {"v: null", nullptr},        {"v:", nullptr},
      {"v: '51820'", "51820"},     {"v: \"true\"", "true"},
      {"v: 10.8.0.1/24", "10.8.0.1/24"}, {"v: 1.1.1.1, 8.8.8.8", "1.1.1.1, 8.8.8.8"},
      {"v: hola", "hola"},         {"v: \"\\u00f1and\\u00fa\"", "\xC3\xB1" "and\xC3\xBA"},
      {"v: ñandú", "ñandú"},       {"v: 0x1F", 31},
      // Shaped like a float, with no digit in it: text, not an error.
      {"v: .", "."},               {"v: -.", "-."},
      {"v: ._", "._"},             {"v: -._", "-._"},
      {"v: 1e999", "1e999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_yaml(c.yaml)["v"], c.expected) << c.yaml;
  }
}

TEST(Yaml, StructuresKeepTheirOrderAndEmptyDocumentIsNull) {
  Json v = parse_yaml("b: 1\na:\n  - x\n  - {p: 2}\nc: {}\n");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.begin().key(), "b");
  EXPECT_EQ(v["a"][1]["p"], 2);
  EXPECT_TRUE(v["c"].is_object());
  EXPECT_TRUE(parse_yaml("").is_null());
  EXPECT_THROW(parse_yaml("a: [1, 2\nb: }"), YamlError);
}

TEST(Yaml, DumpReadsBackAsTheSameValues) {
  Json v = Json::object();
  v["zeta"] = "true";
  v["alpha"] = "51820";
  v["empty"] = "";
  v["nulltext"] = "null";
  v["colon"] = "a: b";
  v["dash"] = "- x";
  v["unicode"] = "contraseña ñ";
  v["number"] = 130;
  v["flag"] = false;
  v["nothing"] = nullptr;
  v["list"] = Json::array({Json{{"port", 51820}, {"active", true}}, "x"});
  v["hash"] = "#not a comment";
  v["emptylist"] = Json::array();
  // Control characters, in keys too: a trailing CR was written bare and lost
  // to the line break that follows it in the file.
  v["trailing_cr"] = "0123\r";
  v["two_crs"] = "x\r\r";
  v["crlf_inside"] = "a\r\nb";
  v["tab_bell_del"] = "a\tb\x07\x7f";
  v["key\rwith cr"] = "v";
  // Floats stay floats, whole ones included (0.0 == 0 for the comparison
  // below, not for the text: a port entry's name is matched by its text).
  v["floats"] = Json::array({0.0, -2.0, 0.5, 1e300});
  v["last"] = "end";
  std::string text = dump_yaml(v);
  EXPECT_EQ(parse_yaml(text), v) << text;
  EXPECT_EQ(parse_yaml(text)["floats"].dump(), v["floats"].dump()) << text;
  EXPECT_EQ(text.rfind("zeta", 0), 0u) << "key order kept";
}

TEST(Json, TextAndTruth) {
  EXPECT_EQ(json_text(Json("x")), "x");
  EXPECT_EQ(json_text(Json(5)), "5");
  EXPECT_EQ(json_text(Json(nullptr)), "");  // nothing to show, never a word for it
  // A list read from YAML may hold bytes that are not UTF-8: shown, not thrown.
  EXPECT_EQ(json_text(Json::array({"a\xff"})), "[\"a\xEF\xBF\xBD\"]");
  EXPECT_EQ(parse_yaml("? [a\xff]\n: 1\n").begin().key(), "[\"a\xEF\xBF\xBD\"]");
  for (const Json& f : {Json(nullptr), Json(false), Json(0), Json(""), Json::array(), Json::object()})
    EXPECT_FALSE(json_truthy(f)) << f.dump();
  for (const Json& t : {Json(true), Json(1), Json("0"), Json::array({1})}) EXPECT_TRUE(json_truthy(t)) << t.dump();
}

// parse_json must give exactly what Json's own parser gives (same values, same
// key order, the same answer to duplicates and to broken text), also for the
// large objects where it switches to an index.
TEST(Json, IndexedParserGivesWhatTheLibraryParserGives) {
  std::string large = "{";
  for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string(39 - i) + "\": {\"n\": " + std::to_string(i) + "}, ";
  std::string duplicates_late = large + "\"k5\": \"again\", \"k39\": [1, {\"k39\": null}]}";
  large += "\"end\": true}";
  const std::vector<std::string> texts = {
      "{}", "[]", "null", "3", "-7", "18446744073709551615", "2.5e-3", "\"t\\u00e9xt\"",
      R"({"b": 1, "a": [true, false, null, {"z": "y", "x": []}], "c": {"d": {"e": -1.5}}})",
      R"({"a": 1, "b": 2, "a": 3})",  // small object: last value at the first place
      large, duplicates_late,
      R"([{"a": 1}, {"a": 2, "a": {"b": [1, 2]}}])",
      "", "{", "{\"a\": }", "[1, 2", "{\"a\": 1} x", "{\"a\" 1}", "nul", "[1,]"};
  for (const auto& text : texts) {
    Json expected = Json::parse(text, nullptr, false);
    Json got = parse_json(text);
    EXPECT_EQ(got.is_discarded(), expected.is_discarded()) << text;
    if (!expected.is_discarded()) EXPECT_EQ(got.dump(), expected.dump()) << text;
  }
}

TEST(Strfmt, SubstitutesPlaceholdersInOrder) {
  EXPECT_EQ(strfmt("UPnP en marcha, renovando cada %s s", 120), "UPnP en marcha, renovando cada 120 s");
  EXPECT_EQ(strfmt("%s: %s", std::string("UpnpService"), "boom"), "UpnpService: boom");
  EXPECT_EQ(strfmt("100%% de %d", 7), "100% de 7");
  EXPECT_EQ(strfmt("falta %s y %s", 1), "falta 1 y %s");
  EXPECT_EQ(strfmt("%s", true), "True");
}
