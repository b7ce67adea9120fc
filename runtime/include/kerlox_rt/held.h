/* kerlox_rt/held.h: references a coroutine body keeps across a suspension, seen by the cycle collector */
#pragma once
#include <utility>
#include "errors.h"

namespace kx {

namespace detail {
/// A node of a body's held list (see HeldList).
struct HeldLink {
    HeldLink *prev;
    HeldLink *next;
};
/// The held list of the body that runs on this thread now, or null. Plain thread-local storage: read inline,
/// without a call. Written only by run_held_list().
extern KX_API __thread HeldLink *running_held_list __attribute__((tls_model("initial-exec")));
/// Make `list` the running held list, and return the one it replaces: the one place the running list changes.
inline HeldLink *run_held_list(HeldLink *list) noexcept { return std::exchange(running_held_list, list); }
} // namespace detail

/// An owned reference that the held list of the body running when it was made shows to the cycle collector, for
/// as long as both live: a suspended coroutine reports it from its tp_traverse, as a compiled coroutine reports
/// its frame's locals. Made outside a body, it is a plain owned reference.
///
/// The rule for a body (a function returning `Co`): every Python object it keeps across a suspension is
/// either a borrowed handle into what something else holds where the collector sees it (the call's arguments,
/// which the coroutine object keeps; for a nested body, the Held locals of the body that awaits it, which
/// outlive it) or a `Held` (a local, a parameter, a member of a local). Its namespace it takes as
/// `const Namespace &`: the function whose call made the coroutine holds it, and the coroutine that function.
/// An `nb::object` kept across a `co_await` stays hidden from the collector: a cycle through it is never
/// collected, and a run abandoned that way never ends. Parameters are checked when the body compiles, and what
/// a road awaits; tests/body_rule.py checks the locals and the awaits' statements over the syntax tree.
class Held : public nb::object, private detail::HeldLink {
public:
    Held() noexcept { link(); }
    Held(nb::object value) noexcept : nb::object(std::move(value)) { link(); }
    Held(const Held &other) noexcept : nb::object(other) { link(); }
    Held(Held &&other) noexcept : nb::object(std::move(other)) { link(); }
    Held &operator=(nb::object value) noexcept {
        nb::object::operator=(std::move(value));
        return *this;
    }
    Held &operator=(const Held &other) noexcept {
        nb::object::operator=(other);
        return *this;
    }
    Held &operator=(Held &&other) noexcept {
        nb::object::operator=(std::move(other));
        return *this;
    }
    ~Held() { unlink(); }

private:
    friend class HeldList;
    void link() noexcept { link_into(detail::running_held_list); }
    void link_into(HeldLink *list) noexcept {
        if (!list) {
            prev = next = this;
            return;
        }
        prev = list;
        next = list->next;
        list->next->prev = this;
        list->next = this;
    }
    void unlink() noexcept {
        prev->next = next;
        next->prev = prev;
        prev = next = this;
    }
};

/// The held list of one body: the references it holds (it lives in the body's promise).
class HeldList {
public:
    HeldList() noexcept = default;
    HeldList(const HeldList &) = delete;
    HeldList &operator=(const HeldList &) = delete;
    /// What outlives the body (a Held moved out of it) is no longer shown by its list.
    ~HeldList() {
        while (head_.next != &head_)
            static_cast<Held *>(head_.next)->unlink();
    }
    detail::HeldLink *list() noexcept { return &head_; }
    /// Show `held` from this list (a parameter, made before the body existed).
    void adopt(Held &held) noexcept {
        held.unlink();
        held.link_into(&head_);
    }
    /// `visit(object)` for each held reference, stopping at the first nonzero result.
    template <class Visit> int visit(Visit &&visit) const {
        for (const detail::HeldLink *at = head_.next; at != &head_; at = at->next)
            if (PyObject *o = static_cast<const Held *>(at)->ptr())
                if (int stop = visit(o))
                    return stop;
        return 0;
    }

private:
    detail::HeldLink head_{&head_, &head_};
};

} // namespace kx
