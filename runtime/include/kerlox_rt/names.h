/* kerlox_rt/names.h: texts made once for the process: interned names and constant texts */
#pragma once
#include <algorithm>
#include <cstddef>
#include "errors.h"

namespace kx {

/// A text given at compile time, usable as a template argument.
template <size_t N> struct Literal {
    char text[N];
    constexpr Literal(const char (&source)[N]) { std::copy_n(source, N, text); }
};

/// An interned text; raises when it cannot be made.
KX_API PyObject *intern(const char *text);

namespace detail {
/// An interned text made while the library that names it is loaded (the interpreter lock is held by the
/// import that loads it; interning runs no Python code); a name that cannot be made is a fatal error.
KX_API PyObject *intern_at_load(const char *text) noexcept;
template <Literal L> inline PyObject *const interned = intern_at_load(L.text);
} // namespace detail

/// The interned text `L`, made when the library is loaded and kept for the process, as the interpreter keeps
/// the names of its code objects. It converts to a handle, so it serves as an attribute, item or global name,
/// a keyword or a constant text argument.
template <Literal L> struct Name {
    static PyObject *ptr() { return detail::interned<L>; }
    operator nb::handle() const { return ptr(); }
};

inline namespace literals {
/// `"store"_n`: the interned text of the literal, made once.
template <Literal L> constexpr Name<L> operator""_n() { return {}; }
} // namespace literals

} // namespace kx
