"""Stand-in for the framework's data layer.

Everything is backed by one process-wide in-memory lakehouse
(``kerlox_data.lakehouse.LAKEHOUSE``): tables of versioned rows, each version
carrying a metadata mapping; table-schema and version registrations; and a
transaction snapshot stack. Service objects are cheap views over it, so any
number of them built with no arguments report the same shared state.
"""
