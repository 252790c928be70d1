// Guards the event loops against work that blocks.
//
// A thread that runs an event loop marks itself so; code about to block (a
// store call, a file read, a model call) calls ExpectMayBlock first. In
// builds with assertions, doing so on a loop thread aborts the process with
// a message that names the call, so a test fails where a loop would have
// stalled every connection it serves. Thread-safe: the mark is per thread.
#ifndef PLATFORM_MAY_BLOCK_H_
#define PLATFORM_MAY_BLOCK_H_

namespace platform {

// Marks the calling thread as one that runs an event loop, for its life.
void MarkEventLoopThread();

// Whether the calling thread runs an event loop.
bool OnEventLoop();

// Aborts, in builds with assertions, when called on an event loop thread;
// `what` names the blocking call in the message.
void ExpectMayBlock(const char* what);

}  // namespace platform

#endif  // PLATFORM_MAY_BLOCK_H_
