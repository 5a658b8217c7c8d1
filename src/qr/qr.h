#pragma once
// QR codes for handing a client's WireGuard configuration to a phone. The
// encoding is Debian's libqrencode; this library only lays the matrix out for
// a terminal (UTF-8 half blocks) or a PNG image (libpng). It links neither
// Qt Gui nor Widgets, so the console commands and the desktop window share it.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"

namespace veltra::qr {

// Modules of light border around the code that scanners need (the standard's
// quiet zone).
inline constexpr int QUIET_ZONE = 4;

// The text does not fit in a QR code, or the encoder failed.
class QrError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The square of modules of one code, without quiet zone.
class Matrix {
 public:
  Matrix() = default;
  Matrix(int size, std::vector<bool> dark) : size_(size), dark_(std::move(dark)) {}
  int size() const { return size_; }
  // Out of range (the quiet zone) is light.
  bool dark(int x, int y) const {
    return x >= 0 && y >= 0 && x < size_ && y < size_ && dark_[static_cast<size_t>(y) * size_ + x];
  }

 private:
  int size_ = 0;
  std::vector<bool> dark_;
};

// The most bytes one code holds (version 40, level L, 8-bit mode): a longer
// text is refused without being read further.
inline constexpr size_t MAX_BYTES = 2953;

// The code of `data` taken as 8-bit bytes, error correction level L (the
// smallest code, which phones read best from a screen). Throws QrError.
Matrix encode(const std::string& data);

// The code as text for a terminal, two rows of modules per line with the
// half blocks U+2580, U+2584, U+2588 and a blank, quiet zone included. Drawn
// light-on-dark: a block is a light module, as on the usual dark terminal.
// With `ansi`, every line forces white on black so that a terminal with a
// light theme shows it the same way.
std::string to_terminal(const Matrix& matrix, bool ansi);

// Writes the code as an 8-bit greyscale PNG, `scale` pixels per module, quiet
// zone included, dark on white. The file is written through the atomic writer
// with mode 0600 (it may carry a private key); with `owner` it belongs to that
// user (the person who asked for it under sudo). Throws QrError.
void write_png(const Matrix& matrix, const std::filesystem::path& path, int scale = 8,
               std::optional<FileOwner> owner = std::nullopt);

}  // namespace veltra::qr
