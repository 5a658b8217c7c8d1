/*
 * Checks the WireGuard config model from text to text. parse() builds ordered entries and peers,
 * dump() writes them back in one normal form, and strip_for_wg() writes a reduced text for the wg
 * tool. The larger tests share one server text, the edge cases run from a table that compares
 * dumps, and the last tests cover lookups and edits on the model itself. Exact strings are
 * compared in many places, so a change in spacing, blank lines or key order shows up here.
 */
#include "ostrel/wireguard/wgconf.h"

#include <gtest/gtest.h>

namespace ostrel::wireguard {
namespace {

// The peers differ on purpose: one is named by a marker pair, one by a name comment, one not at
// all. The tests below depend on the five interface keys, the three peers, their order and the
// last line ending in /32, so edit them together.
const char* SERVER = R"(# written by hand
[Interface]
PrivateKey = aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=
Address = 10.8.0.1/24
ListenPort = 51820
MTU = 1340  # veltra-relay (antes: 1420)
PostUp = iptables -A FORWARD -i %i -j ACCEPT

### begin phone
[Peer]
PublicKey = cGhvbmUgcHVibGljIGtleSBwaG9uZSBwdWJsaWMga2U=
PresharedKey = cHNrIHBzayBwc2sgcHNrIHBzayBwc2sgcHNrIHBzayA=
AllowedIPs = 10.8.0.2/32
### end phone

[Peer]
# Name: laptop
PublicKey = bGFwdG9wIGtleSBsYXB0b3Aga2V5IGxhcHRvcCBrZXk=
AllowedIPs = 10.8.0.3/32
Endpoint = 192.0.2.7:51820

[Peer]
PublicKey = dW5uYW1lZCB1bm5hbWVkIHVubmFtZWQgdW5uYW1lZCA=
AllowedIPs = 10.8.0.4/32
)";

TEST(WgConf, ParsesServerFileIntoOrderedModel) {
  WGConfig c = parse(SERVER);
  ASSERT_EQ(c.interface.size(), 5u);
  EXPECT_EQ(c.interface.entries()[0].first, "PrivateKey");
  EXPECT_EQ(*c.interface.find("PrivateKey"), "aGBhlL4pj42zrSDnsJAflG9jc32eoMFfiRYcmH9ze47=");
  // Text after the value is kept, including the # remark and the two blanks before it. The key is
  // stored as MTU and found as mtu, because get() ignores case.
  EXPECT_EQ(*c.get("mtu"), "1340  # veltra-relay (antes: 1420)");
  ASSERT_EQ(c.peers.size(), 3u);
  EXPECT_EQ(c.peers[0].name, "phone");
  EXPECT_EQ(c.peers[1].name, "laptop");
  EXPECT_FALSE(c.peers[2].name.has_value());
  EXPECT_EQ(*c.peers[1].get("endpoint"), "192.0.2.7:51820");
  // With a second argument get() falls back to that text; without one a missing key gives an empty
  // optional, as the next line checks.
  EXPECT_EQ(c.peers[0].get("Missing", "dflt"), "dflt");
  EXPECT_FALSE(c.peers[0].get("Missing").has_value());
}

TEST(WgConf, DumpWritesMarkersAndRoundTrips) {
  WGConfig c = parse(SERVER);
  std::string text = dump(c);
  // The model has no place for the comment that opens SERVER, so the dump starts directly at the
  // section line.
  EXPECT_EQ(text.substr(0, 12), "[Interface]\n");
  EXPECT_NE(text.find("MTU = 1340  # veltra-relay (antes: 1420)\n"), std::string::npos);
  EXPECT_NE(text.find("\n\n### begin phone\n[Peer]\nPublicKey = cGhvbmUg"), std::string::npos);
  EXPECT_NE(text.find("AllowedIPs = 10.8.0.2/32\n### end phone\n"), std::string::npos);
  // The name comment becomes markers; the unnamed peer gets none.
  EXPECT_NE(text.find("### begin laptop\n[Peer]\n"), std::string::npos);
  EXPECT_NE(text.find("\n\n[Peer]\nPublicKey = dW5u"), std::string::npos);
  EXPECT_EQ(text.find("Name:"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "2\n");
  // Equal models show that the dump lost nothing; equal texts on the next line show that a dump is
  // already in normal form and does not drift when rewritten.
  EXPECT_EQ(parse(text), c);
  EXPECT_EQ(dump(parse(text)), text);
}

TEST(WgConf, StripForWgKeepsOnlyWhatWgAccepts) {
  WGConfig c = parse(SERVER);
  // SERVER has no FwMark, so it is added here to cover that key too. A new key goes to the end,
  // which is why it follows ListenPort in the expected text.
  c.interface.set("FwMark", "0x1");
  std::string text = strip_for_wg(c);
  EXPECT_EQ(text.find("Address"), std::string::npos);
  EXPECT_EQ(text.find("MTU"), std::string::npos);
  EXPECT_EQ(text.find("PostUp"), std::string::npos);
  EXPECT_EQ(text.find("###"), std::string::npos);
  // Everything before the first blank line is the whole interface section, so this comparison also
  // catches an unwanted key that the searches above do not name.
  EXPECT_EQ(text.substr(0, text.find("\n\n")),
            "[Interface]\nPrivateKey = aGBhlL4pj42zrSDnsJAflG9jc32eoMFfiRYcmH9ze47=\nListenPort = 51820\nFwMark = 0x1");
  EXPECT_NE(text.find("Endpoint = 192.0.2.7:51820\n"), std::string::npos);

  // A peer left with no wg field still gets its section line.
  WGConfig only_name = parse("[Peer]\n# Name: x\nAllowedIPs = 10.0.0.2/32\n[Peer]\nFoo = bar\n");
  // The input has no interface section, yet its header is written. The second peer loses Foo but
  // keeps its section line, so the number of peers stays the same.
  EXPECT_EQ(strip_for_wg(only_name), "[Interface]\n\n[Peer]\nAllowedIPs = 10.0.0.2/32\n\n[Peer]\n");
}

// One input with the exact dump it must give. Because the comparison is made on the dump, a case
// can fail through either parse() or dump().
struct ParseCase {
  const char* what;
  const char* text;
  const char* expected_dump;
};

class WgConfParseCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(WgConfParseCases, DumpsAsExpected) {
  EXPECT_EQ(dump(parse(GetParam().text)), GetParam().expected_dump) << GetParam().what;
}

// Tests are named by index since the descriptions contain blanks, which gtest names may not;
// inserting a case therefore renumbers those after it. As an example of the splitting rule, x=a=b
// becomes key x with value a=b. In the override case the marker says one and the comment says two,
// and both written markers carry two.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, WgConfParseCases,
    ::testing::Values(
        ParseCase{"empty text", "", "[Interface]\n"},
        ParseCase{"value split at the first = only", "[Interface]\nPrivateKey = abc==\nx=a=b\n",
                  "[Interface]\nPrivateKey = abc==\nx = a=b\n"},
        ParseCase{"name comment before any peer is ignored", "[Interface]\n# Name: srv\n[Peer]\nA = 1\n",
                  "[Interface]\n\n[Peer]\nA = 1\n"},
        ParseCase{"name comment overrides the begin marker",
                  "### begin one\n[Peer]\n#name=two\nA = 1\n### end one\n",
                  "[Interface]\n\n### begin two\n[Peer]\nA = 1\n### end two\n"},
        ParseCase{"begin marker without a name is a comment", "###begin\n[Peer]\nA = 1\n",
                  "[Interface]\n\n[Peer]\nA = 1\n"},
        ParseCase{"begin marker needs a space after the word", "### beginner\n[Peer]\nA = 1\n",
                  "[Interface]\n\n[Peer]\nA = 1\n"},
        ParseCase{"begin marker before another section still names the next peer",
                  "### BEGIN  a b \n[Interface]\nX = 1\n[Peer]\nA = 1\n",
                  "[Interface]\nX = 1\n\n### begin a b\n[Peer]\nA = 1\n### end a b\n"},
        ParseCase{"two interface sections merge; a repeated key keeps its place and last value",
                  "[Interface]\nPostUp = one\nA = 1\n[Interface]\nPostUp = two\n",
                  "[Interface]\nPostUp = two\nA = 1\n"},
        ParseCase{"keys differing in case are two entries", "[Interface]\nAddress = a\naddress = b\n",
                  "[Interface]\nAddress = a\naddress = b\n"},
        ParseCase{"header brackets and case are tolerated", "[[ PEER ]]\nA = 1\n[ interface\nB = 2\n",
                  "[Interface]\nB = 2\n\n[Peer]\nA = 1\n"},
        ParseCase{"pairs outside known sections are dropped", "Z = 0\n[Other]\nY = 1\n[Peer]\nA = 1\n",
                  "[Interface]\n\n[Peer]\nA = 1\n"},
        ParseCase{"CR LF, lone CR, comments and lines without =",
                  "[Interface]\r\nA = 1\rB = 2\r\n; c\r\n# d\r\njunk\r\n", "[Interface]\nA = 1\nB = 2\n"},
        ParseCase{"the name comment of a later peer does not rename the earlier one",
                  "[Peer]\nA = 1\n[Peer]\n# Name : z\n", "[Interface]\n\n[Peer]\nA = 1\n\n### begin z\n[Peer]\n### end z\n"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(WgConf, LookupsAndFindPeer) {
  WGConfig c = parse("[Interface]\nAddress = first\naddress = second\n"
                     "[Peer]\n# Name: Phone\nPublicKey = K1\n[Peer]\n# Name: other\npublickey = K2\n");
  // Both spellings are stored as separate entries and both match here, so the first in file order
  // wins.
  EXPECT_EQ(c.get("ADDRESS"), "first");
  EXPECT_EQ(c.find_peer("phone"), nullptr);  // names are case-sensitive
  ASSERT_NE(c.find_peer("Phone"), nullptr);
  EXPECT_EQ(c.find_peer(std::nullopt, "K2"), &c.peers[1]);  // key looked up ignoring its case
  EXPECT_EQ(c.find_peer("other", "K1"), &c.peers[0]);       // first peer passing either test
  // The key's name is matched without regard to case, but its value is compared exactly: K2 is
  // found above and k2 is not. Base64 keys differ by case, so folding them could match the wrong
  // peer.
  EXPECT_EQ(c.find_peer(std::nullopt, "k2"), nullptr);
  // With neither a name nor a key to look for, nothing matches, rather than the first peer being
  // returned.
  EXPECT_EQ(c.find_peer(std::nullopt, std::nullopt), nullptr);
}

TEST(WgConf, OrderedMapEditsInPlace) {
  OrderedMap m;
  m.set("A", "1");
  m.set("B", "2");
  m.set("A", "3");
  // Setting A again replaces its value where it stands; had it been removed and appended, B would
  // come first.
  EXPECT_EQ(m.entries(), (std::vector<OrderedMap::Entry>{{"A", "3"}, {"B", "2"}}));
  EXPECT_TRUE(m.erase("A"));
  // A is already gone, so there is nothing to remove: erase() reports false and B stays.
  EXPECT_FALSE(m.erase("a"));
  EXPECT_EQ(m.size(), 1u);
}

}  // namespace
}  // namespace ostrel::wireguard
