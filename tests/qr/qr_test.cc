// A code made by the product must give back the exact bytes when a real
// decoder (zbarimg) reads it: as a PNG file, and as the terminal text after it
// is painted back into an image the way a screen shows it.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process_runner.h"
#include "netns.h"
#include "qr/qr.h"
#include "temp_dir.h"

namespace veltra::qr {
namespace {

using veltra::testing::TempDir;
namespace fs = std::filesystem;

// What zbarimg reads in an image, byte for byte ("-Sbinary": no guessing of
// character sets, nothing added).
std::string decode(const fs::path& png) {
  RunResult r = veltra::testing::run_real({"zbarimg", "--raw", "-q", "-Sbinary", png.string()});
  EXPECT_EQ(r.exit_code, 0) << "zbarimg could not read " << png << ": " << r.err;
  return r.out;
}

const std::string CLIENT_CONF =
    "[Interface]\n"
    "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
    "Address = 10.8.0.2/32\n"
    "DNS = 1.1.1.1\n"
    "MTU = 1340\n"
    "\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "PresharedKey = 7uq2Tc1bbSwuC4aV4x4KpXMkexQhUoJEGtLZjMeCGdw=\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n"
    "Endpoint = vpn.example.net:51820\n"
    "PersistentKeepalive = 25\n";

TEST(Qr, PngDecodesBackToTheExactBytes) {
  struct Case {
    const char* what;
    std::string data;
  };
  const Case cases[] = {
      {"client file", CLIENT_CONF},
      {"bytes that are not ASCII, CR LF, no final newline", "Cliente Mu\xC3\xB1oz\r\n\x01\xFF fin"},
      // A file with many peers' worth of text still fits at level L.
      {"long text", std::string(2000, 'k') + "\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path png = dir / "code.png";
    write_png(encode(c.data), png);
    // The file carries the private key: only its owner may read it.
    EXPECT_EQ(fs::status(png).permissions() & fs::perms::all, MODE_0600);
    EXPECT_FALSE(fs::exists(dir / "code.png.tmp"));
    EXPECT_EQ(decode(png), c.data);
  }
}

TEST(Qr, TextThatDoesNotFitIsAnError) {
  EXPECT_THROW(encode(std::string(3000, '\xA5')), QrError);
  EXPECT_THROW(encode(""), QrError);
}

// Paints terminal text as a screen shows it: a block's upper/lower half in
// the light foreground, the rest the dark background, two pixel rows per line.
std::vector<std::vector<bool>> paint(const std::string& text) {
  std::vector<std::vector<bool>> light;  // per module row
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    std::vector<bool> upper, lower;
    for (size_t i = 0; i < line.size();) {
      if (line.compare(i, 3, "\xE2\x96\x88") == 0) upper.push_back(true), lower.push_back(true), i += 3;
      else if (line.compare(i, 3, "\xE2\x96\x80") == 0) upper.push_back(true), lower.push_back(false), i += 3;
      else if (line.compare(i, 3, "\xE2\x96\x84") == 0) upper.push_back(false), lower.push_back(true), i += 3;
      else if (line[i] == ' ') upper.push_back(false), lower.push_back(false), i += 1;
      else if (line[i] == '\033') i = line.find('m', i) + 1;  // colour codes paint nothing
      else ADD_FAILURE() << "unexpected byte " << int(static_cast<unsigned char>(line[i])), i += 1;
    }
    light.push_back(upper);
    light.push_back(lower);
  }
  return light;
}

TEST(Qr, TerminalTextHasAQuietZoneAndReadsBack) {
  TempDir dir;
  const Matrix m = encode(CLIENT_CONF);
  for (bool ansi : {false, true}) {
    SCOPED_TRACE(ansi ? "with colour codes" : "plain");
    const std::string text = to_terminal(m, ansi);
    if (ansi) {
      EXPECT_EQ(text.rfind("\033[97;40m", 0), 0u);  // white on black whatever the terminal's theme
    } else {
      EXPECT_EQ(text.find('\033'), std::string::npos);
    }
    auto light = paint(text);
    const int side = m.size() + 2 * QUIET_ZONE;
    ASSERT_GE(static_cast<int>(light.size()), side);
    for (int y = 0; y < side; ++y) {
      ASSERT_EQ(static_cast<int>(light[y].size()), side) << "row " << y;
      for (int x = 0; x < side; ++x) {
        bool zone = x < QUIET_ZONE || y < QUIET_ZONE || x >= side - QUIET_ZONE || y >= side - QUIET_ZONE;
        if (zone) EXPECT_TRUE(light[y][x]) << "quiet zone at " << x << "," << y;
      }
    }
    // The screen's picture, light-on-dark as drawn; scanners read it as such.
    // Here it is turned into a dark-on-light image of the inner modules and
    // handed to the decoder.
    std::vector<bool> dark(static_cast<size_t>(m.size()) * m.size());
    for (int y = 0; y < m.size(); ++y)
      for (int x = 0; x < m.size(); ++x) dark[y * m.size() + x] = !light[y + QUIET_ZONE][x + QUIET_ZONE];
    fs::path png = dir / "screen.png";
    write_png(Matrix(m.size(), dark), png, 4);
    EXPECT_EQ(decode(png), CLIENT_CONF);
  }
}

}  // namespace
}  // namespace veltra::qr
