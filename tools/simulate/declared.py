"""Checks a scenario's JSON files against what the simulation reads from them, before anything starts:
a value of the wrong type or a key nobody reads (a misspelt one) is one line naming the key.

A shape is one of the names below ("int", "number", "bool", "str"), a dict of the keys an object may
have with their shapes, a one-element list [shape] for a list of such values, or a function that
takes the value and raises ValueError with what is wrong.
"""

import json

WORDS = {"int": "a whole number", "number": "a number", "bool": "true or false", "str": "a string"}


def _is(value, name):
    if name == "bool":
        return isinstance(value, bool)
    if isinstance(value, bool):
        return False
    if name == "int":
        return isinstance(value, int)
    if name == "number":
        return isinstance(value, (int, float))
    return isinstance(value, str)


def _name(where):
    return '"%s"' % where if where else "the file"


def check(value, shape, where=""):
    """Raises ValueError naming where (the key's path, e.g. cubes[1].lineRate) when value is not of shape."""
    if isinstance(shape, str):
        if not _is(value, shape):
            raise ValueError("%s is %s, not %s" % (_name(where), json.dumps(value), WORDS[shape]))
    elif isinstance(shape, dict):
        if not isinstance(value, dict):
            raise ValueError("%s is %s, not an object" % (_name(where), json.dumps(value)))
        for key, item in value.items():
            if key not in shape:
                raise ValueError("unknown key \"%s\" (known: %s)"
                                 % ("%s.%s" % (where, key) if where else key, ", ".join(shape)))
            check(item, shape[key], "%s.%s" % (where, key) if where else key)
    elif isinstance(shape, list):
        if not isinstance(value, list):
            raise ValueError("%s is %s, not a list" % (_name(where), json.dumps(value)))
        for i, item in enumerate(value):
            check(item, shape[0], "%s[%d]" % (where, i))
    else:
        try:
            shape(value)
        except ValueError as e:
            raise ValueError("%s: %s" % (_name(where), e))


def check_file(path, value, shape):
    """check() of a whole file's value; the error line starts with the file's path."""
    try:
        check(value, shape)
    except ValueError as e:
        raise ValueError("%s: %s" % (path, e))


def one_of(*choices):
    def pick(value):
        if value not in choices:
            raise ValueError("%s is not one of %s" % (json.dumps(value), ", ".join(json.dumps(c) for c in choices)))
    return pick
