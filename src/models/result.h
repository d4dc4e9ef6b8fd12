// Value-or-error-text, the single failure convention of every provider operation and command.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vornitel {

template <class E> struct Unexpected { E value; };

// Wraps an error so that it converts into any Expected<T, E>.
inline Unexpected<std::string> fail(std::string text) { return {std::move(text)}; }

// A minimal stand-in for std::expected (C++23), which this toolchain's C++20 mode lacks.
template <class T, class E> class Expected {
public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
  Expected(Unexpected<U> err) : v_(std::in_place_index<1>, std::move(err.value)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(v_); }

private:
  std::variant<T, E> v_;
};

template <class T> using Result = Expected<T, std::string>;

} // namespace vornitel
