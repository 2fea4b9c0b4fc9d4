"""Actor types and their options, the module's surface, refs as values."""

import collections.abc
from datetime import timedelta

import pytest

from tavox import Actor, ActorSystem, Backoff, Context, DefaultedActor, Ref, SchemaError, _tavox, actor, nobody
from actors_fixture import Get, counter


async def body(ctx: Context[int, Get]) -> None:
    pass


@pytest.mark.parametrize(
    ("options", "error", "text"),
    [
        ({"replicas": 0}, ValueError, "{}: replicas is 0, so the state would live nowhere"),
        ({"pinned": True, "replicas": 3}, ValueError,
         "{}: replicas is 3, and a pinned type keeps its one copy on the node its key names"),
        ({"mailbox": 0}, ValueError, "{}: mailbox is 0, so every message would be refused"),
        ({"on_full": "wait"}, ValueError,
         "{}: on_full is 'wait', and a mailbox without a bound is never full; set mailbox"),
        ({"write": "most"}, ValueError, "write is \"most\", not one of 'one', 'majority', 'all'"),
        ({"write": "x", "on_full": "y"}, ValueError, "write is \"x\", not one of 'one', 'majority', 'all'"),
        ({"on_full": "drop"}, ValueError, "on_full is \"drop\", not one of 'refuse', 'wait'"),
        ({"idle_after": timedelta(seconds=-1)}, ValueError, "idle_after is -1 day, 23:59:59, which is negative"),
        ({"idle_after": 5}, TypeError, None),
        ({"durable": "read"}, ValueError, "durable is \"read\", not 'write', a timedelta or None"),
        ({"durable": 5}, TypeError, "durable is 5, not 'write', a timedelta or None"),
        ({"durable": timedelta(seconds=-1)}, ValueError, "durable is -1 day, 23:59:59, which is negative"),
    ],
)
def test_options_are_checked(options, error, text):
    with pytest.raises(error) as raised:
        actor(body, **options)
    if text:
        assert str(raised.value) == text.format(f"{__name__}:body")


def test_a_decorated_body_is_a_type_with_the_defaults():
    t = actor(body)
    assert isinstance(t, Actor) and repr(t) == f"Actor({__name__}:body)"
    assert (t.replicas, t.write, t.mailbox, t.on_full, t.pinned) == (3, "majority", None, "refuse", False)
    assert (t.idle_after, t.ask_timeout, t.write_timeout, t.backoff, t.durable) == (None,) * 5
    assert actor(pinned=True)(body).replicas == 1
    d = actor(body, initial=None, durable="write", mailbox=8, on_full="wait", idle_after=timedelta(0),
              backoff=Backoff(timedelta(seconds=1), timedelta(seconds=2), 3.0))
    assert isinstance(d, DefaultedActor) and d.initial is None and d.durable == "write" and d.mailbox == 8
    assert d.backoff == Backoff(timedelta(seconds=1), timedelta(seconds=2), 3.0)
    assert actor(body, durable=timedelta(seconds=3)).durable == timedelta(seconds=3)
    assert isinstance(Actor[int, str], type(list[int]))


def test_configured_keeps_the_type_under_a_new_name_and_refuses_zero_replicas():
    c = counter.configured("m:counter_5_all", 5, "all")
    assert (c.name, c.replicas, c.write, type(c)) == ("m:counter_5_all", 5, "all", DefaultedActor)
    with pytest.raises(ValueError, match="replicas is 0"):
        counter.configured("m:x", 0, "one")
    with pytest.raises(ValueError, match="a pinned type keeps its one copy"):
        actor(pinned=True)(body).configured("m:p", 2, "one")


def test_a_body_must_take_one_context():
    async def two(a: Context[int, int], b: int) -> None: ...

    async def plain(a: int) -> None: ...

    async def undefined(a: "Context[Nope, int]") -> None: ...  # noqa: F821

    for bad in (two, plain):
        with pytest.raises(TypeError, match=r"the parameter of .* must be annotated as Context\[S, M\]"):
            actor(bad)
    with pytest.raises(SchemaError, match=rf"^{__name__}:test_a_body_must_take_one_context.<locals>.undefined: "):
        actor(undefined)
    with pytest.raises(TypeError, match="function is not an actor type; decorate its body with @actor"):
        ActorSystem()._learn(body)
    assert Context[int] == Context[int, "Never"] or Context[int].__args__[1].__name__ == "Never"


def test_the_module_exposes_its_api_and_hides_fencing():
    names = {"SchemaError", "NotStarted", "UnknownActor", "MailboxFull", "Unavailable", "Refused", "MessageTooLarge",
             "ReentrancyError", "ActorFailed", "Awaited", "Actor", "DefaultedActor", "ActorSystem", "Context",
             "State", "Ref", "Runtime", "Schema", "actor", "replicas", "nobody"}
    assert names <= set(dir(_tavox))
    assert not hasattr(_tavox, "Fencing")
    assert issubclass(_tavox.SchemaError, TypeError) and issubclass(_tavox.MessageTooLarge, ValueError)
    assert (_tavox.SchemaError.__name__, _tavox.SchemaError.__module__) == ("SchemaError", "_tavox")
    assert ActorSystem.__module__ == "tavox._tavox"
    assert issubclass(_tavox.Awaited, collections.abc.Coroutine)
    assert ActorSystem[int, str] == ActorSystem[(int, str)]


async def test_refs_compare_and_hash_by_target_only():
    async with ActorSystem() as system:
        a = system.ref(counter, "a")
        assert a == system.ref(counter, "a") and hash(a) == hash(system.ref(counter, "a"))
        assert a != system.ref(counter, "b")
        assert repr(a) == f"Ref({counter.name}/a)" and repr(nobody()) == "Ref(nobody)"
        assert nobody() == nobody() and {a: 1}[system.ref(counter, "a")] == 1
        with pytest.raises(RuntimeError, match="nobody is asked: this ref reaches nothing"):
            nobody().ask(Get())
        assert nobody().tell(Get()) is None
        with pytest.raises(TypeError, match="1 has no reply_to to answer to; a message sent by ask is an Askable"):
            system.ref(plain_messages, "p").ask(1)


@actor(initial=0)
async def plain_messages(ctx: Context[int, int]) -> None:
    async for _ in ctx.inbox:
        pass


@pytest.mark.parametrize(
    ("kwargs", "error", "text"),
    [
        ({"idle_after": timedelta(seconds=-1)}, ValueError, "idle_after is -1 day, 23:59:59, which is negative"),
        ({"observer": 3}, TypeError, "observer is 3, which cannot be called with an event"),
        ({"store": object()}, TypeError, "which has no load method to call"),
        ({"backoff": Backoff(timedelta(seconds=1))}, None, None),
    ],
)
def test_system_keywords_are_checked(kwargs, error, text):
    if error is None:
        ActorSystem(**kwargs)
        return
    with pytest.raises(error, match=text):
        ActorSystem(**kwargs)


def test_a_subclass_takes_its_own_arguments():
    class Mine(ActorSystem):
        def __init__(self, name, **kw):
            self.name = name

    assert Mine("x").name == "x"
    with pytest.raises(TypeError):
        Mine("x", unknown=1)
