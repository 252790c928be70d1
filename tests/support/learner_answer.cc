/*
 * Pulls the answer text out of HTTP replies, either a stream of server-sent events or one JSON
 * object. ReadStreamedAnswer cuts the body at blank lines, reads the event and data lines of each
 * block and sorts the JSON by event name. SplitEvents cuts at the same places but keeps the raw
 * bytes.
 */
#include "support/learner_answer.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace noven_test {
namespace {

// The string at `key` of `v`, or nullptr when `v` is not an object with a
// string there.
const boost::json::string* StringAt(const boost::json::value& v, std::string_view key) {
  const auto* object = v.if_object();
  if (object == nullptr) return nullptr;
  const auto* found = object->if_contains(key);
  return found == nullptr ? nullptr : found->if_string();
}

}  // namespace

StreamedAnswer ReadStreamedAnswer(const HttpReply& reply) {
  StreamedAnswer out;
  out.status = reply.status;
  if (reply.status != 200) return out;
  std::string_view rest = reply.body;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\n\n");
    std::string_view block = rest.substr(0, end);
    // A last block without a blank line is still read: find gives npos and the rest is consumed.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    // A leading colon marks a comment in the event stream, which is no event.
    if (block.empty() || block.front() == ':') continue;
    std::string name;
    std::string data;
    while (!block.empty()) {
      const std::size_t eol = block.find('\n');
      std::string_view line = block.substr(0, eol);
      block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 1);
      if (line.starts_with("event: ")) name = line.substr(7);
      if (line.starts_with("data: ")) data = line.substr(6);
    }
    out.event_names.push_back(name);
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(data, ec);
    if (ec) {
      out.problem = "event " + name + " carries no JSON: " + data;
      continue;
    }
    if (name == "delta") {
      // Deltas add up piece by piece while done brings the whole answer, so a caller can compare
      // the two.
      if (const auto* s = StringAt(v, "content")) out.deltas.append(s->data(), s->size());
    } else if (name == "done") {
      if (const auto* s = StringAt(v, "answer")) out.answer.assign(s->data(), s->size());
    }
  }
  return out;
}

std::string PlainAnswer(const HttpReply& reply) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(reply.body, ec);
  if (ec) return "";
  const auto* s = StringAt(v, "answer");
  return s == nullptr ? "" : std::string(s->data(), s->size());
}

std::vector<std::string> SplitEvents(std::string_view body) {
  std::vector<std::string> pieces;
  while (!body.empty()) {
    const std::size_t end = body.find("\n\n");
    // The separator stays with its piece, so joining the pieces gives the body back.
    const std::size_t take = end == std::string_view::npos ? body.size() : end + 2;
    pieces.emplace_back(body.substr(0, take));
    body.remove_prefix(take);
  }
  return pieces;
}

}  // namespace noven_test
