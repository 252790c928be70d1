#include "platform/url.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

namespace platform {

bool IsHttpUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return false;
  // Without CURLU_GUESS_SCHEME a URL must name its scheme; libcurl
  // lower-cases it and refuses an empty host for http(s).
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  const std::string_view name = scheme;
  const bool http = name == "http" || name == "https";
  curl_free(scheme);
  char* host = nullptr;
  if (!http || curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  const bool named = host[0] != '\0';
  curl_free(host);
  return named;
}

}  // namespace platform
