// The HTTPS client's response reader over an in-memory connection: one input is everything the
// service sends on a kept-alive connection, read reply after reply as the client does, delivered
// in pieces of a size the input chooses. Each reply's header values go through the readers the
// REST driver applies to them.
#include <ostream>  // Beast 1.74 streams without including <ostream> itself

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "rest/HttpClientImpl.h"
#include "rest/HttpResponse.h"
#include "rest/rest_headers.h"

namespace {

constexpr int MAX_REPLIES = 8;  // a connection is closed long before this in practice

// A connection whose peer sent `bytes` and then closed, handing out at most `piece` bytes at a
// time, as a TLS channel hands out its records.
struct memory_stream {
    std::span<const std::uint8_t> bytes;
    std::size_t piece;

    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        const boost::asio::mutable_buffer buffer = *boost::asio::buffer_sequence_begin(buffers);
        if (bytes.empty()) {
            ec = boost::asio::error::eof;
            return 0;
        }
        const std::size_t n = std::min({buffer.size(), piece, bytes.size()});
        std::memcpy(buffer.data(), bytes.data(), n);
        bytes = bytes.subspan(n);
        ec = {};
        return n;
    }

    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec, "read");
        }
        return n;
    }
};

void read_like_the_driver(const HttpResponse& reply, partition_versions& versions) {
    (void)reply.getStatus();
    (void)reply.getReason();
    if (auto retry_after = reply.getHeader(RETRY_AFTER_HDR)) {
        (void)retry_after_pause(*retry_after);
    }
    versions.update(1, reply.getHeader(PARTITION_VERSION_HDR),
                    reply.getHeader(APP_SESSIONS_VERSION_HDR), [](std::uint64_t) {});
}

}  // namespace

// The first byte sets the piece size (1 to 256 bytes); the rest is the connection's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    memory_stream stream{{data + 1, size - 1}, static_cast<std::size_t>(data[0]) + 1};
    HttpClientImpl client("fuzz.invalid", 443, 1);
    partition_versions versions;
    for (int i = 0; i < MAX_REPLIES; ++i) {
        try {
            const HttpResponse reply = client.read_response_sync(stream, client.buffer);
            read_like_the_driver(reply, versions);
        } catch (const boost::system::system_error&) {
            break;  // what the client raises for a broken or malformed reply
        }
    }
    return 0;
}
