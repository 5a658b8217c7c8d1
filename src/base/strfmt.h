#pragma once
// printf-style "%s" / "%d" substitution for the system's fixed log and message
// texts, which are written with such placeholders. Every placeholder takes the
// next argument converted to text; "%%" is a literal percent sign. Missing
// arguments leave the placeholder as written; extra arguments are ignored.

#include <QString>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace veltra {

namespace detail {
template <typename T>
std::string to_text(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "True" : "False";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, QString>) {
    return v.toStdString();
  } else if constexpr (std::is_floating_point_v<T>) {
    std::ostringstream os;
    os << v;
    return os.str();
  } else {
    std::ostringstream os;
    os << v;
    return os.str();
  }
}
std::string substitute(std::string_view fmt, const std::vector<std::string>& args);
}  // namespace detail

template <typename... Args>
std::string strfmt(std::string_view fmt, const Args&... args) {
  return detail::substitute(fmt, {detail::to_text(args)...});
}

}  // namespace veltra
