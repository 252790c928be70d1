// Reads a service's standard error on standard input and checks each of its
// log lines as the end-to-end tests do (support/logfmt_reader.h): prints
// one line per problem and exits 1 when there is any, 0 otherwise. The
// node tests, which start the service themselves, run it on what their
// services wrote.
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "support/logfmt_reader.h"

int main() {
  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const std::vector<std::string> problems = noven_test::CheckServiceLogLines(text);
  for (const std::string& problem : problems) std::cout << problem << '\n';
  return problems.empty() ? 0 : 1;
}
