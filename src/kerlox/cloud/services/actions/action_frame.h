/* kerlox/cloud/services/actions/action_frame.h: the one frame every cloud action is declared on */
#pragma once
#include <utility>
#include <kerlox_rt/runtime.h>

namespace kx::cloud {

/// What `action` makes of the answer of its transaction.
enum class Result {
    sent,                 // True; the answer is dropped unread
    record_from_answer,   // the response record, keyword-expanded from the whole answer
    record_from_details,  // the response record, keyword-expanded from answer["details"]
    details_mapping,      // answer["details"] itself
};

/// A parameter of `action` after `self`, the exact type its value must have (null: untested), and
/// what it means, for the docstring.
struct ActionParam {
    Param param;
    PyTypeObject *exact = nullptr;
    const char *meaning = "";
};

/// Required, exactly of `type` (a subclass or None is refused), annotated with the type's name.
inline ActionParam required(const char *name, PyTypeObject *type, const char *meaning) {
    return {arg(name, type->tp_name), type, meaning};
}
inline ActionParam required(const char *name, const char *meaning) {
    return required(name, &PyUnicode_Type, meaning);
}

/// Optional, sent as given: annotated "str | None", defaulting to None.
inline ActionParam optional(const char *name, const char *meaning) {
    return {arg(name, "str | None", nb::none()), nullptr, meaning};
}

/// Any untested parameter with its annotation text and default.
inline ActionParam untested(const char *name, const char *annotation, nb::object default_value, const char *meaning) {
    return {arg(name, annotation, std::move(default_value)), nullptr, meaning};
}

/// The same parameter, keyword-only.
inline ActionParam keyword_only(ActionParam p) {
    p.param.kind = Param::keyword_only;
    return p;
}

// The parameters most actions share.
inline ActionParam env_name() { return required("env_name", "The name of the environment."); }
inline ActionParam application_name() { return optional("application_name", "The name of the application."); }
inline ActionParam application_uuid() { return optional("application_uuid", "The UUID of the application."); }

/// A text of a declaration, written there: never null. It has no default, so that a declaration that leaves
/// a required one out does not compile (the interpreter would otherwise meet a null name at import).
class Text {
public:
    template <size_t N> constexpr Text(const char (&text)[N]) : text_(text) {}
    template <class T = void> Text() {
        static_assert(kx::detail::always_false<T>, "an action declares its class_name, class_doc and transaction");
    }
    constexpr const char *c_str() const { return text_; }

private:
    const char *text_;
};

/// One action: the module's imports, its class and the `action` method.
struct ActionSpec {
    /// Further `from <module> import <name>`, made after `base64`.
    std::vector<std::pair<Text, Text>> imports;
    Text class_name;
    Text class_doc;
    Text transaction;
    /// Parameters after `self`, in order; the exact-type tests run in this order.
    std::vector<ActionParam> params;
    /// Payload keys after `data`, in order; each holds the argument of the parameter of that name.
    std::vector<Text> payload;
    Result result = Result::sent;
    /// The response record, imported by name from kerlox.cloud.models.base.
    const char *record = nullptr;
    /// Return annotation text; unset: the record's name, or "bool".
    const char *returns = nullptr;
    /// The details mapping must be exactly a dict, or None.
    bool result_must_be_dict = false;
    /// The parameter that holds the credentials bytes; unset: `self._credentials_data()`.
    const char *credentials = nullptr;
    /// First line of the method docstring; its Args section is made from the parameters.
    Text summary = "";
    /// What the result is, for the Returns section.
    Text returns_doc = "";
    /// Where the action is declared: a traceback through `action` names this place.
    Site where = Site::current();
};

/// Import what the action needs into `m`, then build its class there.
void define_action(nb::module_ m, ActionSpec definition);

// The frame's pieces, for an action whose steps go beyond the frame.

/// The `action` method: `self`, then `params`; the docstring is made from them. It is defined at `where`.
FunctionSpec action_method(const std::vector<ActionParam> &params, const char *returns, const char *summary,
                           const char *returns_doc, Body body,
                           Site where = Site::current());

/// Refuse the first argument that is not exactly of its parameter's type (`a` starts with `self`).
void check_arguments(const std::vector<ActionParam> &params, const Args &a);

/// `base64.b64encode(data).decode("utf-8")`, through the module's own `base64`.
nb::object base64_text(const Namespace &ns, nb::handle data);

/// `record(**answer["details"])`, with the interpreter's errors for a missing key or a non-mapping.
nb::object record_from_details(nb::handle record, nb::handle answer);

} // namespace kx::cloud
