// Lookup, fallback chain, placeholders and the choice and saving of the language.
#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "i18n.h"
#include "temp_dir.h"

namespace veltra {
namespace {

using testing::TempDir;

// Exercises the text module against five small catalogues in a temporary directory, one of them
// broken and none for German, so that each gap forces a particular fallback. SetUp points the
// module there with reset_for_testing; a test then picks a language through init or set_language
// and reads texts through t or t_count. Saving needs init first, since that call names the data
// directory. Language and directories are global state of the module, so each test starts and ends
// with a reset.
class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogues_.write("en.json", R"({"main": {"window_title": "Server", "pill_port": "UDP {port}",
        "only_en": "English only", "two": "{port} via {name}", "braces": "{{literal}} {port}",
        "number": 5, "list": ["x"],
        "devices": {"zero": "No devices", "one": "{n} device", "other": "{n} devices"}},
        "login": {"button": "Sign in"}})");
    // There is no "zero" form here, so a count of 0 has to go through the Portuguese plural rules.
    catalogues_.write("pt.json", R"({"main": {"window_title": "Servidor PT", "only_pt": "Só em português",
        "devices": {"one": "{n} dispositivo", "other": "{n} dispositivos"}}})");
    catalogues_.write("gl.json", R"({"main": {"window_title": "Servidor GL"}})");
    // The "no" under only_pt differs from the Portuguese text, so the answer shows which catalogue
    // it came from. The missing "one" forces the step to "other".
    catalogues_.write("es.json", R"({"main": {"window_title": "Servidor ES", "only_pt": "no",
        "devices": {"other": "{n} equipos"}}})");
    catalogues_.write("fr.json", "{ this is not json");
    i18n::reset_for_testing(catalogues_.path());
  }
  void TearDown() override { i18n::reset_for_testing(); }

  // Reads from data_ itself; a test that gives init another directory must read the file there. If
  // nothing was saved it throws, which fails the test.
  Json prefs() const { return Json::parse(read_file_or_throw(data_ / i18n::PREFS_FILE)); }

  TempDir catalogues_;
  TempDir data_;
};

// When the chain ends without a string, t returns the key. That covers objects, numbers, lists and
// paths that run on past a text.
TEST_F(I18nTest, LooksUpAlongTheLanguageChain) {
  struct Case {
    std::string language, key, expected;
  } cases[] = {
      {"en", "main.window_title", "Server"},
      {"gl", "main.window_title", "Servidor GL"},
      {"gl", "main.only_pt", "Só em português"},   // Galician falls back to Portuguese first
      {"gl", "main.only_en", "English only"},      // then English
      {"es", "main.only_pt", "no"},
      {"es", "login.button", "Sign in"},           // Spanish skips Portuguese
      {"fr", "main.window_title", "Server"},       // broken catalogue counts as empty
      {"en", "main.missing_key", "main.missing_key"},
      {"en", "login", "login"},                    // an object is not a text
      {"en", "main.number", "main.number"},
      {"en", "main.list", "main.list"},
      {"en", "main.window_title.deeper", "main.window_title.deeper"},
      {"de", "main.window_title", "Server"},       // catalogue file missing
  };
  for (const auto& c : cases) {
    i18n::set_language(c.language, false);
    EXPECT_EQ(t(c.key), c.expected) << c.language << " " << c.key;
  }
}

