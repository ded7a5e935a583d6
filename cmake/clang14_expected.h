// Force-included (-include) into the clang 14 builds (fuzzing, clang-tidy) only. Those pair
// clang 14 with GCC 12's library, whose <expected> stays empty because clang 14 lacks the
// constraint features it needs. This supplies the part of std::expected the suite uses, with
// the same names, so the code itself is compiled unchanged. GCC builds never see this file.
#pragma once

#include <expected>

#if !defined(__cpp_lib_expected)
#include <exception>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// The default constructor is explicit, so {} cannot turn into this tag by accident.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class unexpected {
 public:
  // Excludes unexpected itself, so copies and moves use the implicit copy and move constructors
  // instead of this template.
  template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> && is_constructible_v<E, Err>)
  constexpr explicit unexpected(Err&& e) : error_(std::forward<Err>(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};
// Deduction guide: unexpected(std::string("x")) deduces unexpected<std::string>.
template <class E>
unexpected(E) -> unexpected<E>;

template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : error_(std::move(e)) {}
  // The text is fixed; the error itself stays available through error().
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
  const E& error() const& noexcept { return error_; }

 private:
  E error_;
};

namespace expected_detail {
// An empty type held in place of T when T is void, so the variant always has a value alternative.
struct void_value {};
}  // namespace expected_detail

// Holds one variant, with the value at index 0 and the error at index 1. has_value tests the
// index, and every accessor reads that index through std::get.
template <class T, class E>
class expected {
  using stored = conditional_t<is_void_v<T>, expected_detail::void_value, T>;

 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  // Default construction holds a default-built value, or void_value when T is void.
  constexpr expected() : v_(in_place_index<0>) {}
  constexpr expected(const expected&) = default;
  constexpr expected(expected&&) = default;
  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;

  // Not explicit, so a plain T converts: Result<int> r = 5 holds 5. Excluded for void T, and for
  // expected and in_place_t, so those reach their own constructors.
  template <class U = stored>
    requires(!is_void_v<T> && !is_same_v<remove_cvref_t<U>, expected> &&
             !is_same_v<remove_cvref_t<U>, in_place_t> && is_constructible_v<stored, U>)
  constexpr expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}

  // Copies or moves the error out of unexpected<G> into index 1, converting G to E.
  template <class G>
    requires is_constructible_v<E, const G&>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
    requires is_constructible_v<E, G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}

  // in_place_t builds the value from args in place; unexpect_t below builds the error the same
  // way.
  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args)
      : v_(in_place_index<0>, std::forward<Args>(args)...) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : v_(in_place_index<1>, std::forward<Args>(args)...) {}

  template <class U = stored>
    requires(!is_void_v<T> && !is_same_v<remove_cvref_t<U>, expected> && is_constructible_v<stored, U>)
  constexpr expected& operator=(U&& v) {
    // emplace destroys whichever alternative is held before constructing the new value.
    v_.template emplace<0>(std::forward<U>(v));
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    v_.template emplace<1>(u.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    v_.template emplace<1>(std::move(u).error());
    return *this;
  }

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // These accessors do not check has_value: with an error held, std::get throws
  // bad_variant_access, not bad_expected_access.
  template <class U = T>
    requires(!is_void_v<U>)
  constexpr U& operator*() & { return std::get<0>(v_); }
  template <class U = T>
    requires(!is_void_v<U>)
  constexpr const U& operator*() const& { return std::get<0>(v_); }
  template <class U = T>
    requires(!is_void_v<U>)
  constexpr U&& operator*() && { return std::move(std::get<0>(v_)); }
  template <class U = T>
    requires(!is_void_v<U>)
  constexpr U* operator->() { return &std::get<0>(v_); }
  template <class U = T>
    requires(!is_void_v<U>)
  constexpr const U* operator->() const { return &std::get<0>(v_); }

  // For void T, value() only throws when an error is held and otherwise does nothing.
  constexpr void value() const
    requires is_void_v<T>
  {
    if (!has_value()) throw bad_expected_access<E>(error());
  }
  template <class U = T>
    requires(!is_void_v<U>)
  constexpr U& value() & {
    // The exception carries a copy of the error.
    if (!has_value()) throw bad_expected_access<E>(error());
    return std::get<0>(v_);
  }
  template <class U = T>
    requires(!is_void_v<U>)
  constexpr const U& value() const& {
    if (!has_value()) throw bad_expected_access<E>(error());
    return std::get<0>(v_);
  }
  template <class U = T>
    requires(!is_void_v<U>)
  constexpr U&& value() && {
    if (!has_value()) throw bad_expected_access<E>(error());
    return std::move(std::get<0>(v_));
  }
  template <class U>
  constexpr auto value_or(U&& other) const& {
    // Returns a copy of the value, or other converted to T when an error is held.
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(other));
  }

  // error() does not check either: with a value held, std::get throws bad_variant_access.
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::move(std::get<1>(v_)); }

 private:
  variant<stored, E> v_;
};

}  // namespace std
#endif
