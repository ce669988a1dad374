// The libcurl functions the transport calls, loaded from the shared library at
// the first request rather than linked: a program that never sends one never
// maps libcurl and the libraries it pulls in.
#pragma once

#include <curl/curl.h>

#include <string_view>

#include "base/error.h"

namespace qm::netclient {

inline constexpr std::string_view kCurlLibrary = "libcurl.so.4";

struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
};

// Loads library and looks up every function of the table; the library stays
// loaded for the rest of the process. Errors say what to install.
Result<CurlApi> LoadCurlApi(std::string_view library);

// The table from kCurlLibrary, loaded and globally initialised once for the
// process; a failure is kept and given to every later caller.
Result<const CurlApi*> SharedCurlApi();

}  // namespace qm::netclient
