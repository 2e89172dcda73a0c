#include "net/TlsPsk.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <exception>
#include <string_view>

#include "net/PeerTransport.hpp"

namespace kalvora::net {

namespace ssl = boost::asio::ssl;

namespace {

std::string openSSLError(std::string_view what) {
    std::string text(what);
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char buffer[256] = {};
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

// OpenSSL frees a thread's state when the thread ends, but only until its own exit handler has
// run. Initialising it before main() registers that handler before the shared I/O pool exists,
// so at exit the pool joins its threads (which did the TLS work) first and nothing is left behind.
[[maybe_unused]] const bool openSSLReadyBeforeThePool = OPENSSL_init_ssl(0, nullptr) == 1;

// Where an SSL_CTX keeps its TlsPskContext. Not the app-data slot: asio::ssl::context owns that
// one for its verify callback and deletes whatever it finds there.
int ownerIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

TlsPskContext::TlsPskContext(PassKey, Role role, runtime::ByteView preSharedKey)
    : role_(role),
      key_(preSharedKey.begin(), preSharedKey.end()),
      context_(role == Role::client ? ssl::context::tls_client : ssl::context::tls_server) {}

TlsPskContext::~TlsPskContext() {
    if (!key_.empty())
        OPENSSL_cleanse(key_.data(), key_.size());
}

std::shared_ptr<TlsPskContext> TlsPskContext::create(Role role, runtime::ByteView preSharedKey,
                                                     std::string& error) {
    if (preSharedKey.empty()) {
        error = "TLS 需要預先共用金鑰";
        return nullptr;
    }
    std::shared_ptr<TlsPskContext> tls;
    try {
        tls = std::make_shared<TlsPskContext>(PassKey{}, role, preSharedKey);
    } catch (const std::exception& failure) {
        // Asio throws when OpenSSL cannot make a context at all (out of memory).
        error = std::string("TLS 無法啟用: ") + failure.what();
        return nullptr;
    }
    SSL_CTX* ctx = tls->context_.native_handle();
    ERR_clear_error();
    // Both ends pin TLS 1.2: the PSK suite below exists only there, and a peer that offers
    // newer versions still settles on it.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
        error = openSSLError("TLS 版本設定失敗");
        return nullptr;
    }
    const std::string suite(PeerTransport::pskCipherSuite);
    if (SSL_CTX_set_cipher_list(ctx, suite.c_str()) != 1) {
        error = openSSLError("TLS 加密套件設定失敗");
        return nullptr;
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // There is no certificate on either side: the shared key is what authenticates the peer.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (ownerIndex() < 0 || SSL_CTX_set_ex_data(ctx, ownerIndex(), tls.get()) != 1) {
        error = openSSLError("TLS 設定失敗");
        return nullptr;
    }
    if (role == Role::client) {
        SSL_CTX_set_psk_client_callback(ctx, &TlsPskContext::clientCallback);
    } else {
        SSL_CTX_set_psk_server_callback(ctx, &TlsPskContext::serverCallback);
    }
    return tls;
}

const TlsPskContext* TlsPskContext::owner(SSL* ssl) {
    SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
    if (ctx == nullptr)
        return nullptr;
    return static_cast<const TlsPskContext*>(SSL_CTX_get_ex_data(ctx, ownerIndex()));
}

unsigned int TlsPskContext::copyKey(unsigned char* psk, unsigned int maxPskLength) const {
    if (key_.empty() || key_.size() > maxPskLength)
        return 0;
    std::memcpy(psk, key_.data(), key_.size());
    return static_cast<unsigned int>(key_.size());
}

unsigned int TlsPskContext::clientCallback(SSL* ssl, const char* /*hint*/, char* identity,
                                           unsigned int maxIdentityLength, unsigned char* psk,
                                           unsigned int maxPskLength) {
    const TlsPskContext* self = owner(ssl);
    if (self == nullptr)
        return 0;
    // OpenSSL wants the identity NUL-terminated within maxIdentityLength.
    if (PeerTransport::pskIdentity.size() + 1 > maxIdentityLength)
        return 0;
    std::memcpy(identity, PeerTransport::pskIdentity.data(), PeerTransport::pskIdentity.size());
    identity[PeerTransport::pskIdentity.size()] = '\0';
    return self->copyKey(psk, maxPskLength);
}

unsigned int TlsPskContext::serverCallback(SSL* ssl, const char* identity, unsigned char* psk,
                                           unsigned int maxPskLength) {
    const TlsPskContext* self = owner(ssl);
    if (self == nullptr || identity == nullptr)
        return 0;
    // Every node sends the same identity; anything else is not one of ours, and returning no
    // key makes OpenSSL refuse the handshake.
    if (std::string_view(identity) != PeerTransport::pskIdentity)
        return 0;
    return self->copyKey(psk, maxPskLength);
}

}  // namespace kalvora::net
