#include "base/settings_schema.h"

#include <gtest/gtest.h>

using veltra::Json;
using veltra::SettingSpec;
using veltra::SettingType;

// Text that is not UTF-8 never passes as a setting: it would reach file
// names, WireGuard files and JSON messages that must be UTF-8.
TEST(SettingsSchema, Utf8IsCheckedByteForByte) {
  struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"vpn.example.net", true},
      {"Espa\xc3\xb1" "a \xe2\x82\xac \xf0\x9f\x94\x91", true},
      {"\xff", false},
      {"\xc3", false},                  // cut short
      {"\xc0\xaf", false},              // overlong '/'
      {"\xe0\x80\xaf", false},          // overlong '/'
      {"\xed\xa0\x80", false},          // a surrogate
      {"\xf4\x90\x80\x80", false},      // past U+10FFFF
      {"caf\xe9", false},               // Latin-1
  };
  for (const auto& c : cases) EXPECT_EQ(veltra::valid_utf8(c.text), c.valid) << veltra::shown_value(c.text);
}

TEST(SettingsSchema, AddressesAndInterfaceNames) {
  const SettingSpec ip{"InternalClient", SettingType::IPv4};
  const SettingSpec iface{"interface", SettingType::Interface};
  for (const char* good : {"192.168.1.20", "0.0.0.0", "255.255.255.255"})
    EXPECT_EQ(veltra::check_setting(ip, good, "f"), good);
  for (const char* bad : {"192.168.1", "192.168.1.256", "1.2.3.4.5", "a.b.c.d", "1..2.3", "::1", "1.2.3.-4"})
    EXPECT_THROW(veltra::check_setting(ip, bad, "f"), veltra::SettingsError) << bad;
  for (const char* good : {"wg0", "wg-server", "a=b+c.d_e", "x23456789012345"})
    EXPECT_EQ(veltra::check_setting(iface, good, "f"), good);
  for (const char* bad : {"..", ".", "a/b", "wg 0", "x234567890123456", "wg\xc3\xa9"})
    EXPECT_THROW(veltra::check_setting(iface, bad, "f"), veltra::SettingsError) << bad;
}
