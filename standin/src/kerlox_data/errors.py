"""Errors of the data layer."""


class DataError(Exception):
    """Base error of the data layer."""


class QueryError(DataError):
    """A lakehouse query failed."""


class CommandError(DataError):
    """A lakehouse data command failed."""


class TableNotRegisteredError(DataError):
    """A query or command named a table that no table schema registered."""
