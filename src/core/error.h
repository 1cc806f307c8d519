#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace cm {

// An error value: its text and, optionally, the error it wraps. Copies share one immutable node, so an
// Error is cheap to pass around, and a sentinel created once is recognised by identity through any
// number of wrappings (see `is`).
class Error {
public:
    explicit Error(std::string text);

    // A new error whose text is `text` and whose chain continues with `cause`. The text is the whole
    // message (callers usually build it with `errorf` and "%w", which prints the cause's text).
    static Error wrapping(std::string text, Error const& cause);

    std::string const& text() const { return m_node->text; }

    // The wrapped error, or nullptr at the end of the chain.
    Error const* cause() const { return m_node->cause ? &*m_node->cause : nullptr; }

    // True when this error is `target` itself or wraps it at any depth.
    bool is(Error const& target) const;

    // The same error object (identity, not equal text).
    bool same(Error const& other) const { return m_node == other.m_node; }

private:
    struct Node {
        std::string text;
        std::unique_ptr<Error> cause;
    };
    explicit Error(std::shared_ptr<Node const> node)
        : m_node(std::move(node))
    {
    }

    std::shared_ptr<Node const> m_node;
};

inline bool is(Error const& err, Error const& target) { return err.is(target); }

// A value or the error that kept it from being made. The compiler refuses to let a caller drop one: a
// failure is handled, passed on, or visibly ignored with a cast to void.
template<typename T>
class [[nodiscard]] Expected : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Expected() = default;
    Expected(std::expected<T, Error> const& other)
        : std::expected<T, Error>(other)
    {
    }
    Expected(std::expected<T, Error>&& other)
        : std::expected<T, Error>(std::move(other))
    {
    }
};

// Success of an operation that has no value.
using Status = Expected<void>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}

// Propagates the error of an expression that yields an Expected/Status; evaluates to its value.
// Used the same way everywhere: `auto body = TRY(client.get(ctx, url));`. The value is moved out, so
// an expression that names an existing result (a variable, a function returning a reference) is
// refused: it would be left emptied behind the caller's back. `TRY(std::move(r))` says so on purpose.
#define TRY(expr)                                                            \
    __extension__({                                                          \
        static_assert(!std::is_lvalue_reference_v<decltype((expr))>,         \
            "TRY takes a temporary result, not a reference to one");         \
        auto&& _cm_try = (expr);                                             \
        if (!_cm_try.has_value())                                            \
            return std::unexpected<::cm::Error>(std::move(_cm_try).error()); \
        std::move(_cm_try).value();                                          \
    })
