"""What the shared per-type binding registers on the eight classes of every
data type, whichever module holds them: the members of each class in
registration order with their docstrings (None: the member has none)."""

# The value class first, then its seven companions in registration order.
SUFFIXES = ["", "InstancePublisher", "Publisher", "DataEvent", "DataEventFilter", "LoanedDataEntity",
            "Subscriber", "MrvSubscriber"]

# The value's members after its field accessors.
VALUE_MEMBERS = [
    ("clone", "Create clone of this instance"),
    ("cloneKey", "Create clone of this instance, only key fields are copied"),
    ("keyEquals", "Test equality of key with another instance and return boolean result"),
    ("hasKey", "Check whether entity has a key"),
    ("_internalReadDa", "read instance value trough DataAccess client"),
    ("_internalWriteDa", "write instance value trough DataAccess client"),
    ("staticGetSubscriber", "Factory method, returning new instance of the Subscriber"),
    ("staticGetPublisher", "Factory method, returning new instance of the Publisher"),
    ("staticGetMrvSubscriber", "Factory method, returning new instance of the MrvSubscriber"),
    ("staticGetDataEventFilter", "Factory method, returning new instance of DataEventFilter"),
    ("staticCreateDataEntity", "Create new instance of the DataEntity"),
    ("staticCreateDataEntityDa", "Create new instance of the DataEntity trough DataAccess client"),
    ("staticMakeVector", "Return new empty vector container for DataEntity"),
    ("staticSubscribe", "Subscribe to events to be polled"),
    ("staticSubscribeAsync", "Subscribe to events asynchronously"),
    ("staticSubscribeAsyncNotifier", "Subscribe to new data events asynchronously"),
]


# {T} stands for the type's name.
COMPANION_MEMBERS = {
    "InstancePublisher": [
        ("createDataEntity", "Create new {T} instance"),
        ("close", "Close this instance of the publisher"),
        ("publish", "Publish data instance or raise TimeoutException on timeout"),
        ("publishWithTimestamp", "Publish data instance with user supplied timestamp or raise TimeoutException on timeout"),
        ("getQam", "Return reference to the corresponding QAM instance"),
    ],
    "Publisher": [
        ("createInstancePublisher", "Create new instance of the Instance Publisher for {T}"),
    ],
    "DataEvent": [
        ("hasValidData", "Return indication whether event instance holds valid data"),
        ("getInstanceState", "Return instance state"),
        ("getInstanceEvent", "Return instance event"),
        ("getData", "Return data instance"),
        ("getSourceTimestamp", "Return sample timestamp"),
        ("data", "Data property"),
        ("event", "Event property"),
        ("state", "State property"),
        ("sourceTimestamp", "SourceTimestamp property"),
    ],
    "DataEventFilter": [
        ("setInstance", "Set filter instance"),
        ("setInstanceState", "Set filter instance state"),
        ("setInstanceEvents", "Set filter instance events"),
        ("getInstance", "Return filter instance"),
        ("getInstanceState", "Return filter instance state"),
        ("getInstanceEvents", "Return Filter instance events"),
        ("instance", "Topic instance property"),
        ("state", "Instance state property"),
        ("events", "Instance events property"),
    ],
    "LoanedDataEntity": [
        ("getData", "Return loaned data entity"),
        ("close", "Close and shutdown this instance"),
    ],
    "Subscriber": [
        ("close", None),
        ("createDataEntity", "Create new data entity"),
        ("read", "read up to given number of samples, 0 = read all"),
        ("readInstance", "read instance"),
        ("readInstanceValue", "read instance value"),
        ("loanedRead", "loaned read"),
        ("loanedReadInstance", "loaned read instance"),
        ("readDataEvents", "read data events"),
        ("poll", "synchronous poll for events"),
    ],
    "MrvSubscriber": [
        ("close", "close MRV subscriber and release all resources"),
        ("readMostRecent", "read most recent values"),
    ],
}


def expected_members(type_name, suffix, fields):
    """The members of a class of the type; fields are the (accessor, field
    name) pairs of the type's fields in order."""
    if suffix == "":
        accessors = []
        for accessor, name in fields:
            accessors += [("get" + accessor, "Return " + name), ("set" + accessor, "Set " + name)]
        return accessors + VALUE_MEMBERS
    return [(n, d and d.format(T=type_name)) for n, d in COMPANION_MEMBERS[suffix]]


def registered_members(cls):
    """The members the binding gave cls, in order: the class dictionary keeps
    the registration order; pybind11 adds __init__ and its own conduit to
    every class."""
    return [n for n in vars(cls) if not (n.startswith("__") or n.startswith("_pybind11"))]


def docstring_of(cls, member):
    """The member's own docstring without pybind11's signature lines (None:
    it has none); of the last overload where there are several."""
    attribute = vars(cls)[member]
    if isinstance(attribute, property):
        return attribute.__doc__
    lines = getattr(cls, member).__doc__.rstrip("\n").split("\n")
    # "sig\n\ndoc" for one overload; overloads repeat "N. sig\n\ndoc".
    return lines[-1] if len(lines) > 1 else None


def classes_in_order(namespace):
    """The names of the classes registered in a module namespace, in order."""
    return [name for name, value in vars(namespace).items() if isinstance(value, type)]


def check_families(namespace, type_name, fields):
    """The eight classes of a type: next to each other in registration order,
    their members in order with their docstrings, no constructor, and one
    base relation, the publisher's on the instance publisher."""
    names = classes_in_order(namespace)
    start = names.index(type_name)
    assert names[start:start + len(SUFFIXES)] == [type_name + s for s in SUFFIXES]
    classes = {s: getattr(namespace, type_name + s) for s in SUFFIXES}
    for suffix, cls in classes.items():
        expected = expected_members(type_name, suffix, fields)
        assert registered_members(cls) == [m for m, _ in expected], suffix
        for member, doc in expected:
            assert docstring_of(cls, member) == doc, (suffix, member)
        assert cls.__doc__ is None and cls.__module__ == namespace.__name__
        try:
            cls()
        except TypeError as e:
            assert str(e) == "%s.%s: No constructor defined!" % (cls.__module__, cls.__name__)
        else:
            raise AssertionError(cls.__name__ + " has a constructor")
    for a, cls_a in classes.items():
        for b, cls_b in classes.items():
            related = a == b or (a, b) == ("Publisher", "InstancePublisher")
            assert issubclass(cls_a, cls_b) == related, (a, b)
