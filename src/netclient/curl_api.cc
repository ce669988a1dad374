/*
 * Opens libcurl at run time and fills a table of function pointers from it. SharedCurlApi does
 * this once for the process through LoadCurlApi, initialises the library and hands every caller
 * the same table or the same error. The opened library and the shared table are deliberately left
 * allocated, because the pointers have to stay valid until the process ends.
 */
#include "netclient/curl_api.h"

#include <mutex>
#include <vector>

#include "platform/dynlib.h"

namespace qm::netclient {

namespace {

// The slot's own type decides the cast, so each symbol must be paired with the table member
// declared from the same libcurl function; a wrong pair would not be noticed here.
template <typename Fn>
Result<> Bind(const platform::DynamicLibrary& lib, std::string_view symbol, Fn& slot) {
  QM_ASSIGN_OR_RETURN(void* addr, lib.Symbol(symbol));
  if (addr == nullptr) return Failf("cannot find {} in {}", symbol, lib.Name());
  slot = reinterpret_cast<Fn>(addr);
  return {};
}

}  // namespace

Result<CurlApi> LoadCurlApi(std::string_view library) {
  auto lib = platform::DynamicLibrary::Open(library);
  if (!lib) return Failf("{}; install the libcurl4 package", lib.error().Message());
  CurlApi api;
  // The lambda lets QM_TRY stop at the first missing function while the code below still adds the
  // installation hint to its error.
  Result<> bound = [&]() -> Result<> {
    QM_TRY(Bind(*lib, "curl_global_init", api.global_init));
    QM_TRY(Bind(*lib, "curl_easy_init", api.easy_init));
    QM_TRY(Bind(*lib, "curl_easy_setopt", api.easy_setopt));
    QM_TRY(Bind(*lib, "curl_easy_getinfo", api.easy_getinfo));
    QM_TRY(Bind(*lib, "curl_easy_pause", api.easy_pause));
    QM_TRY(Bind(*lib, "curl_easy_strerror", api.easy_strerror));
    QM_TRY(Bind(*lib, "curl_easy_cleanup", api.easy_cleanup));
    QM_TRY(Bind(*lib, "curl_slist_append", api.slist_append));
    QM_TRY(Bind(*lib, "curl_slist_free_all", api.slist_free_all));
    QM_TRY(Bind(*lib, "curl_multi_init", api.multi_init));
    QM_TRY(Bind(*lib, "curl_multi_setopt", api.multi_setopt));
    QM_TRY(Bind(*lib, "curl_multi_add_handle", api.multi_add_handle));
    QM_TRY(Bind(*lib, "curl_multi_remove_handle", api.multi_remove_handle));
    QM_TRY(Bind(*lib, "curl_multi_perform", api.multi_perform));
    QM_TRY(Bind(*lib, "curl_multi_info_read", api.multi_info_read));
    QM_TRY(Bind(*lib, "curl_multi_poll", api.multi_poll));
    QM_TRY(Bind(*lib, "curl_multi_wakeup", api.multi_wakeup));
    QM_TRY(Bind(*lib, "curl_multi_cleanup", api.multi_cleanup));
    return {};
  }();
  if (!bound) {
    return Failf("{}; install the libcurl4 package, version 7.85 or later", bound.error().Message());
  }
  // The functions are kept in tables and the library runs handlers of its own:
  // it is never unloaded. Held from a static, so a leak checker sees it kept.
  static std::mutex keptMu;
  static auto* kept = new std::vector<platform::DynamicLibrary>;
  {
    std::lock_guard lock(keptMu);
    // Reached only when every function was found, so a library that failed to bind is not kept.
    kept->push_back(std::move(*lib));
  }
  return api;
}

Result<const CurlApi*> SharedCurlApi() {
  static std::once_flag once;
  static Result<const CurlApi*> shared = Fail(Error::New("libcurl not loaded"));
  // A failure returns normally from the lambda, so call_once counts it as done and no later call
  // tries again.
  std::call_once(once, [] {
    auto api = LoadCurlApi(kCurlLibrary);
    if (!api) {
      shared = Fail(api.error());
      return;
    }
    if (CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      shared = Failf("cannot initialise {}: {}", kCurlLibrary, api->easy_strerror(rc));
      return;
    }
    // Copied to the heap and never freed: callers may hold the pointer for the life of the
    // process.
    shared = new CurlApi(*api);
  });
  return shared;
}

}  // namespace qm::netclient