// The first language in the chain with the entry chooses the form by its own rules, and a "zero"
// text goes before them. Galician with 1 finds no devices in gl.json, moves to Portuguese and gets
// "1 dispositivo".
TEST_F(I18nTest, CountsTakeThePluralFormOfTheLanguageThatAnswers) {
  struct Case {
    std::string language;
    long long count;
    std::string expected;
  } cases[] = {
      {"en", 0, "No devices"},  // its own sentence for none
      {"en", 1, "1 device"},
      {"en", 2, "2 devices"},
      {"en", 21, "21 devices"},
      {"pt", 0, "0 dispositivo"},   // no text for none: Portuguese puts 0 with 1
      {"pt", 1, "1 dispositivo"},
      {"pt", 2, "2 dispositivos"},
      {"gl", 1, "1 dispositivo"},   // Galician answered by Portuguese, with its rules
      {"es", 1, "1 equipos"},       // a missing form falls to the language's "other", not to English
      {"fr", 0, "No devices"},      // broken catalogue: English text and English rules
      {"fr", 1, "1 device"},
      {"de", 3, "3 devices"},
  };
  for (const auto& c : cases) {
    i18n::set_language(c.language, false);
    // The count selects the form, while the number shown comes from n, passed separately as text.
    EXPECT_EQ(t_count("main.devices", c.count, {{"n", std::to_string(c.count)}}), c.expected)
        << c.language << " " << c.count;
  }
  EXPECT_EQ(t_count("main.nothing", 2), "main.nothing");
  // Asks for the rule alone, without catalogues: French puts 0 with 1, though the French case
  // above is answered in English.
  EXPECT_EQ(i18n::plural_form("fr", 0), "one");
  EXPECT_EQ(i18n::plural_form("de", 0), "other");
}

