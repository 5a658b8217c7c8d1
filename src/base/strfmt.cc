/*
 * Expands placeholders in one left-to-right pass, so a percent sign inside an inserted argument is
 * not expanded again.
 */
#include "base/strfmt.h"

namespace veltra::detail {

std::string substitute(std::string_view fmt, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '%' && i + 1 < fmt.size()) {
      char k = fmt[i + 1];
      if (k == '%') {
        out += '%';
        ++i;
        continue;
      }
      if ((k == 's' || k == 'd' || k == 'r') && next < args.size()) {
        out += args[next++];
        ++i;
        continue;
      }
    }
    // A trailing percent sign or an unknown letter after one ends up here, copied unchanged.
    out += c;
  }
  return out;
}

}  // namespace veltra::detail
