#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "runtime/Bytes.hpp"

namespace kalvora::net {

// The TLS side of a classroom connection: TLS 1.2 with the one pre-shared-key suite
// (PSK-AES128-GCM-SHA256), no certificate, and the fixed identity every node sends. The key is
// the 32 bytes derived from the classroom PIN, so two nodes with different PINs fail the
// handshake and exchange nothing.
//
// The key lives only in this object (wiped when it goes) and is never logged or shown.
class TlsPskContext {
  public:
    enum class Role { client, server };

    // Nothing when OpenSSL refuses the configuration or the key is empty; `error` then says why.
    static std::shared_ptr<TlsPskContext> create(Role role, runtime::ByteView preSharedKey,
                                                 std::string& error);
    ~TlsPskContext();
    TlsPskContext(const TlsPskContext&) = delete;
    TlsPskContext& operator=(const TlsPskContext&) = delete;

    boost::asio::ssl::context& context() { return context_; }
    Role role() const { return role_; }

  private:
    struct PassKey {};

  public:
    TlsPskContext(PassKey, Role role, runtime::ByteView preSharedKey);

  private:
    // Called by OpenSSL during a handshake; they find this object through the SSL_CTX.
    static unsigned int clientCallback(SSL* ssl, const char* hint, char* identity,
                                       unsigned int maxIdentityLength, unsigned char* psk,
                                       unsigned int maxPskLength);
    static unsigned int serverCallback(SSL* ssl, const char* identity, unsigned char* psk,
                                       unsigned int maxPskLength);
    static const TlsPskContext* owner(SSL* ssl);
    unsigned int copyKey(unsigned char* psk, unsigned int maxPskLength) const;

    Role role_;
    runtime::Bytes key_;
    boost::asio::ssl::context context_;
};

}  // namespace kalvora::net
