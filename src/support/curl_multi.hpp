// libcurl's multi interface driven by the I/O thread's own event loop, so that an exchange
// is awaited without holding a thread. Only the outgoing HTTP unit includes this.
#pragma once

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>

namespace pw::outbound::detail {

// Runs the configured `easy` to its end on the calling coroutine's io_context, which
// drives every transfer of its thread (one multi handle, with its connection cache, per
// io_context). The result is libcurl's. The easy handle is the caller's again afterwards.
boost::asio::awaitable<CURLcode> Perform(CURL* easy);

}  // namespace pw::outbound::detail
