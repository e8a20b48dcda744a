// libcurl, loaded at run time on the first request: it brings two dozen
// shared libraries of its own, and a command that sends nothing should not
// pay for loading them at every start.
#pragma once

#include <curl/curl.h>

#include "pkg/base/error.h"

namespace quirn::httpclient::internal {

struct CurlAPI {
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// Loads and initialises libcurl once per process; the same answer after.
Result<const CurlAPI*> LoadCurl();

}  // namespace quirn::httpclient::internal
