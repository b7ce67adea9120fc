/* kerlox/cloud/services/actions/action_frame.cpp: binding, payload, transaction and result of an action */
#include "action_frame.h"
#include <optional>

namespace kx::cloud {

namespace {

/// What a call of `action` does, resolved once from the declaration (argument indexes count `self`); its
/// names are made here, once.
struct Steps {
    std::vector<ActionParam> params;
    std::optional<size_t> credentials;
    DictDisplay payload;             // "data", then the declared keys
    std::vector<size_t> payload_arguments;  // the argument of each declared key
    nb::object transaction;
    Result result;
    Global record;
    bool result_must_be_dict;
};

size_t argument_index(const ActionSpec &definition, const char *name) {
    for (size_t i = 0; i < definition.params.size(); ++i)
        if (definition.params[i].param.name == name)
            return i + 1;
    raise(PyExc_SystemError, "%s.action has no parameter '%s'", definition.class_name.c_str(), name);
}

/// The keys a payload may hold, "data" included: its values are gathered on the stack.
constexpr size_t most_payload_keys = 16;

std::vector<nb::object> payload_keys(const ActionSpec &definition) {
    if (definition.payload.size() >= most_payload_keys)
        raise(PyExc_SystemError, "%s.action sends more payload keys than a payload holds",
              definition.class_name.c_str());
    std::vector<nb::object> keys{nb::borrow("data"_n)};
    for (Text key : definition.payload)
        keys.push_back(nb::steal(intern(key.c_str())));
    return keys;
}

Steps plan(const ActionSpec &definition) {
    Steps steps{.params = definition.params,
                .payload = DictDisplay(payload_keys(definition)),
                .transaction = nb::steal(intern(definition.transaction.c_str())),
                .result = definition.result,
                .record = {definition.record ? definition.record : "",
                           definition.record ? intern(definition.record) : nullptr},
                .result_must_be_dict = definition.result_must_be_dict};
    if (definition.credentials)
        steps.credentials = argument_index(definition, definition.credentials);
    for (Text key : definition.payload)
        steps.payload_arguments.push_back(argument_index(definition, key.c_str()));
    return steps;
}

// The answer's own subscript: an exact dict without the key raises KeyError('details').
nb::object details_of(nb::handle answer) { return item(answer, "details"_n); }

/// `record(**value)`: anything but None or an exact dict goes through the dict constructor first.
nb::object expand_into(nb::handle record, nb::handle value) {
    if (value.is_none() || PyDict_CheckExact(value.ptr()))
        return call_with_keywords(record, value);
    return call_with_keywords(record, call{nb::handle((PyObject *) &PyDict_Type), value});
}

/// `{"data": <credentials as Base64 text>, <key>: <argument>, ...}`, in the declared key order.
nb::object payload_of(const Steps &steps, const Namespace &ns, nb::handle credentials, Args &a) {
    nb::object data = base64_text(ns, credentials);
    nb::handle values[most_payload_keys];
    values[0] = data;
    for (size_t i = 1; i < steps.payload.size(); ++i)
        values[i] = a[steps.payload_arguments[i - 1]];
    return steps.payload.make(values, steps.payload.size());
}

nb::object run(const Steps &steps, const Namespace &ns, Args &a) {
    nb::handle self = a[0];
    check_arguments(steps.params, a);

    // Both base methods are looked up on the object at each call, so a subclass's own win;
    // `execute_transaction` is looked up before its payload is built, as `self.execute_transaction(name, {...})`
    // reads.
    nb::object credentials = steps.credentials ? nb::borrow(a[*steps.credentials])
                                               : nb::object(call{cached_method(self, "_credentials_data"_n)});
    nb::object answer =
        call{cached_method(self, "execute_transaction"_n), steps.transaction, payload_of(steps, ns, credentials, a)};

    switch (steps.result) {
        case Result::sent:
            return nb::borrow(Py_True);
        case Result::record_from_answer:
            return expand_into(ns[steps.record], answer);
        case Result::record_from_details:
            return record_from_details(ns[steps.record], answer);
        case Result::details_mapping: {
            nb::object details = details_of(answer);
            return steps.result_must_be_dict ? check_result(details, &PyDict_Type, "dict") : details;
        }
    }
    raise(PyExc_SystemError, "unknown result kind");
}

/// The method docstring: summary, one Args line per parameter, Returns.
std::string method_doc(const char *summary, const std::vector<ActionParam> &params, const char *returns,
                       const char *returns_doc) {
    std::string doc = std::string(summary) + "\n\nArgs:\n";
    for (const ActionParam &p : params) {
        doc += "    " + p.param.name + " (" + p.param.annotation + "): " + p.meaning;
        if (p.param.default_value.is_valid())  // None, True or False, which show as they are written
            doc += std::string(" Defaults to ") + format_text(p.param.default_value).c_str() + ".";
        doc += "\n";
    }
    return doc + "\nReturns:\n    " + returns + ": " + returns_doc;
}

} // namespace

void check_arguments(const std::vector<ActionParam> &params, const Args &a) {
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].exact)
            check_exact(a[i + 1], params[i].exact, params[i].param.name.c_str());
}

nb::object base64_text(const Namespace &ns, nb::handle data) {
    return call{cached_method(call{cached_method(ns["base64"_n], "b64encode"_n), data}, "decode"_n), "utf-8"_n};
}

nb::object record_from_details(nb::handle record, nb::handle answer) {
    return expand_into(record, details_of(answer));
}

FunctionSpec action_method(const std::vector<ActionParam> &params, const char *returns, const char *summary,
                           const char *returns_doc, Body body, std::source_location where) {
    std::vector<Param> declared{self()};
    for (const ActionParam &p : params)
        declared.push_back(p.param);
    return {
        .name = "action",
        .params = std::move(declared),
        .returns = returns,
        .doc = method_doc(summary, params, returns, returns_doc),
        .body = std::move(body),
        .argument_errors = ArgumentErrors::bounds,  // the texts the actions' callers were given
        .where = where,
    };
}

void define_action(nb::module_ m, ActionSpec definition) {
    Namespace ns(m);
    ns.import("base64");
    for (const auto &[source, name] : definition.imports)
        ns.import_from(source.c_str(), {name.c_str()});
    if (definition.record)
        ns.import_from("kerlox.cloud.models.base", {definition.record});
    ns.import_from("kerlox.cloud.services.actions.base", {"CloudActionBase"});

    const char *returns = definition.returns ? definition.returns : definition.record ? definition.record : "bool";
    FunctionSpec action = action_method(definition.params, returns, definition.summary.c_str(),
                                        definition.returns_doc.c_str(),
                                        [steps = plan(definition), ns](Args &a) { return run(steps, ns, a); },
                                        definition.where);
    ClassBuilder(ns, definition.class_name.c_str(), {ns["CloudActionBase"_n]})
        .doc(definition.class_doc.c_str())
        .def(std::move(action))
        .build();
}

} // namespace kx::cloud
