// A pass over JSON text, ahead of the parser, that turns each \u escape of
// a lone UTF-16 surrogate inside a string into \ufffd, so that it decodes to
// U+FFFD the way an invalid UTF-8 byte does, where the parser would refuse
// the whole document. A high surrogate escape followed at once by a low one
// is a pair and passes unchanged; so does everything else.
//
// The replacement has the length of the escape it replaces, so a byte count
// of the rewritten text is a byte count of the input. The text arrives in
// chunks; the bytes of an escape that only the next chunk can decide (at
// most the twelve of a pair) are held back until then.
#ifndef PLATFORM_JSON_SURROGATES_H_
#define PLATFORM_JSON_SURROGATES_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::json {

class LoneSurrogateFilter {
 public:
  // Takes the next chunk of the stream. The previous one must be used up
  // (Next returned an empty piece).
  void Start(std::string_view chunk);

  // The stream has ended: the held bytes are released by the following
  // calls to Next, since nothing can complete them any more.
  void End();

  // The next piece of rewritten text, or an empty one once the chunk is used
  // up. A piece stays valid until the next call.
  std::string_view Next();

  // Bytes of earlier chunks that have not been handed on yet.
  std::size_t held() const { return held_.size(); }

 private:
  std::string_view NextFromHeld();

  std::string_view rest_;  // the part of the chunk not handed on
  std::string held_;       // the start of an undecided escape
  std::string decided_;    // the latest piece made from held bytes
  bool in_string_ = false;
  bool ended_ = false;
};

}  // namespace platform::json

#endif  // PLATFORM_JSON_SURROGATES_H_
