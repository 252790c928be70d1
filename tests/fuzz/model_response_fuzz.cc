// The model reply decoder on arbitrary bytes. The whole-body entry point
// the client offers must agree with the client's binding fed in pieces, as
// the client does while the body streams in.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "decode_check.h"
#include "fuzz_support.h"
#include "noven/chat_reply.h"
#include "noven/model.h"
#include "platform/json_reader.h"

namespace {

bool SameChoices(const noven::ApiResponse& a, const noven::ApiResponse& b) {
  if (a.Choices.size() != b.Choices.size()) return false;
  for (std::size_t i = 0; i < a.Choices.size(); ++i) {
    if (!(a.Choices[i].Message == b.Choices[i].Message)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  noven::ApiResponse whole;
  platform::Status whole_status = noven::DecodeApiResponse(input, whole);

  noven::ApiResponse pieces;
  noven::ApiResponseBinding binding(&pieces);
  fuzz::DecodeOutcome pieces_outcome = fuzz::DecodeInPieces(input, binding.sink());

  fuzz::Require(whole_status.has_value() == pieces_outcome.ok,
                "whole-body and streamed decoding disagree on success");
  if (!whole_status) return 0;
  fuzz::Require(SameChoices(whole, pieces), "streamed decoding yields other choices");
  for (const noven::Choice& choice : whole.Choices) {
    fuzz::Require(fuzz::IsWellFormedUtf8(choice.Message.Role) &&
                      fuzz::IsWellFormedUtf8(choice.Message.Content),
                  "a decoded message holds bytes that are not well-formed UTF-8");
  }
  return 0;
}
