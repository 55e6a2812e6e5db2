// The relay client's hostile peers: what a broken or malicious local process does to an
// endpoint, beside the real front end the same run makes its calls as, so that a scenario
// sees on either target whether the agent keeps serving that front end.
#pragma once

#include <functional>

#include "components/ipc/Endpoint.h"

namespace kv::relayclient {

// Attaches on endpoint and answers every request three times: the echo, the same id again with
// other bytes ("HELLO" for "hello") and an id never asked. Prints "serving", then
// "request bytes=N answered-twice" per request and "closed by the relay" when the agent ends
// the connection. 0 when closed or interrupted, 2 when it cannot attach.
int AnswerTwice(kv::ipc::Endpoint endpoint);

// Opens count connections that each make one call and then send a frame announcing 1 MiB with
// all of it but its last byte, prints "half-sent connected=N", runs frontEnd (the real calls,
// its outcome the run's), then waits up to withinSeconds for the agent to close every one and
// prints "half-sent closed=K of N after=MS" (MS from the last frame's bytes out). 2 when one
// cannot connect or its call fails, 1 when one stays open, else frontEnd's outcome.
int HalfSentCrowd(kv::ipc::Endpoint endpoint, int count, int withinSeconds,
                  const std::function<int()>& frontEnd);

// Opens count connections that each make one call and then stay silent (the first of them
// before the others, so that it is the one idle longest), prints "idle-after-call connected=N",
// runs frontEnd, then waits up to withinSeconds for the agent to close the first and prints
// "idle-after-call longest-idle closed=yes|no". 2 when one cannot connect or its call fails, 1
// when the first stays open, else frontEnd's outcome.
int IdleAfterCallCrowd(kv::ipc::Endpoint endpoint, int count, int withinSeconds,
                       const std::function<int()>& frontEnd);

// Runs count threads that connect and hang up in a loop while frontEnd runs (once 100 connects
// have gone through, so the churn is under way), then prints "churn connects=K".
int Churn(kv::ipc::Endpoint endpoint, int count, const std::function<int()>& frontEnd);

}  // namespace kv::relayclient
