#include "rest/tls_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cerrno>
#include <climits>
#include <ctime>
#include <limits>
#include <mutex>

#include "config/process_state.h"

// The channel's BIO: the socket, with MSG_NOSIGNAL on every send so that a peer that went away
// gives EPIPE instead of a SIGPIPE that would end the host's process. It also keeps the errno
// of the last failed call for the channel to report.
struct tls_channel::io_state {
    int fd = -1;
    int last_errno = 0;
};

namespace {

using boost::system::error_code;

using socket_io_t = tls_channel::io_state;

bool retryable(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int bio_write(BIO* bio, const char* data, int size) {
    auto* io = static_cast<socket_io_t*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(io->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (sent < 0) {
        io->last_errno = errno;
        if (retryable(io->last_errno)) {
            BIO_set_retry_write(bio);
        }
        return -1;
    }
    return static_cast<int>(sent);
}

int bio_read(BIO* bio, char* data, int size) {
    auto* io = static_cast<socket_io_t*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t got = ::recv(io->fd, data, static_cast<std::size_t>(size), 0);
    if (got < 0) {
        io->last_errno = errno;
        if (retryable(io->last_errno)) {
            BIO_set_retry_read(bio);
        }
        return -1;
    }
    if (got == 0) {
        io->last_errno = 0;  // the peer closed the connection
    }
    return static_cast<int>(got);
}

long bio_ctrl(BIO*, int command, long, void*) {
    // Nothing is buffered here: a flush has nothing to do and succeeds.
    return command == BIO_CTRL_FLUSH || command == BIO_CTRL_DUP ? 1 : 0;
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The method is shared by every channel and freed with the last one, so that nothing is left
// behind when the host unloads the plug-in, and no channel outlives it whatever order the
// process ends in. Its type number is fixed: OpenSSL has few new ones to give out, and a
// reloaded plug-in would use one up each time.
// A thread of the parent's may have held the lock while it made the method: a forked child
// makes both afresh, and the parent's method stays with the parent's connections, which the
// child never uses.
process_local<std::mutex> s_method_mutex{"socket method lock"};  // guards s_method
process_local<std::weak_ptr<BIO_METHOD>> s_method{"socket method"};

std::shared_ptr<BIO_METHOD> socket_method() {
    constexpr int SOCKET_BIO_TYPE = (BIO_TYPE_START + 0x2A) | BIO_TYPE_SOURCE_SINK;
    std::lock_guard lock(*s_method_mutex);
    if (auto method = s_method->lock()) {
        return method;
    }
    std::shared_ptr<BIO_METHOD> method(BIO_meth_new(SOCKET_BIO_TYPE, "ximora socket"),
                                       BIO_meth_free);
    if (!method || BIO_meth_set_write(method.get(), bio_write) != 1 ||
        BIO_meth_set_read(method.get(), bio_read) != 1 ||
        BIO_meth_set_ctrl(method.get(), bio_ctrl) != 1 ||
        BIO_meth_set_create(method.get(), bio_create) != 1) {
        return nullptr;
    }
    *s_method = method;
    return method;
}

timespec to_timespec(tls_channel::clock::duration left) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    constexpr auto LONGEST = std::numeric_limits<std::time_t>::max();
    timespec ts{};
    ts.tv_sec = seconds.count() > LONGEST ? LONGEST : static_cast<std::time_t>(seconds.count());
    ts.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
    return ts;
}

}  // namespace

tls_channel::tls_channel() = default;

tls_channel::~tls_channel() {
    SSL_free(ssl_);  // frees the BIO with it
}

bool tls_channel::reset(SSL_CTX* context, int fd, const char* cipher_list, std::uint64_t options) {
    SSL_free(ssl_);
    ssl_ = SSL_new(context);
    if (!io_) {
        io_ = std::make_unique<io_state>();
    }
    io_->fd = fd;
    io_->last_errno = 0;
    if (ssl_ == nullptr || SSL_set_cipher_list(ssl_, cipher_list) != 1) {
        return false;
    }
    SSL_set_options(ssl_, options);
    // Whole records, and whatever else has arrived, in one read.
    SSL_set_read_ahead(ssl_, 1);
    if (!method_) {
        method_ = socket_method();
    }
    BIO* bio = method_ ? BIO_new(method_.get()) : nullptr;
    if (bio == nullptr) {
        return false;
    }
    BIO_set_data(bio, io_.get());
    SSL_set_bio(ssl_, bio, bio);  // the SSL object owns it now
    return true;
}

bool tls_channel::wait(short events, clock::time_point deadline, error_code& ec) const {
    for (;;) {
        const auto left = deadline - clock::now();
        if (left <= clock::duration::zero()) {
            return false;
        }
        pollfd entry{io_->fd, events, 0};
        const timespec timeout = to_timespec(left);
        const int ready = ::ppoll(&entry, 1, &timeout, nullptr);
        if (ready > 0) {
            return true;  // ready, or an error the next call reports
        }
        if (ready < 0 && errno != EINTR) {
            ec = error_code(errno, boost::system::system_category());
            return true;
        }
    }
}

error_code tls_channel::failure(int result, bool& retry, short& events) const {
    retry = false;
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            retry = true;
            events = POLLIN;
            return {};
        case SSL_ERROR_WANT_WRITE:
            retry = true;
            events = POLLOUT;
            return {};
        case SSL_ERROR_ZERO_RETURN:
            return boost::asio::error::eof;  // the peer ended the TLS session
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0) {
                return io_->last_errno != 0
                           ? error_code(io_->last_errno, boost::system::system_category())
                           : error_code(boost::asio::ssl::error::stream_truncated);
            }
            break;
        default:
            break;
    }
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        return boost::asio::ssl::error::unexpected_result;  // a failure OpenSSL gave no reason for
    }
    if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return boost::asio::ssl::error::stream_truncated;  // closed without ending the session
    }
    return error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
}

