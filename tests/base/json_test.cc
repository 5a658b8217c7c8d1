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
  std::string text = dump_yaml(v);
  EXPECT_EQ(parse_yaml(text), v) << text;
  EXPECT_EQ(text.rfind("zeta", 0), 0u) << "key order kept";
}

TEST(Json, TextAndTruth) {
  EXPECT_EQ(json_text(Json("x")), "x");
  EXPECT_EQ(json_text(Json(5)), "5");
  EXPECT_EQ(json_text(Json(nullptr)), "None");
  // A list read from YAML may hold bytes that are not UTF-8: shown, not thrown.
  EXPECT_EQ(json_text(Json::array({"a\xff"})), "[\"a\xEF\xBF\xBD\"]");
  EXPECT_EQ(parse_yaml("? [a\xff]\n: 1\n").begin().key(), "[\"a\xEF\xBF\xBD\"]");
  for (const Json& f : {Json(nullptr), Json(false), Json(0), Json(""), Json::array(), Json::object()})
    EXPECT_FALSE(json_truthy(f)) << f.dump();
  for (const Json& t : {Json(true), Json(1), Json("0"), Json::array({1})}) EXPECT_TRUE(json_truthy(t)) << t.dump();
}

TEST(Strfmt, SubstitutesPlaceholdersInOrder) {
  EXPECT_EQ(strfmt("UPnP en marcha, renovando cada %s s", 120), "UPnP en marcha, renovando cada 120 s");
  EXPECT_EQ(strfmt("%s: %s", std::string("UpnpService"), "boom"), "UpnpService: boom");
  EXPECT_EQ(strfmt("100%% de %d", 7), "100% de 7");
  EXPECT_EQ(strfmt("falta %s y %s", 1), "falta 1 y %s");
  EXPECT_EQ(strfmt("%s", true), "True");
}
