/*
 * Binds libcurl at run time and hands out one shared table of its functions. The first LoadCurl
 * call opens the library, looks up the functions and runs the global initialisation, all inside
 * the initialiser of a function-local static, so threads that race there wait for a single
 * attempt. A failure is stored like a success: later calls return the same error and do not try
 * again.
 */
#include "pkg/httpclient/curl_api.h"

#include <dlfcn.h>

namespace quirn::httpclient::internal {
namespace {

template <typename F>
bool Resolve(void* lib, const char* name, F& fn) {
  // F comes from the variable passed in, whose type is taken from curl's own declaration, so the
  // cast restores the matching signature.
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

}  // namespace

Result<const CurlAPI*> LoadCurl() {
  // Never destroyed: a sender thread may still use it while statics go.
  static const Result<CurlAPI>& loaded = *new Result<CurlAPI>([]() -> Result<CurlAPI> {
    // The handle is never closed, which keeps the function pointers valid until the process ends.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return Failf("load libcurl: {}", ::dlerror());
    CurlAPI c{};
    // Needed only here, so it stays out of the table.
    decltype(&curl_global_init) global_init = nullptr;
    const bool all = Resolve(lib, "curl_global_init", global_init) &&
                     Resolve(lib, "curl_easy_strerror", c.easy_strerror) &&
                     Resolve(lib, "curl_easy_init", c.easy_init) &&
                     Resolve(lib, "curl_easy_setopt", c.easy_setopt) &&
                     Resolve(lib, "curl_easy_getinfo", c.easy_getinfo) &&
                     Resolve(lib, "curl_easy_cleanup", c.easy_cleanup) &&
                     Resolve(lib, "curl_multi_init", c.multi_init) &&
                     Resolve(lib, "curl_multi_add_handle", c.multi_add_handle) &&
                     Resolve(lib, "curl_multi_remove_handle", c.multi_remove_handle) &&
                     Resolve(lib, "curl_multi_perform", c.multi_perform) &&
                     Resolve(lib, "curl_multi_poll", c.multi_poll) &&
                     Resolve(lib, "curl_multi_info_read", c.multi_info_read) &&
                     Resolve(lib, "curl_multi_cleanup", c.multi_cleanup) &&
                     Resolve(lib, "curl_multi_strerror", c.multi_strerror) &&
                     Resolve(lib, "curl_slist_append", c.slist_append) &&
                     Resolve(lib, "curl_slist_free_all", c.slist_free_all);
    if (!all) return Fail("load libcurl: a function is missing");
    // Once per process, before any transfer.
    if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return Failf("init libcurl: {}", c.easy_strerror(code));
    }
    return c;
  }());
  // The pointer returned below refers to the static itself, so callers may keep it and must not
  // free it.
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

}  // namespace quirn::httpclient::internal
