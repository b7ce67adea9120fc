/* kerlox.migration.migrations: the operations in which migration files are written */
#include <cstring>
#include <kerlox_rt/runtime.h>

using namespace kx;

namespace {

// This is the annotation text of the executor parameter that every executor method declares.
constexpr const char *executor_note = "BaseMigrationExecutor";

// For example, executor_doc("Executes the forward operation.") gives that summary followed by an
// Args section naming executor and a Returns section of None.
std::string executor_doc(const char *summary) {
    return std::string(summary) +
           "\n\n    Args:\n        executor (BaseMigrationExecutor): The executor that receives the operation."
           "\n\n    Returns:\n        None\n    ";
}

// Every executor method takes self and executor and returns None; its docstring may be empty, as
// for the abstract Operation methods.
FunctionSpec executor_method(const char *name, std::string doc, Body body) {
    return {.name = name, .params = {self(), arg("executor", executor_note)}, .returns = "None",
            .doc = std::move(doc), .body = std::move(body)};
}

/// Call `callee(schemas, *arguments)` and drop what it returns, an awaitable included; a failure names `where`.
nb::object call_with_schemas(const Method &callee, nb::handle schemas, nb::handle arguments,
                             Site where = Site::current()) {
    // The conversion accepts any sequence, such as the forward_args list, and the tuple keeps its
    // items alive while the stack below holds their bare pointers.
    nb::object items = nb::steal(PySequence_Tuple(arguments.ptr()));  // holds the arguments for the call
    if (!items.is_valid())
        rethrow_python_error();
    size_t count = (size_t) PyTuple_GET_SIZE(items.ptr());
    // Two free slots first, for the callee's own use and for `self`, as the runtime's calls lay them out.
    std::vector<PyObject *> stack{nullptr, nullptr, schemas.ptr()};
    // For CreateClass.forward_args [class_name, schema, schema_type], the stack becomes [null,
    // null, schemas, class_name, schema, schema_type].
    for (size_t i = 0; i < count; ++i)
        stack.push_back(PyTuple_GET_ITEM(items.ptr(), (Py_ssize_t) i));
    // count + 1 counts schemas and the operation's arguments, not the two free slots; in the
    // example above, 4 arguments are passed.
    nb::steal(detail::call_with(detail::Callee(callee, where), stack.data(), count + 1, nullptr));
    return nb::none();
}

/// forward/backward of a schema operation: the executor method named by the operation's class, then the
/// registry, then the operation's arguments, read in that order.
template <Literal NameAttribute, Literal ArgsAttribute> Body by_method_name() {
    return [](Args &a) {
        nb::object name = cached_attribute(a[0], Name<NameAttribute>{});
        // The name is read from the instance at run time, so it is looked up without the cache,
        // for example "create_class" for CreateClass.forward and "delete_class" for its backward.
        Method named{uncached_attribute(a[1], name), {}};
        nb::object schemas = cached_attribute(a[1], "schemas"_n);
        return call_with_schemas(named, schemas, cached_attribute(a[0], Name<ArgsAttribute>{}));
    };
}

/// The constructor of a schema operation from its declared schemas and argument layout.
struct SchemaOperationShape {
    std::vector<const char *> schema_params;  // "old_schema" / "new_schema", in parameter order
    // A non-null name here must appear in schema_params, because schema_of stops only when it
    // finds a match.
    const char *forward_schema;               // schema in forward_args, or null
    const char *backward_schema;              // schema in backward_args, or null
};

/// forward/backward of a data migration: `self.<function>(executor.schemas)`, its result dropped.
template <Literal Function> Body run_function() {
    return [](Args &a) {
        // The function gets only the executor's schemas registry, and whatever it returns is
        // dropped.
        call{cached_method(a[0], Name<Function>{}), cached_attribute(a[1], "schemas"_n)};
        return nb::none();
    };
}

Body schema_operation_init(Namespace ns, SchemaOperationShape shape) {
    return [ns, shape](Args &a) {
        // schema_type is always the last argument, whatever the number of schema parameters: for
        // UpdateClass, a is [self, class_name, old_schema, new_schema, schema_type].
        nb::handle self = a[0], class_name = a[1], schema_type = a.back();
        check_exact(class_name, &PyUnicode_Type, "class_name");
        // Every schema argument must be exactly a dict; the parameter's own name is the one given
        // when the check fails.
        for (size_t i = 0; i < shape.schema_params.size(); ++i)
            check_exact(a[2 + i], &PyDict_Type, shape.schema_params[i]);
        auto schema_of = [&](const char *param) {
            size_t position = 0;  // the schema parameters follow class_name
            // For UpdateClass, "new_schema" is found at position 1, so it is read from a[3].
            while (std::strcmp(shape.schema_params[position], param) != 0)
                ++position;
            // The dict is passed as keyword arguments, so its keys become the ObjectSchema fields.
            return call_with_keywords(ns["ObjectSchema"_n], a[2 + position]);
        };
        auto arguments = [&](const char *param) {
            nb::list list;
            append(list, class_name);
            // A null parameter leaves out the schema, so DeleteClass.forward_args is just
            // [class_name, schema_type].
            if (param)
                append(list, schema_of(param));
            append(list, schema_type);
            return list;
        };
        // Each list is stored before the next object schema is built.
        set_attribute(self, "forward_args"_n, arguments(shape.forward_schema));
        // For UpdateClass, the backward list holds its own ObjectSchema built from old_schema,
        // separate from the one built from new_schema for forward.
        set_attribute(self, "backward_args"_n, arguments(shape.backward_schema));
        return nb::none();
    };
}

// The parameters are self, class_name, the schemas in shape order, then schema_type, which matches
// the positions that schema_operation_init reads.
std::vector<Param> schema_operation_params(const std::vector<const char *> &schemas) {
    std::vector<Param> params{self(), arg("class_name", "str")};
    for (const char *schema : schemas)
        params.push_back(arg(schema, "dict[str, Any]"));
    params.push_back(arg("schema_type", "SchemaTypes"));
    return params;
}

// This Attributes section is appended to the summary of SchemaOperation and of each concrete
// schema operation.
const char *schema_operation_attributes =
    "\n\n    Attributes:\n"
    "        forward_method_name (str): Name of the executor method that applies the operation.\n"
    "        backward_method_name (str): Name of the executor method that reverts the operation.\n"
    "        forward_args (list[Any]): Arguments that follow the schemas registry when applying.\n"
    "        backward_args (list[Any]): Arguments that follow the schemas registry when reverting.\n    ";

void schema_operation(const Namespace &ns, const char *name, const char *summary, const char *forward,
                      const char *backward, SchemaOperationShape shape) {
    // SchemaOperation is looked up in the namespace here, so it must be built before any call to
    // this function, as the module body does.
    ClassBuilder(ns, name, {ns["SchemaOperation"_n]})
        .doc(std::string(summary) + schema_operation_attributes)
        .annotate("forward_method_name", "str")
        .annotate("backward_method_name", "str")
        .attr("forward_method_name", nb::str(forward))
        .attr("backward_method_name", nb::str(backward))
        .def({.name = "__init__", .params = schema_operation_params(shape.schema_params), .returns = "None",
              .body = schema_operation_init(ns, shape)})
        .build();
}

} // namespace

