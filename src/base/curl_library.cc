/*
 * Loads libcurl at run time and shares one copy among all CurlLibrary objects. The first object
 * opens the library, fills a table of function pointers and runs curl's global start-up; later
 * ones only raise a count. When the count falls back to zero, the last destructor undoes these
 * steps in reverse. All of it happens under one mutex.
 */
#include "base/curl_library.h"

#include <mutex>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace veltra {

namespace {

#if defined(_WIN32)
constexpr const char* LIBRARY = "libcurl-x64.dll";
#elif defined(__APPLE__)
constexpr const char* LIBRARY = "libcurl.4.dylib";
#else
constexpr const char* LIBRARY = "libcurl.so.4";
#endif

// While users is above zero, handle is set and api is filled; at zero both are empty. Read or
// change them only with mutex held.
struct Loaded {
  std::mutex mutex;
  int users = 0;
  void* handle = nullptr;
  CurlApi api{};
};

Loaded& loaded_state() {
  // Built on first use, which the language makes thread-safe, so it is ready even for objects
  // created during static initialisation.
  static Loaded state;
  return state;
}

#ifdef _WIN32
void* open_library() { return reinterpret_cast<void*>(LoadLibraryA(LIBRARY)); }
void* symbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void close_library(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
std::string last_error() { return "error " + std::to_string(GetLastError()); }
#else
// RTLD_LOCAL: its symbols (and those of what it brings) resolve nothing else.
void* open_library() { return dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL); }
void* symbol(void* handle, const char* name) { return dlsym(handle, name); }
void close_library(void* handle) { dlclose(handle); }
std::string last_error() {
  // dlerror() may return null, from which a std::string must not be built.
  const char* e = dlerror();
  return e ? e : "?";
}
#endif

template <typename F>
void bind(void* handle, F& slot, const char* name) {
  void* f = symbol(handle, name);
  // Each function in the table is required: a libcurl lacking just one is refused at load time,
  // instead of failing later through a null pointer.
  if (!f) throw CurlUnavailable(std::string("libcurl sin la funcion ") + name + " (" + LIBRARY + ")");
  slot = reinterpret_cast<F>(f);
}

void bind_all(void* handle, CurlApi& a) {
  bind(handle, a.global_init, "curl_global_init");
  bind(handle, a.global_cleanup, "curl_global_cleanup");
  bind(handle, a.easy_init, "curl_easy_init");
  bind(handle, a.easy_setopt, "curl_easy_setopt");
  bind(handle, a.easy_perform, "curl_easy_perform");
  bind(handle, a.easy_getinfo, "curl_easy_getinfo");
  bind(handle, a.easy_cleanup, "curl_easy_cleanup");
  bind(handle, a.easy_strerror, "curl_easy_strerror");
  bind(handle, a.slist_append, "curl_slist_append");
  bind(handle, a.slist_free_all, "curl_slist_free_all");
  bind(handle, a.share_init, "curl_share_init");
  bind(handle, a.share_setopt, "curl_share_setopt");
  bind(handle, a.share_cleanup, "curl_share_cleanup");
  bind(handle, a.mime_init, "curl_mime_init");
  bind(handle, a.mime_addpart, "curl_mime_addpart");
  bind(handle, a.mime_name, "curl_mime_name");
  bind(handle, a.mime_data, "curl_mime_data");
  bind(handle, a.mime_filename, "curl_mime_filename");
  bind(handle, a.mime_type, "curl_mime_type");
  bind(handle, a.mime_free, "curl_mime_free");
  bind(handle, a.url, "curl_url");
  bind(handle, a.url_set, "curl_url_set");
  bind(handle, a.url_get, "curl_url_get");
  bind(handle, a.url_cleanup, "curl_url_cleanup");
  bind(handle, a.free, "curl_free");
}

}  // namespace

CurlLibrary::CurlLibrary() {
  Loaded& s = loaded_state();
  std::lock_guard lock(s.mutex);
  if (s.users == 0) {
    void* handle = open_library();
    if (!handle) throw CurlUnavailable("no se pudo cargar libcurl (" + std::string(LIBRARY) + "): " + last_error());
    // Filled as a local copy, so a failure halfway leaves the shared state untouched and the next
    // object can try again from the start.
    CurlApi api{};
    try {
      bind_all(handle, api);
    } catch (...) {
      close_library(handle);
      throw;
    }
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      close_library(handle);
      throw CurlUnavailable("libcurl no se pudo iniciar (" + std::string(LIBRARY) + ")");
    }
    s.handle = handle;
    s.api = api;
  }
  // Counted only after success: the destructor does not run for a constructor that throws, so an
  // earlier increase would never be taken back.
  ++s.users;
  // Points into the shared table, which stays filled for as long as this object is counted.
  api_ = &s.api;
}

CurlLibrary::~CurlLibrary() {
  Loaded& s = loaded_state();
  std::lock_guard lock(s.mutex);
  // With two objects alive, the first to end takes the count from 2 to 1 and leaves here; the
  // second reaches 0 and unloads.
  if (--s.users > 0) return;
  // Cleanup has to run before the library is closed, because its code lives there. The lock is
  // held throughout, so a new user waits and then loads afresh.
  s.api.global_cleanup();
  close_library(s.handle);
  s.handle = nullptr;
  s.api = CurlApi{};
}

bool CurlLibrary::loaded() {
  Loaded& s = loaded_state();
  std::lock_guard lock(s.mutex);
  // The answer holds only for that moment, as another thread may load or unload right after the
  // lock is released.
  return s.handle != nullptr;
}

}  // namespace veltra
