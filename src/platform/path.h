// Lexical path operations with the semantics of slash-separated paths:
// nothing here touches the file system except Abs, which asks for the
// working directory.
#ifndef PLATFORM_PATH_H_
#define PLATFORM_PATH_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::path {

// The shortest lexically equivalent path: repeated slashes collapsed, "."
// elements removed, ".." elements resolved against what precedes them (and
// dropped at the root). An empty path becomes ".". A trailing slash is
// dropped except on "/".
std::string Clean(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; "" when all
// elements are empty.
std::string Join(std::initializer_list<std::string_view> elements);

// The absolute, cleaned form of `p`, relative paths taken from the working
// directory. Links are not resolved. Fails when the working directory
// cannot be determined.
Result<std::string> Abs(std::string_view p);

}  // namespace platform::path

#endif  // PLATFORM_PATH_H_
