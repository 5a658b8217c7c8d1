#include "qr/qr.h"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>

#include "base/files.h"

namespace veltra::qr {

Matrix encode(const std::string& data) {
  if (data.empty()) throw QrError("no hay nada que codificar");
  // The 8-bit mode keeps the bytes exactly as they are (no re-coding of
  // letters or of the line breaks of a configuration file).
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_L),
      QRcode_free);
  if (!code) {
    if (errno == ERANGE) throw QrError("el texto es demasiado largo para un codigo QR");
    throw QrError(std::string("no se pudo hacer el codigo QR: ") + std::strerror(errno));
  }
  const int size = code->width;
  std::vector<bool> dark(static_cast<size_t>(size) * size);
  // Bit 0 of each byte is the module's colour; the others are encoder notes.
  for (size_t i = 0; i < dark.size(); ++i) dark[i] = (code->data[i] & 1) != 0;
  return Matrix(size, std::move(dark));
}

std::string to_terminal(const Matrix& m, bool ansi) {
  static const char* const CELLS[4] = {
      "\xE2\x96\x88",  // both light: full block
      "\xE2\x96\x80",  // upper light, lower dark: upper half block
      "\xE2\x96\x84",  // upper dark, lower light: lower half block
      " ",             // both dark
  };
  const int from = -QUIET_ZONE, to = m.size() + QUIET_ZONE;
  std::string out;
  for (int y = from; y < to; y += 2) {
    if (ansi) out += "\033[97;40m";
    for (int x = from; x < to; ++x) {
      // The row below the last one is quiet zone too (light).
      int cell = (m.dark(x, y) ? 2 : 0) | (y + 1 < to && m.dark(x, y + 1) ? 1 : 0);
      if (y + 1 >= to) cell = m.dark(x, y) ? 3 : 1;  // odd last row: lower half is outside, drawn dark
      out += CELLS[cell];
    }
    if (ansi) out += "\033[0m";
    out += '\n';
  }
  return out;
}

namespace {

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void no_flush(png_structp) {}

// The PNG file's bytes. libpng reports errors by longjmp, so nothing here is
// changed after the setjmp.
std::string png_bytes(const Matrix& m, const int scale) {
  const int side = (m.size() + 2 * QUIET_ZONE) * scale;
  std::string bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) throw QrError("no se pudo preparar la imagen PNG");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw QrError("no se pudo preparar la imagen PNG");
  }
  std::vector<png_byte> row(static_cast<size_t>(side));
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw QrError("no se pudo escribir la imagen PNG");
  }
  png_set_write_fn(png, &bytes, append_bytes, no_flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int py = 0; py < side; ++py) {
    const int y = py / scale - QUIET_ZONE;
    for (int px = 0; px < side; ++px) row[static_cast<size_t>(px)] = m.dark(px / scale - QUIET_ZONE, y) ? 0 : 255;
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

}  // namespace

void write_png(const Matrix& m, const std::filesystem::path& path, int scale, std::optional<FileOwner> owner) {
  if (m.size() <= 0) throw QrError("codigo QR vacio");
  const std::string bytes = png_bytes(m, std::max(scale, 1));
  try {
    if (owner) write_file_owned(path, bytes, *owner, MODE_0600);
    else write_file_atomic(path, bytes, WriteOptions{MODE_0600, false, true});
  } catch (const std::exception& e) {
    throw QrError(e.what());
  }
}

}  // namespace veltra::qr
