#pragma once
// TCP connections handed to a protocol library that owns and closes the
// socket itself (libssh for SFTP): only the plain descriptor crosses over.
// The socket is non-blocking; waits come in short slices so that a
// cancellation request ends them within a fraction of a second.

#include <chrono>
#include <string>

namespace tavrin {
class CancelToken;
}

namespace tavrin::platform {

// A connected TCP socket to `host` and `port`, connected within `timeout`:
// non-blocking, close-on-exec, without Nagle's delay. The caller owns the
// descriptor. Throws Error with a German message naming host and port, or
// Interrupted.
[[nodiscard]] int connect_tcp_descriptor(const std::string& host, int port,
                                         std::chrono::milliseconds timeout,
                                         const CancelToken* cancel);

// Waits until `descriptor` can be read (or written, with `for_sending`);
// false when `timeout` passed first. Errors and hang-ups count as ready.
// Throws Interrupted on cancellation.
[[nodiscard]] bool wait_descriptor(int descriptor, bool for_sending,
                                   std::chrono::milliseconds timeout, const CancelToken* cancel);

void close_descriptor(int descriptor) noexcept;

}  // namespace tavrin::platform
