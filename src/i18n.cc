/*
 * Text lookup walks a chain of languages and parses each language's JSON catalogue the first time
 * it is needed. One process-wide state behind a single mutex holds the current language, the
 * folders and the parsed catalogues. t() and t_count() read the language once, then take each
 * catalogue as a shared pointer, so the search itself runs without the lock. init() supplies the
 * data directory, and until it has run set_language() changes the language in memory only.
 */
#include "i18n.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "config.h"

VELTRA_LOGGER(lc_i18n, "i18n")

namespace veltra {
namespace i18n {

const std::vector<std::pair<std::string, std::string>> LANGS = {
    {"es", "Español"}, {"en", "English"},   {"fr", "Français"},
    {"pt", "Português"}, {"de", "Deutsch"}, {"gl", "Galego"},
};

namespace {

// Languages that fall back to a related one before English.
const std::map<std::string, std::string> _PREFERRED_FALLBACK = {{"gl", "pt"}};

struct State {
  std::mutex mutex;
  std::string current = DEFAULT;
  std::optional<std::filesystem::path> data_dir;
  std::filesystem::path catalogue_dir;  // empty: assets_dir()/i18n
  // Loaded once per language and kept: an unreadable file is cached empty.
  std::map<std::string, std::shared_ptr<const Json>> cache;
};

// Built on the first call, which the language makes thread-safe.
State& state() {
  static State s;
  return s;
}

bool supported(const std::string& code) {
  return std::any_of(LANGS.begin(), LANGS.end(), [&](const auto& l) { return l.first == code; });
}

// The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
// char may hold in non-ASCII text.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::filesystem::path prefs_path(const std::filesystem::path& data_dir) { return data_dir / PREFS_FILE; }

// A missing file and malformed JSON end the same way: an empty object in which find_text() finds
// nothing, so the lookup moves on to the next language.
std::shared_ptr<const Json> load_catalogue(const std::filesystem::path& path) {
  try {
    Json data = Json::parse(read_file_or_throw(path));
    return std::make_shared<const Json>(std::move(data));
  } catch (const std::exception& e) {
    log_warning(lc_i18n(), "No se pudo cargar %s: %s", path.string(), e.what());
    return std::make_shared<const Json>(Json::object());
  }
}

// The caller must hold the state's mutex; locking it again here would deadlock, since std::mutex
// is not recursive.
std::filesystem::path dir_locked(const State& s) {
  return s.catalogue_dir.empty() ? assets_dir() / "i18n" : s.catalogue_dir;
}

// The lock is held while the file is parsed, so two threads asking for one language load it once.
// The shared pointer keeps a catalogue alive for its reader even if reset_for_testing() empties
// the cache meanwhile.
std::shared_ptr<const Json> catalogue(const std::string& code) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.cache.find(code);
  if (it != s.cache.end()) return it->second;
  auto loaded = load_catalogue(dir_locked(s) / (code + ".json"));
  s.cache.emplace(code, loaded);
  return loaded;
}

// The string at a dotted key, or nothing when any segment is missing or the
// final value is not a string.
const std::string* find_text(const Json& root, const std::string& key) {
  // "login.button" goes from the root to "login", then to "button". The result points into the
  // tree, so the caller must keep the catalogue while using it.
  const Json* node = &root;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    std::string segment = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!node->is_object()) return nullptr;
    auto it = node->find(segment);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return node->is_string() ? node->get_ptr<const std::string*>() : nullptr;
}

// "gl" gives gl, pt, en; "fr" gives fr, en; "en" gives only itself, because the default is not
// added twice.
std::vector<std::string> chain_for(const std::string& code) {
  std::vector<std::string> chain{code};
  auto fb = _PREFERRED_FALLBACK.find(code);
  if (fb != _PREFERRED_FALLBACK.end()) chain.push_back(fb->second);
  if (std::find(chain.begin(), chain.end(), DEFAULT) == chain.end()) chain.push_back(DEFAULT);
  return chain;
}

std::optional<std::string> saved_choice(const std::filesystem::path& data_dir) {
  auto content = read_file(prefs_path(data_dir));
  if (!content) return std::nullopt;
  // Without exceptions a damaged file parses to a discarded value, which is not an object and so
  // counts as no preference.
  Json prefs = Json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (!prefs.is_object()) return std::nullopt;
  auto it = prefs.find("language");
  if (it == prefs.end() || !json_truthy(*it)) return std::nullopt;
  // A saved value of another type is a choice too, just not a supported one.
  return it->is_string() ? it->get<std::string>() : it->dump();
}

void save_choice(const std::filesystem::path& data_dir, const std::string& code) {
  try {
    std::filesystem::create_directories(data_dir);
    // The existing object is read back and only "language" replaced, so other preferences in the
    // file survive. Content that is not an object is replaced whole.
    Json prefs = Json::object();
    if (auto content = read_file(prefs_path(data_dir))) {
      Json parsed = Json::parse(*content, nullptr, /*allow_exceptions=*/false);
      if (parsed.is_object()) prefs = std::move(parsed);
    }
    prefs["language"] = code;
    write_file_atomic(prefs_path(data_dir), prefs.dump());
  } catch (const std::exception& e) {
    log_warning(lc_i18n(), "No se pudo guardar el idioma: %s", e.what());
  }
}

// "PT-br" becomes "pt", and "xx" becomes "en".
std::string normalise(const std::string& code) {
  if (code.empty()) return DEFAULT;
  std::string c = lower(code.substr(0, 2));
  return supported(c) ? c : DEFAULT;
}

}  // namespace