// Without variables a text comes back untouched, doubled braces included. With at least one,
// unknown names keep their braces and surplus variables are ignored.
TEST_F(I18nTest, FillsPlaceholders) {
  struct Case {
    std::string key;
    std::map<std::string, std::string> vars;
    std::string expected;
  } cases[] = {
      {"main.pill_port", {{"port", "51820"}}, "UDP 51820"},
      {"main.pill_port", {}, "UDP {port}"},
      {"main.two", {{"port", "1"}}, "1 via {name}"},
      {"main.two", {{"port", "1"}, {"name", "relay"}, {"extra", "x"}}, "1 via relay"},
      {"main.braces", {{"port", "7"}}, "{literal} 7"},
      {"main.braces", {}, "{{literal}} {port}"},
      {"main.missing", {{"port", "7"}}, "main.missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(t(c.key, c.vars), c.expected) << c.key;

  // These go straight to format_text, without a catalogue. "{{{key}}}" is read as "{{", "{key}"
  // and "}}", giving "{device_token}".
  struct Format {
    std::string text, expected;
  } formats[] = {
      {"{key} missing", "device_token missing"},  // a variable may be called "key"
      {"lone { brace", "lone { brace"},
      {"lone } brace", "lone } brace"},
      {"{unclosed", "{unclosed"},
      {"{{key}}", "{key}"},
      {"{{{key}}}", "{device_token}"},
      {"{key:>10}", "{key:>10}"},
      {"", ""},
  };
  for (const auto& f : formats)
    EXPECT_EQ(i18n::format_text(f.text, {{"key", "device_token"}}), f.expected) << f.text;
}

// An absent, empty or null language, or a file that is not a JSON object, passes the choice to the
// system locale. A value that is present but unusable, such as "it" or 3, ends in English. Locales
// lose their region and case, so "GL_es" gives "gl".
TEST_F(I18nTest, InitChoosesSavedThenSystemThenEnglish) {
  struct Case {
    const char* prefs;  // nullptr: no prefs.json
    std::string locale, expected;
  } cases[] = {
      {nullptr, "pt_BR", "pt"},
      {nullptr, "pt-BR", "pt"},
      {nullptr, "de-AT", "de"},
      {nullptr, "C", "en"},
      {nullptr, "", "en"},
      {nullptr, "it_IT.UTF-8", "en"},
      {nullptr, "GL_es", "gl"},
      {R"({"language": "fr"})", "es_ES", "fr"},
      {R"({"language": "it"})", "es_ES", "en"},  // an unsupported saved choice is not passed over
      {R"({"language": "FR"})", "es_ES", "en"},  // saved choices are taken as written
      {R"({"language": ""})", "es_ES", "es"},
      {R"({"language": null})", "es_ES", "es"},
      {R"({"language": 3})", "es_ES", "en"},
      {R"({"other": 1})", "de_DE", "de"},
      {"not json", "es_ES", "es"},
      {R"(["fr"])", "es_ES", "es"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps one case's prefs file from deciding the next.
    TempDir dir;
    if (c.prefs) dir.write(i18n::PREFS_FILE, c.prefs);
    i18n::reset_for_testing(catalogues_.path());
    EXPECT_EQ(i18n::init(dir.path(), c.locale), c.expected) << (c.prefs ? c.prefs : "-") << " " << c.locale;
    EXPECT_EQ(i18n::current_language(), c.expected);
    // init never writes the preference
    if (c.prefs)
      EXPECT_EQ(read_file_or_throw(dir / i18n::PREFS_FILE), c.prefs);
    else
      EXPECT_FALSE(std::filesystem::exists(dir / i18n::PREFS_FILE));
  }
}

TEST_F(I18nTest, SetLanguageNormalisesAndSavesKeepingOtherMembers) {
  struct Case {
    std::string code, expected;
  } cases[] = {{"ES", "es"}, {"", "en"}, {"PT-br", "pt"}, {"xx", "en"}, {"g", "en"}, {"gl", "gl"}};
  std::filesystem::path nested = data_.path() / "a" / "b";
  // The extra members must survive every save in the loop below.
  data_.write("a/b/prefs.json", R"({"theme": "dark", "language": "de", "n": [1, 2]})");
  i18n::init(nested, "");
  for (const auto& c : cases) {
    EXPECT_EQ(i18n::set_language(c.code), c.expected);
    EXPECT_EQ(i18n::current_language(), c.expected);
    Json saved = Json::parse(read_file_or_throw(nested / i18n::PREFS_FILE));
    EXPECT_EQ(saved, Json::parse(R"({"theme": "dark", "language": ")" + c.expected + R"(", "n": [1, 2]})"));
  }
  // one line
  EXPECT_EQ(read_file_or_throw(nested / i18n::PREFS_FILE).find('\n'), std::string::npos);

  // without persist nothing is written
  i18n::set_language("fr", false);
  // "gl" is the last case in the table above, so a case added after it changes this expectation.
  EXPECT_EQ(Json::parse(read_file_or_throw(nested / i18n::PREFS_FILE))["language"], "gl");
}

TEST_F(I18nTest, SavingCreatesTheDirectoryAndSurvivesBrokenOrUnwritablePrefs) {
  std::filesystem::path fresh = data_.path() / "new" / "dir";
  i18n::init(fresh, "");
  i18n::set_language("de");
  EXPECT_EQ(Json::parse(read_file_or_throw(fresh / i18n::PREFS_FILE)), Json::parse(R"({"language": "de"})"));

  // A prefs file that does not parse is replaced by a new object and does not block the save.
  data_.write("prefs.json", "[1, 2");
  i18n::init(data_.path(), "");
  i18n::set_language("pt");
  EXPECT_EQ(prefs(), Json::parse(R"({"language": "pt"})"));

  // a data "directory" that is a file: the language stays active, nothing fails
  std::filesystem::path blocker = data_.write("blocker", "x");
  i18n::init(blocker, "");
  EXPECT_EQ(i18n::set_language("es"), "es");
  EXPECT_EQ(i18n::current_language(), "es");
  EXPECT_EQ(t("main.window_title"), "Servidor ES");
}

TEST_F(I18nTest, BeforeInitEnglishAndNothingSaved) {
  EXPECT_EQ(i18n::current_language(), "en");
  EXPECT_EQ(t("main.window_title"), "Server");
  i18n::set_language("es");  // no data directory known: nowhere to save
  EXPECT_EQ(t("main.window_title"), "Servidor ES");
}

TEST_F(I18nTest, ConcurrentFirstLookupsAgree) {
  // Set before the threads start and with no text read yet, so the threads make the first lookups
  // together.
  i18n::set_language("gl", false);
  std::vector<std::thread> threads;
  // Sized in advance, so each thread writes its own element and the vector never reallocates.
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) results[i] = t("main.only_pt") + "|" + t("main.pill_port", {{"port", "1"}});
    });
  for (auto& th : threads) th.join();
  // The first half comes from Portuguese and the second from English, so the lookups go through
  // all three catalogues of the Galician chain.
  for (const auto& r : results) EXPECT_EQ(r, "Só em português|UDP 1");
}

}  // namespace
}  // namespace veltra
