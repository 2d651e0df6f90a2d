#pragma once

// How much of a session's data can be on its way without the receiving side having it: what the
// cloud sends that the session has not counted (its "counter-down"), the most a cloud must keep
// for resending when the session's next stream reports what it received; and the other way, what
// the session keeps of its own requests until the cloud has them.
//
// Header only, with no dependencies, so that a cloud (the development cloud here) can size its
// resend window from the same numbers.

#include <chrono>
#include <cstddef>

namespace peerway::proxy {

// The HTTP/2 receive window of every data stream, fixed: the connections that carry data streams
// do not probe the bandwidth-delay product, which would let the window grow without bound while a
// session stops reading for a slow router.
inline constexpr std::size_t kDataStreamWindow = std::size_t{1} << 20;

// The largest DataResponse the agent accepts (serialized). A read waiting for a message larger
// than the window widens the window to that message, so it adds to the window.
inline constexpr std::size_t kMaxDataResponseBytes = std::size_t{4} << 20;

// Every message counts with gRPC's 5-byte frame prefix.
inline constexpr std::size_t kMessagePrefixBytes = 5;

// The bound: messages the cloud wrote and the session has not counted add up to at most this many
// bytes (serialized size plus prefix each). A cloud that keeps at least this much of what it sent
// last can always resend from the session's "counter-down".
inline constexpr std::size_t kInFlightBound =
    kDataStreamWindow + kMaxDataResponseBytes + kMessagePrefixBytes;

// ---- the other way: the session's requests ----

// Every connection to the cloud declares itself dead when bytes it sent stay unacknowledged this
// long (TCP_USER_TIMEOUT, set by gRPC from its keepalive timeout; a gRPC server's own default).
inline constexpr std::chrono::milliseconds kConnectionUserTimeout{20'000};

// A request counted on a stream that is still up this long afterwards has been acknowledged by
// the cloud's host: had it not been, the user timeout would have broken the connection, and the
// stream with it, before now. The margin covers the stream's end reaching the session.
inline constexpr std::chrono::milliseconds kKeepAfterCounted =
    kConnectionUserTimeout + std::chrono::milliseconds(5'000);

// A request counted on a stream is read by the cloud once requests counted after it on the same
// stream add up to this many bytes (serialized size plus prefix each): HTTP/2 flow control lets
// no more through unread than the cloud's receive window for the stream, widened to the message
// it is reading (a request is at most 1 MiB plus one read of 128 KiB). So this bound holds for a
// cloud whose per-stream receive window stays below 2.75 MiB; the session keeps what it sent
// until then.
inline constexpr std::size_t kUpstreamKeepBytes = std::size_t{4} << 20;

// What all sessions of a client keep for resends together. A session that counts a request while
// the client keeps more lets go of what it kept: when its stream breaks, the next one may find
// the cloud lacking them and end the session, as it would without keeping. This bounds the
// memory of many busy sessions (a storm of routers sending their tables at once).
inline constexpr std::size_t kClientKeepBytes = std::size_t{256} << 20;

}  // namespace peerway::proxy