// A single pass from left to right; inserted values are not scanned again, so braces inside a
// variable come out as they are. With n = 5, "{{{n}}}" gives "{", then "5", then "}".
std::string format_text(const std::string& text, const std::map<std::string, std::string>& variables) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
      out += '{';
      i += 2;
    } else if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
      out += '}';
      i += 2;
    } else if (c == '{') {
      // Looking for either brace lets "{a {b}" keep its first brace as text and still fill in
      // "{b}".
      size_t close = text.find_first_of("{}", i + 1);
      if (close == std::string::npos || text[close] == '{') {
        out += c;  // a lone brace stays as written
        ++i;
        continue;
      }
      std::string name = text.substr(i + 1, close - i - 1);
      auto it = variables.find(name);
      if (it != variables.end()) {
        out += it->second;
      } else {
        out.append(text, i, close - i + 1);
      }
      i = close + 1;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string plural_form(const std::string& code, long long count) {
  if (count == 1) return "one";
  if (count == 0 && (code == "fr" || code == "pt")) return "one";
  return "other";
}

std::string current_language() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.current;
}

std::string set_language(const std::string& code, bool persist) {
  std::string c = normalise(code);
  // The directory is copied out so that the file is written after the lock is released; lookups on
  // other threads do not wait for the disk.
  std::optional<std::filesystem::path> data_dir;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.current = c;
    data_dir = s.data_dir;
  }
  if (persist && data_dir) save_choice(*data_dir, c);
  return c;
}

std::string init(const std::filesystem::path& data_dir, const std::string& system_locale) {
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.data_dir = data_dir;
  }
  std::string candidate;
  // An unsupported saved value still wins over the system locale, and so leads to English.
  if (auto saved = saved_choice(data_dir)) {
    candidate = *saved;
  } else {
    std::string locale = system_locale;
    // "pt-BR" becomes "pt_BR" and is cut to "pt"; "C" has no separator, stays whole as "c" and
    // ends as English.
    std::replace(locale.begin(), locale.end(), '-', '_');
    candidate = lower(locale.substr(0, locale.find('_')));
    if (candidate.empty()) candidate = DEFAULT;
  }
  // Checked here on the whole code because set_language() looks at two letters only: "est" would
  // otherwise pass as "es".
  return set_language(supported(candidate) ? candidate : DEFAULT, /*persist=*/false);
}

std::filesystem::path catalogue_dir() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return dir_locked(s);
}

void reset_for_testing(const std::filesystem::path& dir) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.current = DEFAULT;
  s.data_dir.reset();
  s.catalogue_dir = dir;
  // The cache is keyed by language alone, so texts from the previous folder would otherwise still
  // be served.
  s.cache.clear();
}

}  // namespace i18n

std::string t(const std::string& key, const std::map<std::string, std::string>& variables) {
  for (const std::string& code : i18n::chain_for(i18n::current_language())) {
    auto cat = i18n::catalogue(code);
    if (const std::string* text = i18n::find_text(*cat, key)) {
      return variables.empty() ? *text : i18n::format_text(*text, variables);
    }
  }
  return key;
}

std::string t_count(const std::string& key, long long count, const std::map<std::string, std::string>& variables) {
  for (const std::string& code : i18n::chain_for(i18n::current_language())) {
    auto cat = i18n::catalogue(code);
    // One language is exhausted before the next is tried: for a count of 0 in "gl", its "other"
    // text wins over a Portuguese "zero" text. If Portuguese does answer, its own rule applies and
    // 0 takes "one".
    const std::string* text = count == 0 ? i18n::find_text(*cat, key + ".zero") : nullptr;
    if (!text) text = i18n::find_text(*cat, key + "." + i18n::plural_form(code, count));
    if (!text) text = i18n::find_text(*cat, key + ".other");
    if (text) return variables.empty() ? *text : i18n::format_text(*text, variables);
  }
  return key;
}

}  // namespace veltra
