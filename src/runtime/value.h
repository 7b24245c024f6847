#pragma once
// What an awaited operation hands back, in the forms the runtime passes on:
// `Value<T>` stands in for `void` where a value must be held, and `Flat<T>`
// is the Result a task, a blocking call or a time-out yields. A `Result`
// from the operation itself is passed through, not nested in another.

#include "core/result.h"

#include <asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qirv::rt::detail {

template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class T>
using Flat = std::conditional_t<IsResult<T>::value, T, Result<T>>;

template <class T>
Flat<T> flatten(Value<T>&& v) {
    if constexpr (std::is_void_v<T>)
        return ok();
    else
        return Flat<T>(std::move(v));
}

// The awaitable's value held in an optional, so that co_spawn (which needs a
// default-constructible result) can carry any type.
template <class T>
asio::awaitable<std::optional<Value<T>>> hold(asio::awaitable<T> a) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(a);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(a);
    }
}

// The text of an exception that ended a task or a blocking call.
inline std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return {};
    }
}

}  // namespace qirv::rt::detail
