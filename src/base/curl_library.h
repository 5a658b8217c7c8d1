#pragma once
// libcurl, loaded when a request is made and let go when the last one ends.
// The long-running services make an HTTP request (public address, a form
// post, a mail) every few minutes at most, while libcurl and the 16 libraries
// it brings (TLS, SSH, LDAP, RTMP, IDN...) would stay resident for months;
// short commands that make none do not pay for loading them at all.
//
// The functions are typed from libcurl's own header (the build requires it);
// only the shared library is looked up at run time. When it cannot be loaded,
// the use fails with CurlUnavailable, whose text says what is missing.

#include <curl/curl.h>

#include <stdexcept>

namespace veltra {

class CurlUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The libcurl functions this system calls.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_global_cleanup) global_cleanup;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_mime_init) mime_init;
  decltype(&::curl_mime_addpart) mime_addpart;
  decltype(&::curl_mime_name) mime_name;
  decltype(&::curl_mime_data) mime_data;
  decltype(&::curl_mime_filename) mime_filename;
  decltype(&::curl_mime_type) mime_type;
  decltype(&::curl_mime_free) mime_free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// One use of libcurl: the first loads and initialises it, the end of the
// last cleans it up and unloads it. Hold one for as long as any handle made
// through it lives. Safe from several threads at once.
class CurlLibrary {
 public:
  CurlLibrary();  // throws CurlUnavailable
  ~CurlLibrary();
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;
  const CurlApi* operator->() const { return api_; }

  // Whether libcurl is loaded now (for tests and measurements).
  static bool loaded();

 private:
  const CurlApi* api_;
};

}  // namespace veltra
