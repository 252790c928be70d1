// One chat-completions call to the endpoint named by the environment.
#ifndef NOVEN_CLIENT_H_
#define NOVEN_CLIENT_H_

#include <string>
#include <string_view>
#include <vector>

#include "noven/model.h"
#include "platform/context.h"
#include "platform/error.h"

namespace noven {

// Sends SystemPrompt as the "system" message, then Data, then UserQuestion
// as the "user" message, and returns the content of the first choice.
// Reads Secret_Token_Key, Secret_Token_Url and Secret_Token_Model at every
// call. The deadline and cancellation of `ctx` bound the whole exchange.
platform::Result<std::string> AskLLM(const platform::Context& ctx, std::string_view SystemPrompt,
                                     std::string_view UserQuestion,
                                     const std::vector<Message>& Data);

// The request body for a payload: compact JSON, keys in record order.
std::string EncodePayload(const Payload& payload);

// Decodes the first JSON value of a reply body; for tests and tools that
// hold a whole body.
platform::Status DecodeApiResponse(std::string_view body, ApiResponse& out);

}  // namespace noven

#endif  // NOVEN_CLIENT_H_
