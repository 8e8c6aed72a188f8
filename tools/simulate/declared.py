"""Checks a scenario's JSON files against what the simulation reads from them, before anything starts:
a value of the wrong type or a key nobody reads (a misspelt one) is one line naming the key.

A shape is one of the names below ("int", "number", "bool", "str"), a dict of the keys an object may
have with their shapes, a one-element list [shape] for a list of such values, or a function that
takes the value and raises ValueError with what is wrong.
"""

import json
import os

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
        kind = getattr(shape, "kind", None)
        if kind is not None and not _is(value, kind):
            raise ValueError("%s is %s, not %s" % (_name(where), json.dumps(value), WORDS[kind]))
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


def ranged(kind, low=None, high=None, above=None):
    """A shape: a value of kind ("int" or "number") at least low (or above `above`) and at most high."""
    def within(value):
        if (low is not None and value < low) or (above is not None and value <= above) or \
                (high is not None and value > high):
            span = ["above %g" % above if above is not None else "at least %g" % low if low is not None else "",
                    "at most %g" % high if high is not None else ""]
            raise ValueError("%s is out of range (%s)" % (json.dumps(value), ", ".join(w for w in span if w)))
    within.kind = kind  # check() names a value of another type as it names any
    return within


def check_sim_files(scenario):
    """Every JSON file of the scenario's sim/ tree must be a JSON object: the stand-ins and the programs
    read them at start, and a broken one would be found only then."""
    sim = os.path.join(scenario, "sim")
    for folder, _, names in sorted(os.walk(sim)):
        for name in sorted(names):
            if not name.endswith(".json"):
                continue
            path = os.path.join(folder, name)
            try:
                with open(path, encoding="utf-8") as f:
                    value = json.load(f)
            except (OSError, ValueError) as e:
                raise ValueError("cannot read %s: %s" % (path, e))
            if not isinstance(value, dict):
                raise ValueError("%s is %s, not a JSON object" % (path, type(value).__name__))
