/*
 * Compares the property list XML made from a JSON object with the complete expected text, and
 * checks that a value with no plist form is refused.
 */
#include "plist.h"

#include <gtest/gtest.h>

namespace veltra {
namespace {

// Keys are inserted out of order and expected sorted, while array items keep their order. Booleans
// become empty elements and 5 an integer element, so the types must not be mixed up. In strings &
// turns into &amp; and <up> into &lt;up&gt;.
TEST(PlistXml, SortsKeysNestsAndEscapes) {
  Json v = Json::object();
  v["Label"] = "net.example";
  v["KeepAlive"] = false;
  v["ProgramArguments"] = Json::array({"/Applications/A & B.app/run", "<up>"});
  v["EnvironmentVariables"] = Json{{"PATH", "/usr/bin:/bin"}};
  v["RunAtLoad"] = true;
  v["Nice"] = 5;
  EXPECT_EQ(plist_xml(v),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>EnvironmentVariables</key>\n"
            "\t<dict>\n"
            "\t\t<key>PATH</key>\n"
            "\t\t<string>/usr/bin:/bin</string>\n"
            "\t</dict>\n"
            "\t<key>KeepAlive</key>\n"
            "\t<false/>\n"
            "\t<key>Label</key>\n"
            "\t<string>net.example</string>\n"
            "\t<key>Nice</key>\n"
            "\t<integer>5</integer>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Applications/A &amp; B.app/run</string>\n"
            "\t\t<string>&lt;up&gt;</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "</dict>\n"
            "</plist>\n");
}

// Property list XML has no null element, so a null member raises an error instead of being
// skipped.
TEST(PlistXml, NullIsRejected) { EXPECT_THROW(plist_xml(Json{{"a", nullptr}}), std::invalid_argument); }

}  // namespace
}  // namespace veltra
