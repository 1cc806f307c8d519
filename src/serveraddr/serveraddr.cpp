#include "serveraddr/serveraddr.h"

#include "serveraddr/status.h"

#include "core/scope_guard.h"

#include <array>

namespace cm::serveraddr {

namespace {

std::string probe_url(std::string_view candidato)
{
    while (candidato.ends_with('/'))
        candidato.remove_suffix(1);
    return std::string(candidato) + "/api/status";
}

// Reads no more than the limit and stops as soon as the first JSON value is complete, so a server that
// sends its document and then stalls is still heard.
Expected<bool> read_status(net::Response& response)
{
    std::array<char, k_status_limit> buffer;
    std::size_t size = 0;
    while (size < buffer.size()) {
        auto n = response.read(std::span(buffer).subspan(size));
        if (!n || *n == 0)
            break;
        size += *n;
        if (scan_status(std::string_view(buffer.data(), size)).state == StatusScan::State::Decoded)
            break;
    }
    return decode_status(std::string_view(buffer.data(), size));
}

bool is_online(Context const& ctx, net::Client& client, std::string const& candidato)
{
    auto response = client.get(ctx, probe_url(candidato));
    if (!response)
        return false;
    // The body is read whatever the status, then closed, whatever the decoding gave.
    auto online = read_status(*response);
    int const status = response->status();
    response->close();
    return status == 200 && online.value_or(false);
}

}

std::string Choose(Context const& ctx, std::string const& preferido, std::string const& reserva, std::shared_ptr<net::Client> cliente)
{
    std::shared_ptr<net::Client> client = cliente;
    if (!client)
        client = net::make_client(net::probe_client_settings());
    // A client made here for the probe closes its idle connections on every way out.
    ArmedScopeGuard close_own([&client] { client->close_idle_connections(); });
    if (cliente)
        close_own.disarm();

    for (std::string const* candidato : { &preferido, &reserva }) {
        if (candidato->empty())
            continue;
        if (is_online(ctx, *client, *candidato))
            return *candidato;
    }
    return preferido;
}

}
