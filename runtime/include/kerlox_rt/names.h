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

/// The interned text `L`, made at its first use and kept for the process, as the interpreter keeps the
/// names of its code objects. It converts to a handle, so it serves as an attribute, item or global name,
/// a keyword or a constant text argument.
template <Literal L> struct Name {
    static PyObject *ptr() {
        // A plain pointer, not a guarded static: interning runs no Python code, and the interpreter lock
        // orders the threads that get here first.
        static PyObject *made = nullptr;
        if (!made) [[unlikely]]
            made = intern(L.text);
        return made;
    }
    operator nb::handle() const { return ptr(); }
};

inline namespace literals {
/// `"store"_n`: the interned text of the literal, made once.
template <Literal L> constexpr Name<L> operator""_n() { return {}; }
} // namespace literals

} // namespace kx