KX_MODULE(migrations, m) {
    Namespace ns(m);
    ns.import_from("abc", {"ABC", "abstractmethod"});
    ns.import_from("typing", {"Callable", "Any"});
    ns.import_from("kerlox_utils.models.data_models.schema", {"ObjectSchema"});
    ns.import_from("kerlox_utils.models.enums", {"SchemaTypes"});
    ns.import_from("kerlox.migration.base_migration_schemas", {"BaseMigrationSchemas", "DefaultMigrationSchemas"});
    ns.import_from("kerlox.migration.executors.base", {"BaseMigrationExecutor"});

    auto nothing = [](Args &) { return nb::none(); };
    // Operation is abstract: forward, forward_schema and backward are each marked abstract, and
    // their bodies return None.
    ClassBuilder operation(ns, "Operation", {ns["ABC"_n]});
    for (const char *name : {"forward", "forward_schema", "backward"})
        operation.def(executor_method(name, {}, nothing), ns["abstractmethod"_n]);
    operation.build();

    ClassBuilder(ns, "SchemaOperation", {ns["Operation"_n]})
        .doc(std::string("Base class for schema operations.") + schema_operation_attributes)
        .annotate("forward_args", "list[Any]")
        .annotate("backward_args", "list[Any]")
        .annotate("forward_method_name", "str")
        .annotate("backward_method_name", "str")
        .def(executor_method("forward", executor_doc("Executes the forward operation."),
                             by_method_name<"forward_method_name", "forward_args">()))
        .def(executor_method("forward_schema", executor_doc("Executes the forward schema operation."),
                             [](Args &a) {
                                 // Whatever the operation's forward_method_name, this calls the
                                 // executor's own forward_schema with the forward arguments.
                                 Method forward_schema = cached_method(a[1], "forward_schema"_n);
                                 nb::object schemas = cached_attribute(a[1], "schemas"_n);
                                 return call_with_schemas(forward_schema, schemas,
                                                          cached_attribute(a[0], "forward_args"_n));
                             }))
        .def(executor_method("backward", executor_doc("Executes the backward operation."),
                             by_method_name<"backward_method_name", "backward_args">()))
        .build();

    // CreateClass applies with create_class(schemas, class_name, new schema, schema_type) and
    // reverts with delete_class(schemas, class_name, schema_type).
    schema_operation(ns, "CreateClass", "Represents an operation to create a class schema.", "create_class",
                     "delete_class", {{"new_schema"}, "new_schema", nullptr});
    // UpdateClass uses update_class both ways: forward passes the new schema and backward passes
    // the old one.
    schema_operation(ns, "UpdateClass", "Represents an operation to update a class schema.", "update_class",
                     "update_class", {{"old_schema", "new_schema"}, "new_schema", "old_schema"});
    // DeleteClass mirrors CreateClass: it reverts by recreating the class from old_schema.
    schema_operation(ns, "DeleteClass", "Represents an operation to delete a class schema.", "delete_class",
                     "create_class", {{"old_schema"}, nullptr, "old_schema"});

    // MigrationSchemas adds nothing to DefaultMigrationSchemas.
    ClassBuilder(ns, "MigrationSchemas", {ns["DefaultMigrationSchemas"_n]}).build();

    const char *migration_function = "Callable[[MigrationSchemas | BaseMigrationSchemas], None]";
    // The static noop accepts schemas and does nothing, so it can serve as either function of a
    // migration that runs only one way.
    ClassBuilder(ns, "MigrateData", {ns["Operation"_n]})
        .doc("Represents a data migration operation.\n\n    Attributes:\n"
             "        forward_migration (Callable): Function that migrates the data forward.\n"
             "        backward_migration (Callable): Function that migrates the data backward.\n    ")
        .def_static({.name = "noop", .params = {arg("schemas", "MigrationSchemas")}, .returns = "None",
                     .body = nothing})
        .def({.name = "__init__",
              .params = {self(), arg("forward_migration", migration_function),
                         arg("backward_migration", migration_function)},
              .returns = "None",
              .body = [](Args &a) {
                  // Both functions are stored as given; they run only when forward or backward is
                  // called.
                  set_attribute(a[0], "forward_migration"_n, a[1]);
                  set_attribute(a[0], "backward_migration"_n, a[2]);
                  return nb::none();
              }})
        .def(executor_method("forward", executor_doc("Executes the forward data migration."),
                             run_function<"forward_migration">()))
        .def(executor_method("backward", executor_doc("Executes the backward data migration."),
                             run_function<"backward_migration">()))
        .def(executor_method("forward_schema", executor_doc("No-op for forward schema in data migration."),
                             nothing))
        .build();

    // Migration declares only the operations annotation and has no constructor of its own.
    ClassBuilder(ns, "Migration")
        .doc("Represents a collection of migration operations.\n\n    Attributes:\n"
             "        operations (list[Operation]): The operations of the migration, in the order they run.\n    ")
        .annotate("operations", "list[Operation]")
        .build();
}