error_code tls_channel::handshake(clock::time_point deadline) {
    for (;;) {
        ERR_clear_error();
        const int result = SSL_connect(ssl_);
        if (result == 1) {
            return {};
        }
        bool retry = false;
        short events = 0;
        if (error_code ec = failure(result, retry, events); !retry) {
            return ec;
        }
        error_code ec;
        if (!wait(events, deadline, ec)) {
            return boost::asio::error::operation_aborted;
        }
        if (ec) {
            return ec;
        }
    }
}

error_code tls_channel::write(std::string_view first, std::string_view second,
                              clock::time_point deadline) {
    for (std::string_view part : {first, second}) {
        while (!part.empty()) {
            ERR_clear_error();
            std::size_t written = 0;
            const int result = SSL_write_ex(ssl_, part.data(), part.size(), &written);
            if (result == 1) {
                part.remove_prefix(written);
                continue;
            }
            bool retry = false;
            short events = 0;
            if (error_code ec = failure(result, retry, events); !retry) {
                return ec;
            }
            // A retry must offer the same bytes again, which `part` still holds.
            error_code ec;
            if (!wait(events, deadline, ec)) {
                return boost::asio::error::operation_aborted;
            }
            if (ec) {
                return ec;
            }
        }
    }
    return {};
}

std::size_t tls_channel::read_some(void* data, std::size_t size, clock::time_point deadline,
                                   bool expect_wait, error_code& ec) {
    ec = {};
    if (expect_wait && SSL_has_pending(ssl_) == 0) {
        if (!wait(POLLIN, deadline, ec)) {
            ec = boost::asio::error::operation_aborted;
            return 0;
        }
        if (ec) {
            return 0;
        }
    }
    for (;;) {
        // A peer that always has bytes ready never makes the read wait, so the deadline is
        // checked here too.
        if (clock::now() >= deadline) {
            ec = boost::asio::error::operation_aborted;
            return 0;
        }
        ERR_clear_error();
        std::size_t got = 0;
        const int result = SSL_read_ex(ssl_, data, size, &got);
        if (result == 1) {
            return got;
        }
        bool retry = false;
        short events = 0;
        ec = failure(result, retry, events);
        if (!retry) {
            return 0;
        }
        if (!wait(events, deadline, ec)) {
            ec = boost::asio::error::operation_aborted;
            return 0;
        }
        if (ec) {
            return 0;
        }
    }
}
