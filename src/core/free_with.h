#pragma once

#include <memory>

namespace cm {

// A std::unique_ptr deleter that hands the object to a C library's own release function:
//
//     using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
template<auto Free>
struct FreeWith {
    template<typename T>
    void operator()(T* object) const
    {
        Free(object);
    }
};

template<typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}
