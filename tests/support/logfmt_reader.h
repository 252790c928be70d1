// Reads the service's key=value log lines back, strictly: a field is a key,
// "=", and a value, fields are separated by exactly one space, and a token
// is either bare or double-quoted with Go-style escapes (\" \\ \a \b \f \n
// \r \t \v \xHH \uHHHH \UHHHHHHHH). A bare token must be one that needed no
// quoting: non-empty, well-formed UTF-8 without U+FFFD, and free of control
// characters, spaces, '=' and '"'. Anything else is reported, so that a
// line a log shipper would split wrongly fails the test that made it.
#ifndef TESTS_SUPPORT_LOGFMT_READER_H_
#define TESTS_SUPPORT_LOGFMT_READER_H_

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace noven_test {

using LogField = std::pair<std::string, std::string>;

// The fields of one line (without its line feed) in order, keys and values
// unquoted; or why the line is not well formed.
std::expected<std::vector<LogField>, std::string> ReadLogLine(std::string_view line);

// Checks every complete line of a service's standard error that starts
// with "time=": each reads back, opens with time, level and msg, and a
// request line holds the request fields in their order. Returns one
// problem per bad line, naming the line.
std::vector<std::string> CheckServiceLogLines(std::string_view text);

}  // namespace noven_test

#endif  // TESTS_SUPPORT_LOGFMT_READER_H_
