/*
 * Chooses the wording of shared error texts from one process-wide language setting, which starts
 * as Spanish. The setting is atomic and read on each call, so a change reaches every thread but
 * not the texts already returned. Error numbers go through a fixed Spanish table, or through the C
 * library's own text for English.
 */
#include "base/messages.h"

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <map>

#ifndef _WIN32
#include <locale.h>
#endif

namespace veltra {

namespace {
std::atomic<MessageLanguage> g_language{MessageLanguage::Spanish};
}

void set_message_language(MessageLanguage language) { g_language = language; }

MessageLanguage message_language() { return g_language; }

const char* say(const char* en, const char* es) { return g_language == MessageLanguage::English ? en : es; }

std::string system_error_text(int error) {
  if (g_language == MessageLanguage::Spanish) {
    static const std::map<int, const char*> ES = {
        {EPERM, "operacion no permitida"},
        {ENOENT, "no existe"},
        {EIO, "error de entrada/salida"},
        {EACCES, "permiso denegado"},
        {EBUSY, "ocupado"},
        {EEXIST, "ya existe"},
        {ENOTDIR, "no es una carpeta"},
        {EISDIR, "es una carpeta"},
        {EINVAL, "argumento no valido"},
        {EMFILE, "demasiados ficheros abiertos"},
        {ENOSPC, "no queda espacio en el dispositivo"},
        {EROFS, "sistema de ficheros de solo lectura"},
        {ENAMETOOLONG, "nombre demasiado largo"},
        {ENOTEMPTY, "la carpeta no esta vacia"},
        {ELOOP, "demasiados enlaces simbolicos"},
        {ENOEXEC, "no es un programa que se pueda ejecutar"},
        {EXDEV, "en otro sistema de ficheros"},
#ifdef EDQUOT
        {EDQUOT, "cuota de disco superada"},
#endif
    };
    // A number outside the table still gives a Spanish line that keeps the number: 9999 becomes
    // "error del sistema 9999".
    auto it = ES.find(error);
    if (it != ES.end()) return it->second;
    return "error del sistema " + std::to_string(error);
  }
#ifdef _WIN32
  return std::strerror(error);
#else
  // The C locale's text, whatever the process's locale.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // The locale object is made once and kept until the process ends. A null one, when newlocale
  // failed, falls back to strerror and the process's locale.
  if (c_locale) return strerror_l(error, c_locale);
  return std::strerror(error);
#endif
}

}  // namespace veltra
