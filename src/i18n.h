#pragma once
// Text catalogue of the desktop application. Every text shown to the user is a
// dotted key ("login.button") looked up in the catalogue of the current
// language (assets/i18n/<code>.json), with named variables "{name}" filled in.
// Galician falls back to Portuguese, every language to English, and a key that
// no catalogue holds is shown as itself. Lookups never fail and are safe from
// any thread; the language is changed from the GUI thread only.

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace veltra {

// Text of `key` in the current language with `{name}` placeholders replaced by
// the given variables. Without variables the text is returned as stored; with
// them "{{" and "}}" stand for literal braces and a placeholder whose variable
// is missing stays visible as "{name}". Returns the key itself when no
// language of the chain has a text for it.
std::string t(const std::string& key, const std::map<std::string, std::string>& variables = {});

// Text of a count: `key` holds one text per plural form of the language
// ("key.one", "key.other", and optionally "key.zero" for a count of none,
// which reads better as its own sentence: "No clients yet" rather than "0 of
// 0"). The form is chosen by the rules of the language whose catalogue
// answers, so that a text and its grammar always come from one language.
// Variables as for t(); the count itself is passed among them by the caller.
std::string t_count(const std::string& key, long long count,
                    const std::map<std::string, std::string>& variables = {});

namespace i18n {

// Supported languages in the order of the language menu: code and the name shown.
extern const std::vector<std::pair<std::string, std::string>> LANGS;
// The last resort of every lookup.
inline constexpr const char* DEFAULT = "en";
// The language preference file in the data directory.
inline constexpr const char* PREFS_FILE = "prefs.json";

// The current two-letter code ("en" until init or set_language ran).
std::string current_language();

// Normalises `code` (lower case, first two letters; empty or unsupported gives
// "en") and makes it current; with `persist`, also records it in prefs.json in
// the data directory given to init (if any). Returns the activated code.
std::string set_language(const std::string& code, bool persist = true);

// Remembers the data directory and activates the starting language: the saved
// preference, else the system locale's language (forms "es_ES", "pt-BR", "C")
// when supported, else English. Never writes prefs.json. Returns the code.
std::string init(const std::filesystem::path& data_dir, const std::string& system_locale = "");

// Folder holding the catalogues (assets_dir()/i18n unless changed).
std::filesystem::path catalogue_dir();
// Points lookups at another catalogue folder and forgets every loaded
// catalogue, the data directory and the current language (tests).
void reset_for_testing(const std::filesystem::path& catalogue_dir = {});

// The plural form ("one" or "other") that `count` takes in language `code`:
// French and Portuguese put 0 with 1, the others only 1.
std::string plural_form(const std::string& code, long long count);

// Replaces "{name}" placeholders as t() does when variables are given.
std::string format_text(const std::string& text, const std::map<std::string, std::string>& variables);

}  // namespace i18n
}  // namespace veltra
