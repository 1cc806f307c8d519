#include "net/socket.h"
#include "net/curl_option.h"

#include <sys/socket.h>

namespace cm::net {

namespace {

// Close-on-exec from the start: set afterwards, a child started from another thread in between would
// still get the socket.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address)
{
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}

Status use_private_sockets(CURL* easy) { return set_option(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket); }

}
