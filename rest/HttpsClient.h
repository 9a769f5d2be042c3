#pragma once
// The client that carries every request of the plug-in: an HttpClient whose connection is
// secured with TLS 1.2 and AES-GCM suites, with the server certificate verified against the
// process's CA bundle and, unless switched off, against the server's host name or IP address.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "rest/HttpClient.h"

typedef struct x509_store_ctx_st X509_STORE_CTX;

class HttpsClient : public HttpClient {
  public:
    /// Does not connect. Raises system_error "load_verify_file" when the process's CA bundle
    /// cannot be loaded.
    HttpsClient(const std::string& host, std::uint16_t port, std::uint32_t timeoutSec);
    ~HttpsClient() override;

    bool hasConnectPostProcessing() const override;
    using HttpClient::connect;  // the retrying connect loop
    /// TCP connection (or proxy tunnel), then the handshake. A rejected server certificate
    /// raises certificate_rejected "HttpsClient::verify_certificate() failed: ...".
    void connect() override;
    void send(const HttpRequest& request) override;
    /// Writes a request whose head (request line, fields and blank line) is already in wire
    /// form, then `body`, which is not copied when it is large.
    void send(std::string_view head, std::span<const std::uint8_t> body);
    /// The body is read into memory that is wiped whenever it is let go: for replies that may
    /// carry a secret, such as a token reply.
    HttpResponse recv() override;
    /// As recv(), with the body read into the memory of `storage`, which is let go unwiped: for
    /// replies whose body is sealed by the tunnel. A caller that hands back the previous
    /// reply's body saves an allocation per reply.
    HttpResponse recv(std::string storage);

    /// The TLS handshake over the open TCP connection, under sslHandshakeTimeout(). Every call
    /// starts a new TLS session.
    void connect_handshake();
    /// OpenSSL's verdict on one certificate of the server's chain. A rejection is recorded on
    /// the client and raised by connect_handshake() once the handshake has returned, so that
    /// nothing unwinds through OpenSSL. Never raises.
    bool verify_certificate(bool preverified, X509_STORE_CTX* context) noexcept;

    static constexpr int sslHandshakeTimeout() { return HTTP_STEP_TIMEOUT_SEC; }

    /// TLS state of one client, defined in HttpsClient.cpp.
    struct Impl;

  private:
    void write_message(std::string_view head, std::span<const std::uint8_t> body);
    /// Raises bad descriptor for `step` unless the socket carries a completed handshake.
    void require_connection(const char* step) const;

    std::unique_ptr<Impl> tls_;
};
