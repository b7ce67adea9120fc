/* kerlox_rt/generator.h: Python generators whose items a C++ step computes */
#pragma once
#include <functional>
#include <optional>
#include <vector>
#include "coroutine.h"

namespace kx {

/// What a generator's step works on: the references it keeps between items, in slots that the
/// generator owns and shows to the cycle collector, and the value sent in (None for next()).
class GeneratorState {
public:
    GeneratorState(std::vector<nb::object> &slots, nb::handle sent) : slots_(slots), sent_(sent) {}
    nb::object slot(size_t index) const { return slots_.at(index); }
    void set_slot(size_t index, nb::object value) { slots_.at(index) = std::move(value); }
    nb::handle sent() const { return sent_; }
private:
    std::vector<nb::object> &slots_;
    nb::handle sent_;
};

/// One step of a generator: its next item, or empty when it has ended. What a step captures stays hidden from
/// the collector, so it captures no owned Python object (a namespace owns none): what it keeps between items, it
/// keeps in the slots.
using GeneratorStep = std::function<std::optional<nb::object>(GeneratorState &)>;

/// A generator (send, throw, close, as a compiled one has them) whose items come from `step`, with `slots` as its
/// first state, made by the call `made_by`: it takes the names, code and globals of the call's function, as a
/// compiled generator does, and keeps the function, which holds the module's globals that a step's namespace points
/// at. An error or the end finishes it for good.
KX_API nb::object make_generator(GeneratorStep step, std::vector<nb::object> slots, Args &made_by);

} // namespace kx
