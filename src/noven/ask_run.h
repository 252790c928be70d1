// One ask as every route that asks runs it: counted while in flight, its
// session and outcome noted for the request log and the metrics, and a
// failed model call's cause printed on standard output, as the service
// has always printed it. Routes differ only in how they decode the
// request and answer the outcome.
#ifndef NOVEN_ASK_RUN_H_
#define NOVEN_ASK_RUN_H_

#include "noven/ask_service.h"
#include "platform/http/message.h"

namespace noven {

// Runs `req` (already checked) through `asker` under the request's context.
AskResult RunNotedAsk(const AskService& asker, platform::http::Request& r, const AskRequest& req,
                      AnswerDelivery* delivery = nullptr);

}  // namespace noven

#endif  // NOVEN_ASK_RUN_H_
