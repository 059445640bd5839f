/*
 * Holds either a value or an error in one variant, index 0 for the value and 1 for the error, so
 * ok() is only an index test. The Err wrapper marks the error side at construction, so a function
 * can return Err{x} for any x that E can be built from. The void specialization keeps a
 * default-built E and a flag, so its error() on success returns that empty E.
 */
#pragma once
// A value or an error, returned across module boundaries in place of
// exceptions. Deliberately tiny: construction, inspection, access.

#include <type_traits>
#include <utility>
#include <variant>

namespace kiv {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> err) : data_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // value() on an error and error() on a value go through std::get on the wrong index and throw
  // std::bad_variant_access, so callers test ok() first.
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, E> data_;
};

// Success that carries nothing, or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> err) : error_(E(std::move(err.error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace kiv
