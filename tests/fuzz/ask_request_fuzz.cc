// The ask route's body decoding: the three text fields bound by key, fed
// whole and in network-sized pieces. Both ways must agree on the outcome,
// on where the first value ended and on every decoded field, and decoded
// texts are always well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "decode_check.h"
#include "fuzz_support.h"
#include "noven/ask_wire.h"
#include "noven/model.h"
#include "platform/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  noven::AskRequest whole_req;
  noven::AskRequestBinding whole_binding(&whole_req);
  fuzz::DecodeOutcome whole = fuzz::DecodeWhole(input, whole_binding.sink());

  noven::AskRequest pieces_req;
  noven::AskRequestBinding pieces_binding(&pieces_req);
  fuzz::DecodeOutcome pieces = fuzz::DecodeInPieces(input, pieces_binding.sink());

  fuzz::RequireSameOutcome(input, whole, pieces);
  if (!whole.ok) return 0;
  fuzz::Require(whole_req.SessionID == pieces_req.SessionID, "session_id differs by slicing");
  fuzz::Require(whole_req.Question == pieces_req.Question, "question differs by slicing");
  fuzz::Require(whole_req.Skill == pieces_req.Skill, "skill differs by slicing");
  fuzz::Require(fuzz::IsWellFormedUtf8(whole_req.SessionID) &&
                    fuzz::IsWellFormedUtf8(whole_req.Question) &&
                    fuzz::IsWellFormedUtf8(whole_req.Skill),
                "a decoded field holds bytes that are not well-formed UTF-8");
  return 0;
}
