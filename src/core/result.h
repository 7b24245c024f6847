#pragma once
// Module core: the failure values (Result, Error) and the logging targets that
// every other module uses. It depends on no other module: only the standard
// library, fmt and spdlog.
//
// Failures are values: an operation yields its result or an error that
// callers pass on, prefix or show. What happened is the error's kind, a
// value; its text is for people. No exceptions cross module boundaries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qirv {

namespace detail {
// One address per enum: what tells one module's kinds from another's of the
// same number.
template <class E>
inline constexpr char error_kind_tag = 0;
}  // namespace detail

// What happened, for the few failures a caller acts on: one enumerator of a
// module's own enum class. None for a failure that is only passed on and
// told.
class ErrorKind {
public:
    constexpr ErrorKind() = default;
    template <class E>
        requires std::is_enum_v<E>
    constexpr ErrorKind(E kind)
        : type_(&detail::error_kind_tag<E>), value_(static_cast<std::int64_t>(kind)) {}

    template <class E>
        requires std::is_enum_v<E>
    bool is(E kind) const {
        return *this == ErrorKind(kind);
    }
    friend bool operator==(const ErrorKind&, const ErrorKind&) = default;

private:
    const void* type_ = nullptr;
    std::int64_t value_ = 0;
};

struct Error {
    std::string message;
    ErrorKind kind;

    template <class E>
        requires std::is_enum_v<E>
    bool is(E k) const {
        return kind.is(k);
    }

    // Same failure with the caller's step named in front ("daemon read: ...").
    Error prefixed(std::string_view prefix) const {
        std::string m;
        m.reserve(prefix.size() + message.size());
        m.append(prefix).append(message);
        return Error{std::move(m), kind};
    }
    friend bool operator==(const Error&, const Error&) = default;
};

inline Error err(std::string message) { return Error{std::move(message)}; }
template <class E>
    requires std::is_enum_v<E>
Error err(E kind, std::string message) {
    return Error{std::move(message), kind};
}

// A value or the failure `E`: Error, or a failure type of a module's own
// that carries more than a text (vpn::LookupError).
template <class T, class E = Error>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<std::remove_cvref_t<T>, E>);

public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, E> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : T(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E e) : e_(std::move(e)) {}

    bool has_value() const noexcept { return !e_; }
    explicit operator bool() const noexcept { return has_value(); }
    const E& error() const& { return *e_; }
    E&& error() && { return std::move(*e_); }

private:
    std::optional<E> e_;
};

inline Result<void> ok() { return {}; }

}  // namespace qirv

// Early return of the failure of an expression that yields a Result.
#define QIRV_TRY_VOID(expr)                                   \
    do {                                                      \
        if (auto qirv_try_r_ = (expr); !qirv_try_r_)          \
            return std::move(qirv_try_r_).error();            \
    } while (0)

#define QIRV_CONCAT_INNER_(a, b) a##b
#define QIRV_CONCAT_(a, b) QIRV_CONCAT_INNER_(a, b)
// QIRV_TRY(auto x, make_x()); declares x from the value or returns the failure.
#define QIRV_TRY(decl, expr) QIRV_TRY_IMPL_(decl, expr, QIRV_CONCAT_(qirv_try_, __LINE__))
#define QIRV_TRY_IMPL_(decl, expr, tmp)            \
    auto tmp = (expr);                             \
    if (!tmp) return std::move(tmp).error();       \
    decl = std::move(tmp).value()
