#include "net/socket.h"
#include "net/curl_option.h"

#include <winsock2.h>

namespace cm::net {

namespace {

// Not inheritable from the start: a process created with inherited handles (the game) would otherwise
// get the socket.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address)
{
    return ::WSASocketW(address->family, address->socktype, address->protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}

Status use_private_sockets(CURL* easy) { return set_option(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket); }

}
