// Decoding one input twice, whole and in pieces, and comparing the two
// outcomes. A reader that streams must not let the slicing of its input
// change whether it succeeds, what it decodes or how far it reads.
#ifndef TESTS_FUZZ_DECODE_CHECK_H_
#define TESTS_FUZZ_DECODE_CHECK_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/json_reader.h"

namespace fuzz {

struct DecodeOutcome {
  bool ok = false;
  std::size_t used = 0;  // bytes the decoder took before it was done
};

// Feeds `input` in one piece, then finishes if the value is still open.
inline DecodeOutcome DecodeWhole(std::string_view input, platform::json::Sink& root) {
  platform::json::FirstValueDecoder decoder(root);
  DecodeOutcome outcome;
  auto used = decoder.Feed(input);
  if (!used) return outcome;
  outcome.used = *used;
  if (!decoder.Done()) {
    if (!decoder.Finish()) return outcome;
  }
  outcome.ok = true;
  return outcome;
}

// Feeds `input` the way a body arrives from the network: in pieces, until
// the value is complete or the input runs out.
inline DecodeOutcome DecodeInPieces(std::string_view input, platform::json::Sink& root) {
  platform::json::FirstValueDecoder decoder(root);
  PieceSizes sizes(input);
  DecodeOutcome outcome;
  std::size_t offset = 0;
  while (offset < input.size() && !decoder.Done()) {
    std::string_view piece = input.substr(offset, sizes.Next());
    offset += piece.size();
    auto used = decoder.Feed(piece);
    if (!used) return outcome;
    outcome.used += *used;
    Require(*used == piece.size() || decoder.Done(),
            "the decoder left bytes of a piece unread before its value was complete");
  }
  if (!decoder.Done()) {
    if (!decoder.Finish()) return outcome;
  }
  outcome.ok = true;
  return outcome;
}

// Failure texts are not compared: Boost.JSON may name one fault
// differently depending on where a piece ends, and no caller shows the
// text to a client.
// Where a value ends may take in the white space after it or not,
// depending on whether that space arrived in the same piece; past the
// white space both must stop at the same byte.
inline void RequireSameOutcome(std::string_view input, const DecodeOutcome& whole,
                               const DecodeOutcome& pieces) {
  Require(whole.ok == pieces.ok, "decoding whole and in pieces disagree on success");
  if (!whole.ok) return;
  auto past_space = [&](std::size_t at) {
    std::size_t next = input.find_first_not_of(" \t\r\n", at);
    return next == std::string_view::npos ? input.size() : next;
  };
  Require(past_space(whole.used) == past_space(pieces.used),
          "decoding whole and in pieces stop at different places in the input");
}

}  // namespace fuzz

#endif  // TESTS_FUZZ_DECODE_CHECK_H_
