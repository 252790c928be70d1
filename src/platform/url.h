// Checks of URLs as libcurl parses them, so that what is judged usable is
// what the HTTP client will send to. Stateless; safe from any thread.
#ifndef PLATFORM_URL_H_
#define PLATFORM_URL_H_

#include <string>

namespace platform {

// Whether `url` is an absolute http or https URL (the scheme in any case)
// with a host.
bool IsHttpUrl(const std::string& url);

}  // namespace platform

#endif  // PLATFORM_URL_H_
