// The one TLS client configuration of the program: TLS 1.2 or later, peer verification against
// the system's CA roots. Heavy header: include only from .cpp files.
#pragma once

#include <boost/asio/ssl/context.hpp>

namespace net {

boost::asio::ssl::context& tls_client_context();

}  // namespace net
