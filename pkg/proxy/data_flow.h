#pragma once

// How much of what the cloud sends on a data stream can be on its way to a session without the
// session having counted it (its "counter-down"): the most a cloud must keep for resending when
// the session's next stream reports what it received.
//
// Header only, with no dependencies, so that a cloud (the development cloud here) can size its
// resend window from the same numbers.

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

}  // namespace peerway::proxy
