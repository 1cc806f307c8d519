/*
 * Builds error nodes and follows the cause chain: is() tests each link by node identity against
 * the target, stopping at the first match or the chain's end.
 */
#include "core/error.h"

namespace cm {

Error::Error(std::string text)
    : m_node(std::make_shared<Node const>(Node { std::move(text), nullptr }))
{
}

Error Error::wrapping(std::string text, Error const& cause)
{
    return Error(std::make_shared<Node const>(Node { std::move(text), std::make_unique<Error>(cause) }));
}

bool Error::is(Error const& target) const
{
    for (Error const* e = this; e; e = e->cause()) {
        if (e->same(target))
            return true;
    }
    return false;
}

}
