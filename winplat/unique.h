// The one owner type for every kind of handle the program holds: sockets, file descriptors,
// registry keys, kernel handles, icons, menus, windows and memory a system call allocated.
// Free of any system header, so that portable code can hold a handle it never looks into.
#pragma once

#include <utility>

namespace mirel {

// Owns one handle of the kind that Traits describes and closes it once, when reset or destroyed.
// Move-only. Traits gives `type`, `invalid()` (the value that means "no handle"), `valid(h)` and
// `close(h)`; close is only called on a valid handle.
template <class Traits>
class Unique {
  using T = typename Traits::type;

 public:
  Unique() = default;
  explicit Unique(T h) noexcept : h_(h) {}
  Unique(Unique&& o) noexcept : h_(o.release()) {}
  Unique& operator=(Unique&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  ~Unique() { reset(); }

  T get() const noexcept { return h_; }
  T* put() noexcept {  // for out-parameters
    reset();
    return &h_;
  }
  [[nodiscard]] T release() noexcept { return std::exchange(h_, Traits::invalid()); }
  void reset(T h = Traits::invalid()) noexcept {
    if (Traits::valid(h_)) Traits::close(h_);
    h_ = h;
  }
  explicit operator bool() const noexcept { return Traits::valid(h_); }

 private:
  T h_ = Traits::invalid();
};

// The traits of a handle kind whose "none" is the null pointer and that `Close` closes (its
// result, if any, is of no use: there is nothing to do when closing fails).
template <class T, auto Close>
struct NullTraits {
  using type = T;
  static T invalid() noexcept { return nullptr; }
  static bool valid(T h) noexcept { return h != nullptr; }
  static void close(T h) noexcept { (void)Close(h); }
};

}  // namespace mirel
